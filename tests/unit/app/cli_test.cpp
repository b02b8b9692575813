#include "orlenta/app/cli.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace orlenta::app {
namespace {

// Runs the parser with a clean environment for the variables it reads (plus `env`).
class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"VEMBROLIX_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY", "PROTOCOL", "QUIC_URL"}) {
      ::unsetenv(name);
    }
  }
  void TearDown() override { SetUp(); }

  static std::variant<Args, EarlyExit> parse(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "orlenta");
    std::vector<const char*> argv;
    argv.reserve(arguments.size());
    for (const auto& argument : arguments) argv.push_back(argument.c_str());
    return parse_args(static_cast<int>(argv.size()), argv.data());
  }
  static Args parse_ok(std::vector<std::string> arguments) {
    auto result = parse(std::move(arguments));
    EXPECT_TRUE(std::holds_alternative<Args>(result)) << std::get<EarlyExit>(result).err;
    return std::holds_alternative<Args>(result) ? std::get<Args>(result) : Args{};
  }
};

TEST_F(CommandLineTest, DefaultsWithoutArgumentsOrEnvironment) {
  const Args args = parse_ok({});
  EXPECT_EQ(args.config, "orlenta.toml");
  EXPECT_EQ(args.protocol, "ws");
  EXPECT_EQ(args.quic_url, "quic://alerts.vembrolix.com:4433");
  EXPECT_FALSE(args.rabbitmq_url || args.websocket_url || args.api_key || args.tier || args.lines);
  EXPECT_FALSE(args.standard);
  EXPECT_FALSE(args.interactive || args.no_color || args.notify || args.record || args.replay);
  EXPECT_EQ(args.speed, "1");
}

TEST_F(CommandLineTest, OptionsAreTakenAsGiven) {
  const Args args =
      parse_ok({"-c", "a.toml", "--rabbitmq-url=amqp://h", "--websocket-url", "ws://h/x", "--api-key", "",
                "--protocol", "QUIC", "--quic-url", "quic://h:1", "-t", "Z", "-n", "0", "--standard"});
  EXPECT_EQ(args.config, "a.toml");
  EXPECT_EQ(args.rabbitmq_url, "amqp://h");
  EXPECT_EQ(args.websocket_url, "ws://h/x");
  EXPECT_EQ(args.api_key, "");  // given empty is present
  EXPECT_EQ(args.protocol, "QUIC");
  EXPECT_EQ(args.quic_url, "quic://h:1");
  EXPECT_EQ(args.tier, "Z");
  EXPECT_EQ(args.lines, 0U);
  EXPECT_TRUE(args.standard);
  for (const char* how : {"osc9", "osc777", "exec:notify-send -u critical"}) {
    const Args extras = parse_ok({"--interactive", "--no-color", "--notify", how});
    EXPECT_TRUE(extras.interactive && extras.no_color);
    EXPECT_EQ(extras.notify, how);
  }
  const Args recording = parse_ok({"--record", "a.jsonl"});
  EXPECT_EQ(recording.record, "a.jsonl");
  const Args replaying = parse_ok({"--replay", "a.jsonl", "--speed", "max"});
  EXPECT_EQ(replaying.replay, "a.jsonl");
  EXPECT_EQ(replaying.speed, "max");
  EXPECT_EQ(parse_ok({"--backfill", "30m"}).backfill, "30m");
}

TEST_F(CommandLineTest, EnvironmentFillsInAndTheCommandLineWins) {
  ::setenv("VEMBROLIX_CONFIG", "env.toml", 1);
  ::setenv("API_KEY", "secret-from-env", 1);
  ::setenv("PROTOCOL", "quic", 1);
  ::setenv("WEBSOCKET_URL", "ws://env", 1);
  const Args from_env = parse_ok({});
  EXPECT_EQ(from_env.config, "env.toml");
  EXPECT_EQ(from_env.api_key, "secret-from-env");
  EXPECT_EQ(from_env.protocol, "quic");
  EXPECT_EQ(from_env.websocket_url, "ws://env");
  const Args overridden = parse_ok({"-c", "cli.toml", "--protocol", "ws"});
  EXPECT_EQ(overridden.config, "cli.toml");
  EXPECT_EQ(overridden.protocol, "ws");
}

TEST_F(CommandLineTest, BadCommandLinesExitWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {{"--lines", "x"},
                                                       {"--lines", "-1"},
                                                       {"--no-such-option"},
                                                       {"--config"},
                                                       {"-n", "1.5"},
                                                       {"--standard=yes"},
                                                       {"-n", "1001"},
                                                       {"-n", "1000000000"},
                                                       {"-n", "99999999999999999999999"},
                                                       {"--notify", "bell"},
                                                       {"--notify", "exec:"},
                                                       {"--notify", "exec:  "},
                                                       {"--interactive=no"},
                                                       {"--backfill", "30"},
                                                       {"--backfill", "0m"},
                                                       {"--backfill", "1m", "--replay", "a.jsonl"},
                                                       {"--backfill", "60Y"},
                                                       {"--backfill", "300Y"},
                                                       {"--rabbitmq-url", ",amqp://h2"},
                                                       {"--replay", "a.jsonl", "--speed", "0.001"},
                                                       {"--replay", "a.jsonl", "--speed", "1e-300"}};
  for (const auto& arguments : cases) {
    auto result = parse(arguments);
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(result)) << arguments.front();
    const auto& early = std::get<EarlyExit>(result);
    EXPECT_EQ(early.status, 2) << arguments.front();
    EXPECT_TRUE(early.out.empty());
    EXPECT_NE(early.err.find("Usage: orlenta"), std::string::npos) << early.err;
  }
}

TEST_F(CommandLineTest, HelpAndVersion) {
  ::setenv("API_KEY", "do-not-show-me", 1);
  auto short_help = std::get<EarlyExit>(parse({"-h"}));
  auto long_help = std::get<EarlyExit>(parse({"--help"}));
  auto version = std::get<EarlyExit>(parse({"-V"}));
  for (const auto* help : {&short_help, &long_help}) {
    EXPECT_EQ(help->status, 0);
    EXPECT_NE(help->out.find("Orlenta - Real-time terminal display of trading alerts"), std::string::npos);
    for (const char* text :
         {"CONFIG", "VEMBROLIX_CONFIG", "orlenta.toml", "Path to configuration file",
          "RabbitMQ URL (overrides config file)",
          "WebSocket URL (overrides RabbitMQ connection) e.g., wss://alerts.vembrolix.com/api/ws/alerts",
          "API key for authentication", "Transport protocol: ws (default) or quic",
          "QUIC URL (used when --protocol quic)", "quic://alerts.vembrolix.com:4433",
          "Minimum quality tier to display (A, B, or C)", "Number of alert lines to display",
          "Use standard display mode (2 lines per alert with company info)"}) {
      EXPECT_NE(help->out.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(help->out.find("do-not-show-me"), std::string::npos);
  }
  EXPECT_EQ(short_help.out.find("Displays HOD breaks"), std::string::npos);
  EXPECT_NE(
      long_help.out.find("\n\nDisplays HOD breaks, LOD breaks, volume acceleration, and reversal alerts in a "
                         "scrolling terminal view. Connects to RabbitMQ to consume enriched alerts."),
      std::string::npos);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("orlenta 0.1.0 (", 0), 0U) << version.out;
  EXPECT_EQ(version.out.back(), '\n');
}

TEST(WipeSecretArgumentsTest, OverwritesTheKeyAndTheUrlPasswordInPlaceAndNothingElse) {
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {{"--api-key", "k3y"}, {"--api-key", "xxx"}},
      {{"--api-key=k3y", "-n", "5"}, {"--api-key=xxx", "-n", "5"}},
      {{"--rabbitmq-url", "amqp://user:100%sure@host/"}, {"--rabbitmq-url", "amqp://user:xxxxxxxx@host/"}},
      {{"--rabbitmq-url=amqp://u:p#w@h"}, {"--rabbitmq-url=amqp://u:xxx@h"}},
      {{"--rabbitmq-url", "amqp://host/"}, {"--rabbitmq-url", "amqp://host/"}},
      // The nodes of a cluster: every URL's password.
      {{"--rabbitmq-url", "amqp://a:pw1@h1/,amqp://h2,amqps://b:p,w2@h3:5671/"},
       {"--rabbitmq-url", "amqp://a:xxx@h1/,amqp://h2,amqps://b:xxxx@h3:5671/"}},
      // A password with '/' or ",amqp://" in a list: each wiped whole.
      {{"--rabbitmq-url", "amqp://u:SECRET1@h1/,amqp://u:pa/ss2@h2/"},
       {"--rabbitmq-url", "amqp://u:xxxxxxx@h1/,amqp://u:xxxxxx@h2/"}},
      {{"--rabbitmq-url=amqp://u:ab,amqp://cd@h2/,amqp://h3"},
       {"--rabbitmq-url=amqp://u:xxxxxxxxxxxx@h2/,amqp://h3"}},
      {{"--websocket-url", "ws://u:p@h/?api_key=z", "-t", "A"},
       {"--websocket-url", "ws://u:p@h/?api_key=z", "-t", "A"}},
      {{"--", "--api-key", "k"}, {"--", "--api-key", "k"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> storage = c.given;
    storage.insert(storage.begin(), "orlenta");
    std::vector<char*> argv;
    argv.reserve(storage.size());
    for (auto& argument : storage) argv.push_back(argument.data());
    wipe_secret_arguments(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(std::vector<std::string>(storage.begin() + 1, storage.end()), c.left) << c.given.front();
  }
}

}  // namespace
}  // namespace orlenta::app
