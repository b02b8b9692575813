// The catch-up: one coroutine that runs its three parts side by side until the first of them ends
// (the live queue held, the history read, the quit), then reports and hands the held alerts over.

#include "orlenta/amqp/catch_up.hpp"

#include <fmt/format.h>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "orlenta/amqp/amqp_session.hpp"
#include "orlenta/amqp/terminal_queue.hpp"
#include "orlenta/runtime/interruptible.hpp"
#include "vembrolix/common/log.hpp"

namespace orlenta::amqp {

namespace asio = boost::asio;

namespace {

namespace log = vembrolix::common::log;
using Clock = std::chrono::steady_clock;

constexpr StreamReading kHistoryReading{.prefetch = 1000, .ack_every = 100};

// How a part ended the catch-up: why, for the log; and how the live queue's stream ended, when it
// failed.
struct Ending {
  std::string why;
  std::optional<runtime::SessionEnd> live_end;
};

// What the parts share. They run on the consumer's strand, one at a time.
struct Progress {
  CatchUpJoin join;
  bool opened = false;      // the history is open
  HistoryWait wait;         // the history's reader
  std::uint64_t shown = 0;  // history alerts handed to the main loop
};

// Runs the parts side by side; the first to end ends the others (cancelled), and its ending is the
// result once they all have ended.
template <typename... Parts>
asio::awaitable<Ending> first_to_end(Parts... parts) {
  const auto executor = co_await asio::this_coro::executor;
  using Part = decltype(asio::co_spawn(executor, asio::awaitable<Ending>(), asio::deferred));
  std::vector<Part> spawned;
  spawned.reserve(sizeof...(parts));
  (spawned.push_back(asio::co_spawn(executor, std::move(parts), asio::deferred)), ...);
  // cppcheck-suppress accessMoved ; moved once, into the group
  auto group = asio::experimental::make_parallel_group(std::move(spawned));
  auto [order, failures, endings] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (failures[order[0]]) std::rethrow_exception(failures[order[0]]);
  co_return std::move(endings[order[0]]);
}

// The parts that read deliveries see each one through, once it has come (a live one acknowledged and
// held, a history one shown), also when another part has ended the catch-up meanwhile: a delivery
// that met the end would otherwise be left unsettled on the live channel, which the session goes on
// with. So they are not interrupted at any await: the end cancels their wait for the next delivery,
// and they look at their cancellation state before each wait. This turns the interruption at their
// awaits off and gives that state.
asio::awaitable<asio::cancellation_state> checked_cancellation() {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await asio::this_coro::cancellation_state;
}

bool is_over(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// How the live queue's stream ended the holding, when it brought something else than a delivery.
Ending live_ended(rabbitmq::StreamItem item) {
  if (std::holds_alternative<rabbitmq::stream::Cancelled>(item)) return Ending{"cancelled", {}};
  return Ending{"the live queue failed", react_to(std::move(item)).end};
}

// Holds the live queue's alerts. Each is acknowledged at once (left in the queue it would expire); an
// undecodable one is dead-lettered as always; the twin of a history alert shown is dropped. Ends when
// the live queue fails, or when too much is held.
asio::awaitable<Ending> hold_live(rabbitmq::DeliveryStream& live, Progress& progress,
                                  const runtime::MessageTap& tap) {
  const asio::cancellation_state state = co_await checked_cancellation();
  for (;;) {
    if (is_over(state)) co_return Ending{"cancelled", {}};
    rabbitmq::StreamItem item = co_await live.next();
    auto* delivery = std::get_if<rabbitmq::Delivery>(&item);
    if (delivery == nullptr) co_return live_ended(std::move(item));
    // cppcheck-suppress nullPointerRedundantCheck ; the co_return above leaves when it is null
    if (progress.join.was_shown(delivery->body)) {  // the history has shown it already
      const auto acked = co_await live.ack(delivery->delivery_tag);
      (void)acked;  // a failed channel shows in the next wait
      continue;
    }
    if (tap) tap({delivery->body, delivery->dropped_body_size});
    std::string body = delivery->body;
    StreamReaction reaction = react_to(std::move(item));
    if (reaction.log) runtime::write_log(*reaction.log);
    co_await settle(live, reaction);
    if (reaction.event && !progress.join.hold(std::move(body))) {
      constexpr std::size_t kHeldMiB = CatchUpJoin::kMaxHeldBytes >> 20;
      log::warn(
          "Catch-up cut short: {} MiB of live alerts held; the stream's alerts after the {} shown are "
          "not shown",
          kHeldMiB, progress.shown);
      co_return Ending{fmt::format("{} MiB of live alerts held", kHeldMiB), {}};
    }
  }
}

// Shows the history's alerts in order until it meets the live queue, fails or ends.
asio::awaitable<Ending> show_history(StreamReader& history, Progress& progress, runtime::EventSender& events,
                                     const runtime::MessageTap& tap) {
  const asio::cancellation_state state = co_await checked_cancellation();
  for (;;) {
    if (is_over(state)) co_return Ending{"cancelled", {}};
    progress.wait.waiting_since = Clock::now();
    rabbitmq::StreamItem item = co_await history.next();
    progress.wait.waiting_since.reset();
    auto* delivery = std::get_if<rabbitmq::Delivery>(&item);
    if (delivery == nullptr) {
      if (std::holds_alternative<rabbitmq::stream::Cancelled>(item)) co_return Ending{"cancelled", {}};
      const auto* failure = std::get_if<rabbitmq::stream::Error>(&item);
      Ending stopped{failure != nullptr ? "the stream failed: " + failure->text : "the stream ended", {}};
      log::warn("Catch-up stopped: {}", stopped.why);
      co_return stopped;
    }
    ++progress.wait.read;
    if (progress.join.meets_live(delivery->body)) co_return Ending{"met the live queue", {}};
    if (tap) tap({delivery->body, delivery->dropped_body_size});
    progress.join.shown_from_history(delivery->body);
    const std::uint64_t tag = delivery->delivery_tag;
    StreamReaction reaction = react_to(std::move(item));
    if (reaction.log) runtime::write_log(*reaction.log);
    if (reaction.event) {
      if (auto* alert = std::get_if<runtime::event::Evaluated>(&*reaction.event)) alert->from_history = true;
      const bool handed_over = co_await events.send(std::move(*reaction.event));
      if (handed_over) ++progress.shown;
    }
    co_await history.done(tag);
  }
}

asio::awaitable<Ending> nothing_more(const Progress& progress) {
  co_await until_quiet(progress.wait);
  co_return Ending{"nothing more in the stream", {}};
}

// Opens the history (nothing on a failure: a WARN line, and the live queue alone), then shows its
// alerts until it meets the live queue or brings nothing more.
// cppcheck-suppress passedByValue ; a coroutine owns copies of its arguments
asio::awaitable<Ending> read_history(HistorySource source, std::string stream, std::string max_age,
                                     std::chrono::system_clock::time_point since, Progress& progress,
                                     runtime::EventSender& events, const runtime::MessageTap& tap) {
  auto opened = co_await declare_bound_stream(*source.pool, stream, source.exchange, max_age);
  if (std::holds_alternative<rabbitmq::Ok>(opened)) {
    auto reading = co_await StreamReader::open(*source.pool, stream, source.tag,
                                               rabbitmq::stream_offset::Since{since}, kHistoryReading);
    if (auto* history = std::get_if<StreamReader>(&reading)) {
      progress.opened = true;
      co_return co_await first_to_end(show_history(*history, progress, events, tap), nothing_more(progress));
    }
    opened = std::get<vembrolix::common::CommonError>(std::move(reading));
  }
  log::warn("No catch-up, the live queue alone: {}",
            std::get<vembrolix::common::CommonError>(opened).display());
  co_return Ending{"no stream", {}};
}

asio::awaitable<Ending> until_quit(runtime::ShutdownReceiver shutdown) {
  co_await shutdown.wait();
  co_return Ending{"quit", {}};
}

// The live alerts held during the catch-up, to the main loop in their order; false when it stopped
// taking them.
asio::awaitable<bool> hand_over(std::deque<std::string> held, runtime::EventSender& events,
                                const runtime::ShutdownReceiver& shutdown) {
  for (std::string& body : held) {
    if (shutdown.is_set()) co_return false;
    rabbitmq::Delivery again;
    again.body = std::move(body);
    StreamReaction reaction = react_to(std::move(again));
    if (!reaction.event) continue;  // decoded once already: only good alerts were held
    const bool handed_over = co_await events.send(std::move(*reaction.event));
    if (!handed_over) co_return false;
  }
  co_return true;
}

}  // namespace

// cppcheck-suppress passedByValue ; a coroutine owns copies of its arguments
asio::awaitable<std::optional<runtime::SessionEnd>> catch_up(HistorySource source, Backfill backfill,
                                                             rabbitmq::DeliveryStream& live,
                                                             runtime::EventSender& events,
                                                             const runtime::ShutdownReceiver& shutdown,
                                                             const runtime::MessageTap& tap) {
  const std::string stream = history_name(source.exchange);
  const auto age = rabbitmq::parse_stream_age(backfill.age).value_or(std::chrono::seconds(0));
  log::info("Catching up from stream {}: the last {}", stream, backfill.age);
  const auto started = Clock::now();
  Progress progress;
  // The live queue is held from the start: its alerts would expire while the stream is set up.
  Ending ending =
      co_await first_to_end(hold_live(live, progress, tap),
                            read_history(source, stream, backfill.history_max_age,
                                         std::chrono::system_clock::now() - age, progress, events, tap),
                            until_quit(shutdown));
  const std::chrono::duration<double> took = Clock::now() - started;
  std::deque<std::string> held = progress.join.take_held();
  if (progress.opened) {
    log::info("{}", caught_up_text(stream, progress.shown, took, ending.why, held.size()));
  }
  const auto handed_over =
      co_await runtime::unless_shutdown(hand_over(std::move(held), events, shutdown), shutdown);
  (void)handed_over;  // either way the session goes on with the live queue, or sees the quit
  co_return std::move(ending.live_end);
}

asio::awaitable<void> until_quiet(const HistoryWait& wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto limit = wait.read == 0 ? kHistoryFirstQuiet : kHistoryQuiet;
    const auto now = Clock::now();
    const auto since = wait.waiting_since;
    if (wait.over || (since && now - *since >= limit)) co_return;
    timer.expires_at(since.value_or(now) + limit);
    co_await timer.async_wait(asio::use_awaitable);  // a cancelled wait throws: the catch-up is over
  }
}

std::string caught_up_text(std::string_view stream, std::uint64_t shown, std::chrono::duration<double> took,
                           std::string_view why, std::size_t held) {
  return fmt::format(
      "Caught up from stream {}: {} alerts in {:.1f}s ({}), then {} live alerts held meanwhile", stream,
      shown, took.count(), why, held);
}

bool CatchUpJoin::hold(std::string body) {
  held_bytes_ += body.size();
  held_.push_back(std::move(body));
  arrivals_.insert_or_assign(held_.back(), held_.size() - 1);
  return held_bytes_ <= kMaxHeldBytes;
}

bool CatchUpJoin::meets_live(std::string_view body) const {
  const auto found = arrivals_.find(body);
  return found != arrivals_.end() && found->second + kLiveEdge >= held_.size();
}

std::deque<std::string> CatchUpJoin::take_held() {
  std::deque<std::string> bodies;
  for (std::string& body : held_) {
    if (!was_shown(body)) bodies.push_back(std::move(body));
  }
  arrivals_.clear();
  held_.clear();
  held_bytes_ = 0;
  return bodies;
}

}  // namespace orlenta::amqp
