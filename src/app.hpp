#pragma once

#include <optional>
#include <string>

#include "cli.hpp"
#include "config.hpp"
#include "display.hpp"
#include "error_chain.hpp"
#include "orlenta/core/events.hpp"

namespace orlenta::tui {

// The connection settings worked out once at start-up from the file and the command line.
struct ConnectionSettings {
  std::optional<std::string> websocket_url;  // with the API key appended when there is one
  std::optional<std::string> api_key;
  std::string protocol;
  std::string quic_url;
};

// The command-line overrides of the configuration, in their fixed order.
void apply_overrides(Config& config, const Args& args);
// The file wins for protocol and QUIC URL (their options always carry a value), the command line
// for the WebSocket URL and the API key.
ConnectionSettings effective_connection(const Config& config, const Args& args);
// "?api_key=" or "&api_key=" and the key, verbatim; an absent or empty key leaves the URL alone.
std::string append_api_key(const std::string& url, const std::optional<std::string>& api_key);
// The broker URL without the password of its user part.
std::string redact_broker_url(const std::string& url);
// "Starting Orlenta", the config line, the transport line and an empty line.
std::string start_banner(const std::string& config_path, const ConnectionSettings& connection,
                         const std::string& broker_url);

// The main loop's reaction to one consumer event: rows (evaluated ones converted first) are added,
// breaking news is attached to the rows of its symbol, everything else changes nothing.
void apply_event(core::ConsumerEvent&& event, AlertDisplay& display);

// The whole program after the command line: start-up, main loop and shutdown. Returns the exit
// status; a start-up failure has already been printed as an error chain.
int run_program(const Args& args);

}  // namespace orlenta::tui
