#pragma once

// The WebSocket protocol as the client side speaks it (RFC 6455), as plain functions and one
// incremental frame reader, so that every rule can be checked without a network: the upgrade
// request and the check of its response, the frames the server sends, and the frames the client
// writes (always masked).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vembrolix/common/error.hpp"

namespace orlenta::ws {

// ---- the opening handshake ----

// Fills `data` from a strong random source (OpenSSL's generator, the kernel's when that fails).
void fill_random(unsigned char* data, std::size_t size);

// A fresh Sec-WebSocket-Key: 16 random bytes in base64.
std::string make_handshake_key();

// The Sec-WebSocket-Accept a server must answer `key` with.
std::string expected_accept(std::string_view key);

// The HTTP/1.1 upgrade request for `target` (path and query) on `host` (host and port as written).
std::string make_upgrade_request(std::string_view host, std::string_view target, std::string_view key);

// The standard reason phrase of an HTTP status code ("Switching Protocols", "Unauthorized", ...).
std::string_view reason_phrase(int status);

struct UpgradeAccepted {
  int status = 101;
};
// "HTTP error: 401 Unauthorized", or what is wrong with a 101 answer.
using UpgradeRefused = vembrolix::common::Error;
// Checks the response head (status line and headers, up to and without the empty line).
std::variant<UpgradeAccepted, UpgradeRefused> check_upgrade_response(std::string_view head,
                                                                     std::string_view key);

// ---- frames ----

enum class Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// Close codes a frame may carry (1005, 1006 and 1015 are never sent).
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseInvalidPayload = 1007;
inline constexpr std::uint16_t kCloseTooBig = 1009;

// One thing the server's frames amount to. Payload views stay valid until the next call to take().
namespace frame {
struct Text {
  std::string_view payload;
};
struct Binary {};
struct Ping {
  std::string_view payload;
};
struct Pong {};
struct Close {
  std::optional<std::uint16_t> code;  // nothing for a close frame with an empty payload
  std::string_view reason;
};
// The server broke the protocol; the connection must be failed with `close_code`.
struct Violation {
  std::string text;
  std::uint16_t close_code = kCloseProtocolError;
};
}  // namespace frame
using Incoming =
    std::variant<frame::Text, frame::Binary, frame::Ping, frame::Pong, frame::Close, frame::Violation>;

// Reads the server's frames from a byte stream: whole messages (fragments joined), control frames as
// they come, and every breach of the protocol, including a message longer than `max_message` bytes
// and a text message that is not UTF-8.
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_message) : max_message_(max_message) {}

  // Takes the next complete thing from the start of `bytes` and removes its frames from `bytes`;
  // nothing when more bytes are needed first. After a Violation the reader must not be used again.
  std::optional<Incoming> take(std::string_view& bytes);

  // The most bytes one frame can need, so a read buffer of this size always makes progress.
  std::size_t largest_frame() const noexcept { return max_message_ + 14; }

 private:
  std::optional<Incoming> finish_message(std::string_view payload);

  std::size_t max_message_;
  bool in_message_ = false;  // a fragmented message has begun
  Opcode message_opcode_ = Opcode::text;
  std::string fragments_;
};

// A client frame (FIN set, masked with `mask`) carrying `payload`.
std::string encode_client_frame(Opcode opcode, std::string_view payload, std::uint32_t mask);
// A close frame's payload: the code and the reason, or nothing for a close without a code.
std::string close_payload(std::optional<std::uint16_t> code, std::string_view reason = {});

}  // namespace orlenta::ws
