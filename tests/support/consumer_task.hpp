#pragma once

// A consumer task body running on a strand of a two-thread io_context, with a real event channel and
// shutdown flag, as the program runs it.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "integration_support.hpp"
#include "orlenta/runtime/events.hpp"

namespace orlenta::testing {

class ConsumerTask {
 public:
  // `body` must keep its consumer alive (capture it by shared pointer).
  explicit ConsumerTask(runtime::ConsumerRun body);
  ~ConsumerTask();
  ConsumerTask(const ConsumerTask&) = delete;
  ConsumerTask& operator=(const ConsumerTask&) = delete;

  // The next event, waiting up to `timeout`.
  std::optional<runtime::ConsumerEvent> next_event(std::chrono::milliseconds timeout = kPatience);
  // Skips events until one of type T comes; returns it.
  template <typename T>
  std::optional<T> next_event_of(std::chrono::milliseconds timeout = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto event = next_event(left);
      if (!event) return std::nullopt;
      if (auto* wanted = std::get_if<T>(&*event)) return std::move(*wanted);
    }
  }
  // Every event queued now, without waiting.
  std::vector<runtime::ConsumerEvent> drain();

  void shutdown() { signal_.set(); }
  // True once the consumer task has returned.
  bool wait_finished(std::chrono::milliseconds timeout = kPatience);

 private:
  runtime::ConsumerRun body_;  // outlives the io_context that runs it
  boost::asio::io_context io_;
  runtime::ShutdownSignal signal_;
  std::optional<runtime::EventReceiver> receiver_;
  std::promise<void> finished_;
  std::future<void> finished_future_;
  std::vector<std::thread> threads_;
};

}  // namespace orlenta::testing
