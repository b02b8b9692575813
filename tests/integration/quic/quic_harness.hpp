/*
 * Runs a QuicConsumer as a ConsumerTask: the task supplies the event sender and shutdown receiver,
 * and run_quic passes them to the consumer's run() and waits for it to end.
 */
#pragma once

// A QuicConsumer as the program runs it, for the QUIC integration tests.

#include <memory>
#include <optional>
#include <string>

#include "consumer_task.hpp"
#include "orlenta/quic/quic_consumer.hpp"

namespace orlenta::testing {

// Takes the shared_ptr by value, so the coroutine frame keeps the consumer alive until run() ends,
// even if the lambda that started it is gone.
inline boost::asio::awaitable<void> run_quic(std::shared_ptr<quic::QuicConsumer> consumer,
                                             runtime::EventSender events,
                                             runtime::ShutdownReceiver shutdown) {
  co_await consumer->run(std::move(events), std::move(shutdown));
}

class QuicConsumerRun : public ConsumerTask {
 public:
  explicit QuicConsumerRun(std::string url, std::optional<std::string> api_key = std::nullopt,
                           quic::Timeouts timeouts = {})
      : ConsumerTask(
            [consumer = std::make_shared<quic::QuicConsumer>(std::move(url), std::move(api_key), timeouts)](
                runtime::EventSender events, runtime::ShutdownReceiver shutdown) {
              return run_quic(consumer, std::move(events), std::move(shutdown));
            }) {}
};

}  // namespace orlenta::testing
