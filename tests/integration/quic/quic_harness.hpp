#pragma once

// A QuicConsumer as the program runs it, for the QUIC integration tests.

#include <memory>
#include <optional>
#include <string>

#include "consumer_task.hpp"
#include "orlenta/core/quic_consumer.hpp"

namespace orlenta::testing {

inline boost::asio::awaitable<void> run_quic(std::shared_ptr<core::QuicConsumer> consumer,
                                             core::EventSender events, core::ShutdownReceiver shutdown) {
  co_await consumer->run(std::move(events), std::move(shutdown));
}

class QuicConsumerRun : public ConsumerTask {
 public:
  explicit QuicConsumerRun(std::string url, std::optional<std::string> api_key = std::nullopt,
                           core::quic::Timeouts timeouts = {})
      : ConsumerTask(
            [consumer = std::make_shared<core::QuicConsumer>(std::move(url), std::move(api_key), timeouts)](
                core::EventSender events, core::ShutdownReceiver shutdown) {
              return run_quic(consumer, std::move(events), std::move(shutdown));
            }) {}
};

}  // namespace orlenta::testing
