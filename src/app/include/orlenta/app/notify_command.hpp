#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orlenta/model/alert_row.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace orlenta::app {

// The command of "exec:CMD": the program and its arguments, split at spaces (no shell, no quoting).
std::vector<std::string> notify_command_words(std::string_view spec);

// The alert as one JSON line (with its line feed), for a notification command's standard input.
std::string alert_json_line(const model::AlertRow& row);

// Runs the notification command for each tier-A alert it is told of: at most two at once (an alert
// that finds two running is skipped), each with the alert on its standard input, its output thrown
// away so that it never reaches the table. Each runs in a process group of its own, which is killed
// whole when the command ends, after 5 seconds, and at the quit: nothing it started outlives it.
// Every command is reaped. Its environment is ours without API_KEY, RABBITMQ_URL,
// WEBSOCKET_URL, QUIC_URL and any variable holding one of `secrets`. Failures are only logged.
class CommandNotifier {
 public:
  CommandNotifier(boost::asio::io_context& context, std::vector<std::string> words,
                  const std::vector<std::string>& secrets = {});
  CommandNotifier(const CommandNotifier&) = delete;
  CommandNotifier& operator=(const CommandNotifier&) = delete;
  ~CommandNotifier();

  void notify(const model::AlertRow& row);
  // Kills the commands still running, with their process groups: their runs end at once (the program
  // is ending).
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orlenta::app
