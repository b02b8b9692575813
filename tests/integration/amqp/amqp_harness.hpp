#pragma once

// The AMQP consumer on a two-thread runtime with a real event channel and shutdown flag, against the
// private broker that the test fixture starts (tests/rabbitmq).

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orlenta/amqp/amqp_consumer.hpp"
#include "orlenta/runtime/events.hpp"
#include "support.hpp"

namespace orlenta::testing {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace rabbitmq = vembrolix::rabbitmq;
using rabbitmq::testing::Broker;

// How long a test waits for something that should happen before it gives up. It only bounds a
// failing test; it measures nothing.
inline constexpr auto kPatience = 30s;

struct ConsumerSettings {
  std::string name;  // the consumer name; tests use their own, so their queues never meet
  std::string exchange = "vembrolix.alerts.evaluated";
  std::uint16_t prefetch = 10;
  // The reconnect pause: 5 s in the program; tests that do not watch it use a short one.
  std::chrono::steady_clock::duration pause = 200ms;
  std::size_t capacity = runtime::EventChannel::kDefaultCapacity;
  rabbitmq::ClientTimeouts timeouts{};
  bool start_at_once = true;  // false: the test calls start()
  std::optional<amqp::Backfill> backfill = std::nullopt;
};

class ConsumerRun {
 public:
  // Creates the consumer (its pool connects) and, unless told otherwise, starts its run.
  ConsumerRun(const Broker& broker, const ConsumerSettings& settings);
  // Sets the shutdown flag, waits for the run to end and then for the broker pool to be let go of.
  ~ConsumerRun();
  ConsumerRun(const ConsumerRun&) = delete;
  ConsumerRun& operator=(const ConsumerRun&) = delete;

  std::optional<runtime::ConsumerEvent> next_event(std::chrono::milliseconds timeout = kPatience);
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
  // The symbols of the next `count` Evaluated events (other events are skipped).
  std::vector<std::string> next_symbols(std::size_t count);

  void start();
  void shutdown() { signal_.set(); }
  // The run's result once it has ended; nothing when it has not within the patience.
  std::optional<std::optional<vembrolix::common::CommonError>> wait_finished();
  // How many hold the consumer's broker pool: 1 (the consumer alone) once the run has ended.
  long pool_holders() const { return consumer_->pool().use_count(); }

 private:
  rabbitmq::testing::Runtime runtime_;
  std::shared_ptr<amqp::AlertConsumer> consumer_;
  runtime::ShutdownSignal signal_;
  std::optional<runtime::EventReceiver> receiver_;
  std::optional<runtime::EventSender> sender_;  // until the run starts
  std::future<std::optional<vembrolix::common::CommonError>> finished_;
};

// The broker as the tests see it, through rabbitmqctl and a pool of their own.
class BrokerView {
 public:
  explicit BrokerView(const Broker& broker);
  ~BrokerView();
  BrokerView(const BrokerView&) = delete;
  BrokerView& operator=(const BrokerView&) = delete;

  rabbitmq::Channel channel();
  void publish(const std::string& exchange, const std::string& body);
  // Publishes the bodies in order on one channel, `gap` apart, in the background; the future tells
  // how many the client took.
  std::future<std::size_t> publish_all(const std::string& exchange, std::vector<std::string> bodies,
                                       std::chrono::microseconds gap = 0us);
  // The queue's counts from a passive declaration, or the broker's refusal (NOT_FOUND: no such queue;
  // RESOURCE_LOCKED: another connection's exclusive queue).
  rabbitmq::Result<rabbitmq::QueueCounts> look_up(const std::string& queue);
  // Messages ready in the queue; nothing when there is no such queue.
  std::optional<std::uint32_t> ready_in(const std::string& queue);
  // Waits until the queue holds `count` ready messages.
  bool wait_ready(const std::string& queue, std::uint32_t count);
  // The queue's line of `rabbitmqctl list_queues name <columns>` without the name, or "(none)".
  std::string queue_info(const std::string& queue, const std::string& columns) const;
  // Closes every client connection but this view's own, as an operator would; how many it closed.
  std::size_t close_other_connections();

  rabbitmq::testing::Runtime runtime;

 private:
  const Broker& broker_;
  std::shared_ptr<rabbitmq::RabbitMQPool> pool_;
  std::set<std::string> own_connections_;
};

// The evaluated-alert fixture with another symbol.
std::string evaluated_alert(const std::string& symbol);
// Evaluated alerts with the symbols <prefix>00000, <prefix>00001, ...
std::vector<std::string> numbered_alerts(const std::string& prefix, std::size_t count);

// Stops the whole broker (SIGSTOP) while it lives: it keeps its connections but answers nothing.
class FrozenBroker {
 public:
  explicit FrozenBroker(const Broker& broker);
  ~FrozenBroker();
  FrozenBroker(const FrozenBroker&) = delete;
  FrozenBroker& operator=(const FrozenBroker&) = delete;

 private:
  int group_ = 0;
};

// A name no other test or earlier run uses.
std::string fresh(const std::string& stem);

}  // namespace orlenta::testing
