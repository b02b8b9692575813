#include "orlenta/model/recording.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <variant>

namespace orlenta::model {
namespace {

using vembrolix::common::Error;

constexpr std::int64_t kReceived = 1765981588'123456789;  // 2025-12-17T14:26:28.123456789Z

TEST(RecordingLine, KeepsTheMessageExactlyAndTheTimeToTheMicrosecond) {
  const std::string message = "{\"type\":\"Alert\",\"data\":{\"symbol\":\"A\\\"B\"}}\t\u00e9\x01";
  std::string line;
  append_recording_line(line, kReceived, "ws", message);
  EXPECT_EQ(line.substr(0, 62), R"({"received":"2025-12-17T14:26:28.123456Z","transport":"ws","me)");
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line, whatever the message holds
  auto parsed = parse_recording_line(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(std::holds_alternative<RecordedMessage>(parsed)) << std::get<Error>(parsed).text;
  const auto& recorded = std::get<RecordedMessage>(parsed);
  EXPECT_EQ(recorded.message, message);
  EXPECT_EQ(recorded.transport, "ws");
  EXPECT_EQ(recorded.received_unix_nanos, 1765981588'123456000);
}

TEST(RecordingLine, TimesBeforeNineteenSeventyAndIllFormedText) {
  std::string line;
  append_recording_line(line, -1, "amqp",
                        "a\xff"
                        "b");
  EXPECT_EQ(line,
            "{\"received\":\"1969-12-31T23:59:59.999999Z\",\"transport\":\"amqp\",\"message\":\"a\uFFFDb\","
            "\"lossy\":true}\n");
}

TEST(RecordingLine, BadLinesSayWhy) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"received":"2025-12-17T14:26:28Z","transport":"ws","mess)", "not JSON: "},
      {R"([1,2])", "not a JSON object"},
      {R"({"received":"2025-12-17T14:26:28Z","transport":"ws"})",
       R"(missing "received", "transport" or "message")"},
      {R"({"received":"yesterday","transport":"ws","message":""})", "bad time: yesterday"},
      {R"({"received":"2025-12-17T14:26:28Z","transport":"smtp","message":""})", "unknown transport"},
      {R"({"received":"2025-12-17T14:26:28Z","transport":"ws","message":5})", R"(missing "received")"},
  };
  for (const auto& [line, error] : cases) {
    auto parsed = parse_recording_line(line);
    ASSERT_TRUE(std::holds_alternative<Error>(parsed)) << line;
    EXPECT_EQ(std::get<Error>(parsed).text.rfind(error, 0), 0U) << std::get<Error>(parsed).text;
  }
}

TEST(ReplaySpeedText, FactorsAndMax) {
  EXPECT_TRUE(parse_replay_speed("max")->max);
  EXPECT_EQ(parse_replay_speed("2")->factor, 2);
  EXPECT_EQ(parse_replay_speed("0.5")->factor, 0.5);
  EXPECT_EQ(parse_replay_speed("10x")->factor, 10);
  for (const char* bad : {"", "0", "-1", "x", "fast", "1e9", "nan", "2 "})
    EXPECT_FALSE(parse_replay_speed(bad)) << bad;
  // From a hundredth of the recorded pace to a million times it.
  EXPECT_EQ(parse_replay_speed("0.01")->factor, 0.01);
  EXPECT_EQ(parse_replay_speed("1e6")->factor, 1e6);
  for (const char* out_of_bounds : {"0.0099", "1e-300", "1.000001e6", "inf", "1e400"})
    EXPECT_FALSE(parse_replay_speed(out_of_bounds)) << out_of_bounds;
}

TEST(ReplayGap, TheRecordedGapScaledAndBoundedAndNoneBackwards) {
  using std::chrono::nanoseconds;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kYear = std::int64_t{365} * 86400 * 1'000'000'000;
  const ReplaySpeed normal;
  const ReplaySpeed twice{.factor = 2, .max = false};
  const ReplaySpeed slowest{.factor = ReplaySpeed::kSlowest, .max = false};
  const ReplaySpeed max{.factor = 1, .max = true};
  struct Case {
    std::int64_t previous;
    std::int64_t next;
    ReplaySpeed speed;
    nanoseconds gap;
  };
  const Case cases[] = {
      {0, 1'000'000'000, normal, nanoseconds(1'000'000'000)},
      {0, 1'000'000'000, twice, nanoseconds(500'000'000)},
      {0, 1'000'000'000, slowest, nanoseconds(100'000'000'000)},
      {0, 1'000'000'000, max, nanoseconds(0)},
      {5, 5, normal, nanoseconds(0)},
      // Backwards, by any amount: at once.
      {1'000'000'000, 0, normal, nanoseconds(0)},
      {kMax, kMin, normal, nanoseconds(0)},
      // Gaps beyond what 64 bits hold, or beyond the bound once scaled: the bound.
      {kMin, kMax, normal, kMaxReplayGap},
      {0, 11 * kYear, normal, kMaxReplayGap},
      {0, kYear, slowest, kMaxReplayGap},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replay_gap(c.previous, c.next, c.speed), c.gap) << c.previous << " to " << c.next;
  }
}

TEST(RecordingLine, ARefusedMessageSaysSoAndATooLongOneIsNoRecording) {
  std::string line;
  append_recording_line(line, kReceived, "amqp", "", 2'000'000);
  EXPECT_EQ(
      line,
      R"({"received":"2025-12-17T14:26:28.123456Z","transport":"amqp","message":"","refused_size":2000000})"
      "\n");
  const auto refused = parse_recording_line(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(std::holds_alternative<RecordedMessage>(refused));
  EXPECT_EQ(std::get<RecordedMessage>(refused).refused_size, 2'000'000U);

  line.clear();
  append_recording_line(line, kReceived, "ws", std::string(kMaxRecordedMessage + 1, 'x'));
  const auto too_long = parse_recording_line(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(std::holds_alternative<Error>(too_long));
  EXPECT_EQ(std::get<Error>(too_long).text,
            "message of 1000001 bytes, more than a transport takes (1000000)");
  EXPECT_EQ(std::get<Error>(
                parse_recording_line(
                    R"({"received":"2025-12-17T14:26:28Z","transport":"ws","message":"","refused_size":-1})"))
                .text,
            R"("refused_size" is not a count)");
}

}  // namespace
}  // namespace orlenta::model
