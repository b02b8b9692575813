#pragma once

// What a WebSocket or QUIC session does with one text from the alert service: the event for the
// main loop, the log line and the reply, decided without any I/O. Each transport passes its own texts.

#include <optional>
#include <string_view>

#include "orlenta/runtime/events.hpp"
#include "orlenta/runtime/log_line.hpp"

namespace orlenta::runtime {

struct ServerMessageTexts {
  std::string_view news_received;    // DEBUG, followed by the news context's symbol
  std::string_view status_received;  // DEBUG, followed by "true" or "false"
  std::string_view ping_received;    // INFO when not empty
  std::string_view parse_failed;     // WARN, followed by the decoding error, " - " and the whole text
  std::string_view pong;             // written back for a Ping
};

struct ServerMessageReaction {
  std::optional<LogLine> log;
  std::optional<ConsumerEvent> event;  // sent on the event channel
  std::optional<std::string_view> reply;
};

// Alert → Row, NewsContext → News, Status → Connected or Disconnected, Ping → the pong reply; a text
// that does not decode is logged and skipped. The transports hand over texts they have checked to
// be UTF-8 (bytes that are not would still only reach the screen as U+FFFD).
ServerMessageReaction react_to_server_message(std::string_view text, const ServerMessageTexts& texts);

}  // namespace orlenta::runtime
