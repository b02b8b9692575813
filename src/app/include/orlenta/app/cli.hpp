#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace orlenta::app {

// The platform's alert host, used in the default QUIC URL and the help texts.
inline constexpr const char* kAlertHost = "alerts.vembrolix.com";

struct Args {
  std::string config = "orlenta.toml";
  std::optional<std::string> rabbitmq_url;
  std::optional<std::string> websocket_url;
  std::optional<std::string> api_key;
  std::string protocol = "ws";
  std::string quic_url = std::string("quic://") + kAlertHost + ":4433";
  std::optional<std::string> tier;
  std::optional<std::uint64_t> lines;
  bool standard = false;
  // Opt-in extras.
  bool interactive = false;
  bool no_color = false;
  std::optional<std::string> notify;     // "osc9", "osc777" or "exec:" and a command
  std::optional<std::string> record;     // a recording to append every received message to
  std::optional<std::string> replay;     // a recording to show instead of connecting
  std::string speed = "1";               // of the replay: a factor or "max"
  std::optional<std::string> backfill;   // over RabbitMQ, the alerts of this last while at start
  std::optional<std::uint64_t> max_fps;  // at most this many frames a second
  bool fit = false;                      // the columns chosen to fit the terminal's width
  bool show_link = false;                // the link's state on the status line while it is down
};

// The process ends before anything else happens: help, version, or a bad command line.
struct EarlyExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// Parses the arguments; options with an environment variable fall back to it when not given.
std::variant<Args, EarlyExit> parse_args(int argc, const char* const* argv);

// Overwrites the value of --api-key and the password in --rabbitmq-url in the argument vector itself,
// so that the process list (/proc/PID/cmdline) stops showing them once they have been read.
void wipe_secret_arguments(int argc, char** argv);

}  // namespace orlenta::app
