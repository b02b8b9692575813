/*
 * Does the client's half of the WebSocket protocol as pure byte and text work, with no socket
 * involved. A caller makes a key, sends it in the upgrade request, and later passes the same key
 * with the response head to the check, which derives the expected accept value again. From then on
 * the incoming bytes go through the frame reader, which cuts whole frames off the front of the
 * caller's view and remembers a half-received message between calls. Outgoing frames are built by
 * free functions without state, so the mask must come from the caller.
 */
#include "orlenta/ws/ws_protocol.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orlenta/model/utf8.hpp"

namespace orlenta::ws {

namespace {

// Fixed by the WebSocket standard: both sides append it to the key before hashing, so one changed
// character makes the accept check fail against a conforming server.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(const unsigned char* data, std::size_t size) {
  // Three bytes, or a started group of three, become four characters: 16 bytes give 4 * 6 = 24, 20
  // bytes give 28. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
  // terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  // A negative result would turn into a huge size in the cast, so it is raised to 0 and gives an
  // empty string.
  out.resize(static_cast<std::size_t>(std::max(written, 0)));
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values, which a plain char may hold, hence the
           // casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The result points into the caller's text, so it lives no longer than that text does.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// True when the comma-separated header value holds `token` (case-insensitive).
bool has_token(std::string_view value, std::string_view token) {
  for (;;) {
    const auto comma = value.find(',');
    // Without a comma the substr takes the whole rest, so the last item is compared before the
    // loop gives up. "keep-alive, Upgrade" is tried as "keep-alive", then as "Upgrade", which
    // matches "upgrade".
    if (equal_ignoring_case(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

std::uint64_t read_big_endian(std::string_view bytes) {
  std::uint64_t value = 0;
  // The bytes 01 2C give (1 << 8) | 44 = 300. Without the cast a byte from 0x80 up could be
  // sign-extended and overwrite the higher bits. Eight bytes are the most that fit.
  for (const char byte : bytes) value = (value << 8) | static_cast<unsigned char>(byte);
  return value;
}

// Codes a peer may put into a close frame. 1005 and 1006 exist for local reporting and must not
// travel in a frame, 1004 is reserved, and 3000 to 4999 belong to libraries and applications.
bool is_valid_close_code(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  return code >= 1000 && code <= 1013 && code != 1004 && code != 1005 && code != 1006;
}

bool is_control(Opcode opcode) {
  // The highest of the four opcode bits marks a control frame: close is 8, ping 9, pong 10.
  return static_cast<std::uint8_t>(opcode) >= 8;
}

}  // namespace

// ---- the opening handshake ----

void fill_random(unsigned char* data, std::size_t size) {
  if (RAND_bytes(data, static_cast<int>(size)) == 1) return;
  // OpenSSL's generator failed to seed: the kernel's is as strong.
  std::size_t filled = 0;
  while (filled < size) {
    // The kernel may hand over fewer bytes than asked for, so the loop moves on by what it got; a
    // call interrupted by a signal is repeated.
    const ssize_t got = ::getrandom(data + filled, size - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (errno != EINTR) {
      std::abort();  // no strong randomness at all: a predictable mask is not an option
    }
  }
}

// Sixteen random bytes become a 24-character key. The caller has to keep it, since
// check_upgrade_response needs the same text.
std::string make_handshake_key() {
  std::array<unsigned char, 16> nonce{};
  fill_random(nonce.data(), nonce.size());
  return base64(nonce.data(), nonce.size());
}

// The hash covers the key's base64 text as sent, not the 16 bytes behind it. SHA-1 fills 20 bytes
// of the larger buffer, so the result has 28 characters.
std::string expected_accept(std::string_view key) {
  std::string text(key);
  text += kAcceptGuid;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &digest_size, EVP_sha1(), nullptr);
  return base64(digest.data(), digest_size);
}

// The three arguments go in unescaped, so they must already be fit for a request head, without
// line breaks. The blank line at the end is what completes the request for the server.
std::string make_upgrade_request(std::string_view host, std::string_view target, std::string_view key) {
  std::string request = "GET ";
  request.append(target).append(" HTTP/1.1\r\nHost: ").append(host);
  request += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
  request.append(key).append("\r\nSec-WebSocket-Version: 13\r\nUser-Agent: orlenta\r\n\r\n");
  return request;
}

// The views point to string literals and so stay valid for the whole run.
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
  // If there is no line break, line_end is npos and the whole head counts as the status line.
  const std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.1 101 Switching Protocols": the version, a space, three digits.
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ' ||
      !std::all_of(status_line.begin() + 9, status_line.begin() + 12,
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }) ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    return UpgradeRefused{"HTTP error: bad status line in the upgrade response"};
  }
  // The digits were checked above, so subtracting '0' gives 0 to 9: "101" becomes 100 + 0 + 1.
  const int status = (status_line[9] - '0') * 100 + (status_line[10] - '0') * 10 + (status_line[11] - '0');
  if (status != 101) {
    // The phrase comes from the table above, not from the server's own wording.
    return UpgradeRefused{"HTTP error: " + std::to_string(status) + " " + std::string(reason_phrase(status))};
  }
  bool upgrade = false;
  bool connection = false;
  bool accepted = false;
  const std::string wanted = expected_accept(key);
  // A head with nothing but a status line leaves this empty; the loop is skipped and the missing
  // Upgrade header is reported.
  std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    const auto colon = line.find(':');
    // This also passes over the blank line that ends the head.
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    // Upgrade and Connection may be repeated and may hold lists, so one match is kept whatever
    // later lines say.
    if (equal_ignoring_case(name, "Upgrade")) upgrade = upgrade || has_token(value, "websocket");
    if (equal_ignoring_case(name, "Connection")) connection = connection || has_token(value, "upgrade");
    // Compared exactly, because case matters in base64. If the header is repeated, the last one
    // decides.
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
  // Goes round again only after a fragment that does not finish its message. A nullopt for an
  // incomplete frame leaves that frame's bytes in the view, so the caller must come back with the
  // same bytes and more behind them.
  for (;;) {
    if (bytes.size() < 2) return std::nullopt;
    const auto first = static_cast<unsigned char>(bytes[0]);
    const auto second = static_cast<unsigned char>(bytes[1]);
    const bool fin = (first & 0x80U) != 0;
    const auto opcode = static_cast<Opcode>(first & 0x0FU);
    // The upgrade request offers no extension, so nothing can give these three bits a meaning.
    if ((first & 0x70U) != 0) return frame::Violation{"reserved bits set without an extension"};
    // The cast can produce values without an enumerator, such as 3; they are turned away here,
    // before the opcode is used further.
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
    // Up to 125 this is the length itself; 126 announces a two-byte length and 127 an eight-byte
    // one. The bytes 7E 01 2C, for instance, mean 300.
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
      if ((length >> 63U) != 0) return frame::Violation{"64-bit frame length with its top bit set"};
      if (length <= 0xFFFF) return frame::Violation{"frame length not in its shortest form"};
    }

    // Control frames may arrive between the fragments of a message, so in_message_ is neither
    // checked nor changed for them.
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
      // fragments_ keeps its old content after a message ends, which is why it counts only while
      // in_message_ is set. Comparing with the room left avoids an overflowing sum: with a limit
      // of 1000 and 600 bytes held, 400 more pass and 401 do not.
      if (length > max_message_ - so_far) {
        return frame::Violation{"message too big (more than " + std::to_string(max_message_) + " bytes)",
                                kCloseTooBig};
      }
    }
    // The header is known to be there, so the subtraction cannot wrap, and a length that passes
    // also fits std::size_t.
    if (bytes.size() - header < length) return std::nullopt;
    const std::string_view payload = bytes.substr(header, static_cast<std::size_t>(length));
    // Moves only the view; payload still points at the same bytes in the caller's buffer.
    bytes.remove_prefix(header + static_cast<std::size_t>(length));

    switch (opcode) {
      case Opcode::ping:
        return frame::Ping{payload};
      case Opcode::pong:
        return frame::Pong{};
      case Opcode::close: {
        // A close frame may come without a code. If it has a payload, the first two bytes are the
        // code: 03 E8 is 1000.
        if (payload.empty()) return frame::Close{};
        if (payload.size() == 1) return frame::Violation{"close frame with a one-byte payload"};
        const auto code = static_cast<std::uint16_t>(read_big_endian(payload.substr(0, 2)));
        if (!is_valid_close_code(code)) return frame::Violation{"invalid close code " + std::to_string(code)};
        const std::string_view reason = payload.substr(2);
        if (!model::utf8::is_valid(reason)) {
          return frame::Violation{"close reason is not UTF-8", kCloseInvalidPayload};
        }
        return frame::Close{code, reason};
      }
      case Opcode::continuation:
        fragments_.append(payload);
        if (!fin) continue;
        in_message_ = false;
        // message_opcode_ still holds the type from the first fragment, as continuation frames do
        // not carry it.
        return finish_message(fragments_);
      case Opcode::text:
      case Opcode::binary:
        if (!fin) {
          in_message_ = true;
          message_opcode_ = opcode;
          // assign rather than append, since the previous fragmented message may still be in
          // there.
          fragments_.assign(payload);
          continue;
        }
        message_opcode_ = opcode;
        // A message in a single frame is passed on directly, without a copy into fragments_.
        return finish_message(payload);
    }
  }
}

// UTF-8 is checked on the whole message, because a character may be split between two fragments.
// The content of a binary message is dropped.
std::optional<Incoming> FrameReader::finish_message(std::string_view payload) {
  if (message_opcode_ == Opcode::binary) return frame::Binary{};
  if (!model::utf8::is_valid(payload))
    return frame::Violation{"text message is not UTF-8", kCloseInvalidPayload};
  return frame::Text{payload};
}

// Builds one unfragmented frame. The standard wants a new, unpredictable mask for every frame,
// which is the caller's part.
std::string encode_client_frame(Opcode opcode, std::string_view payload, std::uint32_t mask) {
  std::string out;
  // 14 is the largest overhead: two header bytes, eight of length and four of mask.
  out.reserve(payload.size() + 14);
  out += static_cast<char>(0x80U | static_cast<unsigned>(opcode));
  const std::uint64_t length = payload.size();
  if (length < 126) {
    out += static_cast<char>(0x80U | length);
  } else if (length <= 0xFFFF) {
    out += static_cast<char>(0x80U | 126U);
    // Highest byte first: 300 gives 300 >> 8 = 1 and then 300 & 0xFF = 44, so 01 2C.
    for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFFU);
  } else {
    out += static_cast<char>(0x80U | 127U);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFFU);
  }
  const std::array<char, 4> key = {static_cast<char>(mask >> 24), static_cast<char>(mask >> 16),
                                   static_cast<char>(mask >> 8), static_cast<char>(mask)};
  out.append(key.data(), key.size());
  // The receiver undoes this by the same XOR with the four key bytes sent just before the payload.
  for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
  return out;
}

std::string close_payload(std::optional<std::uint16_t> code, std::string_view reason) {
  // Without a code there is no place for a reason, so the reason is dropped too.
  if (!code) return {};
  std::string payload;
  payload += static_cast<char>(*code >> 8);
  payload += static_cast<char>(*code & 0xFFU);
  // A control payload may have 125 bytes at most, which leaves 123 for the reason; callers have to
  // keep to that.
  payload.append(reason);
  return payload;
}

}  // namespace orlenta::ws
