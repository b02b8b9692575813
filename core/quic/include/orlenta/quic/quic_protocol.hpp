#pragma once

// The alert service's application protocol over QUIC, as plain functions and small readers that are
// fed bytes as they arrive: the authentication line, the response line on the control stream and the
// one length-prefixed message of each alert stream. No I/O here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orlenta/runtime/server_message_reaction.hpp"
#include "vembrolix/common/error.hpp"

namespace orlenta::quic {

inline constexpr std::string_view kAlpn = "vembrolix-alerts";
inline constexpr std::size_t kMaxResponseLine = 4096;         // bytes, the line feed not counted
inline constexpr std::uint32_t kMaxAlertPayload = 1'000'000;  // bytes
inline constexpr std::string_view kShutdownReason = "shutdown";

inline constexpr runtime::ServerMessageTexts kServerMessageTexts{
    .news_received = "QUIC alert: received NewsContext for ",
    .status_received = "QUIC alert: status connected=",
    .ping_received = "",
    .parse_failed = "QUIC alert: failed to parse message: ",
    .pong = "{\"action\":\"pong\"}\n",
};

// {"action":"auth","api_key":"KEY"} and a line feed; the key is escaped as a JSON string (an ordinary
// key comes out byte for byte), and no key sends an empty one.
std::string auth_line(const std::optional<std::string>& api_key);

// The text with every occurrence of the key replaced by "[api key]", for a server text that is logged
// (a refusal may quote the key it refuses).
std::string without_api_key(std::string_view text, const std::optional<std::string>& api_key);

// The server's response line on the control stream, one byte at a time: the bytes up to a line feed,
// at most kMaxResponseLine of them, valid UTF-8.
class LineReader {
 public:
  struct NeedMore {};
  struct Line {
    std::string text;
  };
  using Failed = vembrolix::common::Error;
  using Result = std::variant<NeedMore, Line, Failed>;

  // Takes bytes until the line ends or fails; bytes after the line feed are left unread.
  Result feed(std::span<const std::uint8_t> bytes);

 private:
  std::string buffer_;
  bool done_ = false;
};

// The one message of an alert stream: a 4-byte big-endian length N, then N bytes of payload. The
// payload buffer is allocated only once N has passed the limit.
class AlertStreamReader {
 public:
  struct NeedMore {};
  struct TooLarge {
    std::uint32_t length;
  };
  struct Payload {
    std::string bytes;
  };
  using Result = std::variant<NeedMore, TooLarge, Payload>;

  // Takes bytes until the message is complete; anything after it is left unread. `consumed` says how
  // many of these bytes were taken.
  Result feed(std::span<const std::uint8_t> bytes, std::size_t& consumed);

 private:
  std::uint8_t header_[4] = {};
  std::size_t header_size_ = 0;
  std::optional<std::string> payload_;  // what has come of the payload so far
  std::size_t payload_length_ = 0;      // as the header announced it
};

// What one complete payload yields: the UTF-8 check, then the reaction every transport shares.
runtime::ServerMessageReaction react_to_payload(std::string_view payload);

}  // namespace orlenta::quic
