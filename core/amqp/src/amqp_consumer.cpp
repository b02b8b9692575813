// The AMQP consumer's run: the queue set up once, then sessions with reconnects, each reading the
// live queue's deliveries (after the catch-up, on the first one that has it). What to make of each
// delivery is decided in amqp_session.cpp; the queue's I/O is in terminal_queue.cpp.

#include "orlenta/amqp/amqp_consumer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "orlenta/amqp/amqp_session.hpp"
#include "orlenta/amqp/terminal_queue.hpp"
#include "orlenta/runtime/interruptible.hpp"
#include "orlenta/runtime/with_helper.hpp"
#include "vembrolix/common/log.hpp"

namespace orlenta::amqp {

namespace asio = boost::asio;

namespace {

namespace log = vembrolix::common::log;
using vembrolix::common::log::Level;

// Reads deliveries until the shutdown flag is set or the stream fails or ends. The flag is looked at
// before each delivery; the quit itself reaches the wait in progress by cancelling it (the caller
// races this against the shutdown signal). A delivery that is not acknowledged is not lost, since
// the broker delivers it again once the channel is gone.
asio::awaitable<runtime::SessionEnd> consume(rabbitmq::DeliveryStream& stream, runtime::EventSender& events,
                                             const runtime::ShutdownReceiver& shutdown,
                                             const runtime::MessageTap& tap, std::uint64_t& rejected) {
  for (;;) {
    if (shutdown.is_set()) co_return runtime::SessionEnd::by_shutdown();
    rabbitmq::StreamItem item = co_await stream.next();
    if (shutdown.is_set()) continue;  // the signal wins over whatever the stream brought
    if (tap) {
      if (const auto* delivery = std::get_if<rabbitmq::Delivery>(&item))
        tap({delivery->body, delivery->dropped_body_size});
    }
    StreamReaction reaction = react_to(std::move(item));
    if (reaction.log) runtime::write_log(*reaction.log);
    if (reaction.end) co_return std::move(*reaction.end);
    if (reaction.event) {
      // Waits while the event channel is full: unacknowledged, the deliveries then hold the broker
      // back at the prefetch count. An event the main loop never took is not acknowledged either.
      const bool handed_over = co_await events.send(std::move(*reaction.event));
      if (!handed_over) continue;
    }
    co_await settle(stream, reaction);
    if (reaction.settle == StreamReaction::Settle::reject) ++rejected;
  }
}

}  // namespace

asio::awaitable<CommonResult<AlertConsumer>> AlertConsumer::create(std::string url, std::string exchange,
                                                                   std::string consumer_name,
                                                                   std::uint16_t prefetch_count,
                                                                   rabbitmq::ClientTimeouts timeouts,
                                                                   std::vector<std::string> more_urls) {
  // A named local: g++ 12 destroys an aggregate temporary in an awaited call twice.
  rabbitmq::PoolConfig config{std::move(url), 1, timeouts, std::move(more_urls)};
  auto created = co_await rabbitmq::RabbitMQPool::create(std::move(config));
  if (auto* failure = std::get_if<CommonError>(&created)) co_return std::move(*failure);
  co_return AlertConsumer(std::get<std::shared_ptr<rabbitmq::RabbitMQPool>>(std::move(created)),
                          std::move(exchange), std::move(consumer_name), prefetch_count);
}

AlertConsumer::AlertConsumer(std::shared_ptr<rabbitmq::RabbitMQPool> pool, std::string exchange,
                             std::string consumer_name, std::uint16_t prefetch_count)
    : pool_(std::move(pool)),
      exchange_(std::move(exchange)),
      consumer_name_(std::move(consumer_name)),
      prefetch_count_(prefetch_count),
      base_(amqp::base_name(consumer_name_)) {}

asio::awaitable<CommonResult<rabbitmq::DeliveryStream>> AlertConsumer::connect_consumer() {
  const std::chrono::steady_clock::duration patience =
      std::exchange(claim_may_linger_, false) ? kClaimPatience : std::chrono::seconds(0);
  ConsumeTarget target{pool_, base_, prefetch_count_, queue_plan(), &*search_, patience};
  return consume_from_queue(std::move(target), queue_);
}

QueuePlan AlertConsumer::queue_plan() const {
  return QueuePlan{kMessageTtlMs, kDlqTtlMs, kQueueExpiresMs, queue_kind_};
}

asio::awaitable<runtime::SessionEnd> AlertConsumer::run_session(runtime::EventSender& events,
                                                                const runtime::ShutdownReceiver& shutdown) {
  const std::string queue_before = queue_;
  auto connected = co_await runtime::unless_shutdown(connect_consumer(), shutdown);
  if (!connected) {
    log::info("{}", kShutdownReceived);
    co_return runtime::SessionEnd::by_shutdown();
  }
  if (queue_ != queue_before) {
    // What this queue's dead-letter queue holds says nothing of what expired while away from the
    // one before.
    dead_letters_.reset();
    rejected_ = 0;
    lost_ = false;
  }
  const std::string& queue = queue_;
  if (const auto* failure = std::get_if<CommonError>(&*connected)) {
    note_lost_connection();
    lost_ = true;
    claim_may_linger_ = !closed_by_the_broker(failure->error());
    const std::string text = failure->display();
    co_return runtime::SessionEnd::failed(
        runtime::LogLine{Level::error, "Failed to connect consumer: " + text},
        vembrolix::common::Error{text, failure->error().code});
  }
  auto& stream = std::get<rabbitmq::DeliveryStream>(*connected);
  co_await announce_connected(queue, events);
  if (backfill_) {
    Backfill backfill = std::move(*backfill_);
    backfill_.reset();  // once per run: a reconnect goes on with the live queue
    HistorySource history{pool_, exchange_, base_ + "-history"};
    auto failed = co_await catch_up(std::move(history), std::move(backfill), stream, events, shutdown, tap_);
    if (failed) {
      if (failed->failure) {
        note_lost_connection();
        lost_ = true;
      }
      co_return std::move(*failed);
    }
  }
  const bool after_outage = std::exchange(lost_, false);
  auto ended = co_await runtime::unless_shutdown(
      runtime::with_helper(consume(stream, events, shutdown, tap_, rejected_),
                           count_dead_letters(queue, after_outage)),
      shutdown);
  if (!ended || !ended->failure) {
    log::info("{}", kShutdownReceived);
    co_return runtime::SessionEnd::by_shutdown();
  }
  note_lost_connection();
  lost_ = true;
  const auto& lost = ended->failure->error_event;
  claim_may_linger_ = !lost || !closed_by_the_broker(*lost);
  co_return std::move(*ended);
}

asio::awaitable<void> AlertConsumer::count_dead_letters(std::string queue, bool after_outage) {
  asio::steady_timer settled(co_await asio::this_coro::executor, std::chrono::milliseconds(kMessageTtlMs));
  const auto [cancelled] = co_await settled.async_wait(asio::as_tuple(asio::use_awaitable));
  if (cancelled) co_return;
  auto obtained = co_await pool_->get_channel();
  if (std::holds_alternative<CommonError>(obtained)) co_return;  // the session notices a lost broker
  const std::string dlq = amqp::dlq_name(queue);
  const auto counted = co_await std::get<rabbitmq::Channel>(obtained).declare_queue(
      dlq, rabbitmq::QueueOptions{.passive = true}, {});
  const auto* counts = std::get_if<rabbitmq::QueueCounts>(&counted);
  if (counts == nullptr) co_return;
  const DeadLetterCount now{counts->message_count, std::chrono::steady_clock::now()};
  if (after_outage) {
    const std::uint64_t expired =
        expired_while_away(dead_letters_, now, rejected_, std::chrono::milliseconds(kDlqTtlMs));
    if (expired > 0) {
      log::warn("{} alerts expired while away from {} (moved to its dead-letter queue {})", expired, queue,
                dlq);
    }
    // cppcheck-suppress missingReturn ; a coroutine of awaitable<void> ends without co_return
  }
  dead_letters_ = now;
  rejected_ = 0;
}

asio::awaitable<void> AlertConsumer::announce_connected(const std::string& source,
                                                        runtime::EventSender& events) {
  const bool sent = co_await events.send(runtime::event::Connected{});
  (void)sent;  // the main loop may be gone already: the shutdown flag says when to stop
  log::info("Connected to RabbitMQ, consuming from {}", source);
  if (away_since_) {
    const std::chrono::duration<double> away = std::chrono::steady_clock::now() - *away_since_;
    log::info("Consuming again from {} after {:.1f}s away", source, away.count());
    away_since_.reset();
    // cppcheck-suppress missingReturn ; a coroutine of awaitable<void> ends without co_return
  }
}

void AlertConsumer::note_lost_connection() {
  // A single broker's outages are reported by the reconnect loop alone, as they always were.
  if (pool_->config().more_urls.empty() || away_since_) return;
  away_since_ = std::chrono::steady_clock::now();
}

asio::awaitable<std::optional<CommonError>> AlertConsumer::run(runtime::EventSender events,
                                                               runtime::ShutdownReceiver shutdown) {
  if (stream_source_) co_return co_await run_stream(events, shutdown);
  search_.emplace(exchange_, base_, kMessageTtlMs, kQueueCandidates);
  auto found = co_await runtime::unless_shutdown(setup_fanout_consumer_queue(*pool_, *search_, queue_plan()),
                                                 shutdown);
  if (!found) {
    log::info("{}", kReconnectTexts.stopping);
    co_return std::nullopt;
  }
  if (auto* failure = std::get_if<CommonError>(&*found)) co_return std::move(*failure);
  queue_ = std::get<std::string>(std::move(*found));
  log::info("Consuming from queue: {}", queue_);
  // The upkeep belongs to this run: it runs beside the consumer and ends with it.
  co_await with_binding_upkeep(
      consume_until_shutdown([this, &events, &shutdown] { return run_session(events, shutdown); }, events,
                             shutdown),
      pool_, [this] { return queue_; }, exchange_, queue_kind_);
  co_return std::nullopt;
}

asio::awaitable<void> AlertConsumer::consume_until_shutdown(runtime::SessionRun session,
                                                            runtime::EventSender& events,
                                                            const runtime::ShutdownReceiver& shutdown) {
  const auto pause = reconnect_pause_;
  co_await runtime::run_reconnect_loop(kReconnectTexts, std::move(session), events, shutdown,
                                       [this, &shutdown, pause](std::chrono::steady_clock::duration) {
                                         const auto wait = next_pause_.value_or(pause);
                                         next_pause_.reset();
                                         return shutdown.wait_for(wait);
                                       });
}

}  // namespace orlenta::amqp
