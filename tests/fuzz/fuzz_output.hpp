#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "orlenta/display/terminal_output.hpp"

namespace orlenta::fuzzing {

// Takes the display's bytes and checks the one promise a frame must keep whatever the server sent:
// no escape sequence except the display's own (ESC is only ever followed by '[').
class CheckedOutput final : public display::DisplayOutput {
 public:
  void write_stdout(std::string_view bytes) override {
    check(bytes);
    largest_write = std::max(largest_write, bytes.size());
  }
  void write_stderr(std::string_view bytes) override { check(bytes); }

  std::size_t largest_write = 0;  // the largest frame written

 private:
  static void check(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == '\x1b' && (i + 1 == bytes.size() || bytes[i + 1] != '[')) __builtin_trap();
      // C1 controls only ever reach the terminal as U+FFFD.
      if (static_cast<unsigned char>(bytes[i]) == 0xC2 && i + 1 < bytes.size() &&
          static_cast<unsigned char>(bytes[i + 1]) >= 0x80 &&
          static_cast<unsigned char>(bytes[i + 1]) <= 0x9F) {
        __builtin_trap();
      }
    }
  }
};

}  // namespace orlenta::fuzzing
