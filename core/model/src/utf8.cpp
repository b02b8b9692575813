#include "orlenta/model/utf8.hpp"

#include <cstdint>
#include <cstring>
#include <string>

namespace orlenta::model::utf8 {

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080U;
constexpr std::uint64_t kOnes = 0x0101010101010101U;

std::uint64_t load8(const char* p) noexcept {
  std::uint64_t bytes = 0;
  std::memcpy(&bytes, p, sizeof bytes);
  return bytes;
}

// The length a lead byte announces, or 0 for a byte that cannot start a sequence.
std::size_t announced_length(unsigned char lead) noexcept {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Bytes at the start of `text` (which does not hold one whole valid character) that a valid
// character could begin with: at least 1.
std::size_t valid_prefix_length(std::string_view text) noexcept {
  const auto lead = static_cast<unsigned char>(text.front());
  const std::size_t length = announced_length(lead);
  // The second byte's range narrows after some lead bytes (no over-long forms, no surrogates, nothing
  // above U+10FFFF); later bytes are any continuation byte.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xED) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
  std::size_t taken = 1;
  while (taken < length && taken < text.size()) {
    const auto byte = static_cast<unsigned char>(text[taken]);
    const bool fits = taken == 1 ? byte >= low && byte <= high : is_continuation_byte(text[taken]);
    if (!fits) break;
    ++taken;
  }
  return taken;
}

}  // namespace

Char decode(std::string_view text) noexcept {
  const auto lead = static_cast<unsigned char>(text.front());
  const std::size_t length = announced_length(lead);
  if (length == 1) return {lead, 1};
  if (length == 0 || text.size() < length) return {};
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  char32_t code_point = lead & (0x7FU >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_continuation_byte(text[i])) return {};
    code_point = (code_point << 6) | (static_cast<unsigned char>(text[i]) & 0x3FU);
  }
  if (code_point < kSmallest[length] || !is_scalar_value(code_point)) return {};
  return {code_point, length};
}

// Counted eight bytes at a time: widths are measured several times per drawn line. The bytes after
// the last whole word are counted as words too (the last eight, or two overlapping four-byte words,
// with the bytes counted already masked off): a loop over them cost a mispredicted exit per text,
// as the lengths of a row's texts vary.
std::size_t char_count(std::string_view text) noexcept {
  // Continuation bytes (10xxxxxx) in a word. Shifted left by one, each byte's bit 6 lands on its
  // bit 7: keep the bytes with 7 set and 6 clear, then add up those bits with one multiplication (no
  // popcount instruction in the baseline ISA).
  const auto continuations_in = [](std::uint64_t bytes) {
    const std::uint64_t marks = (bytes & ~(bytes << 1U) & kHighBits) >> 7U;
    return static_cast<std::size_t>((marks * kOnes) >> 56U);
  };
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t continuations = 0;
  if (size >= 8) {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) continuations += continuations_in(load8(data + i));
    // The last eight bytes, less the low ones (the first in memory) that the loop counted.
    const std::size_t counted = 8 - (size - i);
    if (counted != 8)
      continuations += continuations_in(load8(data + size - 8) & ~std::uint64_t{0} << (8 * counted));
    return size - continuations;
  }
  if (size >= 4) {
    std::uint32_t head = 0;
    std::uint32_t tail = 0;
    std::memcpy(&head, data, 4);
    std::memcpy(&tail, data + size - 4, 4);
    // The tail's low bytes, 8 - size of them, are the head's last ones.
    const std::uint64_t fresh_tail = std::uint64_t{tail} & (~std::uint64_t{0} << (8 * (8 - size)));
    return size - continuations_in(std::uint64_t{head} | fresh_tail << 32U);
  }
  for (std::size_t i = 0; i < size; ++i) continuations += is_continuation_byte(data[i]) ? 1 : 0;
  return size - continuations;
}

std::size_t prefix_bytes(std::string_view text, std::size_t chars) noexcept {
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    if (!is_continuation_byte(text[i])) {
      if (chars == 0) break;
      --chars;
    }
  }
  return i;
}

void append(std::string& out, char32_t c) {
  const auto byte = [](char32_t bits) { return static_cast<char>(bits); };
  if (c < 0x80) {
    out += byte(c);
  } else if (c < 0x800) {
    out += byte(0xC0 | (c >> 6));
    out += byte(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += byte(0xE0 | (c >> 12));
    out += byte(0x80 | ((c >> 6) & 0x3F));
    out += byte(0x80 | (c & 0x3F));
  } else {
    out += byte(0xF0 | (c >> 18));
    out += byte(0x80 | ((c >> 12) & 0x3F));
    out += byte(0x80 | ((c >> 6) & 0x3F));
    out += byte(0x80 | (c & 0x3F));
  }
}

bool is_valid(std::string_view text) noexcept {
  const char* bytes = text.data();
  std::size_t i = 0;
  while (i < text.size()) {
    // Plain ASCII 32 bytes at a time, one test for four words (measured: a typical 1.3 KB alert is
    // checked in half the time of 8 bytes at a time).
    if (i + 32 <= text.size() &&
        ((load8(bytes + i) | load8(bytes + i + 8) | load8(bytes + i + 16) | load8(bytes + i + 24)) &
         kHighBits) == 0) {
      i += 32;
      continue;
    }
    if (i + 8 <= text.size() && (load8(bytes + i) & kHighBits) == 0) {
      i += 8;
      continue;
    }
    // Fewer than eight bytes left: the last eight, overlapping what was checked, when all are ASCII.
    if (i + 8 > text.size() && text.size() >= 8 && (load8(bytes + text.size() - 8) & kHighBits) == 0) {
      return true;
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Char c = decode(text.substr(i));
    if (c.length == 0) return false;
    i += c.length;
  }
  return true;
}

namespace {
// Top bits set in the bytes of `bytes` that are not printable ASCII. A byte below 0x20 borrows when
// 0x20 is taken from it; DEL becomes 0x80 when one is added; either way, or a byte that already has
// its top bit, sets a top bit here.
std::uint64_t unprintable_marks(std::uint64_t bytes) noexcept {
  return ((bytes - kOnes * 0x20) | (bytes + kOnes) | bytes) & kHighBits;
}
}  // namespace

// Most texts of a row are short (a symbol, a tier, a country), so the end of a text is read as whole
// words that overlap what was already read, never byte by byte past the fourth byte.
bool is_printable_ascii(std::string_view text) noexcept {
  const char* bytes = text.data();
  const std::size_t size = text.size();
  if (size >= 8) {
    std::size_t i = 0;
    // 32 bytes at a time, one test for four words, as in is_valid.
    for (; i + 32 <= size; i += 32) {
      if ((unprintable_marks(load8(bytes + i)) | unprintable_marks(load8(bytes + i + 8)) |
           unprintable_marks(load8(bytes + i + 16)) | unprintable_marks(load8(bytes + i + 24))) != 0) {
        return false;
      }
    }
    std::uint64_t marks = unprintable_marks(load8(bytes + size - 8));
    for (; i + 8 <= size; i += 8) marks |= unprintable_marks(load8(bytes + i));
    return marks == 0;
  }
  if (size >= 4) {  // two four-byte words, overlapping, in one eight-byte word
    std::uint32_t head = 0;
    std::uint32_t tail = 0;
    std::memcpy(&head, bytes, sizeof head);
    std::memcpy(&tail, bytes + size - sizeof tail, sizeof tail);
    return unprintable_marks(std::uint64_t{head} | std::uint64_t{tail} << 32U) == 0;
  }
  for (std::size_t i = 0; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x20 || byte >= 0x7F) return false;
  }
  return true;
}

std::optional<vembrolix::common::Error> validation_error(std::string_view text) {
  const auto invalid = [](std::string reason) { return vembrolix::common::Error{std::move(reason)}; };
  if (is_valid(text)) return std::nullopt;
  std::size_t i = 0;
  while (i < text.size()) {
    // Plain ASCII is by far the most common: skip it without decoding.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Char c = decode(text.substr(i));
    if (c.length != 0) {
      i += c.length;
      continue;
    }
    // The bad sequence is the longest prefix that could still have begun a valid character; when it
    // runs to the end of the text, the text merely stops too early.
    const std::size_t prefix = valid_prefix_length(text.substr(i));
    if (announced_length(static_cast<unsigned char>(text[i])) != 0 && i + prefix == text.size()) {
      return invalid("incomplete utf-8 byte sequence from index " + std::to_string(i));
    }
    return invalid("invalid utf-8 sequence of " + std::to_string(prefix) + " bytes from index " +
                   std::to_string(i));
  }
  return std::nullopt;
}

}  // namespace orlenta::model::utf8
