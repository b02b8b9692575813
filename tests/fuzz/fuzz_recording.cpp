// A recording's lines and the replay's settings, as a file or a user gives them: a value or a reason,
// never undefined behaviour. A line that reads is written again and reads back the same; the gap
// between two recorded times is never negative nor beyond its bound.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>

#include "orlenta/model/recording.hpp"
#include "vembrolix/common/rabbitmq/rules.hpp"

namespace {

using orlenta::model::ReplaySpeed;

void check_gap(std::int64_t previous, std::int64_t next, const ReplaySpeed& speed) {
  const auto gap = orlenta::model::replay_gap(previous, next, speed);
  if (gap.count() < 0 || gap > orlenta::model::kMaxReplayGap) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = orlenta::model::parse_recording_line(text);
  if (const auto* recorded = std::get_if<orlenta::model::RecordedMessage>(&parsed)) {
    std::string line;
    orlenta::model::append_recording_line(line, recorded->received_unix_nanos, recorded->transport,
                                          recorded->message, recorded->refused_size);
    if (line.size() > orlenta::model::kMaxRecordingLine + 1 || line.back() != '\n') __builtin_trap();
    const auto again =
        orlenta::model::parse_recording_line(std::string_view(line).substr(0, line.size() - 1));
    const auto* read_back = std::get_if<orlenta::model::RecordedMessage>(&again);
    if (read_back == nullptr || read_back->message != recorded->message ||
        read_back->transport != recorded->transport || read_back->refused_size != recorded->refused_size) {
      __builtin_trap();
    }
    for (const ReplaySpeed& speed :
         {ReplaySpeed{}, ReplaySpeed{.factor = ReplaySpeed::kSlowest, .max = false}}) {
      check_gap(INT64_MIN, recorded->received_unix_nanos, speed);
      check_gap(recorded->received_unix_nanos, INT64_MAX, speed);
    }
  }
  // The text as a speed and as an age; its first bytes as two recorded times.
  if (const auto speed = orlenta::model::parse_replay_speed(text)) {
    if (!speed->max && (speed->factor < ReplaySpeed::kSlowest || speed->factor > ReplaySpeed::kFastest)) {
      __builtin_trap();
    }
    check_gap(INT64_MIN, INT64_MAX, *speed);
  }
  if (size >= 16) {
    std::int64_t times[2];
    std::memcpy(times, data, sizeof times);
    check_gap(times[0], times[1], ReplaySpeed{.factor = ReplaySpeed::kSlowest, .max = false});
  }
  const auto age = vembrolix::rabbitmq::parse_stream_age(text);
  if (age && (age->count() <= 0 || *age > vembrolix::rabbitmq::kMaxStreamAge)) __builtin_trap();
  (void)vembrolix::rabbitmq::stream_age_of(text);
  return 0;
}
