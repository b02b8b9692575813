#pragma once

#include <string>

#include "vembrolix/common/log.hpp"

namespace orlenta::core {

// A log record decided by protocol logic and written by the layer that does the I/O.
struct LogLine {
  vembrolix::log::Level level = vembrolix::log::Level::info;
  std::string text;

  friend bool operator==(const LogLine&, const LogLine&) = default;
};

inline void write_log(const LogLine& line) {
  vembrolix::log::log(line.level, "{}", line.text);
}

}  // namespace orlenta::core
