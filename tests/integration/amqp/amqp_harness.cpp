#include "amqp_harness.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixtures.hpp"

namespace orlenta::testing {

namespace {

// The client connections, by the broker's process id for each, as rabbitmqctl lists them.
std::set<std::string> connection_pids(const Broker& broker) {
  std::set<std::string> pids;
  std::istringstream lines(broker.ctl("list_connections -q --no-table-headers pid"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) pids.insert(line);
  }
  return pids;
}

// Tests the condition at least once, then every 10 ms. The deadline is checked only between calls,
// so a slow predicate can overrun it.
template <typename Predicate>
bool eventually(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

std::string evaluated_alert(const std::string& symbol) {
  std::string body = read_fixture("evaluated_full.json");
  const std::string key = R"("symbol":"NVDA")";
  // Only the first occurrence is replaced. The fixture must contain this exact text, without
  // spaces, or replace() throws std::out_of_range. The symbol goes in unescaped, so it must be
  // valid inside a JSON string.
  body.replace(body.find(key), key.size(), R"("symbol":")" + symbol + '"');
  return body;
}

std::vector<std::string> numbered_alerts(const std::string& prefix, std::size_t count) {
  std::vector<std::string> bodies;
  bodies.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    bodies.push_back(evaluated_alert(fmt::format("{}{:05}", prefix, i)));
  return bodies;
}

FrozenBroker::FrozenBroker(const Broker& broker) {
  std::ifstream pid_file(broker.dir() + "/broker.pid");
  // A missing or unreadable file leaves group_ at 0, which the check below must reject: killpg
  // with 0 would stop the caller's own process group.
  pid_file >> group_;
  // The broker runs in a process group of its own (scripts/broker).
  if (group_ <= 0 || ::killpg(group_, SIGSTOP) != 0) throw std::runtime_error("cannot stop the broker");
  // The stop takes effect as each process is next scheduled: wait until every one of them shows it,
  // so that nothing sent from here on is answered.
  const auto all_stopped = [this] {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      // /proc also lists entries that are not processes, and a process may exit during the scan;
      // neither has a line to read.
      if (!std::getline(stat, line)) continue;
      // pid (comm) state ppid pgrp ...: the command name may hold spaces, so read after its ')'.
      std::istringstream fields(line.substr(line.rfind(')') + 1));
      char state = 0;
      int parent = 0;
      int group = 0;
      fields >> state >> parent >> group;
      // A zombie never reaches state T, so waiting for one would last until the deadline.
      if (group == group_ && state != 'T' && state != 'Z') return false;
    }
    return true;
  };
  if (!eventually(all_stopped)) throw std::runtime_error("the broker did not stop");
}

FrozenBroker::~FrozenBroker() {
  ::killpg(group_, SIGCONT);
}

std::string fresh(const std::string& stem) {
  static int counter = 0;
  // The process id separates runs and the counter separates calls: in process 4211, "q" gives
  // q-4211-0, then q-4211-1. The counter is not synchronized, so call this from one thread at a
  // time.
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// ---- ConsumerRun ----

ConsumerRun::ConsumerRun(const Broker& broker, const ConsumerSettings& settings) {
  auto created = runtime_.run(amqp::AlertConsumer::create(broker.url(), settings.exchange, settings.name,
                                                          settings.prefetch, settings.timeouts));
  if (auto* failure = std::get_if<vembrolix::common::CommonError>(&created)) {
    throw std::runtime_error("Failed to create the consumer: " + failure->display());
  }
  consumer_ = std::make_shared<amqp::AlertConsumer>(std::get<amqp::AlertConsumer>(std::move(created)));
  consumer_->set_reconnect_pause(settings.pause);
  if (settings.backfill) consumer_->set_backfill(*settings.backfill);
  auto [sender, receiver] = runtime::EventChannel::create(settings.capacity);
  receiver_.emplace(std::move(receiver));
  sender_.emplace(std::move(sender));
  if (settings.start_at_once) start();
}

void ConsumerRun::start() {
  // Call this once only: it moves the sender out, and the reset below leaves nothing for a second
  // call to dereference.
  finished_ = runtime_.spawn(consumer_->run(std::move(*sender_), signal_.subscribe()));
  sender_.reset();
}

ConsumerRun::~ConsumerRun() {
  signal_.set();
  receiver_.reset();  // as the program does: a send waiting for room gives up
  // The future is invalid if the run never started or wait_finished() already took its result.
  if (finished_.valid()) finished_.wait_for(kPatience);
  sender_.reset();
  // A weak pointer lets the wait below see the pool go without keeping it alive itself.
  const std::weak_ptr<rabbitmq::RabbitMQPool> pool = consumer_->pool();
  consumer_.reset();
  eventually([&] { return pool.expired(); });
}

std::optional<runtime::ConsumerEvent> ConsumerRun::next_event(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Polling comes before the deadline check, so an event already queued is returned even with a
    // zero timeout. A closed channel and a timeout both give nullopt.
    auto received = receiver_->try_receive();
    if (auto* event = std::get_if<runtime::ConsumerEvent>(&received)) return std::move(*event);
    if (std::holds_alternative<runtime::EventReceiver::Closed>(received)) return std::nullopt;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
}

std::vector<std::string> ConsumerRun::next_symbols(std::size_t count) {
  std::vector<std::string> symbols;
  while (symbols.size() < count) {
    auto evaluated = next_event_of<runtime::event::Evaluated>();
    // Returns fewer than count when an event fails to come; each one gets the full patience
    // afresh.
    if (!evaluated) break;
    symbols.push_back(evaluated->alert->alert.symbol);
  }
  return symbols;
}

std::optional<std::optional<vembrolix::common::CommonError>> ConsumerRun::wait_finished() {
  if (finished_.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
  return finished_.get();
}

// ---- BrokerView ----

BrokerView::BrokerView(const Broker& broker) : broker_(broker) {
  // Connections that appear between the two listings count as this view's own, so no other client
  // should connect meanwhile.
  const auto before = connection_pids(broker);
  auto created = runtime.run(rabbitmq::RabbitMQPool::create(rabbitmq::PoolConfig{broker.url(), 1}));
  if (auto* failure = std::get_if<rabbitmq::CommonError>(&created))
    throw std::runtime_error(failure->display());
  pool_ = std::get<std::shared_ptr<rabbitmq::RabbitMQPool>>(created);
  for (const auto& pid : connection_pids(broker)) {
    if (!before.contains(pid)) own_connections_.insert(pid);
  }
}

BrokerView::~BrokerView() = default;

rabbitmq::Channel BrokerView::channel() {
  auto created = runtime.run(pool_->create_channel());
  if (auto* failure = std::get_if<rabbitmq::CommonError>(&created))
    throw std::runtime_error(failure->display());
  return std::get<rabbitmq::Channel>(created);
}

void BrokerView::publish(const std::string& exchange, const std::string& body) {
  const auto sent = runtime.run(channel().publish(exchange, "", body));
  if (!std::holds_alternative<rabbitmq::Ok>(sent)) throw std::runtime_error("publish failed");
}

namespace {
// cppcheck-suppress passedByValue ; a coroutine owns copies of its arguments
asio::awaitable<std::size_t> publish_in_order(rabbitmq::Channel channel, std::string exchange,
                                              std::vector<std::string> bodies,
                                              std::chrono::microseconds gap) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::size_t taken = 0;
  for (auto& body : bodies) {
    const auto sent = co_await channel.publish(exchange, "", std::move(body));
    // A failed publish is left out of the count but does not stop the rest: three bodies with the
    // second refused return 2.
    taken += std::holds_alternative<rabbitmq::Ok>(sent) ? 1 : 0;
    if (gap.count() > 0) {
      timer.expires_after(gap);
      // as_tuple delivers a timer error as a value, so it does not throw out of the loop.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  co_return taken;
}
}  // namespace

std::future<std::size_t> BrokerView::publish_all(const std::string& exchange, std::vector<std::string> bodies,
                                                 std::chrono::microseconds gap) {
  // The channel is opened before the spawn, so a failure to open it throws here and not through
  // the future.
  return runtime.spawn(publish_in_order(channel(), exchange, std::move(bodies), gap));
}

rabbitmq::Result<rabbitmq::QueueCounts> BrokerView::look_up(const std::string& queue) {
  return runtime.run(channel().declare_queue(queue, rabbitmq::QueueOptions{.passive = true}, {}));
}

std::optional<std::uint32_t> BrokerView::ready_in(const std::string& queue) {
  const auto counted = look_up(queue);
  if (const auto* counts = std::get_if<rabbitmq::QueueCounts>(&counted)) return counts->message_count;
  return std::nullopt;
}

bool BrokerView::wait_ready(const std::string& queue, std::uint32_t count) {
  // The count must match exactly; a queue that does not exist yet compares unequal and is waited
  // for.
  return eventually([&] { return ready_in(queue) == count; });
}

std::string BrokerView::queue_info(const std::string& queue, const std::string& columns) const {
  std::istringstream lines(broker_.ctl("list_queues -q --no-table-headers name " + columns));
  for (std::string line; std::getline(lines, line);) {
    // The tab keeps "q-1" from matching "q-10". For "q-1", the line "q-1\t5\t0" yields "5\t0".
    if (line.rfind(queue + "\t", 0) == 0) return line.substr(queue.size() + 1);
  }
  return "(none)";
}

std::size_t BrokerView::close_other_connections() {
  std::size_t closed = 0;
  for (const auto& pid : connection_pids(broker_)) {
    // Closing these would break the pool that later calls on this view publish and count through.
    if (own_connections_.contains(pid)) continue;
    broker_.ctl("close_connection \"" + pid + "\" \"closed by the test\"");
    ++closed;
  }
  return closed;
}

}  // namespace orlenta::testing
