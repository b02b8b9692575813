// The AMQP consumer against the real broker that the test fixture starts: the queue search, every
// delivery to the event channel and only then acknowledged, dead letters, back-pressure, set-up
// failures, reconnecting after a broker restart and after a forced close, and quitting in every state.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <thread>

#include "amqp_harness.hpp"
#include "orlenta/runtime/interruptible.hpp"

namespace orlenta::testing {
namespace {

namespace event = runtime::event;
using rabbitmq::testing::LogFile;

constexpr const char* kExchange = "vembrolix.alerts.evaluated";

std::string queue_of(const std::string& name, int candidate = 0) {
  const std::string base = "orlenta-" + name;
  return std::string(kExchange) + "." + (candidate == 0 ? base : base + "-" + std::to_string(candidate));
}

// The INFO and WARN lines of the log (DEBUG lines depend on what the binding upkeep is doing).
std::vector<std::string> info_and_warnings(const LogFile& log) {
  const auto lines = log.lines();
  std::vector<std::string> found;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
               [](const std::string& line) { return !line.starts_with("DEBUG "); });
  return found;
}

// Waits until `done` holds, within the patience.
template <typename Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Waits until a line containing `text` has been logged.
bool logged(const LogFile& log, const std::string& text) {
  return eventually([&] { return log.contains(text); });
}

// Waits until the whole line `line` (level and text) has been logged `times` times.
bool logged_times(const LogFile& log, const std::string& line, std::size_t times) {
  return eventually([&] { return log.count(line) >= times; });
}

class BrokerAlertConsumer : public rabbitmq::testing::BrokerFixture {
 protected:
  void SetUp() override {
    BrokerFixture::SetUp();
    if (IsSkipped()) return;
    view.emplace(broker());
    log.mark();
  }
  ConsumerSettings named(const std::string& stem) const { return ConsumerSettings{.name = fresh(stem)}; }

  LogFile log;
  std::optional<BrokerView> view;
};

TEST_F(BrokerAlertConsumer, FirstTerminalSetsUpItsQueueAndEveryDecodableAlertReachesTheMainLoop) {
  const auto settings = named("first");
  const std::string queue = queue_of(settings.name);
  const std::string dlq = queue + ".dlq";
  const std::string port = broker().port();
  ConsumerRun consumer(broker(), settings);
  ASSERT_TRUE(consumer.next_event_of<event::Connected>());
  // Logged just after the Connected event: wait for it.
  ASSERT_TRUE(logged(log, " INFO Connected to RabbitMQ, consuming from " + queue));

  EXPECT_EQ(info_and_warnings(log),
            (std::vector<std::string>{
                " INFO Connecting to RabbitMQ: amqp://orlenta@127.0.0.1:" + port + "/",
                " INFO Connected to RabbitMQ",
                " INFO Declared fanout exchange: vembrolix.alerts.evaluated",
                " INFO Declared queue: " + queue + " (message TTL: 5000ms)",
                " INFO Declared DLQ: " + dlq + " (TTL: 60000ms)",
                " INFO Declared fanout exchange: vembrolix.alerts.evaluated",
                " INFO Bound queue " + queue + " to exchange vembrolix.alerts.evaluated",
                " INFO Created new queue '" + queue + "' for consumer 'orlenta-" + settings.name +
                    "' (message TTL: 5000ms)",
                " INFO Consuming from queue: " + queue,
                " INFO Started periodic binding maintenance task (every 5 minutes)",
                " INFO Started consuming from queue: " + queue + " (prefetch: 10)",
                " INFO Connected to RabbitMQ, consuming from " + queue,
            }));
  EXPECT_FALSE(log.contains(broker().password()));
  EXPECT_EQ(view->queue_info(queue, "arguments"),
            "[{\"x-dead-letter-exchange\",[]},{\"x-dead-letter-routing-key\",\"" + dlq +
                "\"},{\"x-message-ttl\",5000},{\"x-expires\",120000}]");
  EXPECT_EQ(view->queue_info(dlq, "arguments"), "[{\"x-message-ttl\",60000},{\"x-expires\",120000}]");
  const std::string consumers = broker().ctl(
      "list_consumers -q --no-table-headers queue_name consumer_tag ack_required prefetch_count");
  EXPECT_NE(consumers.find(queue + "\torlenta-" + settings.name + "\ttrue\t10"), std::string::npos)
      << consumers;
  const std::string bindings =
      broker().ctl("list_bindings -q --no-table-headers source_name destination_name");
  EXPECT_NE(bindings.find(std::string(kExchange) + "\t" + queue + "\n"), std::string::npos) << bindings;

  // A body that is not an evaluated alert is logged, never shown, and dead-lettered; the next alert
  // shows. Every shown alert is acknowledged: nothing stays in the queue.
  view->publish(kExchange, evaluated_alert("SOFI"));
  view->publish(kExchange, "not an alert");
  view->publish(kExchange, evaluated_alert("PLTR"));
  EXPECT_EQ(consumer.next_symbols(2), (std::vector<std::string>{"SOFI", "PLTR"}));
  EXPECT_TRUE(view->wait_ready(dlq, 1));
  const auto dead = log.lines();
  EXPECT_EQ(std::count_if(dead.begin(), dead.end(),
                          [](const std::string& line) {
                            return line.starts_with("ERROR Failed to parse evaluated alert: ");
                          }),
            1);
  EXPECT_EQ(view->queue_info(queue, "messages"), "0");
}

TEST_F(BrokerAlertConsumer, TerminalsSharingANameEachFindAQueueOfTheirOwn) {
  const auto settings = named("shared");
  const std::string first_queue = queue_of(settings.name);
  const std::string second_queue = queue_of(settings.name, 1);
  auto first = std::make_unique<ConsumerRun>(broker(), settings);
  ASSERT_TRUE(first->next_event_of<event::Connected>());
  ConsumerRun second(broker(), settings);
  ASSERT_TRUE(second.next_event_of<event::Connected>());
  EXPECT_EQ(log.count("DEBUG Queue '" + first_queue + "' has 1 active consumers, trying next"), 1U);
  // Logged just after the Connected event: wait for it.
  EXPECT_TRUE(logged(log, " INFO Connected to RabbitMQ, consuming from " + second_queue));

  // A terminal started after the first one stopped takes over its queue, which outlived it.
  first.reset();
  log.mark();
  ConsumerRun third(broker(), settings);
  ASSERT_TRUE(third.next_event_of<event::Connected>());
  EXPECT_TRUE(log.contains(" INFO Found available queue '" + first_queue +
                           "' (exists, 0 consumers) - ensuring queue/DLQ config is current"));
  // Logged just after the Connected event: wait for it.
  EXPECT_TRUE(logged(log, " INFO Connected to RabbitMQ, consuming from " + first_queue));

  // The fanout exchange gives each terminal every alert.
  view->publish(kExchange, evaluated_alert("MARA"));
  EXPECT_EQ(second.next_symbols(1), (std::vector<std::string>{"MARA"}));
  EXPECT_EQ(third.next_symbols(1), (std::vector<std::string>{"MARA"}));
}

// A queue's claim goes with its connection. A terminal cut off while another one starts finds, when it
// reconnects, that the newcomer has claimed its queue meanwhile: it goes on to the next candidate, so
// that the two never share one queue (and its alerts).
TEST_F(BrokerAlertConsumer, AReconnectTakesTheClaimAgainAndATakenQueueSendsTheSearchOn) {
  auto settings = named("reclaim");
  settings.pause = 3s;  // room for the newcomer to start while the first one waits
  const std::string first_queue = queue_of(settings.name);
  const std::string second_queue = queue_of(settings.name, 1);
  const auto consumers_on = [this](const std::string& queue) -> std::optional<std::uint32_t> {
    const auto counted = view->look_up(queue);
    if (const auto* counts = std::get_if<rabbitmq::QueueCounts>(&counted)) return counts->consumer_count;
    return std::nullopt;
  };
  ConsumerRun away(broker(), settings);
  ASSERT_TRUE(away.next_event_of<event::Connected>());
  EXPECT_EQ(view->close_other_connections(), 1U);
  ASSERT_TRUE(away.next_event_of<event::Disconnected>());
  // The broker lets the queue's consumer and claim go with the connection.
  ASSERT_TRUE(eventually([&] { return consumers_on(first_queue) == 0U; }));
  ASSERT_TRUE(eventually([&] {
    const auto claim = view->look_up(first_queue + ".claim");
    const auto* refusal = std::get_if<rabbitmq::Error>(&claim);
    return refusal != nullptr && refusal->code == rabbitmq::ReplyCode::not_found;
  }));

  log.mark();
  ConsumerRun newcomer(broker(), ConsumerSettings{.name = settings.name});
  ASSERT_TRUE(newcomer.next_event_of<event::Connected>());
  ASSERT_TRUE(logged(log, " INFO Connected to RabbitMQ, consuming from " + first_queue));
  ASSERT_FALSE(log.contains("INFO Reconnecting to RabbitMQ...")) << "the newcomer came too late";

  ASSERT_TRUE(away.next_event_of<event::Connected>());
  ASSERT_TRUE(logged(log, " INFO Connected to RabbitMQ, consuming from " + second_queue)) << log.text();
  const auto lines = log.lines();
  const auto reconnecting = std::find(lines.begin(), lines.end(), " INFO Reconnecting to RabbitMQ...");
  ASSERT_NE(reconnecting, lines.end());
  std::vector<std::string> after(reconnecting, lines.end());
  std::erase_if(after, [](const std::string& line) { return line.starts_with("DEBUG Verified binding"); });
  EXPECT_EQ(after, (std::vector<std::string>{
                       " INFO Reconnecting to RabbitMQ...",
                       " WARN RabbitMQ connection is dead, attempting to reconnect...",
                       " INFO Successfully reconnected to RabbitMQ!",
                       "DEBUG Queue '" + first_queue + "' was claimed by another terminal, trying next",
                       " WARN Replaced closed channel in pool slot 0 with new channel",
                       " INFO Declared queue: " + second_queue + " (message TTL: 5000ms)",
                       " INFO Declared DLQ: " + second_queue + ".dlq (TTL: 60000ms)",
                       " INFO Declared fanout exchange: vembrolix.alerts.evaluated",
                       " INFO Bound queue " + second_queue + " to exchange vembrolix.alerts.evaluated",
                       " INFO Created new queue '" + second_queue + "' for consumer 'orlenta-" +
                           settings.name + "-1' (message TTL: 5000ms)",
                       " INFO Started consuming from queue: " + second_queue + " (prefetch: 10)",
                       " INFO Connected to RabbitMQ, consuming from " + second_queue,
                   }));
  EXPECT_EQ(consumers_on(first_queue), 1U);
  EXPECT_EQ(consumers_on(second_queue), 1U);
  // Each has every alert.
  view->publish(kExchange, evaluated_alert("RIOT"));
  EXPECT_EQ(newcomer.next_symbols(1), (std::vector<std::string>{"RIOT"}));
  EXPECT_EQ(away.next_symbols(1), (std::vector<std::string>{"RIOT"}));
}

TEST_F(BrokerAlertConsumer, ASetUpFailureEndsTheRunWithItsReasonAndNoEvent) {
  struct Case {
    const char* name;
    std::string exchange;
    std::function<void(const std::string& consumer_name)> prepare;
    std::string cause_begins;  // the display text of the error under the context
  };
  auto& runtime = view->runtime;
  const std::string unknown = fresh("orlenta.test.unknown");
  // The busy and exclusive queues' consumers, alive until the end of the test.
  std::vector<rabbitmq::Channel> channels;
  std::vector<rabbitmq::DeliveryStream> streams;
  const std::vector<Case> cases{
      {"an exchange outside the whitelist", unknown, [](const std::string&) {},
       "RabbitMQ error: Unknown exchange '" + unknown + "'. Exchange must be declared in KNOWN_EXCHANGES"},
      {"an exchange of another kind", "vembrolix.ticks",
       [&](const std::string&) {
         runtime.run(view->channel().declare_exchange("vembrolix.ticks", "direct",
                                                      rabbitmq::ExchangeOptions{.durable = true}));
       },
       "RabbitMQ error: Failed to declare fanout exchange vembrolix.ticks: server channel error 406: "
       "PRECONDITION_FAILED - inequivalent arg 'type'"},
      {"ten busy candidates", kExchange,
       [&](const std::string& name) {
         for (int k = 0; k < 10; ++k) {
           const std::string queue = queue_of(name, k);
           channels.push_back(view->channel());
           runtime.run(channels.back().declare_queue(queue, rabbitmq::QueueOptions{.auto_delete = true}, {}));
           auto consuming = runtime.run(channels.back().consume(queue, "busy", rabbitmq::ConsumeOptions{}));
           streams.push_back(std::get<rabbitmq::DeliveryStream>(std::move(consuming)));
         }
       },
       "RabbitMQ error: Could not find available queue after 10 attempts (base: orlenta-"},
      {"a queue locked by another connection", kExchange,
       [&](const std::string& name) {
         channels.push_back(view->channel());
         runtime.run(
             channels.back().declare_queue(queue_of(name), rabbitmq::QueueOptions{.exclusive = true}, {}));
       },
       "RabbitMQ error: Failed to check queue '"},
  };
  for (const Case& given : cases) {
    SCOPED_TRACE(given.name);
    auto settings = named("setup");
    settings.exchange = given.exchange;
    given.prepare(settings.name);
    log.mark();
    ConsumerRun consumer(broker(), settings);
    const auto finished = consumer.wait_finished();
    ASSERT_TRUE(finished && *finished);
    const std::string cause = (*finished)->display();
    EXPECT_EQ(cause.rfind(given.cause_begins, 0), 0U) << cause;
    EXPECT_FALSE(consumer.next_event(0ms));  // the channel closed without an event
    EXPECT_FALSE(log.contains("Consuming from queue")) << log.text();
    if (given.exchange == unknown) {
      // The whitelist is checked at the bind: the queue was declared before.
      EXPECT_TRUE(view->ready_in(unknown + ".orlenta-" + settings.name));
    }
  }
  runtime.run(view->channel().delete_exchange("vembrolix.ticks", false));
}

// Back-pressure: with the event channel full the session waits and acknowledges nothing more, so the
// broker stops at the prefetch count; nothing is lost.
TEST_F(BrokerAlertConsumer, AFullEventChannelHoldsTheBrokerBackAtThePrefetchCount) {
  auto settings = named("pressure");
  settings.capacity = 5;
  const std::string queue = queue_of(settings.name);
  ConsumerRun consumer(broker(), settings);
  ASSERT_TRUE(consumer.next_event_of<event::Connected>());
  ASSERT_EQ(view->publish_all(kExchange, numbered_alerts("B", 100)).get(), 100U);

  // 5 events in the channel (acknowledged), 10 deliveries unacknowledged: 85 stay with the broker.
  ASSERT_TRUE(view->wait_ready(queue, 85));
  std::this_thread::sleep_for(300ms);  // a consumer that acknowledged ahead would have drained more
  EXPECT_EQ(view->ready_in(queue), 85U);

  std::vector<std::string> expected(100);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = fmt::format("B{:05}", i);
  EXPECT_EQ(consumer.next_symbols(100), expected);
  EXPECT_TRUE(view->wait_ready(queue, 0));
  EXPECT_EQ(view->ready_in(queue + ".dlq"), 0U);
}

// A forced close of the consumer's connection while alerts flow: the session fails (logged, Error,
// Disconnected), the consumer connects again after the pause, and every published alert arrives (a
// delivery that was not acknowledged before the close may arrive twice).
TEST_F(BrokerAlertConsumer, EveryAlertArrivesAcrossAForcedReconnect) {
  const auto settings = named("forced");
  ConsumerRun consumer(broker(), settings);
  ASSERT_TRUE(consumer.next_event_of<event::Connected>());
  constexpr std::size_t kAlerts = 2000;
  auto published = view->publish_all(kExchange, numbered_alerts("F", kAlerts), 400us);

  std::set<std::string> seen;
  std::size_t connected = 0;
  std::size_t disconnected = 0;
  std::vector<std::string> errors;
  bool closed = false;
  while (seen.size() < kAlerts) {
    auto next = consumer.next_event();
    if (!next) break;
    if (auto* evaluated = std::get_if<event::Evaluated>(&*next)) seen.insert(evaluated->alert->alert.symbol);
    if (auto* error = std::get_if<event::Error>(&*next)) errors.push_back(error->text);
    connected += std::holds_alternative<event::Connected>(*next) ? 1 : 0;
    disconnected += std::holds_alternative<event::Disconnected>(*next) ? 1 : 0;
    if (!closed && seen.size() >= kAlerts / 4) {
      EXPECT_EQ(view->close_other_connections(), 1U);
      closed = true;
    }
  }
  EXPECT_EQ(published.get(), kAlerts);
  EXPECT_EQ(seen.size(), kAlerts);
  EXPECT_EQ(connected, 1U);  // besides the first one
  EXPECT_EQ(disconnected, 1U);
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_TRUE(log.contains("ERROR Consumer error: " + errors[0])) << log.text();
  EXPECT_EQ(log.count(" INFO Reconnecting to RabbitMQ..."), 1U);
  EXPECT_EQ(view->ready_in(queue_of(settings.name) + ".dlq"), 0U);
}

TEST_F(BrokerAlertConsumer, AQuitDuringTheReconnectPauseEndsTheRunAtOnce) {
  auto settings = named("pause");
  settings.pause = std::chrono::hours(1);
  ConsumerRun consumer(broker(), settings);
  ASSERT_TRUE(consumer.next_event_of<event::Connected>());
  EXPECT_EQ(view->close_other_connections(), 1U);
  ASSERT_TRUE(consumer.next_event_of<event::Disconnected>());
  consumer.shutdown();
  const auto finished = consumer.wait_finished();
  ASSERT_TRUE(finished);
  EXPECT_FALSE(*finished);
  EXPECT_FALSE(log.contains("Reconnecting to RabbitMQ...")) << log.text();
  EXPECT_FALSE(log.contains("Shutdown requested")) << log.text();
}

// A frozen broker answers nothing, and the client would wait up to its time-outs (set to a minute
// here): a quit cancels the request in progress, during the queue set-up and during a reconnect, and
// the run ends with nothing of it left holding the broker connection.
TEST_F(BrokerAlertConsumer, AQuitCancelsTheRequestToAFrozenBroker) {
  constexpr rabbitmq::ClientTimeouts kMinute{.connect = 60s, .handshake = 60s, .rpc = 60s};
  {
    SCOPED_TRACE("during the queue set-up");
    auto settings = named("frozen-setup");
    settings.timeouts = kMinute;
    settings.start_at_once = false;
    ConsumerRun consumer(broker(), settings);
    const FrozenBroker frozen(broker());
    consumer.start();
    consumer.shutdown();
    const auto finished = consumer.wait_finished();
    ASSERT_TRUE(finished);
    EXPECT_FALSE(*finished);
    EXPECT_TRUE(log.contains(" INFO Shutdown requested, stopping consumer")) << log.text();
    EXPECT_FALSE(log.contains("Consuming from queue")) << log.text();
    EXPECT_EQ(consumer.pool_holders(), 1);
  }
  {
    SCOPED_TRACE("during a reconnect");
    log.mark();
    auto settings = named("frozen-reconnect");
    settings.timeouts = kMinute;
    ConsumerRun consumer(broker(), settings);
    ASSERT_TRUE(consumer.next_event_of<event::Connected>());
    EXPECT_EQ(view->close_other_connections(), 1U);
    const FrozenBroker frozen(broker());
    ASSERT_TRUE(consumer.next_event_of<event::Disconnected>());
    ASSERT_TRUE(logged(log, " WARN RabbitMQ connection is dead, attempting to reconnect..."));
    consumer.shutdown();
    const auto finished = consumer.wait_finished();
    ASSERT_TRUE(finished);
    EXPECT_FALSE(*finished);
    EXPECT_EQ(log.count(" INFO Shutdown signal received"), 1U) << log.text();
    EXPECT_EQ(consumer.pool_holders(), 1);
  }
}

// Declares the queue on the channel, telling `sent` as the request goes out.
// cppcheck-suppress passedByValue ; a coroutine owns copies of its arguments
asio::awaitable<rabbitmq::Result<rabbitmq::QueueCounts>> declare_telling(
    rabbitmq::Channel& channel, std::string queue, std::shared_ptr<std::promise<void>> sent) {
  auto declared = channel.declare_queue(std::move(queue), rabbitmq::QueueOptions{}, {});
  // The cancellation of a quit reaches this strand only after this handler, whose last step is
  // handing the request over.
  sent->set_value();
  co_return co_await std::move(declared);
}

// A cancelled request's reply may still come once the broker wakes up: its channel is closed at once,
// so that reply is never taken for the answer to a later request, and the connection goes on.
TEST_F(BrokerAlertConsumer, ACancelledRequestClosesItsChannelAndTheConnectionGoesOn) {
  const std::string queue = fresh("cancelled-declare");
  auto channel = view->channel();
  runtime::ShutdownSignal quit;
  std::future<std::optional<rabbitmq::Result<rabbitmq::QueueCounts>>> answer;
  {
    const FrozenBroker frozen(broker());
    auto sent = std::make_shared<std::promise<void>>();
    auto request_sent = sent->get_future();
    answer = view->runtime.spawn(
        runtime::unless_shutdown(declare_telling(channel, queue, sent), quit.subscribe()));
    ASSERT_EQ(request_sent.wait_for(kPatience), std::future_status::ready);
    quit.set();
    ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready);
    EXPECT_FALSE(answer.get().has_value());
    EXPECT_FALSE(channel.is_connected());
  }
  const auto refused = view->runtime.run(channel.declare_queue(queue, rabbitmq::QueueOptions{}, {}));
  ASSERT_TRUE(std::holds_alternative<rabbitmq::Error>(refused));
  EXPECT_EQ(std::get<rabbitmq::Error>(refused).text, rabbitmq::kCancelledText);

  // A fresh channel on the same connection gets its own answers, in order. (The broker runs each
  // channel on its own, so whether the cancelled declaration has been carried out by now is not
  // known: the queue is declared again, which is the same either way.)
  auto fresh_channel = view->channel();
  const auto counted = view->runtime.run(fresh_channel.declare_queue(queue, rabbitmq::QueueOptions{}, {}));
  ASSERT_TRUE(std::holds_alternative<rabbitmq::QueueCounts>(counted));
  EXPECT_EQ(std::get<rabbitmq::QueueCounts>(counted).message_count, 0U);
  const auto deleted = view->runtime.run(fresh_channel.delete_queue(queue, false, false));
  EXPECT_TRUE(std::holds_alternative<std::uint32_t>(deleted));
}

// The real 5-second pause. A restart drops the consumer's queue (it is not durable): the reconnect
// declares and binds it again, and alerts flow again.
TEST_F(BrokerAlertConsumer, ABrokerRestartIsFollowedByTheReconnectFiveSecondsLater) {
  auto settings = named("restart");
  settings.pause = runtime::ReconnectLoop::kPause;
  const std::string queue = queue_of(settings.name);
  ConsumerRun consumer(broker(), settings);
  ASSERT_TRUE(consumer.next_event_of<event::Connected>());
  broker().stop();
  ASSERT_TRUE(consumer.next_event_of<event::Disconnected>());
  broker().start();
  ASSERT_TRUE(consumer.next_event_of<event::Connected>(std::chrono::milliseconds(60s)));
  // The consumer logs that it consumes again right after it has handed over the event.
  ASSERT_TRUE(logged_times(log, " INFO Connected to RabbitMQ, consuming from " + queue, 2)) << log.text();

  EXPECT_GE(log.count(" INFO Reconnecting to RabbitMQ..."), 1U);
  EXPECT_TRUE(log.contains(" WARN RabbitMQ connection is dead, attempting to reconnect..."));
  EXPECT_EQ(log.count(" INFO Successfully reconnected to RabbitMQ!"), 1U) << log.text();
  EXPECT_EQ(log.count(" WARN Queue " + queue + " is gone, declaring it again with its DLQ"), 1U)
      << log.text();
  EXPECT_EQ(log.count(" INFO Started consuming from queue: " + queue + " (prefetch: 10)"), 2U);
  EXPECT_EQ(log.count(" INFO Connected to RabbitMQ, consuming from " + queue), 2U);
  view->publish(kExchange, evaluated_alert("RIOT"));
  EXPECT_EQ(consumer.next_symbols(1), (std::vector<std::string>{"RIOT"}));
}

// ---- Catching up from the history stream at start ----

// The streams are durable and outlive a broker's restart: each run of a test uses symbols of its own,
// and alerts of earlier runs that a catch-up shows are passed over.
std::string run_prefix(const std::string& stem) {
  return fmt::format("{}{}X", stem, ::getpid());
}

// The symbols (with `prefix`) and origins of Evaluated events until `count` have come, or until
// `patience` passes without one.
std::vector<std::pair<std::string, bool>> alerts_with_origin(ConsumerRun& consumer, const std::string& prefix,
                                                             std::size_t count,
                                                             std::chrono::milliseconds patience = kPatience) {
  std::vector<std::pair<std::string, bool>> alerts;
  while (alerts.size() < count) {
    auto evaluated = consumer.next_event_of<event::Evaluated>(patience);
    if (!evaluated) break;
    if (!evaluated->alert->alert.symbol.starts_with(prefix)) continue;
    alerts.emplace_back(evaluated->alert->alert.symbol, evaluated->from_history);
  }
  return alerts;
}

std::vector<std::pair<std::string, bool>> numbered_with_origin(const std::string& prefix, std::size_t count,
                                                               bool from_history) {
  std::vector<std::pair<std::string, bool>> alerts;
  for (std::size_t i = 0; i < count; ++i)
    alerts.emplace_back(fmt::format("{}{:05}", prefix, i), from_history);
  return alerts;
}

std::vector<std::string> symbols_of(const std::vector<std::pair<std::string, bool>>& alerts) {
  std::vector<std::string> symbols;
  symbols.reserve(alerts.size());
  for (const auto& [symbol, from_history] : alerts) symbols.push_back(symbol);
  return symbols;
}

// The first terminal that wants a catch-up creates the stream, bound to the exchange. Alerts published
// while no terminal runs stay in it. A terminal that takes over its old queue at once gets them both
// from the queue and from the stream and shows each once, in order; a terminal with a new queue shows
// them from the stream (no bell), then the live ones published meanwhile, in order and once each.
TEST_F(BrokerAlertConsumer, ACatchUpShowsTheStoredAlertsInOrderThenTheLiveOnesEachOnce) {
  const std::string exchange = "vembrolix.scanner";  // its own: the stream keeps what others publish
  const std::string history = exchange + ".history";
  auto settings = named("catchup");
  settings.exchange = exchange;
  settings.backfill = amqp::Backfill{"30m", "24h"};
  {
    ConsumerRun first(broker(), settings);
    ASSERT_TRUE(first.next_event_of<event::Connected>());
    ASSERT_TRUE(logged(log, " INFO Declared stream " + history + " (max age 24h)"));
    // Bound right after the declaration: a quit between the two leaves the stream unbound.
    ASSERT_TRUE(logged(log, " INFO Bound queue " + history + " to exchange " + exchange));
  }
  EXPECT_EQ(view->queue_info(history, "type durable arguments"),
            "stream\ttrue\t[{\"x-queue-type\",\"stream\"},{\"x-max-age\",\"24h\"}]");
  const std::string stored = run_prefix("H");
  ASSERT_EQ(view->publish_all(exchange, numbered_alerts(stored, 300)).get(), 300U);
  ASSERT_TRUE(view->wait_ready(exchange + ".orlenta-" + settings.name, 300));  // all routed

  {
    // The old queue still holds the 300 (they live 5 seconds): both ways, each once.
    ConsumerRun again(broker(), settings);
    EXPECT_EQ(symbols_of(alerts_with_origin(again, stored, 301, 1500ms)),
              symbols_of(numbered_with_origin(stored, 300, true)))
        << log.text() << view->queue_info(history, "messages");
  }

  auto fresh_queue = named("catchup-new");
  fresh_queue.exchange = exchange;
  fresh_queue.backfill = amqp::Backfill{"30m", "24h"};
  ConsumerRun consumer(broker(), fresh_queue);
  ASSERT_TRUE(consumer.next_event_of<event::Connected>());
  const std::string live = run_prefix("L");
  auto published = view->publish_all(exchange, numbered_alerts(live, 200), 500us);
  auto expected = numbered_with_origin(stored, 300, true);
  const auto after = numbered_with_origin(live, 200, false);
  expected.insert(expected.end(), after.begin(), after.end());
  // Only this run's symbols.
  std::vector<std::pair<std::string, bool>> shown;
  for (auto more = consumer.next_event_of<event::Evaluated>(1500ms); more;
       more = consumer.next_event_of<event::Evaluated>(1500ms)) {
    const std::string& symbol = more->alert->alert.symbol;
    if (symbol.starts_with(stored) || symbol.starts_with(live))
      shown.emplace_back(symbol, more->from_history);
  }
  // The stored ones come from the stream; the live ones from either, as far as the stream has read.
  EXPECT_EQ(symbols_of(shown), symbols_of(expected));
  ASSERT_GE(shown.size(), 300U);
  EXPECT_TRUE(
      std::all_of(shown.begin(), shown.begin() + 300, [](const auto& alert) { return alert.second; }));
  EXPECT_FALSE(shown.back().second) << "the last live alert came after the catch-up";
  EXPECT_EQ(published.get(), 200U);
  EXPECT_TRUE(log.contains(" INFO Catching up from stream " + history + ": the last 30m")) << log.text();
}

// A broker that refuses the stream (here: another connection holds an exclusive queue of its name, as
// a broker without streams refuses its type) leaves a WARN line and the live queue alone.
TEST_F(BrokerAlertConsumer, AHistoryStreamTheBrokerRefusesLeavesTheLiveQueueAlone) {
  const std::string exchange = "vembrolix.l2";
  auto holder = view->channel();
  ASSERT_TRUE(std::holds_alternative<rabbitmq::QueueCounts>(view->runtime.run(
      holder.declare_queue(exchange + ".history", rabbitmq::QueueOptions{.exclusive = true}, {}))));
  auto settings = named("refused");
  settings.exchange = exchange;
  settings.backfill = amqp::Backfill{"30m", "24h"};
  ConsumerRun consumer(broker(), settings);
  ASSERT_TRUE(consumer.next_event_of<event::Connected>());
  ASSERT_TRUE(
      logged(log, " WARN No catch-up, the live queue alone: RabbitMQ error: Failed to declare stream " +
                      exchange + ".history: server channel error 405: RESOURCE_LOCKED"))
      << log.text();
  view->publish(exchange, evaluated_alert("RIOT"));
  EXPECT_EQ(consumer.next_symbols(1), (std::vector<std::string>{"RIOT"}));
}

// A quit while the history floods a full event channel ends the catch-up and the run at once.
TEST_F(BrokerAlertConsumer, AQuitDuringACatchUpEndsTheRunAtOnce) {
  const std::string exchange = "vembrolix.luld";
  auto settings = named("catchup-quit");
  settings.exchange = exchange;
  settings.backfill = amqp::Backfill{"1h", "24h"};
  {
    ConsumerRun first(broker(), settings);
    ASSERT_TRUE(logged(log, " INFO Declared stream " + exchange + ".history (max age 24h)"));
    // Bound right after the declaration: a quit between the two leaves the stream unbound.
    ASSERT_TRUE(logged(log, " INFO Bound queue " + exchange + ".history to exchange " + exchange));
  }
  ASSERT_EQ(view->publish_all(exchange, numbered_alerts(run_prefix("Q"), 5000)).get(), 5000U);
  ASSERT_TRUE(view->wait_ready(exchange + ".orlenta-" + settings.name, 5000));  // all routed
  auto fresh_queue = named("catchup-quit-new");  // its old queue holds the 5,000 too
  fresh_queue.exchange = exchange;
  fresh_queue.backfill = settings.backfill;
  fresh_queue.capacity = 4;
  ConsumerRun consumer(broker(), fresh_queue);
  ASSERT_TRUE(consumer.next_event_of<event::Evaluated>());
  consumer.shutdown();
  std::size_t drained = 0;
  while (consumer.next_event(200ms)) ++drained;
  EXPECT_LT(drained, 50U) << log.text();  // what was in the channel and in flight, not the 5,000
  ASSERT_TRUE(consumer.wait_finished());
  EXPECT_TRUE(logged(log, "alerts in ")) << log.text();
  EXPECT_TRUE(log.contains("(quit), then 0 live alerts held meanwhile")) << log.text();
}

}  // namespace
}  // namespace orlenta::testing
