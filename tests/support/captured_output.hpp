#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "orlenta/display/display.hpp"

namespace orlenta::testing {

// Captures each write as it was made, so tests also see how many writes there were.
class CapturedOutput final : public display::DisplayOutput {
 public:
  void write_stdout(std::string_view bytes) override { stdout_writes.emplace_back(bytes); }
  void write_stderr(std::string_view bytes) override { stderr_text += bytes; }

  std::vector<std::string> stdout_writes;
  std::string stderr_text;
};

}  // namespace orlenta::testing
