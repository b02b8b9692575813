#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "orlenta/app/config.hpp"
#include "orlenta/app/error_chain.hpp"
#include "orlenta/app/settings.hpp"
#include "orlenta/runtime/events.hpp"

namespace orlenta::app {

// The consumer of the chosen transport, ready to be started as the consumer task.
struct Consumer {
  runtime::ConsumerRun run;
  // Why the task gave up by itself, when it did (AMQP: the queue could not be set up). Written by the
  // task, read once it has ended.
  std::shared_ptr<std::optional<ErrorChain>> gave_up = std::make_shared<std::optional<ErrorChain>>();
};

// Builds the consumer of the chosen transport, or returns the start-up failure to report. For AMQP
// this connects to the broker; a shutdown meanwhile cancels the attempt and gives a consumer that
// ends at once. `tap`, when set, is told of every message received (a recording).
boost::asio::awaitable<Result<Consumer>> create_consumer(const Config& config,
                                                         const ConnectionSettings& connection,
                                                         runtime::ShutdownReceiver shutdown,
                                                         runtime::MessageTap tap = {});

}  // namespace orlenta::app
