#pragma once

// The recording format: one JSON object per line, each a message that a consumer received, as it
// arrived, with the time it came and the transport it came on:
//   {"received":"2026-12-17T14:30:05.123456Z","transport":"ws","message":"{\"type\":\"Alert\",...}"}
// The program writes it (--record), shows it again (--replay), and the local feed sends it (--replay).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orlenta::model {

struct RecordedMessage {
  std::int64_t received_unix_nanos = 0;  // microseconds in the file
  std::string transport;                 // "ws", "quic" or "amqp"
  std::string message;
};

// Appends one line (with its line feed). A message that is not valid UTF-8 cannot stand in JSON as
// it is: its ill-formed bytes become U+FFFD and the line says "lossy":true.
void append_recording_line(std::string& out, std::int64_t received_unix_nanos, std::string_view transport,
                           std::string_view message);

// One line of a recording (without its line feed), or why it is not one.
std::variant<RecordedMessage, std::string> parse_recording_line(std::string_view line);

// The pace of a replay: a factor of the recorded pace (2 is twice as fast), or no waits at all.
struct ReplaySpeed {
  double factor = 1;
  bool max = false;
};

// "1", "2", "0.5", "2x" or "max"; nothing for anything else (zero, negative, not a number).
std::optional<ReplaySpeed> parse_replay_speed(std::string_view text);

}  // namespace orlenta::model
