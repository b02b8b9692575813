#include "orlenta/app/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <vector>

#include "vembrolix/common/rabbitmq/rules.hpp"

namespace orlenta::app {

void apply_overrides(Config& config, const Args& args) {
  if (args.rabbitmq_url) {
    auto urls = vembrolix::rabbitmq::split_broker_urls(*args.rabbitmq_url);
    config.rabbitmq.url = urls.front();
    config.rabbitmq.more_urls.assign(urls.begin() + 1, urls.end());
  }
  if (args.backfill) config.rabbitmq.backfill = *args.backfill;
  if (args.tier) config.display.min_tier = *args.tier;
  if (args.lines) config.display.display_lines = *args.lines;
  if (args.standard) config.display.display_mode = display::DisplayMode::standard;
  if (args.interactive) config.display.interactive = true;
  if (args.max_fps) config.display.max_fps = args.max_fps;
  if (args.fit) config.display.fit = true;
  if (args.show_link) config.display.show_link = true;
  if (args.notify == "osc9") config.display.notify = display::NotifySequence::osc9;
  if (args.notify == "osc777") config.display.notify = display::NotifySequence::osc777;
}

void spread_broker_nodes(RabbitMQConfig& rabbitmq, std::uint64_t seed) {
  if (rabbitmq.more_urls.empty()) return;
  std::vector<std::string> nodes{rabbitmq.url};
  nodes.insert(nodes.end(), rabbitmq.more_urls.begin(), rabbitmq.more_urls.end());
  std::mt19937_64 random(seed);
  std::shuffle(nodes.begin(), nodes.end(), random);
  rabbitmq.url = nodes.front();
  rabbitmq.more_urls.assign(nodes.begin() + 1, nodes.end());
}

std::string append_api_key(const std::string& url, const std::optional<std::string>& api_key) {
  if (!api_key || api_key->empty()) return url;
  std::string result = url + (url.find('?') != std::string::npos ? "&api_key=" : "?api_key=");
  // The key goes in as it is, except for the few characters that would end it early ("&", "#") or
  // break the request line (white space, control characters): those are percent-encoded, so the
  // server gets the whole key and no part of it can slip past the log's redaction.
  for (const char c : *api_key) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '&' || c == '#' || byte <= 0x20 || byte == 0x7F) {
      result += fmt::format("%{:02X}", byte);
    } else {
      result += c;
    }
  }
  return result;
}

ConnectionSettings effective_connection(const Config& config, const Args& args) {
  ConnectionSettings settings;
  settings.api_key = args.api_key ? args.api_key : config.connection.api_key;
  const auto& url = args.websocket_url ? args.websocket_url : config.connection.websocket_url;
  if (url) settings.websocket_url = append_api_key(*url, settings.api_key);
  settings.protocol = config.connection.protocol.value_or(args.protocol);
  settings.quic_url = config.connection.quic_url.value_or(args.quic_url);
  if (settings.protocol == "quic") {
    settings.transport = Transport::quic;
  } else if (settings.websocket_url) {
    settings.transport = Transport::websocket;
  } else {
    settings.transport = Transport::amqp;
  }
  return settings;
}

std::vector<std::string> known_secrets(const RabbitMQConfig& rabbitmq, const ConnectionSettings& connection) {
  std::vector<std::string> secrets;
  if (connection.api_key && !connection.api_key->empty()) secrets.push_back(*connection.api_key);
  const auto add_password = [&secrets](const std::string& url) {
    if (auto password = vembrolix::rabbitmq::url_password(url); password && password->length > 0) {
      secrets.push_back(url.substr(password->offset, password->length));
    }
  };
  add_password(rabbitmq.url);
  for (const std::string& url : rabbitmq.more_urls) add_password(url);
  return secrets;
}

std::string start_banner(const std::string& config_path, const ConnectionSettings& connection,
                         const std::string& broker_url, std::size_t more_brokers) {
  std::string transport;
  switch (connection.transport) {
    case Transport::quic:
      transport =
          "Connection: QUIC (" + connection.quic_url + ")" + (connection.api_key ? " (with auth)" : "");
      break;
    case Transport::websocket: {
      // With a key, the URL is cut before its query (where the key is) and marked inside the brackets.
      const std::string& url = *connection.websocket_url;
      const std::string shown = connection.api_key ? url.substr(0, url.find('?')) + " (with auth)" : url;
      transport = "Connection: WebSocket (" + shown + ")";
      break;
    }
    case Transport::amqp:
      transport = "Connection: RabbitMQ (" + vembrolix::rabbitmq::redact_url_password(broker_url) +
                  (more_brokers > 0 ? fmt::format(", +{} more", more_brokers) : std::string()) + ")";
      break;
  }
  return "Starting Orlenta\nConfig: " + config_path + "\n" + transport + "\n\n";
}

}  // namespace orlenta::app
