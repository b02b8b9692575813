#pragma once

// The code base's one UTF-8 decoder, with the counting and appending that texts on screen need.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vembrolix/common/error.hpp"

namespace orlenta::model::utf8 {

// One decoded character (Unicode scalar value) and the bytes it took.
struct Char {
  char32_t code_point = 0;
  std::size_t length = 0;  // 0: the text does not start with a well-formed UTF-8 sequence
};

// A Unicode scalar value: at most U+10FFFF and not a surrogate.
inline bool is_scalar_value(char32_t c) noexcept {
  return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// The first character of a non-empty text. Over-long forms, surrogates and values above U+10FFFF
// are not well-formed.
Char decode(std::string_view text) noexcept;

inline bool is_continuation_byte(char byte) noexcept {
  return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U;
}

// Characters in a valid UTF-8 text: every byte but the continuation bytes starts one.
std::size_t char_count(std::string_view text) noexcept;

// Bytes taken by the first `chars` characters of a valid text (all of it when it is shorter).
std::size_t prefix_bytes(std::string_view text, std::size_t chars) noexcept;

// Appends the UTF-8 form of a Unicode scalar value.
void append(std::string& out, char32_t code_point);

// Whether the whole text is valid UTF-8 (ASCII runs are checked 32 bytes at a time, their tails eight).
bool is_valid(std::string_view text) noexcept;

// Whether the text is plain printable ASCII: no byte below 0x20, no DEL, nothing above 0x7F.
bool is_printable_ascii(std::string_view text) noexcept;

// Nothing when the whole text is valid UTF-8; otherwise why not, as in
// "invalid utf-8 sequence of 1 bytes from index 3" or "incomplete utf-8 byte sequence from index 5".
std::optional<vembrolix::common::Error> validation_error(std::string_view text);

}  // namespace orlenta::model::utf8
