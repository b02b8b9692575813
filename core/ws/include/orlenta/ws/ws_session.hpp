#pragma once

// What a WebSocket session does with each thing it receives, as plain functions over plain records,
// so the reactions can be checked without a network. The I/O around them lives in ws_consumer.cpp;
// text messages go straight to the reaction that WebSocket and QUIC share, with this transport's texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orlenta/runtime/log_line.hpp"
#include "orlenta/runtime/server_message_reaction.hpp"
#include "vembrolix/common/error.hpp"

namespace orlenta::ws {

// The text message that answers an application-level ping.
inline constexpr std::string_view kAppPong = R"({"type":"Pong"})";

// What a text message's reaction logs and writes back over WebSocket.
inline constexpr runtime::ServerMessageTexts kServerMessageTexts{
    .news_received = "Received NewsContext for ",
    .status_received = "Received status: connected=",
    .ping_received = "Received app-level ping, sending text pong",
    .parse_failed = "Failed to parse WebSocket message: ",
    .pong = kAppPong,
};

// The URL with every `api_key` query parameter left out (name, value and the separator that
// introduces it), so that the key never reaches a log line. A URL without one comes back whole.
std::string redact_api_key(std::string_view url);

struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};

// The diagnostic form of a received close frame: "None" for a frame without a code, else
// `Some(CloseFrame { code: Normal, reason: "bye" })`.
std::string describe_close_frame(const std::optional<CloseFrame>& frame);

// One thing the read side of a connection yielded, other than a text message.
namespace received {
struct Binary {};
struct Ping {
  std::string payload;
};
struct Pong {};
struct Close {
  std::optional<CloseFrame> frame;
};
using ReadError = vembrolix::common::Error;
struct EndOfStream {};
}  // namespace received
using Received = std::variant<received::Binary, received::Ping, received::Pong, received::Close,
                              received::ReadError, received::EndOfStream>;

// The session's answer to one received thing. Protocol pings are answered by the WebSocket stream
// itself with a pong carrying the same payload; that is why `Ping` only logs here.
struct Reaction {
  std::optional<runtime::LogLine> log;
  std::optional<std::string> session_error;  // the session ends with this error text
};

Reaction react_to(Received received);

}  // namespace orlenta::ws
