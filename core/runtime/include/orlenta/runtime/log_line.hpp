#pragma once

#include <string>

#include "vembrolix/common/log.hpp"

namespace orlenta::runtime {

// A log record decided by protocol logic and written by the layer that does the I/O.
struct LogLine {
  vembrolix::common::log::Level level = vembrolix::common::log::Level::info;
  std::string text;

  friend bool operator==(const LogLine&, const LogLine&) = default;
};

inline void write_log(const LogLine& line) {
  vembrolix::common::log::log(line.level, "{}", line.text);
}

}  // namespace orlenta::runtime
