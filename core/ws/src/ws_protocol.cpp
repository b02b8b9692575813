#include "orlenta/core/ws_protocol.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>

#include "orlenta/core/utf8.hpp"

namespace orlenta::core::ws {

namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The handshake needs SHA-1 and base64 of a few dozen bytes. They are written out here rather than
// taken from OpenSSL, so that a plain ws:// connection never initialises the TLS library, which
// would keep about 2 MB more of it in memory for the life of the program.
std::string base64(const unsigned char* data, std::size_t size) {
  constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(4 * ((size + 2) / 3));
  for (std::size_t i = 0; i < size; i += 3) {
    const std::uint32_t group = (std::uint32_t{data[i]} << 16) |
                                (i + 1 < size ? std::uint32_t{data[i + 1]} << 8 : 0) |
                                (i + 2 < size ? std::uint32_t{data[i + 2]} : 0);
    out += kDigits[(group >> 18) & 0x3F];
    out += kDigits[(group >> 12) & 0x3F];
    out += i + 1 < size ? kDigits[(group >> 6) & 0x3F] : '=';
    out += i + 2 < size ? kDigits[group & 0x3F] : '=';
  }
  return out;
}

std::array<unsigned char, 20> sha1(std::string_view message) {
  std::array<std::uint32_t, 5> h = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string padded(message);
  padded += static_cast<char>(0x80);
  while (padded.size() % 64 != 56) padded += '\0';
  const std::uint64_t bits = static_cast<std::uint64_t>(message.size()) * 8;
  for (int shift = 56; shift >= 0; shift -= 8) padded += static_cast<char>((bits >> shift) & 0xFF);
  const auto rotate = [](std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  for (std::size_t block = 0; block < padded.size(); block += 64) {
    std::array<std::uint32_t, 80> w{};
    for (std::size_t i = 0; i < 16; ++i) {
      for (std::size_t j = 0; j < 4; ++j)
        w[i] = (w[i] << 8) | static_cast<unsigned char>(padded[block + 4 * i + j]);
    }
    for (std::size_t i = 16; i < 80; ++i) w[i] = rotate(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::array<std::uint32_t, 5> v = h;  // a, b, c, d, e
    for (std::size_t i = 0; i < 80; ++i) {
      std::uint32_t f = 0;
      std::uint32_t k = 0;
      if (i < 20) {
        f = (v[1] & v[2]) | (~v[1] & v[3]);
        k = 0x5A827999;
      } else if (i < 40) {
        f = v[1] ^ v[2] ^ v[3];
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (v[1] & v[2]) | (v[1] & v[3]) | (v[2] & v[3]);
        k = 0x8F1BBCDC;
      } else {
        f = v[1] ^ v[2] ^ v[3];
        k = 0xCA62C1D6;
      }
      const std::uint32_t next = rotate(v[0], 5) + f + v[4] + k + w[i];
      v = {next, v[0], rotate(v[1], 30), v[2], v[3]};
    }
    for (std::size_t i = 0; i < 5; ++i) h[i] += v[i];
  }
  std::array<unsigned char, 20> digest{};
  for (std::size_t i = 0; i < 20; ++i) digest[i] = static_cast<unsigned char>(h[i / 4] >> (24 - 8 * (i % 4)));
  return digest;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// True when the comma-separated header value holds `token` (case-insensitive).
bool has_token(std::string_view value, std::string_view token) {
  for (;;) {
    const auto comma = value.find(',');
    if (equal_ignoring_case(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

std::uint64_t read_big_endian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (const char byte : bytes) value = (value << 8) | static_cast<unsigned char>(byte);
  return value;
}

bool is_valid_close_code(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  return code >= 1000 && code <= 1013 && code != 1004 && code != 1005 && code != 1006;
}

bool is_control(Opcode opcode) {
  return static_cast<std::uint8_t>(opcode) >= 8;
}

}  // namespace

// ---- the opening handshake ----

std::string make_handshake_key() {
  std::array<unsigned char, 16> nonce{};
  std::size_t filled = 0;
  while (filled < nonce.size()) {
    const ssize_t got = ::getrandom(nonce.data() + filled, nonce.size() - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  return base64(nonce.data(), nonce.size());
}

std::string expected_accept(std::string_view key) {
  std::string text(key);
  text += kAcceptGuid;
  const auto digest = sha1(text);
  return base64(digest.data(), digest.size());
}

std::string make_upgrade_request(std::string_view host, std::string_view target, std::string_view key) {
  std::string request = "GET ";
  request.append(target).append(" HTTP/1.1\r\nHost: ").append(host);
  request += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
  request.append(key).append("\r\nSec-WebSocket-Version: 13\r\nUser-Agent: orlenta\r\n\r\n");
  return request;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 426:
      return "Upgrade Required";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "<unknown-status>";
  }
}

std::variant<UpgradeAccepted, UpgradeRefused> check_upgrade_response(std::string_view head,
                                                                     std::string_view key) {
  const auto line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.1 101 Switching Protocols": the version, a space, three digits.
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ' ||
      !std::all_of(status_line.begin() + 9, status_line.begin() + 12,
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }) ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    return UpgradeRefused{"HTTP error: bad status line in the upgrade response"};
  }
  const int status = (status_line[9] - '0') * 100 + (status_line[10] - '0') * 10 + (status_line[11] - '0');
  if (status != 101) {
    return UpgradeRefused{"HTTP error: " + std::to_string(status) + " " + std::string(reason_phrase(status))};
  }
  bool upgrade = false;
  bool connection = false;
  bool accepted = false;
  const std::string wanted = expected_accept(key);
  std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (equal_ignoring_case(name, "Upgrade")) upgrade = upgrade || has_token(value, "websocket");
    if (equal_ignoring_case(name, "Connection")) connection = connection || has_token(value, "upgrade");
    if (equal_ignoring_case(name, "Sec-WebSocket-Accept")) accepted = value == wanted;
  }
  if (!upgrade) return UpgradeRefused{"WebSocket upgrade refused: no \"Upgrade: websocket\" in the response"};
  if (!connection)
    return UpgradeRefused{"WebSocket upgrade refused: no \"Connection: upgrade\" in the response"};
  if (!accepted) return UpgradeRefused{"WebSocket upgrade refused: wrong or missing Sec-WebSocket-Accept"};
  return UpgradeAccepted{status};
}

// ---- frames ----

std::optional<Incoming> FrameReader::take(std::string_view& bytes) {
  for (;;) {
    if (bytes.size() < 2) return std::nullopt;
    const auto first = static_cast<unsigned char>(bytes[0]);
    const auto second = static_cast<unsigned char>(bytes[1]);
    const bool fin = (first & 0x80U) != 0;
    const auto opcode = static_cast<Opcode>(first & 0x0FU);
    if ((first & 0x70U) != 0) return frame::Violation{"reserved bits set without an extension"};
    switch (opcode) {
      case Opcode::continuation:
      case Opcode::text:
      case Opcode::binary:
      case Opcode::close:
      case Opcode::ping:
      case Opcode::pong:
        break;
      default:
        return frame::Violation{"unknown opcode " + std::to_string(first & 0x0FU)};
    }
    if ((second & 0x80U) != 0) return frame::Violation{"masked frame from the server"};

    std::size_t header = 2;
    std::uint64_t length = second & 0x7FU;
    if (length == 126) {
      if (bytes.size() < 4) return std::nullopt;
      header = 4;
      length = read_big_endian(bytes.substr(2, 2));
      if (length < 126) return frame::Violation{"frame length not in its shortest form"};
    } else if (length == 127) {
      if (bytes.size() < 10) return std::nullopt;
      header = 10;
      length = read_big_endian(bytes.substr(2, 8));
      if (length <= 0xFFFF) return frame::Violation{"frame length not in its shortest form"};
    }

    if (is_control(opcode)) {
      if (!fin) return frame::Violation{"fragmented control frame"};
      if (length > 125) return frame::Violation{"control frame longer than 125 bytes"};
    } else {
      if (opcode == Opcode::continuation && !in_message_)
        return frame::Violation{"continuation without a message"};
      if (opcode != Opcode::continuation && in_message_) {
        return frame::Violation{"new message before the last one ended"};
      }
      // Refused as soon as the length is known: nothing of an oversized message is buffered.
      const std::uint64_t so_far = in_message_ ? fragments_.size() : 0;
      if (length > max_message_ - so_far) {
        return frame::Violation{"message too big (more than " + std::to_string(max_message_) + " bytes)",
                                kCloseTooBig};
      }
    }
    if (bytes.size() - header < length) return std::nullopt;
    const std::string_view payload = bytes.substr(header, static_cast<std::size_t>(length));
    bytes.remove_prefix(header + static_cast<std::size_t>(length));

    switch (opcode) {
      case Opcode::ping:
        return frame::Ping{payload};
      case Opcode::pong:
        return frame::Pong{};
      case Opcode::close: {
        if (payload.empty()) return frame::Close{};
        if (payload.size() == 1) return frame::Violation{"close frame with a one-byte payload"};
        const auto code = static_cast<std::uint16_t>(read_big_endian(payload.substr(0, 2)));
        if (!is_valid_close_code(code)) return frame::Violation{"invalid close code " + std::to_string(code)};
        const std::string_view reason = payload.substr(2);
        if (!utf8::is_valid(reason)) {
          return frame::Violation{"close reason is not UTF-8", kCloseInvalidPayload};
        }
        return frame::Close{code, reason};
      }
      case Opcode::continuation:
        fragments_.append(payload);
        if (!fin) continue;
        in_message_ = false;
        return finish_message(fragments_);
      case Opcode::text:
      case Opcode::binary:
        if (!fin) {
          in_message_ = true;
          message_opcode_ = opcode;
          fragments_.assign(payload);
          continue;
        }
        message_opcode_ = opcode;
        return finish_message(payload);
    }
  }
}

std::optional<Incoming> FrameReader::finish_message(std::string_view payload) {
  if (message_opcode_ == Opcode::binary) return frame::Binary{};
  if (!utf8::is_valid(payload)) return frame::Violation{"text message is not UTF-8", kCloseInvalidPayload};
  return frame::Text{payload};
}

std::string encode_client_frame(Opcode opcode, std::string_view payload, std::uint32_t mask) {
  std::string out;
  out.reserve(payload.size() + 14);
  out += static_cast<char>(0x80U | static_cast<unsigned>(opcode));
  const std::uint64_t length = payload.size();
  if (length < 126) {
    out += static_cast<char>(0x80U | length);
  } else if (length <= 0xFFFF) {
    out += static_cast<char>(0x80U | 126U);
    for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFFU);
  } else {
    out += static_cast<char>(0x80U | 127U);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFFU);
  }
  const std::array<char, 4> key = {static_cast<char>(mask >> 24), static_cast<char>(mask >> 16),
                                   static_cast<char>(mask >> 8), static_cast<char>(mask)};
  out.append(key.data(), key.size());
  for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
  return out;
}

std::string close_payload(std::optional<std::uint16_t> code, std::string_view reason) {
  if (!code) return {};
  std::string payload;
  payload += static_cast<char>(*code >> 8);
  payload += static_cast<char>(*code & 0xFFU);
  payload.append(reason);
  return payload;
}

}  // namespace orlenta::core::ws
