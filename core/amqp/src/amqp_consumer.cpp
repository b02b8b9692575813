// The AMQP consumer's I/O: creating the pool, the queue search against the broker, the binding
// upkeep, connecting, and the session that reads deliveries. What to make of each answer and each
// delivery is decided in amqp_session.cpp.

#include "orlenta/amqp/amqp_consumer.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <exception>
#include <utility>

#include "orlenta/amqp/amqp_session.hpp"
#include "orlenta/runtime/interruptible.hpp"
#include "vembrolix/common/log.hpp"
#include "vembrolix/common/rabbitmq/rules.hpp"
#include "vembrolix/common/rabbitmq/topology.hpp"

namespace orlenta::amqp {

namespace {

namespace log = vembrolix::common::log;
using vembrolix::common::log::Level;

constexpr runtime::ReconnectTexts kReconnectTexts{
    .stopping = "Shutdown requested, stopping consumer",
    .reconnecting = "Reconnecting to RabbitMQ...",
};
constexpr std::string_view kShutdownReceived = "Shutdown signal received";

// A stream delivers to a consumer only with a prefetch count; this many keep it streaming between
// the acknowledgements.
constexpr std::uint16_t kHistoryPrefetch = 1000;
// A history that brings nothing for this long has been read to its end; its first message may take
// longer (the broker finds the time stamp in its index and reads from disk).
constexpr std::chrono::milliseconds kHistoryQuiet{1000};
constexpr std::chrono::milliseconds kHistoryFirstQuiet{5000};
constexpr std::chrono::milliseconds kHistoryQuietCheck{250};
// The history's deliveries are acknowledged together, every this many (one frame, not one each:
// the broker's work per acknowledgement bounds the pace).
constexpr std::uint64_t kHistoryAckEvery = 100;
// A broker brings its streams back a few seconds after a start; the live alerts are held meanwhile.
constexpr std::chrono::seconds kStreamStartPatience{10};
constexpr std::chrono::milliseconds kStreamStartRetry{500};

// The queue with its DLQ, declared with the wanted arguments (migrated when they differ), and bound.
asio::awaitable<CommonResult<rabbitmq::Ok>> declare_and_bind(
    rabbitmq::RabbitMQPool& pool, const std::string& queue, const std::string& exchange,
    std::uint64_t message_ttl_ms, std::uint64_t dlq_ttl_ms, std::optional<std::uint64_t> expires_ms,
    rabbitmq::QueueKind kind) {
  const auto declared = co_await rabbitmq::declare_queue_with_dlq_ttl(
      pool, queue, amqp::dlq_name(queue), message_ttl_ms, dlq_ttl_ms, expires_ms, kind);
  if (std::holds_alternative<CommonError>(declared)) co_return declared;
  co_return co_await rabbitmq::bind_queue(pool, queue, exchange);
}

// What connecting needs.
struct ConsumeTarget {
  std::shared_ptr<rabbitmq::RabbitMQPool> pool;
  std::string queue;
  std::string exchange;
  std::string tag;
  std::uint16_t prefetch_count = 0;
  rabbitmq::QueueKind kind = rabbitmq::QueueKind::classic;
};

// cppcheck-suppress passedByValue ; a coroutine owns copies of its arguments
asio::awaitable<CommonResult<rabbitmq::DeliveryStream>> open_consuming_channel(ConsumeTarget target) {
  for (bool redeclared = false;; redeclared = true) {
    auto opened = co_await target.pool->create_channel();
    if (auto* failure = std::get_if<CommonError>(&opened)) co_return std::move(*failure);
    rabbitmq::Channel& channel = std::get<rabbitmq::Channel>(opened);
    const auto qos = co_await channel.qos(target.prefetch_count, false);
    if (const auto* refused = std::get_if<rabbitmq::ClientError>(&qos)) {
      co_return CommonError::rabbitmq("Failed to set QoS: " + refused->text);
    }
    auto consuming = co_await channel.consume(target.queue, target.tag, rabbitmq::ConsumeOptions{});
    if (auto* stream = std::get_if<rabbitmq::DeliveryStream>(&consuming)) {
      log::info("Started consuming from queue: {} (prefetch: {})", target.queue, target.prefetch_count);
      co_return std::move(*stream);
    }
    const auto& refusal = std::get<rabbitmq::ClientError>(consuming);
    if (redeclared || refusal.code != rabbitmq::ReplyCode::not_found) {
      co_return CommonError::rabbitmq("Failed to start consuming: " + refusal.text);
    }
    // The queue is gone: a broker restart drops a classic queue (it is not durable), so does the loss
    // of the cluster node it lived on, and so does its idle expiry during a long outage. It is
    // declared again as at set-up, and consuming starts on a fresh channel (the refusal closed this one).
    log::warn("Queue {} is gone, declaring it again with its DLQ", target.queue);
    const auto redone =
        co_await declare_and_bind(*target.pool, target.queue, target.exchange, AlertConsumer::kMessageTtlMs,
                                  AlertConsumer::kDlqTtlMs, AlertConsumer::kQueueExpiresMs, target.kind);
    if (const auto* failure = std::get_if<CommonError>(&redone)) co_return *failure;
  }
}

// Acknowledges or dead-letters a delivery as its reaction says.
asio::awaitable<void> settle(rabbitmq::DeliveryStream& stream, const amqp::StreamReaction& reaction) {
  if (reaction.settle == amqp::StreamReaction::Settle::ack) {
    const auto acked = co_await stream.ack(reaction.delivery_tag);
    if (const auto* failure = std::get_if<rabbitmq::ClientError>(&acked)) {
      log::error("Failed to ack message: {}", failure->text);
    }
  } else if (reaction.settle == amqp::StreamReaction::Settle::reject) {
    const auto rejected = co_await stream.nack(reaction.delivery_tag, false);
    (void)rejected;  // a failed rejection leaves the message to the broker, which delivers it again
  }
  co_return;
}

// Reads deliveries until the shutdown flag is set or the stream fails or ends. The shutdown signal
// interrupts a wait for the next delivery; a delivery that is not acknowledged is not lost, since the
// broker delivers it again once the channel is gone.
asio::awaitable<runtime::SessionEnd> consume(rabbitmq::DeliveryStream& stream, runtime::EventSender& events,
                                             const runtime::ShutdownReceiver& shutdown,
                                             const runtime::MessageTap& tap) {
  const auto interrupt = shutdown.on_set([stream]() mutable { stream.cancel(); });
  for (;;) {
    if (shutdown.is_set()) {
      log::info("{}", kShutdownReceived);
      co_return runtime::SessionEnd::by_shutdown();
    }
    rabbitmq::StreamItem item = co_await stream.next();
    if (shutdown.is_set()) continue;  // the signal wins over whatever the stream brought
    if (tap) {
      if (const auto* delivery = std::get_if<rabbitmq::Delivery>(&item)) tap(delivery->body);
    }
    amqp::StreamReaction reaction = amqp::react_to(std::move(item));
    if (reaction.log) runtime::write_log(*reaction.log);
    if (reaction.end) co_return std::move(*reaction.end);
    if (reaction.event) {
      // Waits while the event channel is full: unacknowledged, the deliveries then hold the broker
      // back at the prefetch count. An event the main loop never took is not acknowledged either.
      const bool handed_over = co_await events.send(std::move(*reaction.event));
      if (!handed_over) continue;
    }
    co_await settle(stream, reaction);
  }
}

// The history stream, declared (the first terminal that needs it creates it) and bound, and a consumer
// on a channel of its own reading it from the first message stored at `since`. A stream that its
// broker has not brought back yet after a start is tried again for a while.
// cppcheck-suppress passedByValue ; a coroutine owns copies of its arguments
asio::awaitable<CommonResult<rabbitmq::DeliveryStream>> open_history(
    std::shared_ptr<rabbitmq::RabbitMQPool> pool, std::string stream, std::string exchange, Backfill backfill,
    std::string tag, std::chrono::system_clock::time_point since) {
  const auto give_up = std::chrono::steady_clock::now() + kStreamStartPatience;
  for (;;) {
    const auto declared = co_await rabbitmq::declare_stream(*pool, stream, backfill.history_max_age);
    const auto* failure = std::get_if<CommonError>(&declared);
    if (failure == nullptr) break;
    if (!rabbitmq::is_queue_not_running(failure->display()) || std::chrono::steady_clock::now() > give_up) {
      co_return *failure;
    }
    log::info("Stream {} is not running yet, trying again", stream);
    asio::steady_timer pause(co_await asio::this_coro::executor, kStreamStartRetry);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  const auto bound = co_await rabbitmq::bind_queue(*pool, stream, exchange);
  if (const auto* failure = std::get_if<CommonError>(&bound)) co_return *failure;
  auto opened = co_await pool->create_channel();
  if (auto* failure = std::get_if<CommonError>(&opened)) co_return std::move(*failure);
  rabbitmq::Channel& channel = std::get<rabbitmq::Channel>(opened);
  const auto qos = co_await channel.qos(kHistoryPrefetch, false);
  if (const auto* refused = std::get_if<rabbitmq::ClientError>(&qos)) {
    co_return CommonError::rabbitmq("Failed to set QoS: " + refused->text);
  }
  auto consuming =
      co_await channel.consume(stream, tag, rabbitmq::ConsumeOptions{},
                               rabbitmq::stream_offset_arguments(rabbitmq::stream_offset::Since{since}));
  if (auto* refused = std::get_if<rabbitmq::ClientError>(&consuming)) {
    co_return CommonError::rabbitmq(fmt::format("Failed to read stream {}: {}", stream, refused->text));
  }
  co_return std::get<rabbitmq::DeliveryStream>(std::move(consuming));
}

// What the two readers of a catch-up share. Both run on the consumer's strand.
struct CatchUpState {
  explicit CatchUpState(rabbitmq::DeliveryStream live_stream) : live(std::move(live_stream)) {}

  rabbitmq::DeliveryStream live;
  std::optional<rabbitmq::DeliveryStream> history;  // once it is open
  amqp::CatchUpJoin join;
  bool over = false;
  std::string ended_by;  // why the reading of the history ended, for the log
  std::uint64_t shown = 0;
  std::uint64_t history_items = 0;   // what the history brought so far, for the quiet check
  bool waiting_for_history = false;  // silence counts only then, not while the main loop is busy
  std::optional<runtime::SessionEnd> live_end;

  void finish(std::string why) {
    if (over) return;
    over = true;
    ended_by = std::move(why);
    live.cancel();
    if (history) history->cancel();
  }
};

// Holds the live queue's alerts until the history is read. Each is acknowledged at once (left in the
// queue it would expire); an undecodable one is dead-lettered as always.
asio::awaitable<void> hold_live(std::shared_ptr<CatchUpState> state, const runtime::MessageTap& tap,
                                const runtime::ShutdownReceiver& shutdown) {
  const auto interrupt = shutdown.on_set([live = state->live]() mutable { live.cancel(); });
  while (!state->over) {
    rabbitmq::StreamItem item = co_await state->live.next();
    if (shutdown.is_set()) state->finish("quit");
    auto* delivery = std::get_if<rabbitmq::Delivery>(&item);
    if (delivery == nullptr) {
      if (std::holds_alternative<rabbitmq::stream::Cancelled>(item)) continue;
      state->live_end = amqp::react_to(std::move(item)).end;
      state->finish("the live queue failed");
      break;
    }
    if (state->join.was_shown(delivery->body)) {  // the history has shown it already
      const auto acked = co_await state->live.ack(delivery->delivery_tag);
      (void)acked;  // a failed channel shows in the next wait
      continue;
    }
    if (tap) tap(delivery->body);
    std::string body = delivery->body;
    amqp::StreamReaction reaction = amqp::react_to(std::move(item));
    if (reaction.log) runtime::write_log(*reaction.log);
    co_await settle(state->live, reaction);
    if (reaction.event && !state->join.hold(std::move(body))) {
      state->finish(fmt::format("{} MiB of live alerts held", amqp::CatchUpJoin::kMaxHeldBytes >> 20));
      log::warn(
          "Catch-up cut short: {} MiB of live alerts held; the stream's alerts after the {} shown are "
          "not shown",
          amqp::CatchUpJoin::kMaxHeldBytes >> 20, state->shown);
    }
  }
  co_return;
}

// Ends the reading of the history once it has brought nothing for a while: looks every
// kHistoryQuietCheck (one timer for the whole reading, not one per message).
void watch_quiet(const std::shared_ptr<CatchUpState>& state, const std::shared_ptr<asio::steady_timer>& timer,
                 std::uint64_t items_seen, std::chrono::milliseconds silent) {
  timer->expires_after(kHistoryQuietCheck);
  timer->async_wait([state, timer, items_seen, silent](const boost::system::error_code& error) {
    if (error || state->over) return;
    if (state->history_items != items_seen || !state->waiting_for_history) {
      watch_quiet(state, timer, state->history_items, std::chrono::milliseconds(0));
      return;
    }
    const auto now_silent = silent + kHistoryQuietCheck;
    if (now_silent >= (items_seen == 0 ? kHistoryFirstQuiet : kHistoryQuiet)) {
      state->finish("nothing more in the stream");
      return;
    }
    watch_quiet(state, timer, items_seen, now_silent);
  });
}

// Opens the history (nothing on a failure: a WARN line, and the live queue alone), then shows its
// alerts in order until it meets the live queue or brings nothing more.
asio::awaitable<void> read_history(std::shared_ptr<CatchUpState> state,
                                   asio::awaitable<CommonResult<rabbitmq::DeliveryStream>> opening,
                                   runtime::EventSender& events, const runtime::MessageTap& tap,
                                   const runtime::ShutdownReceiver& shutdown) {
  auto opened = co_await runtime::unless_shutdown(std::move(opening), shutdown);
  if (!opened) {
    state->finish("quit");
    co_return;
  }
  if (const auto* failure = std::get_if<CommonError>(&*opened)) {
    log::warn("No catch-up, the live queue alone: {}", failure->display());
    state->finish("no stream");
    co_return;
  }
  state->history = std::get<rabbitmq::DeliveryStream>(std::move(*opened));
  if (state->over) co_return;  // the live queue failed meanwhile
  const auto interrupt = shutdown.on_set([history = *state->history]() mutable { history.cancel(); });
  auto quiet = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  watch_quiet(state, quiet, 0, std::chrono::milliseconds(0));
  std::uint64_t last_tag = 0;
  std::uint64_t unacked = 0;
  while (!state->over) {
    state->waiting_for_history = true;
    rabbitmq::StreamItem item = co_await state->history->next();
    state->waiting_for_history = false;
    ++state->history_items;
    if (shutdown.is_set()) state->finish("quit");
    auto* delivery = std::get_if<rabbitmq::Delivery>(&item);
    if (delivery == nullptr) {
      if (std::holds_alternative<rabbitmq::stream::Cancelled>(item)) continue;
      const auto* failure = std::get_if<rabbitmq::stream::Error>(&item);
      state->finish(failure != nullptr ? "the stream failed: " + failure->text : "the stream ended");
      log::warn("Catch-up stopped: {}", state->ended_by);
      break;
    }
    if (state->join.meets_live(delivery->body)) {
      state->finish("met the live queue");
      break;
    }
    if (tap) tap(delivery->body);
    state->join.shown_from_history(delivery->body);
    last_tag = delivery->delivery_tag;
    amqp::StreamReaction reaction = amqp::react_to(std::move(item));
    if (reaction.log) runtime::write_log(*reaction.log);
    if (reaction.event) {
      if (auto* alert = std::get_if<runtime::event::Evaluated>(&*reaction.event)) alert->from_history = true;
      const bool handed_over = co_await events.send(std::move(*reaction.event));
      if (handed_over) ++state->shown;
    }
    // A stream keeps its messages whatever the answer: the acknowledgement only makes room for more.
    if (++unacked == kHistoryAckEvery) {
      unacked = 0;
      const auto acked = co_await state->history->ack(last_tag, true);
      (void)acked;  // a failed channel shows in the next wait
    }
  }
  quiet->cancel();
  co_return;
}

// The binding upkeep (a check at once and every 5 minutes) until `stop` is cancelled: then at once,
// a check in progress cancelled.
// cppcheck-suppress passedByValue ; a coroutine owns copies of its arguments
asio::awaitable<void> keep_binding(std::shared_ptr<rabbitmq::RabbitMQPool> pool, std::string queue,
                                   std::string exchange, rabbitmq::QueueKind kind, asio::steady_timer& stop) {
  using namespace asio::experimental::awaitable_operators;
  try {
    co_await (
        rabbitmq::run_binding_maintenance(std::move(pool), std::move(queue), std::move(exchange), kind) ||
        stop.async_wait(asio::as_tuple(asio::use_awaitable)));
  } catch (const std::exception&) {
    // The upkeep is a helper: whatever ends it leaves the consumer running.
  }
}

}  // namespace

asio::awaitable<CommonResult<std::string>> setup_fanout_consumer_queue(
    rabbitmq::RabbitMQPool& pool, std::string exchange, std::string base, std::uint64_t message_ttl_ms,
    std::uint64_t dlq_ttl_ms, std::optional<std::uint64_t> expires_ms, std::uint32_t attempts,
    rabbitmq::QueueKind kind) {
  const auto declared = co_await rabbitmq::declare_fanout_exchange(pool, exchange);
  if (const auto* failure = std::get_if<CommonError>(&declared)) co_return *failure;

  amqp::QueueSearch search(exchange, std::move(base), message_ttl_ms, attempts);
  amqp::QueueSearch::Step step = search.start();
  for (;;) {
    if (const auto* check = std::get_if<amqp::QueueSearch::Check>(&step)) {
      auto obtained = co_await pool.get_channel();
      if (auto* failure = std::get_if<CommonError>(&obtained)) co_return std::move(*failure);
      const auto counted = co_await std::get<rabbitmq::Channel>(obtained).declare_queue(
          check->queue, rabbitmq::QueueOptions{.passive = true}, {});
      amqp::QueueSearch::Decision decision = search.checked(counted);
      if (decision.log) runtime::write_log(*decision.log);
      step = std::move(decision.step);
      continue;
    }
    if (const auto* fail = std::get_if<amqp::QueueSearch::Fail>(&step)) {
      co_return CommonError::rabbitmq(fail->message);
    }
    const auto& claim = std::get<amqp::QueueSearch::Claim>(step);
    const auto claimed =
        co_await declare_and_bind(pool, claim.queue, exchange, message_ttl_ms, dlq_ttl_ms, expires_ms, kind);
    if (const auto* failure = std::get_if<CommonError>(&claimed)) co_return *failure;
    if (claim.once_claimed) runtime::write_log(*claim.once_claimed);
    co_return claim.queue;
  }
}

asio::awaitable<std::variant<AlertConsumer, ConsumerFailure>> AlertConsumer::create(
    std::string url, std::string exchange, std::string consumer_name, std::uint16_t prefetch_count,
    rabbitmq::ClientTimeouts timeouts, std::vector<std::string> more_urls) {
  // A named local: g++ 12 destroys an aggregate temporary in an awaited call twice.
  rabbitmq::PoolConfig config{std::move(url), 1, timeouts, std::move(more_urls)};
  auto created = co_await rabbitmq::RabbitMQPool::create(std::move(config));
  if (auto* failure = std::get_if<CommonError>(&created)) {
    co_return ConsumerFailure{"Failed to create RabbitMQ pool", std::move(*failure)};
  }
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

asio::awaitable<CommonResult<rabbitmq::DeliveryStream>> AlertConsumer::connect_consumer(
    const std::string& queue) const {
  ConsumeTarget target{pool_, queue, exchange_, base_, prefetch_count_, queue_kind_};
  return open_consuming_channel(std::move(target));
}

asio::awaitable<runtime::SessionEnd> AlertConsumer::run_session(const std::string& queue,
                                                                runtime::EventSender& events,
                                                                const runtime::ShutdownReceiver& shutdown) {
  auto connected = co_await runtime::unless_shutdown(connect_consumer(queue), shutdown);
  if (!connected) {
    log::info("{}", kShutdownReceived);
    co_return runtime::SessionEnd::by_shutdown();
  }
  if (const auto* failure = std::get_if<CommonError>(&*connected)) {
    note_lost_connection();
    const std::string text = failure->display();
    co_return runtime::SessionEnd::failed(
        runtime::LogLine{Level::error, "Failed to connect consumer: " + text}, text);
  }
  auto& stream = std::get<rabbitmq::DeliveryStream>(*connected);
  const bool sent = co_await events.send(runtime::event::Connected{});
  (void)sent;  // the main loop may be gone already: the shutdown flag says when to stop
  log::info("Connected to RabbitMQ, consuming from {}", queue);
  if (away_since_) {
    const std::chrono::duration<double> away = std::chrono::steady_clock::now() - *away_since_;
    log::info("Consuming again from {} after {:.1f}s away", queue, away.count());
    away_since_.reset();
  }
  if (backfill_) {
    auto failed = co_await catch_up(stream, events, shutdown);
    if (failed) {
      if (failed->failure) note_lost_connection();
      co_return std::move(*failed);
    }
  }
  runtime::SessionEnd end = co_await consume(stream, events, shutdown, tap_);
  if (end.failure) note_lost_connection();
  co_return end;
}

asio::awaitable<std::optional<runtime::SessionEnd>> AlertConsumer::catch_up(
    rabbitmq::DeliveryStream& live, runtime::EventSender& events, const runtime::ShutdownReceiver& shutdown) {
  const Backfill backfill = std::move(*backfill_);
  backfill_.reset();  // once per run: a reconnect goes on with the live queue
  const std::string stream = amqp::history_name(exchange_);
  const auto age = rabbitmq::parse_stream_age(backfill.age).value_or(std::chrono::seconds(0));
  log::info("Catching up from stream {}: the last {}", stream, backfill.age);
  const auto started = std::chrono::steady_clock::now();
  // The live queue is held from the start: its alerts would expire while the stream is set up.
  auto state = std::make_shared<CatchUpState>(live);
  {
    using namespace asio::experimental::awaitable_operators;
    co_await (hold_live(state, tap_, shutdown) &&
              read_history(state,
                           open_history(pool_, stream, exchange_, backfill, base_ + "-history",
                                        std::chrono::system_clock::now() - age),
                           events, tap_, shutdown));
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  std::deque<std::string> held = state->join.take_held();
  if (state->history) {
    log::info("Caught up from stream {}: {} alerts in {:.1f}s ({}), then {} live alerts held meanwhile",
              stream, state->shown, took.count(), state->ended_by, held.size());
  }
  for (std::string& body : held) {
    if (shutdown.is_set()) break;
    rabbitmq::Delivery again;
    again.body = std::move(body);
    amqp::StreamReaction reaction = amqp::react_to(std::move(again));
    if (!reaction.event) continue;  // decoded once already: only good alerts were held
    const bool handed_over = co_await events.send(std::move(*reaction.event));
    if (!handed_over) break;
  }
  // Leaving ends the history's consumer: its channel closes with the last copy of its stream.
  co_return std::move(state->live_end);
}

void AlertConsumer::note_lost_connection() {
  // A single broker's outages are reported by the reconnect loop alone, as they always were.
  if (pool_->config().more_urls.empty() || away_since_) return;
  away_since_ = std::chrono::steady_clock::now();
}

asio::awaitable<std::optional<ConsumerFailure>> AlertConsumer::run(runtime::EventSender events,
                                                                   runtime::ShutdownReceiver shutdown) {
  auto found = co_await runtime::unless_shutdown(
      setup_fanout_consumer_queue(*pool_, exchange_, base_, kMessageTtlMs, kDlqTtlMs, kQueueExpiresMs,
                                  kQueueCandidates, queue_kind_),
      shutdown);
  if (!found) {
    log::info("{}", kReconnectTexts.stopping);
    co_return std::nullopt;
  }
  if (auto* failure = std::get_if<CommonError>(&*found)) {
    co_return ConsumerFailure{"Failed to setup fanout consumer queue", std::move(*failure)};
  }
  const std::string queue = std::get<std::string>(std::move(*found));
  log::info("Consuming from queue: {}", queue);

  // The upkeep belongs to this run: it runs beside the consumer and ends with it.
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer upkeep_stop(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  log::info("Started periodic binding maintenance task (every 5 minutes)");
  co_await (consume_until_shutdown(queue, events, shutdown, upkeep_stop) &&
            keep_binding(pool_, queue, exchange_, queue_kind_, upkeep_stop));
  co_return std::nullopt;
}

asio::awaitable<void> AlertConsumer::consume_until_shutdown(const std::string& queue,
                                                            runtime::EventSender& events,
                                                            const runtime::ShutdownReceiver& shutdown,
                                                            asio::steady_timer& upkeep_stop) {
  const auto pause = reconnect_pause_;
  co_await runtime::run_reconnect_loop(
      kReconnectTexts, [this, &queue, &events, &shutdown] { return run_session(queue, events, shutdown); },
      events, shutdown,
      [&shutdown, pause](std::chrono::steady_clock::duration) { return shutdown.wait_for(pause); });
  upkeep_stop.cancel();
}

}  // namespace orlenta::amqp
