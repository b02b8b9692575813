#pragma once

// The recording format: one JSON object per line, each a message that a consumer received, as it
// arrived, with the time it came and the transport it came on:
//   {"received":"2026-12-17T14:30:05.123456Z","transport":"ws","message":"{\"type\":\"Alert\",...}"}
// Two fields may follow: "lossy":true when the message was not UTF-8 (its ill-formed bytes became
// U+FFFD), and "refused_size":N when the message was refused for its size (N bytes, more than a
// transport takes): its bytes were never held and "message" is empty. Readers ignore fields they do
// not know.
// The program writes it (--record), shows it again (--replay), and the local feed sends it (--replay).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vembrolix/common/error.hpp"

namespace orlenta::model {

// The largest message a transport takes, and so the largest a recording holds.
inline constexpr std::size_t kMaxRecordedMessage = 1'000'000;
// The longest line such a message makes: escaped, a byte takes at most six ("\u001f"), and the time
// and the transport's name come around it.
inline constexpr std::size_t kMaxRecordingLine = 6 * kMaxRecordedMessage + 256;

struct RecordedMessage {
  std::int64_t received_unix_nanos = 0;  // microseconds in the file
  std::string transport;                 // "ws", "quic" or "amqp"
  std::string message;
  std::uint64_t refused_size = 0;  // non-zero: the message was refused for its size (`message` is empty)
};

// Appends one line (with its line feed). A message that is not valid UTF-8 cannot stand in JSON as
// it is: its ill-formed bytes become U+FFFD and the line says "lossy":true. A message refused for its
// size is written as an empty one with "refused_size".
void append_recording_line(std::string& out, std::int64_t received_unix_nanos, std::string_view transport,
                           std::string_view message, std::uint64_t refused_size = 0);

// One line of a recording (without its line feed), or why it is not one.
vembrolix::common::Result<RecordedMessage> parse_recording_line(std::string_view line);

// The pace of a replay: a factor of the recorded pace (2 is twice as fast), or no waits at all.
struct ReplaySpeed {
  static constexpr double kSlowest = 0.01;
  static constexpr double kFastest = 1e6;
  double factor = 1;
  bool max = false;
};

// "1", "2", "0.5", "2x" or "max"; nothing for anything else (not a number, or outside kSlowest to
// kFastest).
std::optional<ReplaySpeed> parse_replay_speed(std::string_view text);

// The longest a replay waits for its next message: recorded times are any a file holds.
inline constexpr std::chrono::nanoseconds kMaxReplayGap = std::chrono::hours(24 * 365 * 10);

// How long after the message recorded at `previous` the one recorded at `next` is shown: the
// recorded gap scaled by the speed, at most kMaxReplayGap, and none for a recording whose time goes
// backwards (shown at once, the pace going on from there).
std::chrono::nanoseconds replay_gap(std::int64_t previous, std::int64_t next, const ReplaySpeed& speed);

}  // namespace orlenta::model
