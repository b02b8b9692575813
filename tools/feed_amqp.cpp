#include "feed_amqp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "feed_options.hpp"
#include "feed_synth.hpp"
#include "vembrolix/common/rabbitmq/pool.hpp"
#include "vembrolix/common/rabbitmq/rules.hpp"
#include "vembrolix/common/rabbitmq/topology.hpp"

namespace orlenta::feed {

namespace {

namespace asio = boost::asio;
namespace rabbitmq = vembrolix::rabbitmq;
using Clock = std::chrono::steady_clock;

// Bodies rendered ahead for --max: enough variety for a table that keeps changing.
constexpr std::size_t kPoolSize = 512;

// The non-blank lines of a file, each published as it is (a line that is not an evaluated alert
// tests the consumer's dead-letter path); a recording's line (orlenta --record) gives its message.
std::vector<FeedMessage> load_bodies(const std::string& path) {
  std::vector<FeedMessage> bodies = load_replay(path);
  for (FeedMessage& body : bodies) body.is_alert = true;  // every body is published as an alert
  return bodies;
}

// Where the bodies come from: a replay file once, a pre-rendered pool over and over (--max), or one
// rendered as it is published, with the current time.
class Bodies {
 public:
  explicit Bodies(const AmqpFeedOptions& options) : synthesizer_(options.seed) {
    if (!options.replay.empty()) {
      fixed_ = load_bodies(options.replay);
      cycle_ = false;
    } else if (options.max) {
      const auto now = std::chrono::system_clock::now();
      for (std::size_t i = 0; i < kPoolSize; ++i)
        fixed_.push_back({synthesizer_.evaluated_alert(now), true, {}});
    } else {
      rendered_ = true;
    }
  }
  // The next body, or nothing once a replay file is through.
  const std::string* next() {
    if (rendered_) {
      current_ = synthesizer_.evaluated_alert(std::chrono::system_clock::now());
      return &current_;
    }
    if (next_ == fixed_.size()) {
      if (!cycle_ || fixed_.empty()) return nullptr;
      next_ = 0;
    }
    recorded_at_ = fixed_[next_].recorded_at;
    return &fixed_[next_++].text;
  }
  // When the last body came from a recording: the time it was received.
  std::optional<std::int64_t> recorded_at() const { return recorded_at_; }

 private:
  Synthesizer synthesizer_;
  std::vector<FeedMessage> fixed_;
  std::optional<std::int64_t> recorded_at_;
  std::size_t next_ = 0;
  bool cycle_ = true;
  bool rendered_ = false;
  std::string current_;
};

asio::awaitable<int> publish(const AmqpFeedOptions& options) {
  Bodies bodies(options);
  // A named local: g++ 12 destroys an aggregate temporary in an awaited call twice.
  rabbitmq::PoolConfig config{options.url, 1, {}};
  auto created = co_await rabbitmq::RabbitMQPool::create(std::move(config));
  if (auto* failure = std::get_if<rabbitmq::CommonError>(&created)) {
    std::cerr << "orlenta-feed: " << failure->display() << '\n';
    co_return 1;
  }
  auto& pool = *std::get<std::shared_ptr<rabbitmq::RabbitMQPool>>(created);
  // Declared as the consumers declare it, so that publishing works before any consumer has come.
  const auto declared = co_await rabbitmq::declare_fanout_exchange(pool, options.exchange);
  if (const auto* failure = std::get_if<rabbitmq::CommonError>(&declared)) {
    std::cerr << "orlenta-feed: " << failure->display() << '\n';
    co_return 1;
  }
  auto opened = co_await pool.create_channel();
  if (auto* failure = std::get_if<rabbitmq::CommonError>(&opened)) {
    std::cerr << "orlenta-feed: " << failure->display() << '\n';
    co_return 1;
  }
  rabbitmq::Channel& channel = std::get<rabbitmq::Channel>(opened);
  std::cout << "publishing to " << options.exchange << " on " << rabbitmq::redact_url_password(options.url)
            << std::endl;

  // Paced on a fixed schedule from the start: after a wait, every alert that is due goes out at once.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options.rate));
  const auto start = Clock::now();
  std::optional<Stamper> stamper;
  if (!options.stamp.empty()) stamper.emplace(options.stamp, options.stamp_after);
  std::optional<RecordedPacer> recorded_pacer;
  if (!options.speed.empty()) {
    recorded_pacer.emplace(co_await asio::this_coro::executor, *model::parse_replay_speed(options.speed));
  }
  std::uint64_t published = 0;
  while (published < options.count) {
    const std::string* body = bodies.next();
    if (body == nullptr) break;
    if (recorded_pacer && bodies.recorded_at()) {
      co_await recorded_pacer->wait(*bodies.recorded_at());
    } else if (!options.max) {
      timer.expires_at(start + interval * static_cast<Clock::rep>(published));
      if (timer.expiry() > Clock::now()) co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    Stamper::Stamped stamped;
    if (stamper) stamped = stamper->stamp(*body);
    const std::string& text = stamper ? stamped.text : *body;
    const auto sent = co_await channel.publish(options.exchange, "", text);
    if (const auto* failure = std::get_if<rabbitmq::Error>(&sent)) {
      std::cerr << "orlenta-feed: publishing failed after " << published << " alerts: " << failure->text
                << '\n';
      co_return 1;
    }
    if (stamper) stamper->record(stamped.seq, Clock::now());
    ++published;
  }
  // Handed to the connection, which writes them all out and closes with the broker's close-ok before
  // the process ends; without publisher confirms the feed cannot say that the broker routed each.
  std::cout << "sent " << published << " alerts" << std::endl;
  co_return 0;
}

}  // namespace

void add_amqp_options(CLI::App& command, AmqpFeedOptions& options) {
  // From the environment too, so that the password need not show in the process list.
  command.add_option("--url", options.url, "Broker URL, amqp://USER:PASSWORD@HOST:PORT/VHOST (or amqps://)")
      ->envname("RABBITMQ_URL")
      ->required();
  command.add_option("--exchange", options.exchange,
                     "Fanout exchange to publish to (default vembrolix.alerts.evaluated)");
  auto* rate = command.add_option("--rate", options.rate, "Alerts per second, as N or N/s (default 3/s)")
                   ->transform([](std::string text) {
                     if (text.ends_with("/s")) text.resize(text.size() - 2);
                     return text;
                   })
                   ->check(CLI::PositiveNumber);
  auto* max = command.add_flag("--max", options.max,
                               "Publish as fast as possible, cycling through pre-rendered alerts");
  rate->excludes(max);
  command.add_option("--count", options.count, "Stop after N alerts");
  auto* replay = command
                     .add_option("--replay", options.replay,
                                 "Publish the lines of a file in order, each one message body")
                     ->check(CLI::ExistingFile);
  add_speed_option(command, options.speed, replay);
  command.add_option("--stamp", options.stamp,
                     "Number the alerts in their symbols (Q000001, ...) and write a \"seq time_ns\" line per "
                     "alert published to this file");
  command.add_option("--stamp-after", options.stamp_after,
                     "With --stamp: the number to start after (default 0)");
  command.add_option("--seed", options.seed, "Seed of the synthetic alerts");
}

int publish_amqp(const AmqpFeedOptions& options) {
  asio::io_context io;
  int status = 0;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  asio::co_spawn(io, publish(options), [&](const std::exception_ptr& failure, int result) {
    status = result;
    if (failure) {
      status = 1;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& error) {
        std::cerr << "orlenta-feed: " << error.what() << '\n';
      }
    }
    signals.cancel();
  });
  io.run();
  return status;
}

}  // namespace orlenta::feed
