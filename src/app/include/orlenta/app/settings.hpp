#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orlenta/app/cli.hpp"
#include "orlenta/app/config.hpp"

namespace orlenta::app {

// The three ways to reach the alert service.
enum class Transport { quic, websocket, amqp };

// The connection settings worked out once at start-up from the file and the command line.
struct ConnectionSettings {
  Transport transport = Transport::amqp;
  std::optional<std::string> websocket_url;  // with the API key appended when there is one
  std::optional<std::string> api_key;
  std::string protocol;
  std::string quic_url;
};

// The command-line overrides of the configuration, in their fixed order.
void apply_overrides(Config& config, const Args& args);
// The file wins for protocol and QUIC URL (their options always carry a value), the command line
// for the WebSocket URL and the API key. The transport: QUIC when the protocol is exactly "quic",
// otherwise WebSocket when there is a WebSocket URL, otherwise AMQP.
ConnectionSettings effective_connection(const Config& config, const Args& args);
// "?api_key=" or "&api_key=" and the key; an absent or empty key leaves the URL alone.
std::string append_api_key(const std::string& url, const std::optional<std::string>& api_key);
// The nodes of a cluster in an order of their own for this start, so that the terminals of a desk
// spread over the nodes; a single URL stays as it is.
void spread_broker_nodes(RabbitMQConfig& rabbitmq, std::uint64_t seed);
// The secrets the program was given: the API key and the passwords of the broker URLs.
std::vector<std::string> known_secrets(const RabbitMQConfig& rabbitmq, const ConnectionSettings& connection);
// "Starting Orlenta", the config line, the transport line and an empty line. With several brokers the
// first is shown and the count of the others ("+2 more").
std::string start_banner(const std::string& config_path, const ConnectionSettings& connection,
                         const std::string& broker_url, std::size_t more_brokers = 0);

}  // namespace orlenta::app
