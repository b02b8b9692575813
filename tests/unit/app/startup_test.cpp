#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "orlenta/app/settings.hpp"

namespace orlenta::app {
namespace {

TEST(StartupTest, ApiKeyIsAppendedWhole) {
  struct Case {
    const char* url;
    std::optional<std::string> key;
    const char* expected;
  };
  const Case cases[] = {
      {"wss://h/alerts", "K", "wss://h/alerts?api_key=K"},
      {"wss://h/alerts?x=1", "K", "wss://h/alerts?x=1&api_key=K"},
      {"wss://h/a?", "K-._~+/=%", "wss://h/a?&api_key=K-._~+/=%"},
      // Only what would cut the key short or break the request is encoded.
      {"wss://h/a", "K&y=2#f z", "wss://h/a?api_key=K%26y=2%23f%20z"},
      {"wss://h/alerts", "", "wss://h/alerts"},
      {"wss://h/alerts", std::nullopt, "wss://h/alerts"},
  };
  for (const auto& c : cases) EXPECT_EQ(append_api_key(c.url, c.key), c.expected) << c.url;
}

[[gnu::noinline]] Config default_config() {
  return Config{};
}

TEST(StartupTest, OverridesAndEffectiveSettings) {
  // Built out of line: inlined, g++ 12 takes the text assigned below into an empty optional for a
  // read of uninitialised memory.
  Config config = default_config();
  config.connection.websocket_url = "ws://file/ws";
  config.connection.api_key = "file-key";
  config.connection.protocol = "quic";
  config.display.display_mode = display::DisplayMode::compact;
  Args args;
  args.rabbitmq_url = "amqp://cli";
  args.tier = "a";
  args.lines = 9;
  args.protocol = "ws";  // the file's protocol wins: the option always carries a value
  args.quic_url = "quic://cli:1";
  apply_overrides(config, args);
  EXPECT_EQ(config.rabbitmq.url, "amqp://cli");
  EXPECT_EQ(config.display.min_tier, "a");
  EXPECT_EQ(config.display.display_lines, 9U);
  EXPECT_EQ(config.display.display_mode, display::DisplayMode::compact);  // without --standard the mode stays
  EXPECT_TRUE(config.rabbitmq.more_urls.empty());
  EXPECT_FALSE(config.display.interactive);
  EXPECT_EQ(config.display.notify, display::NotifySequence::none);

  auto settings = effective_connection(config, args);
  EXPECT_EQ(settings.protocol, "quic");
  EXPECT_EQ(settings.quic_url, "quic://cli:1");
  EXPECT_EQ(settings.websocket_url, "ws://file/ws?api_key=file-key");

  args.websocket_url = "ws://cli/ws?a=b";
  args.api_key = "cli-key";
  args.standard = true;
  // Several brokers replace the file's list as a whole; a comma in a password stays.
  args.rabbitmq_url = "amqp://u:p,w@h1/vh,amqp://u@h2,amqps://u@h3:5671/";
  apply_overrides(config, args);
  EXPECT_EQ(config.rabbitmq.url, "amqp://u:p,w@h1/vh");
  EXPECT_EQ(config.rabbitmq.more_urls, (std::vector<std::string>{"amqp://u@h2", "amqps://u@h3:5671/"}));
  EXPECT_EQ(config.display.display_mode, display::DisplayMode::standard);
  args.interactive = true;
  for (const auto& [how, sequence] : {std::pair{"osc9", display::NotifySequence::osc9},
                                      std::pair{"osc777", display::NotifySequence::osc777}}) {
    args.notify = how;
    apply_overrides(config, args);
    EXPECT_EQ(config.display.notify, sequence);
  }
  EXPECT_TRUE(config.display.interactive);
  settings = effective_connection(config, args);
  EXPECT_EQ(settings.websocket_url, "ws://cli/ws?a=b&api_key=cli-key");
  EXPECT_EQ(settings.api_key, "cli-key");
}

TEST(StartupTest, TheTransportIsChosenOnceAndTheBannerShowsItWithoutSecrets) {
  struct Case {
    std::optional<std::string> protocol;  // in the file, which wins over the option
    const char* option_protocol;
    std::optional<std::string> websocket_url;
    std::optional<std::string> api_key;
    const char* broker;
    Transport transport;
    const char* line;
  };
  const Case cases[] = {
      {"quic", "ws", std::nullopt, "", "", Transport::quic, "Connection: QUIC (quic://q:4433) (with auth)"},
      {"quic", "ws", "ws://h/ws", std::nullopt, "", Transport::quic, "Connection: QUIC (quic://q:4433)"},
      {std::nullopt, "quic", "ws://h/ws", std::nullopt, "", Transport::quic,
       "Connection: QUIC (quic://q:4433)"},
      {"QUIC", "quic", "ws://h/ws", std::nullopt, "", Transport::websocket,
       "Connection: WebSocket (ws://h/ws)"},
      {std::nullopt, "ws", "wss://h/ws?x=1", "SECRET", "", Transport::websocket,
       "Connection: WebSocket (wss://h/ws (with auth))"},
      {"ws", "ws", "wss://h/ws?x=1", "", "", Transport::websocket,
       "Connection: WebSocket (wss://h/ws (with auth))"},
      {"ws", "ws", "wss://h/ws", "K", "", Transport::websocket,
       "Connection: WebSocket (wss://h/ws (with auth))"},
      {"QUIC", "ws", std::nullopt, "K", "amqp://user:pw@broker:5672/%2f", Transport::amqp,
       "Connection: RabbitMQ (amqp://user@broker:5672/%2f)"},
      {std::nullopt, "ws", std::nullopt, std::nullopt, "amqp://user:100%sure@broker/", Transport::amqp,
       "Connection: RabbitMQ (amqp://user@broker/)"},
      {std::nullopt, "ws", std::nullopt, std::nullopt, "amqp://user:pa#ss@broker/", Transport::amqp,
       "Connection: RabbitMQ (amqp://user@broker/)"},
      {std::nullopt, "ws", std::nullopt, std::nullopt, "amqp://broker", Transport::amqp,
       "Connection: RabbitMQ (amqp://broker)"},
      {std::nullopt, "ws", std::nullopt, std::nullopt, "", Transport::amqp, "Connection: RabbitMQ ()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Config config;
    config.connection.protocol = c.protocol;
    config.connection.quic_url = "quic://q:4433";
    config.connection.websocket_url = c.websocket_url;
    config.connection.api_key = c.api_key;
    Args args;
    args.protocol = c.option_protocol;
    const ConnectionSettings settings = effective_connection(config, args);
    EXPECT_EQ(settings.transport, c.transport);
    EXPECT_EQ(start_banner("cfg.toml", settings, c.broker),
              std::string("Starting Orlenta\nConfig: cfg.toml\n") + c.line + "\n\n");
  }
}

// A desk's terminals share one list of nodes; each start takes them in an order of its own.
TEST(StartupTest, SeveralBrokersAreShuffledOncePerStartAndShownAsTheFirstAndACount) {
  RabbitMQConfig nodes;
  nodes.url = "amqp://u:p,w@h1/vh";
  nodes.more_urls = {"amqp://u@h2", "amqps://u@h3:5671/"};
  std::set<std::string> firsts;
  for (std::uint64_t seed = 0; seed < 32; ++seed) {
    RabbitMQConfig spread = nodes;
    spread_broker_nodes(spread, seed);
    std::multiset<std::string> spread_nodes(spread.more_urls.begin(), spread.more_urls.end());
    spread_nodes.insert(spread.url);
    EXPECT_EQ(spread_nodes,
              (std::multiset<std::string>{"amqp://u:p,w@h1/vh", "amqp://u@h2", "amqps://u@h3:5671/"}));
    firsts.insert(spread.url);
  }
  EXPECT_EQ(firsts.size(), 3U);  // every node comes first for some start

  RabbitMQConfig single;
  single.url = "amqp://only";
  spread_broker_nodes(single, 7);
  EXPECT_EQ(single.url, "amqp://only");

  ConnectionSettings amqp;
  amqp.transport = Transport::amqp;
  EXPECT_EQ(
      start_banner("cfg.toml", amqp, "amqp://alice:secret@h1:5672/vh", 2),
      "Starting Orlenta\nConfig: cfg.toml\nConnection: RabbitMQ (amqp://alice@h1:5672/vh, +2 more)\n\n");
  EXPECT_EQ(start_banner("cfg.toml", amqp, "amqp://alice:secret@h1:5672/vh", 0),
            "Starting Orlenta\nConfig: cfg.toml\nConnection: RabbitMQ (amqp://alice@h1:5672/vh)\n\n");
}

}  // namespace
}  // namespace orlenta::app
