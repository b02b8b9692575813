#include "orlenta/model/recording.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace orlenta::model {
namespace {

constexpr std::int64_t kReceived = 1765981588'123456789;  // 2025-12-17T14:26:28.123456789Z

TEST(RecordingLine, KeepsTheMessageExactlyAndTheTimeToTheMicrosecond) {
  const std::string message = "{\"type\":\"Alert\",\"data\":{\"symbol\":\"A\\\"B\"}}\t\u00e9\x01";
  std::string line;
  append_recording_line(line, kReceived, "ws", message);
  EXPECT_EQ(line.substr(0, 62), R"({"received":"2025-12-17T14:26:28.123456Z","transport":"ws","me)");
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line, whatever the message holds
  auto parsed = parse_recording_line(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(std::holds_alternative<RecordedMessage>(parsed)) << std::get<std::string>(parsed);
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
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << line;
    EXPECT_EQ(std::get<std::string>(parsed).rfind(error, 0), 0U) << std::get<std::string>(parsed);
  }
}

TEST(ReplaySpeedText, FactorsAndMax) {
  EXPECT_TRUE(parse_replay_speed("max")->max);
  EXPECT_EQ(parse_replay_speed("2")->factor, 2);
  EXPECT_EQ(parse_replay_speed("0.5")->factor, 0.5);
  EXPECT_EQ(parse_replay_speed("10x")->factor, 10);
  for (const char* bad : {"", "0", "-1", "x", "fast", "1e9", "nan", "2 "})
    EXPECT_FALSE(parse_replay_speed(bad)) << bad;
}

}  // namespace
}  // namespace orlenta::model
