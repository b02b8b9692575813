#pragma once

// orlenta-feed amqp: evaluated alerts published to a fanout exchange of a RabbitMQ broker, the way
// the platform's evaluator publishes them.

#include <CLI/CLI.hpp>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace orlenta::feed {

struct AmqpFeedOptions {
  std::string url;
  std::string exchange = "vembrolix.alerts.evaluated";
  double rate = 3;  // alerts per second
  bool max = false;
  std::uint64_t count = std::numeric_limits<std::uint64_t>::max();
  std::string replay;
  std::string speed;  // with a recording: its spacing in time, scaled ("2", "0.5", "max"); empty: --rate
  std::string stamp;  // number the alerts in their symbols and record each one published here
  std::uint64_t stamp_after = 0;  // the first number is this plus one
  std::uint64_t seed = std::random_device{}();
};

// The options of the amqp subcommand.
void add_amqp_options(CLI::App& command, AmqpFeedOptions& options);

// Publishes until --count alerts are out (for ever without it) or a signal stops it. Returns the
// exit status; a failure is reported on standard error.
int publish_amqp(const AmqpFeedOptions& options);

}  // namespace orlenta::feed
