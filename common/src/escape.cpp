#include "vembrolix/common/escape.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace vembrolix::common {

namespace {

// Bytes of the UTF-8 sequence that starts `text`, or 0 when it does not start with a well-formed one.
std::size_t utf8_sequence_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0U) != 0x80U) return 0;
  }
  return length;
}

// One ASCII byte in the given form.
void append_ascii(std::string& out, unsigned char byte, Escaping form) {
  if (byte == '"' || byte == '\\') {
    if (form != Escaping::outside) out += '\\';
    out += static_cast<char>(byte);
    return;
  }
  const bool control = byte < 0x20 || (byte == 0x7F && form == Escaping::outside);
  if (!control) {
    out += static_cast<char>(byte);
    return;
  }
  if (form != Escaping::json) {
    switch (byte) {
      case '\n':
        out += "\\n";
        return;
      case '\r':
        out += "\\r";
        return;
      case '\t':
        out += "\\t";
        return;
      default:
        break;
    }
  }
  auto to = std::back_inserter(out);
  switch (form) {
    case Escaping::outside:
      fmt::format_to(to, "\\x{:02x}", byte);
      break;
    case Escaping::quoted:
      fmt::format_to(to, "\\u{{{:x}}}", byte);
      break;
    case Escaping::json:
      fmt::format_to(to, "\\u{:04x}", byte);
      break;
  }
}

}  // namespace

std::string escape(std::string_view text, Escaping form, std::size_t limit) {
  const std::size_t full_size = text.size();
  std::string out;
  out.reserve(std::min(full_size, limit) + 16);
  std::size_t taken = 0;
  while (taken < text.size() && taken < limit) {
    const std::string_view rest = text.substr(taken);
    const auto byte = static_cast<unsigned char>(rest[0]);
    if (byte < 0x80) {
      append_ascii(out, byte, form);
      ++taken;
      continue;
    }
    const std::size_t length = utf8_sequence_length(rest);
    if (length != 0 && taken + length > limit) break;  // a character cut by the limit is left out whole
    if (length == 0) {
      // Only outside text is the program's to mark; the other forms keep the bytes they were given.
      if (form == Escaping::outside) {
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte);
      } else {
        out += static_cast<char>(byte);
      }
      ++taken;
      continue;
    }
    // U+0080 to U+009F, the C1 controls, are two bytes C2 80 to C2 9F; some terminals obey them.
    const auto second = static_cast<unsigned char>(rest[1]);
    if (form == Escaping::outside && byte == 0xC2 && second < 0xA0) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", second);
    } else {
      out.append(rest.substr(0, length));
    }
    taken += length;
  }
  if (taken < full_size) fmt::format_to(std::back_inserter(out), "... ({} bytes in all)", full_size);
  return out;
}

}  // namespace vembrolix::common
