#include "orlenta/app/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace orlenta::app {
namespace {

Config parse_ok(std::string_view text) {
  auto result = parse_config(text, "test.toml");
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().report());
  return result.ok() ? std::move(result).value() : Config{};
}

TEST(ConfigTest, EmptyRequiredSectionsGiveEveryDefault) {
  const Config config = parse_ok("[agent]\n[display]\n");
  EXPECT_EQ(config.agent.id, "orlenta-1");
  EXPECT_EQ(config.agent.log_level, "info");
  EXPECT_FALSE(config.connection.websocket_url || config.connection.quic_url || config.connection.protocol ||
               config.connection.api_key);
  // Without a [rabbitmq] section the values are empty, not the key defaults.
  EXPECT_EQ(config.rabbitmq.url, "");
  EXPECT_EQ(config.rabbitmq.alerts_exchange, "");
  EXPECT_EQ(config.rabbitmq.prefetch_count, 0);
  EXPECT_EQ(config.display.max_alerts, 1000U);
  EXPECT_EQ(config.display.min_tier, "C");
  EXPECT_TRUE(config.display.audio_alerts);
  EXPECT_EQ(config.display.update_interval_ms, 500U);
  EXPECT_EQ(config.display.display_lines, 3U);
  EXPECT_EQ(config.display.display_mode, display::DisplayMode::standard);
  EXPECT_FALSE(config.display.always_on_top);
  EXPECT_FALSE(config.display.interactive);
  EXPECT_FALSE(config.display.stale_after_s);
  EXPECT_FALSE(config.record_file);
}

TEST(ConfigTest, EveryKeyIsRead) {
  const Config config = parse_ok(R"(
[agent]
id = "desk-7"
log_level = "debug"
[connection]
websocket_url = "wss://example.test/ws"
quic_url = "quic://example.test:4433"
protocol = "quic"
api_key = "k"
[rabbitmq]
url = "amqp://u:p@h:5672/%2f"
alerts_exchange = "x"
prefetch_count = 65535
queue_type = "quorum"
heartbeat_s = 5
backfill = "30m"
history_max_age = "7D"
source = "stream"
resume_max_age = "5m"
[display]
max_alerts = 5
min_tier = "b"
audio_alerts = false
update_interval_ms = 0
display_lines = 0
display_mode = "compact"
always_on_top = true
interactive = true
stale_after_s = 30
record_file = "session.jsonl"
unknown_key = [1, 2]
[unknown_section]
x = 1
)");
  EXPECT_EQ(config.agent.id, "desk-7");
  EXPECT_EQ(config.agent.log_level, "debug");
  EXPECT_EQ(config.connection.websocket_url, "wss://example.test/ws");
  EXPECT_EQ(config.connection.quic_url, "quic://example.test:4433");
  EXPECT_EQ(config.connection.protocol, "quic");
  EXPECT_EQ(config.connection.api_key, "k");
  EXPECT_EQ(config.rabbitmq.url, "amqp://u:p@h:5672/%2f");
  EXPECT_EQ(config.rabbitmq.alerts_exchange, "x");
  EXPECT_EQ(config.rabbitmq.prefetch_count, 65535);
  EXPECT_EQ(config.rabbitmq.queue_type, "quorum");
  EXPECT_EQ(config.rabbitmq.heartbeat_s, 5);
  EXPECT_EQ(config.rabbitmq.backfill, "30m");
  EXPECT_EQ(config.rabbitmq.history_max_age, "7D");
  EXPECT_EQ(config.rabbitmq.source, "stream");
  EXPECT_EQ(config.rabbitmq.resume_max_age, "5m");
  EXPECT_EQ(config.display.max_alerts, 5U);
  EXPECT_EQ(config.display.min_tier, "b");
  EXPECT_FALSE(config.display.audio_alerts);
  EXPECT_EQ(config.display.update_interval_ms, 0U);
  EXPECT_EQ(config.display.display_lines, 0U);
  EXPECT_EQ(config.display.display_mode, display::DisplayMode::compact);
  EXPECT_TRUE(config.display.always_on_top);
  EXPECT_TRUE(config.display.interactive);
  EXPECT_EQ(config.display.stale_after_s, 30U);
  EXPECT_EQ(config.record_file, "session.jsonl");
}

TEST(ConfigTest, PresentRabbitSectionTakesKeyDefaults) {
  const Config config = parse_ok("[agent]\n[display]\n[rabbitmq]\nurl = \"amqp://h\"\n");
  EXPECT_EQ(config.rabbitmq.url, "amqp://h");
  EXPECT_EQ(config.rabbitmq.alerts_exchange, "vembrolix.alerts.evaluated");
  EXPECT_EQ(config.rabbitmq.prefetch_count, 10);
  EXPECT_TRUE(config.rabbitmq.more_urls.empty());
  EXPECT_EQ(config.rabbitmq.queue_type, "classic");
  EXPECT_EQ(config.rabbitmq.heartbeat_s, 60);
  EXPECT_FALSE(config.rabbitmq.backfill);
  EXPECT_EQ(config.rabbitmq.history_max_age, "24h");
  EXPECT_EQ(config.rabbitmq.source, "queue");
  EXPECT_EQ(config.rabbitmq.resume_max_age, "60s");
}

TEST(ConfigTest, TheBrokerUrlMayBeTheListOfAClustersNodes) {
  const Config config = parse_ok(
      "[agent]\n[display]\n[rabbitmq]\nurl = [\"amqp://a@h1\", \"amqp://a@h2\", \"amqps://a@h3\"]\n");
  EXPECT_EQ(config.rabbitmq.url, "amqp://a@h1");
  EXPECT_EQ(config.rabbitmq.more_urls, (std::vector<std::string>{"amqp://a@h2", "amqps://a@h3"}));
  EXPECT_EQ(parse_ok("[agent]\n[display]\n[rabbitmq]\nurl = [\"amqp://h\"]\n").rabbitmq.url, "amqp://h");
}

TEST(ConfigTest, InvalidFilesAreParseErrorsNamingTheProblem) {
  struct Case {
    std::string text;
    const char* cause_contains;
  };
  const Case cases[] = {
      {std::string("[agent]\nid = \"a\0b\"\n[display]\n", 29), "unescaped control characters"},
      {std::string("[agent]\n\0\n[display]\n", 20), "TOML parse error"},
      {"[display]\n", "missing field `agent`"},
      {"[agent]\n", "missing field `display`"},
      {"agent = 1\n[display]\n", "expected a table for `agent`"},
      {"[agent]\n[display]\nmax_alerts = 1500.0\n", "`display.max_alerts`"},
      {"[agent]\n[display]\nmax_alerts = -1\n", "`display.max_alerts`"},
      {"[agent]\n[display]\ndisplay_lines = \"3\"\n", "`display.display_lines`"},
      {"[agent]\n[display]\n[rabbitmq]\nprefetch_count = 65536\n", "`rabbitmq.prefetch_count`"},
      {"[agent]\n[display]\n[rabbitmq]\nurl = []\n",
       "invalid type: an array, expected a string or a non-empty array of strings for key `rabbitmq.url`"},
      {"[agent]\n[display]\n[rabbitmq]\nurl = [\"amqp://h\", 5]\n",
       "invalid type: integer 5, expected a string for key `rabbitmq.url` at line 4"},
      {"[agent]\n[display]\n[rabbitmq]\nurl = 5\n", "expected a string for key `rabbitmq.url`"},
      {"[agent]\n[display]\n[rabbitmq]\nurl = [\"amqp://h\", \"\"]\n",
       "invalid value: empty string, expected a broker URL for each node of key `rabbitmq.url` at line 4, "
       "column 20"},
      {"[agent]\n[display]\n[rabbitmq]\nqueue_type = \"stream\"\n",
       "unknown variant `stream`, expected `classic` or `quorum` for key `rabbitmq.queue_type` at line 4"},
      {"[agent]\n[display]\n[rabbitmq]\nbackfill = \"30 minutes\"\n",
       "invalid value: string \"30 minutes\", expected an age like `30m` (a count and s, m, h, D, M or Y) "
       "for "
       "key `rabbitmq.backfill` at line 4"},
      {"[agent]\n[display]\n[rabbitmq]\nhistory_max_age = \"999999999Y\"\n",
       "invalid value: string \"999999999Y\", expected an age of at most 10 years (10Y) for key "
       "`rabbitmq.history_max_age` at line 4"},
      {"[agent]\n[display]\n[rabbitmq]\nbackfill = \"60Y\"\n",
       "expected an age of at most 10 years (10Y) for key `rabbitmq.backfill`"},
      {"[agent]\n[display]\n[rabbitmq]\nhistory_max_age = 24\n",
       "invalid type: integer 24, expected an age like `30m` (a count and s, m, h, D, M or Y) for key "
       "`rabbitmq.history_max_age`"},
      {"[agent]\n[display]\n[rabbitmq]\nsource = \"queues\"\n",
       "unknown variant `queues`, expected `queue` or `stream` for key `rabbitmq.source` at line 4"},
      {"[agent]\n[display]\n[rabbitmq]\nresume_max_age = \"1 minute\"\n",
       "invalid value: string \"1 minute\", expected an age like `30m` (a count and s, m, h, D, M or Y) for "
       "key `rabbitmq.resume_max_age` at line 4"},
      {"[agent]\n[display]\n[rabbitmq]\nheartbeat_s = 0\n",
       "invalid value: integer 0, expected an integer from 1 to 3600 for key `rabbitmq.heartbeat_s`"},
      // Values of the right type that the display cannot take.
      {"[agent]\n[display]\ndisplay_lines = 1001\n",
       "invalid value: integer 1001, expected an integer from 0 to 1000 for key `display.display_lines` at "
       "line 3"},
      {"[agent]\n[display]\nmax_alerts = 100001\n",
       "invalid value: integer 100001, expected an integer from 0 to 100000 for key `display.max_alerts`"},
      {"[agent]\n[display]\nupdate_interval_ms = 10000000000000\n",
       "expected an integer from 0 to 3600000 for key `display.update_interval_ms`"},
      {"[agent]\n[display]\ndisplay_mode = \"Compact\"\n", "unknown variant `Compact`"},
      {"[agent]\n[display]\ndisplay_mode = 1\n", "`display.display_mode`"},
      {"[agent]\n[display]\naudio_alerts = \"yes\"\n", "`display.audio_alerts`"},
      {"[agent]\n[display]\ninteractive = 1\n", "expected a boolean for key `display.interactive`"},
      {"[agent]\n[display]\nstale_after_s = 0\n",
       "invalid value: integer 0, expected an integer from 1 to 86400 for key `display.stale_after_s`"},
      {"[agent]\nid = 7\n[display]\n", "`agent.id`"},
      {"[agent]\n[display]\nmin_tier = \"A\"\nmin_tier = \"B\"\n", "line 4"},
      {"[agent]\n[display]\n[display]\n", "TOML parse error"},
      {"[agent\n", "TOML parse error"},
  };
  for (const auto& c : cases) {
    auto result = parse_config(c.text, "bad.toml");
    ASSERT_FALSE(result.ok()) << c.text;
    const auto& messages = result.error().messages();
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(messages[0], "Failed to parse config: bad.toml");
    EXPECT_NE(messages[1].find(c.cause_contains), std::string::npos) << c.text << " -> " << messages[1];
  }
}

TEST(ConfigTest, UnreadableFileReportsTheSystemError) {
  auto missing = load_config("/nonexistent/orlenta.toml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().messages(),
            (std::vector<std::string>{"Failed to read config: /nonexistent/orlenta.toml",
                                      "No such file or directory (os error 2)"}));
  auto directory = load_config("/tmp");
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().messages()[1], "Is a directory (os error 21)");
}

TEST(ConfigTest, AFileThatIsNotUtf8FailsToReadNotToParse) {
  const auto path = std::filesystem::temp_directory_path() / "orlenta_config_latin1.toml";
  std::ofstream(path) << "[agent]\nid = \"caf\xE9\"\n[display]\n";
  auto result = load_config(path.string());
  std::filesystem::remove(path);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().messages(),
            (std::vector<std::string>{
                "Failed to read config: " + path.string(),
                "the file is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 17"}));
}

TEST(ConfigTest, AFileOfMoreThanAMegabyteIsRefusedUnread) {
  const auto path = std::filesystem::temp_directory_path() / "orlenta_config_huge.toml";
  {
    std::ofstream file(path);
    file << "[agent]\n[display]\n";
    for (int i = 0; i < 11000; ++i) file << "# " << std::string(98, 'x') << "\n";  // 1.1 MB of comments
  }
  auto result = load_config(path.string());
  std::filesystem::remove(path);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().messages(), (std::vector<std::string>{"Failed to read config: " + path.string(),
                                                                 "the file is larger than 1048576 bytes"}));
}

TEST(ConfigTest, LoadsAFile) {
  const auto path = std::filesystem::temp_directory_path() / "orlenta_config_test.toml";
  std::ofstream(path) << "[agent]\n[display]\nmax_alerts = 7\n";
  auto result = load_config(path.string());
  std::filesystem::remove(path);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().display.max_alerts, 7U);
}

TEST(ErrorChainTest, ReportFormats) {
  EXPECT_EQ(ErrorChain("alone").report(), "Error: alone\n");
  EXPECT_EQ(ErrorChain(std::vector<std::string>{"outer", "cause"}).report(),
            "Error: outer\n\nCaused by:\n    cause\n");
  EXPECT_EQ(ErrorChain(std::vector<std::string>{"a", "b"}).context("top").report(),
            "Error: top\n\nCaused by:\n    0: a\n    1: b\n");
  // A broker's or a server's text in the chain cannot add lines or reach the terminal raw.
  EXPECT_EQ(ErrorChain(std::vector<std::string>{"outer", "NOT_FOUND\n    1: forged\x1b]0;owned\a"}).report(),
            "Error: outer\n\nCaused by:\n    NOT_FOUND\\n    1: forged\\x1b]0;owned\\x07\n");
}

}  // namespace
}  // namespace orlenta::app
