// The stream source: its position over reconnects (StreamResume), and AlertConsumer's run and session
// when it reads the history stream live.

#include "orlenta/amqp/stream_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "orlenta/amqp/amqp_consumer.hpp"
#include "orlenta/amqp/amqp_session.hpp"
#include "orlenta/runtime/interruptible.hpp"
#include "orlenta/runtime/with_helper.hpp"
#include "vembrolix/common/log.hpp"
#include "vembrolix/common/rabbitmq/topology.hpp"

namespace orlenta::amqp {

namespace asio = boost::asio;

namespace {

namespace log = vembrolix::common::log;
using vembrolix::common::log::Level;
using SystemClock = std::chrono::system_clock;

// As the catch-up reads the stream: a thousand deliveries in flight, acknowledged a hundred at once.
constexpr StreamReading kLiveReading{.prefetch = 1000, .ack_every = 100};
// How long a resume waits to learn where the stream ends (it answers at once when it holds anything).
constexpr std::chrono::milliseconds kEndPatience{500};

// The offset at which the last chunk of the stream's messages starts: what a resume reads below it
// was published while the terminal was away. Nothing for an empty stream, or when it does not say in
// time (the resume then shows everything as live).
asio::awaitable<std::optional<std::uint64_t>> stream_end(rabbitmq::RabbitMQPool& pool, std::string stream,
                                                         std::string tag) {
  auto opened =
      co_await StreamReader::open(pool, std::move(stream), std::move(tag), rabbitmq::stream_offset::Last{},
                                  StreamReading{.prefetch = 1, .ack_every = 1});
  auto* probe = std::get_if<StreamReader>(&opened);
  if (probe == nullptr) co_return std::nullopt;
  auto item = co_await runtime::within(kEndPatience, probe->next());
  if (!item) co_return std::nullopt;
  const auto* delivery = std::get_if<rabbitmq::Delivery>(&*item);
  if (delivery == nullptr) co_return std::nullopt;
  co_return stream_offset_of(*delivery);
}

// The reading of a session, and the stream's end when it started (for a resume).
struct Reading {
  StreamReader reader;
  std::optional<std::uint64_t> end;
};

// While a stream's leader moves to another node, its replica on a node is restarted and refuses
// readers for a few seconds ("does not have a replica on the local node"; or "is down or
// inaccessible" while it starts). Tried again after this, not after the 5-second pause: measured at a
// desk of 100 terminals whose stream leader's node stopped, every terminal met it, and at 5 s a try
// the last one read again 32 s after the stop.
constexpr std::chrono::seconds kNotReadyPause{1};

bool not_ready_here(const vembrolix::common::Error& error) {
  return error.text.find("does not have a replica on the local node") != std::string::npos ||
         rabbitmq::is_queue_not_running(error);
}

// The pool's reconnect to the next node failed: that node does not answer.
bool unanswered(const vembrolix::common::Error& error) {
  return error.text.starts_with("Failed to reconnect to RabbitMQ: ");
}

// cppcheck-suppress passedByValue ; a coroutine owns copies of its arguments
asio::awaitable<CommonResult<Reading>> open_reading(rabbitmq::RabbitMQPool& pool, std::string stream,
                                                    std::string tag, rabbitmq::StreamOffset from,
                                                    bool resuming) {
  std::optional<std::uint64_t> end;
  if (resuming) end = co_await stream_end(pool, stream, tag + "-end");
  auto opened = co_await StreamReader::open(pool, std::move(stream), std::move(tag), from, kLiveReading);
  if (auto* failure = std::get_if<CommonError>(&opened)) co_return std::move(*failure);
  co_return Reading{std::get<StreamReader>(std::move(opened)), end};
}

// The binding upkeep of the stream: every 5 minutes the stream is declared (again, when the broker
// lost it) and bound, each failure logged; until cancelled.
// cppcheck-suppress passedByValue ; a coroutine owns copies of its arguments
asio::awaitable<void> keep_stream_bound(std::shared_ptr<rabbitmq::RabbitMQPool> pool, std::string stream,
                                        // cppcheck-suppress passedByValue ; the same
                                        std::string exchange, std::string max_age) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now() + rabbitmq::kBindingCheckPeriod;  // set-up has just bound it
  for (;;) {
    timer.expires_at(due);
    const auto [cancelled] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (cancelled) co_return;
    const auto checked = co_await declare_bound_stream(*pool, stream, exchange, max_age);
    if (const auto* failure = std::get_if<CommonError>(&checked)) {
      log::warn("Failed to verify binding {} -> {}: {}", stream, exchange, failure->display());
    }
    due = rabbitmq::next_tick(due, std::chrono::steady_clock::now(), rabbitmq::kBindingCheckPeriod);
  }
}

}  // namespace

RetryAfterFailedOpen OpenRetry::failed(const vembrolix::common::Error& failure) {
  // Measured at a desk of 100 terminals while the stream leader's node was frozen: a terminal that
  // tried again on its node met "no replica" for 6 s after another node served the stream already,
  // and one that waited 5 s after the broker closed its connection during the open read again 5 s
  // after the others. Leaving a node may lead to one that is down: that one costs a second, not 5.
  const bool not_answered = unanswered(failure);
  unanswered_ = not_answered ? unanswered_ + 1 : 0;
  if (not_ready_here(failure)) return {.pause = kNotReadyPause, .next_node = true};
  if (closed_by_the_broker(failure)) return {.pause = kNotReadyPause, .next_node = false};
  if (not_answered && unanswered_ < nodes_) return {.pause = kNotReadyPause, .next_node = false};
  if (not_answered) unanswered_ = 0;
  return {};
}

rabbitmq::StreamOffset StreamResume::start(std::chrono::system_clock::time_point now,
                                           std::optional<std::chrono::system_clock::time_point> since) {
  namespace offset = rabbitmq::stream_offset;
  const std::optional<std::chrono::system_clock::time_point> lost_at = lost_at_;
  counting_skipped_ = false;
  const bool long_away = lost_at && now - *lost_at > max_age_;
  if (!last_read_) {
    // Nothing read yet: the first reading, or one after an outage before its first alert, which
    // takes what came since the reading before began (within the resume age; what that skips is not
    // counted, since no offset of this terminal's is known).
    const auto from = reading_since_ ? reading_since_ : since;
    resuming_ = from.has_value();
    if (!from) {
      reading_since_ = now;
      return offset::Next{};
    }
    return offset::Since{long_away ? std::max(*from, now - max_age_) : *from};
  }
  resuming_ = true;
  if (long_away) {
    counting_skipped_ = true;
    return offset::Since{now - max_age_};
  }
  return offset::At{*last_read_ + 1};
}

void StreamResume::lost(std::chrono::system_clock::time_point at) {
  if (!lost_at_) lost_at_ = at;
}

StreamResume::Take StreamResume::take(std::uint64_t offset, std::string_view body) const {
  if (last_read_ && offset <= *last_read_) return Take::seen_offset;
  if (shown_bodies_.contains(body)) return Take::seen_body;
  return Take::show;
}

std::optional<std::uint64_t> StreamResume::skipped_before(std::uint64_t offset) {
  if (!counting_skipped_) return std::nullopt;
  counting_skipped_ = false;
  const std::uint64_t next = last_read_ ? *last_read_ + 1 : 0;
  return offset > next ? offset - next : 0;
}

asio::awaitable<std::optional<CommonError>> AlertConsumer::run_stream(
    runtime::EventSender& events, const runtime::ShutdownReceiver& shutdown) {
  const StreamSource source = *stream_source_;
  const std::string stream = history_name(exchange_);
  // A broker without streams (before RabbitMQ 3.9, or with the feature off) ends the program here:
  // a desk sized for one stream must not fall back to a queue per terminal on the quiet.
  auto declared = co_await runtime::unless_shutdown(
      declare_bound_stream(*pool_, stream, exchange_, source.history_max_age), shutdown);
  if (!declared) {
    log::info("{}", kReconnectTexts.stopping);
    co_return std::nullopt;
  }
  if (auto* failure = std::get_if<CommonError>(&*declared)) co_return std::move(*failure);
  log::info("Consuming from stream: {}", stream);
  resume_.emplace(source.resume_max_age);
  open_retry_.emplace(pool_->config().more_urls.size() + 1);
  log::info("Started periodic binding maintenance task (every 5 minutes)");
  co_await runtime::with_helper(
      consume_until_shutdown(
          [this, &stream, &events, &shutdown] { return run_stream_session(stream, events, shutdown); },
          events, shutdown),
      keep_stream_bound(pool_, stream, exchange_, source.history_max_age));
  co_return std::nullopt;
}

asio::awaitable<runtime::SessionEnd> AlertConsumer::run_stream_session(
    const std::string& stream, runtime::EventSender& events, const runtime::ShutdownReceiver& shutdown) {
  const auto now = SystemClock::now();
  std::optional<SystemClock::time_point> since;
  if (backfill_) {
    // The catch-up reads the same stream: from a time, its alerts shown as read back.
    since = now - rabbitmq::parse_stream_age(backfill_->age).value_or(std::chrono::seconds(0));
    log::info("Catching up from stream {}: the last {}", stream, backfill_->age);
    backfill_.reset();
    stream_catch_up_.emplace(
        StreamCatchUp{.started = std::chrono::steady_clock::now(), .wait = {}, .shown = 0});
  }
  const rabbitmq::StreamOffset from = resume_->start(now, since);
  auto opened = co_await runtime::unless_shutdown(
      open_reading(*pool_, stream, base_, from, resume_->resuming()), shutdown);
  if (!opened) {
    log::info("{}", kShutdownReceived);
    co_return runtime::SessionEnd::by_shutdown();
  }
  if (const auto* failure = std::get_if<CommonError>(&*opened)) {
    note_lost_connection();
    resume_->lost(SystemClock::now());
    const std::string text = failure->display();
    const RetryAfterFailedOpen retry = open_retry_->failed(failure->error());
    next_pause_ = retry.pause;
    if (retry.next_node) co_await pool_->leave_node();
    co_return runtime::SessionEnd::failed(
        runtime::LogLine{Level::error, "Failed to connect consumer: " + text},
        vembrolix::common::Error{text, failure->error().code});
  }
  Reading& reading = std::get<Reading>(*opened);
  resume_->opened();
  open_retry_->opened();
  co_await announce_connected(stream, events);
  reading_delivered_ = false;
  auto ended = co_await runtime::unless_shutdown(
      runtime::with_helper(read_stream(stream, reading.reader, reading.end, events, shutdown),
                           end_catch_up_when_quiet(stream)),
      shutdown);
  if (!ended || !ended->failure) {
    log::info("{}", kShutdownReceived);
    co_return runtime::SessionEnd::by_shutdown();
  }
  note_lost_connection();
  resume_->lost(SystemClock::now());
  // A reading that opened is resumed at once, not after the pause: RabbitMQ 3.10.8 closes a stream
  // reader's connection with INTERNAL_ERROR now and then (its channel crashes reading a chunk still
  // being written: osiris_log read_chunk_parsed, badmatch eof; a few times a minute at a desk of 30
  // terminals), and 5 s without alerts would be the terminal's worst delay by far. Two readings in a
  // row that fail before their first delivery wait the pause, as every consumer does.
  if (reading_delivered_ || !last_reading_empty_) next_pause_ = std::chrono::seconds(0);
  last_reading_empty_ = !reading_delivered_;
  co_return std::move(*ended);
}

asio::awaitable<runtime::SessionEnd> AlertConsumer::read_stream(const std::string& stream,
                                                                StreamReader& reader,
                                                                std::optional<std::uint64_t> end,
                                                                runtime::EventSender& events,
                                                                const runtime::ShutdownReceiver& shutdown) {
  const auto age = stream_source_->resume_max_age;
  for (;;) {
    if (shutdown.is_set()) co_return runtime::SessionEnd::by_shutdown();
    HistoryWait* catching_up =
        stream_catch_up_ && !stream_catch_up_->wait.over ? &stream_catch_up_->wait : nullptr;
    if (catching_up) catching_up->waiting_since = std::chrono::steady_clock::now();
    rabbitmq::StreamItem item = co_await reader.next();
    if (catching_up) catching_up->waiting_since.reset();
    if (shutdown.is_set()) continue;  // the signal wins over whatever the stream brought
    auto* delivery = std::get_if<rabbitmq::Delivery>(&item);
    if (delivery == nullptr) {
      if (catching_up) {
        const auto* failure = std::get_if<rabbitmq::stream::Error>(&item);
        if (failure != nullptr) end_stream_catch_up(stream, "the stream failed: " + failure->text);
        if (std::holds_alternative<rabbitmq::stream::End>(item))
          end_stream_catch_up(stream, "the stream ended");
      }
      StreamReaction reaction = react_to(std::move(item));
      if (reaction.log) runtime::write_log(*reaction.log);
      if (reaction.end) co_return std::move(*reaction.end);
      continue;
    }
    reading_delivered_ = true;
    const std::uint64_t tag = delivery->delivery_tag;
    const std::optional<std::uint64_t> offset = stream_offset_of(*delivery);
    const bool published_while_away = offset && end && *offset < *end;
    if (catching_up) {
      ++catching_up->read;
      if (!published_while_away) end_stream_catch_up(stream, "met the live alerts");
    }
    StreamResume::Take take = StreamResume::Take::show;
    if (offset) {
      take = resume_->take(*offset, delivery->body);
      if (take != StreamResume::Take::seen_offset) {
        if (const auto skipped = resume_->skipped_before(*offset)) {
          log::info("Resumed reading {} at the alerts of the last {}s: {} older alerts skipped", stream,
                    age.count(), *skipped);
        }
        resume_->read(*offset);
      }
    }
    if (take != StreamResume::Take::show) {
      co_await reader.done(tag);
      continue;
    }
    if (tap_) tap_(delivery->body);
    resume_->shown(delivery->body);
    StreamReaction reaction = react_to(std::move(item));
    if (reaction.log) runtime::write_log(*reaction.log);
    if (reaction.event) {
      if (auto* alert = std::get_if<runtime::event::Evaluated>(&*reaction.event)) {
        alert->from_history = published_while_away;
      }
      // Waits while the event channel is full: unacknowledged, the deliveries then hold the broker
      // back at the prefetch count.
      const bool handed_over = co_await events.send(std::move(*reaction.event));
      // (A refusal means the main loop has gone: the shutdown flag says when to stop.)
      if (handed_over && published_while_away && stream_catch_up_ && !stream_catch_up_->wait.over) {
        ++stream_catch_up_->shown;
      }
    }
    co_await reader.done(tag);
  }
}

void AlertConsumer::end_stream_catch_up(const std::string& stream, std::string_view why) {
  if (!stream_catch_up_ || stream_catch_up_->wait.over) return;
  stream_catch_up_->wait.over = true;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - stream_catch_up_->started;
  log::info("{}", caught_up_text(stream, stream_catch_up_->shown, took, why, 0));
}

// cppcheck-suppress passedByValue ; a coroutine owns copies of its arguments
asio::awaitable<void> AlertConsumer::end_catch_up_when_quiet(std::string stream) {
  if (!stream_catch_up_ || stream_catch_up_->wait.over) co_return;
  co_await until_quiet(stream_catch_up_->wait);
  end_stream_catch_up(stream, "nothing more in the stream");
}

}  // namespace orlenta::amqp
