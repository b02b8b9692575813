#pragma once

#include <cstdint>
#include <string>

namespace orlenta::display {

// One key press as the terminal's key decoder gives it.
struct Key {
  enum class Code : std::uint8_t {
    text,  // a printable character, in `text` (UTF-8)
    escape,
    ctrl_c,
    enter,
    backspace,
    up,
    down,
    page_up,
    page_down,
    home,
    end,
    other,  // any other key or escape sequence
  };
  Code code = Code::other;
  std::string text;

  static Key of(Code code) { return Key{code, {}}; }
  static Key character(std::string text) { return Key{Code::text, std::move(text)}; }
  bool is(char ascii) const { return code == Code::text && text.size() == 1 && text[0] == ascii; }
  friend bool operator==(const Key&, const Key&) = default;
};

}  // namespace orlenta::display
