#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orlenta/app/error_chain.hpp"
#include "orlenta/display/display_config.hpp"

namespace orlenta::app {

struct AgentConfig {
  std::string id = "orlenta-1";
  std::string log_level = "info";
};

struct ConnectionConfig {
  std::optional<std::string> websocket_url;
  std::optional<std::string> quic_url;
  std::optional<std::string> protocol;
  std::optional<std::string> api_key;
};

struct RabbitMQConfig {
  std::string url;
  // The further nodes of a cluster, when `url` was given as a list (in the file, or several in the
  // option or the environment variable, separated by commas); `url` is the first.
  std::vector<std::string> more_urls;
  std::string alerts_exchange = "vembrolix.alerts.evaluated";
  std::uint16_t prefetch_count = 10;
  // "classic" (the queue lives on one node) or "quorum" (replicated over a cluster's nodes).
  std::string queue_type = "classic";
  // Asked of the broker; a broker silent for two of them (a frozen node) is left for the next node.
  std::uint16_t heartbeat_s = 60;
  // At start, the alerts of this last while ("30m") from the exchange's history stream; none without.
  std::optional<std::string> backfill = std::nullopt;
  // How long the history stream keeps alerts, when a terminal with a catch-up creates it.
  std::string history_max_age = "24h";
  // "queue" (a queue of its own, the default) or "stream" (the exchange's history stream, read live).
  std::string source = "queue";
  // With the stream source: after an outage longer than this, the alerts older are skipped.
  std::string resume_max_age = "60s";
};

struct Config {
  AgentConfig agent;
  ConnectionConfig connection;
  // A file without a [rabbitmq] section gets empty texts and 0, not the key defaults.
  RabbitMQConfig rabbitmq{.url = "",
                          .more_urls = {},
                          .alerts_exchange = "",
                          .prefetch_count = 0,
                          .queue_type = "classic",
                          .heartbeat_s = 60,
                          .backfill = std::nullopt,
                          .history_max_age = "24h",
                          .source = "queue",
                          .resume_max_age = "60s"};
  display::DisplayConfig display;
  // Every message received appended here (one JSON line each); --record wins.
  std::optional<std::string> record_file = std::nullopt;
};

// Parses the TOML text of a configuration file; `path` only names the file in error messages.
Result<Config> parse_config(std::string_view toml_text, const std::string& path);
// Reads and parses the configuration file at `path`.
Result<Config> load_config(const std::string& path);

}  // namespace orlenta::app
