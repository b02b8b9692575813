// The pool against the real broker: creation, slot repair, and an outage with its recovery.

#include "vembrolix/common/rabbitmq/pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <future>
#include <thread>

#include "support.hpp"
#include "vembrolix/common/rabbitmq/topology.hpp"

namespace vembrolix::rabbitmq {

namespace asio = boost::asio;

// Reaches into a pool to break the channel of a slot.
struct RabbitMQPoolTestAccess {
  static Channel slot_channel(RabbitMQPool& pool, std::size_t slot) {
    return pool.channels_.at(slot)->channel;
  }
  static AsyncRwLock& slot_lock(RabbitMQPool& pool, std::size_t slot) {
    return pool.channels_.at(slot)->lock;
  }
};

namespace {

using testing::LogFile;
using testing::Runtime;

using PoolResult = CommonResult<std::shared_ptr<RabbitMQPool>>;

std::string error_text(const PoolResult& result) {
  const auto* error = std::get_if<CommonError>(&result);
  return error != nullptr ? error->display() : std::string("(a pool)");
}

std::shared_ptr<RabbitMQPool> create_pool(Runtime& runtime, const std::string& url, std::size_t slots = 1) {
  auto created = runtime.run(RabbitMQPool::create(PoolConfig{url, slots}));
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<RabbitMQPool>>(created)) << error_text(created);
  return std::holds_alternative<std::shared_ptr<RabbitMQPool>>(created)
             ? std::get<std::shared_ptr<RabbitMQPool>>(created)
             : nullptr;
}

bool got_channel(const CommonResult<Channel>& result) {
  return std::holds_alternative<Channel>(result) && std::get<Channel>(result).is_connected();
}

std::string channel_error(const CommonResult<Channel>& result) {
  const auto* error = std::get_if<CommonError>(&result);
  return error != nullptr ? error->display() : std::string("(a channel)");
}

class BrokerPoolTest : public testing::BrokerFixture {};
class BrokerOutageTest : public testing::BrokerFixture {};

TEST(PoolTest, RefusesAPoolWithoutSlots) {
  Runtime runtime;
  const auto created = runtime.run(RabbitMQPool::create(PoolConfig{"amqp://127.0.0.1:1/", 0}));
  EXPECT_EQ(error_text(created),
            "RabbitMQ error: Invalid pool size 0: a pool needs at least one channel slot");
}

// A program that cannot reach its broker ends as soon as the creation fails: the context that
// awaited it is stopped and destroyed at once, while the connection's thread may still be handing
// the failure over. Nothing may touch the context after that (a crash or a hang at exit otherwise,
// about one run in fifty under load before the mend).
TEST(PoolTest, AFailedCreationLeavesNothingInsideTheContextThatEnds) {
  for (int round = 0; round < 300; ++round) {
    asio::io_context context(1);
    std::string outcome = "(nothing)";
    asio::co_spawn(context, RabbitMQPool::create(PoolConfig{"amqp://127.0.0.1:1/", 1}),
                   [&](const std::exception_ptr& thrown, const PoolResult& created) {
                     outcome = thrown ? "an exception" : error_text(created);
                     context.stop();
                   });
    context.run();
    // The refusal itself, without the connection attempt's leftover errno ("Operation now in progress").
    ASSERT_EQ(outcome,
              "RabbitMQ error: Failed to connect: could not connect to 127.0.0.1:1: a socket error occurred")
        << "round " << round;
  }
}

TEST_F(BrokerPoolTest, CreatesThePoolAndNeverLogsThePassword) {
  LogFile log;
  Runtime runtime;
  const auto pool = create_pool(runtime, broker().url(), 2);
  ASSERT_TRUE(pool);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                " INFO Connecting to RabbitMQ: amqp://orlenta@127.0.0.1:" + broker().port() + "/",
                " INFO Connected to RabbitMQ", "DEBUG Created channel 0", "DEBUG Created channel 1"}));
  EXPECT_FALSE(log.contains(broker().password()));

  // Both slots in turn, and each caller gets a channel of its own.
  const auto first = runtime.run(pool->get_channel());
  const auto second = runtime.run(pool->get_channel());
  const auto third = runtime.run(pool->get_channel());
  ASSERT_TRUE(got_channel(first) && got_channel(second) && got_channel(third)) << channel_error(first);
  EXPECT_NE(std::get<Channel>(first).number(), std::get<Channel>(second).number());
  EXPECT_NE(std::get<Channel>(second).number(), std::get<Channel>(third).number());
}

TEST_F(BrokerPoolTest, ConnectFailuresNameTheirCause) {
  Runtime runtime;
  const std::string refused_port = std::to_string(std::atoi(broker().port().c_str()) == 1 ? 2 : 1);
  const std::string wrong_password = "amqp://orlenta:wrong@127.0.0.1:" + broker().port() + "/";
  struct Case {
    std::string url;
    std::string start;
    std::error_code code;  // kept through the pool: the broker's refusal has its reply code
  };
  const Case cases[] = {
      {"amqp://127.0.0.1:" + refused_port + "/",
       "RabbitMQ error: Failed to connect: could not connect to 127.0.0.1:" + refused_port + ": ",
       Errc::failed},
      {wrong_password, "RabbitMQ error: Failed to connect: server connection error 403: ACCESS_REFUSED - ",
       reply_error(403)},
      {"http://127.0.0.1/", "RabbitMQ error: Failed to connect: invalid AMQP URL", Errc::failed},
  };
  for (const auto& c : cases) {
    const auto created = runtime.run(RabbitMQPool::create(PoolConfig{c.url, 1}));
    EXPECT_EQ(error_text(created).rfind(c.start, 0), 0U) << c.url << " gave " << error_text(created);
    ASSERT_TRUE(std::holds_alternative<CommonError>(created));
    EXPECT_EQ(std::get<CommonError>(created).error().code, c.code) << c.url;
  }
}

// The nodes of a cluster: a node that does not answer is passed over at the first connect (named in
// the log without its password), and a connection lost later moves on to the next node.
TEST_F(BrokerPoolTest, ADeadNodeIsPassedOverAndALostConnectionMovesToTheNextNode) {
  LogFile log;
  Runtime runtime;
  const std::string refused_port = std::to_string(std::atoi(broker().port().c_str()) == 1 ? 2 : 1);
  const std::string user = "amqp://orlenta:" + broker().password() + "@127.0.0.1:";
  const std::string dead = user + refused_port + "/";
  const std::string same_by_vhost = user + broker().port() + "/%2f";  // the same node, told apart in the log
  auto created = runtime.run(RabbitMQPool::create(PoolConfig{dead, 1, {}, {broker().url(), same_by_vhost}}));
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<RabbitMQPool>>(created)) << error_text(created);
  const auto pool = std::get<std::shared_ptr<RabbitMQPool>>(created);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 5U) << log.text();
  EXPECT_EQ(lines[0], " INFO Connecting to RabbitMQ: amqp://orlenta@127.0.0.1:" + refused_port + "/");
  EXPECT_EQ(lines[1].rfind(" WARN Failed to connect to RabbitMQ node amqp://orlenta@127.0.0.1:" +
                               refused_port + "/: could not connect to 127.0.0.1:" + refused_port,
                           0),
            0U)
      << lines[1];
  EXPECT_EQ(lines[2], " INFO Connecting to RabbitMQ: amqp://orlenta@127.0.0.1:" + broker().port() + "/");
  EXPECT_EQ(lines[3], " INFO Connected to RabbitMQ");

  log.mark();
  broker().ctl("close_all_connections 'node going away'");
  bool moved = false;
  for (int tries = 0; tries < 100 && !moved; ++tries) {
    const auto channel = runtime.run(pool->create_channel());
    moved = got_channel(channel) && log.contains("Successfully reconnected");
    if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(moved) << log.text();
  EXPECT_TRUE(log.contains(
      " INFO Reconnecting to RabbitMQ node: amqp://orlenta@127.0.0.1:" + broker().port() + "/%2f"))
      << log.text();

  // A node left on purpose (it cannot serve the caller) is left like a lost one, its channels with
  // it: the next channel tries the next node (the dead one), the one after that the node after it.
  const auto before = runtime.run(pool->create_channel());
  ASSERT_TRUE(got_channel(before)) << channel_error(before);
  log.mark();
  runtime.run(pool->leave_node());
  // The connection closes on its own thread, moments later.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::get<Channel>(before).is_connected() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(std::get<Channel>(before).is_connected());
  const auto to_the_dead_one = runtime.run(pool->create_channel());
  EXPECT_EQ(channel_error(to_the_dead_one).rfind("RabbitMQ error: Failed to reconnect to RabbitMQ: ", 0), 0U)
      << channel_error(to_the_dead_one);
  const auto after = runtime.run(pool->create_channel());
  EXPECT_TRUE(got_channel(after)) << channel_error(after);
  EXPECT_EQ(log.count(" INFO Reconnecting to RabbitMQ node: amqp://orlenta@127.0.0.1:" + refused_port + "/"),
            1U)
      << log.text();
  EXPECT_EQ(
      log.count(" INFO Reconnecting to RabbitMQ node: amqp://orlenta@127.0.0.1:" + broker().port() + "/"), 1U)
      << log.text();
  EXPECT_FALSE(log.contains(broker().password()));
}

// With a single node, leaving it would only come back to it: the connection stays.
TEST_F(BrokerPoolTest, ASingleNodeIsNotLeft) {
  LogFile log;
  Runtime runtime;
  const auto pool = create_pool(runtime, broker().url());
  ASSERT_NE(pool, nullptr);
  const auto before = runtime.run(pool->create_channel());
  ASSERT_TRUE(got_channel(before)) << channel_error(before);
  log.mark();
  runtime.run(pool->leave_node());
  const auto after = runtime.run(pool->create_channel());
  EXPECT_TRUE(got_channel(after)) << channel_error(after);
  EXPECT_TRUE(std::get<Channel>(before).is_connected());
  EXPECT_FALSE(log.contains("RabbitMQ connection is dead")) << log.text();
}

// The broker's heartbeats alone keep an idle connection alive (an idle terminal, or a publisher that
// never hears from the broker otherwise); a 1 s heartbeat makes two missed ones take 2 s.
TEST_F(BrokerPoolTest, AnIdleConnectionOutlivesTwiceItsHeartbeat) {
  Runtime runtime;
  ClientTimeouts timeouts;
  timeouts.heartbeat = std::chrono::seconds(1);
  PoolConfig config{broker().url(), 1, timeouts};
  auto created = runtime.run(RabbitMQPool::create(std::move(config)));
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<RabbitMQPool>>(created)) << error_text(created);
  const auto pool = std::get<std::shared_ptr<RabbitMQPool>>(created);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_TRUE(RabbitMQPoolTestAccess::slot_channel(*pool, 0).is_connected());
}

TEST_F(BrokerPoolTest, AClosedSlotChannelIsReplacedOnceWithOneWarning) {
  LogFile log;
  Runtime runtime;
  const auto pool = create_pool(runtime, broker().url());
  ASSERT_TRUE(pool);
  // A refused request makes the broker close the slot's channel.
  Channel slot = RabbitMQPoolTestAccess::slot_channel(*pool, 0);
  const auto refused = runtime.run(slot.declare_queue("amq.reserved", QueueOptions{}, {}));
  ASSERT_TRUE(std::holds_alternative<Error>(refused));
  EXPECT_NE(std::get<Error>(refused).text.find("ACCESS_REFUSED"), std::string::npos);
  EXPECT_FALSE(slot.is_connected());
  log.mark();

  // Two callers at once: the first repairs the slot, the second finds it repaired.
  auto one = runtime.spawn(pool->get_channel());
  auto two = runtime.spawn(pool->get_channel());
  const auto first = one.get();
  const auto second = two.get();
  EXPECT_TRUE(got_channel(first)) << channel_error(first);
  EXPECT_TRUE(got_channel(second)) << channel_error(second);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{" WARN Replaced closed channel in pool slot 0 with new channel"}));
  EXPECT_TRUE(RabbitMQPoolTestAccess::slot_channel(*pool, 0).is_connected());
}

// A quit that cancels a caller waiting for its slot ends the call at once, with the cancellation's
// code for the callers to decide on.
TEST_F(BrokerPoolTest, ACancelledWaitForASlotEndsWithTheCancellationsCode) {
  Runtime runtime;
  const auto pool = create_pool(runtime, broker().url());
  ASSERT_TRUE(pool);
  auto repairing = runtime.run(RabbitMQPoolTestAccess::slot_lock(*pool, 0).write());
  ASSERT_TRUE(repairing);

  asio::cancellation_signal quit;
  std::promise<CommonResult<Channel>> result;
  const auto strand = asio::make_strand(runtime.context());
  auto caller = [](std::shared_ptr<RabbitMQPool> shared,
                   std::promise<CommonResult<Channel>>& outcome) -> asio::awaitable<void> {
    outcome.set_value(co_await shared->get_channel());
  };
  asio::co_spawn(strand, caller(pool, result), asio::bind_cancellation_slot(quit.slot(), asio::detached));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the caller waits for the slot
  asio::post(strand, [&] { quit.emit(asio::cancellation_type::terminal); });
  auto ended = result.get_future();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto obtained = ended.get();
  ASSERT_TRUE(std::holds_alternative<CommonError>(obtained));
  EXPECT_EQ(std::get<CommonError>(obtained).error().code, Errc::cancelled);
  EXPECT_EQ(std::get<CommonError>(obtained).display(), "RabbitMQ error: request cancelled");
}

// One broker outage serves several checks, since stopping and starting the broker is slow.
TEST_F(BrokerOutageTest, FailsWhileTheBrokerIsDownAndReconnectsOnceWhenItIsBack) {
  LogFile log;
  Runtime runtime;
  const auto pool = create_pool(runtime, broker().url());
  ASSERT_TRUE(pool);
  const auto before = runtime.run(pool->create_channel());
  ASSERT_TRUE(got_channel(before));

  broker().stop();
  log.mark();
  const auto created = runtime.run(pool->create_channel());
  const std::string reconnect_failure =
      "RabbitMQ error: Failed to reconnect to RabbitMQ: could not connect to ";
  EXPECT_EQ(channel_error(created).rfind(reconnect_failure, 0), 0U) << channel_error(created);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{" WARN RabbitMQ connection is dead, attempting to reconnect..."}));

  const auto obtained = runtime.run(pool->get_channel());
  EXPECT_EQ(channel_error(obtained).rfind(
                "RabbitMQ error: Failed to create replacement channel for slot 0: " + reconnect_failure, 0),
            0U)
      << channel_error(obtained);

  // The binding check fails with the pool's error, and the maintenance task logs it and carries on.
  const auto verified =
      runtime.run(verify_binding(*pool, "vembrolix.alerts.evaluated.outage", "vembrolix.alerts"));
  ASSERT_TRUE(std::holds_alternative<CommonError>(verified));
  EXPECT_EQ(std::get<CommonError>(verified).display().rfind(
                "RabbitMQ error: Failed to create replacement channel for slot 0: ", 0),
            0U);
  log.mark();
  asio::cancellation_signal stop_maintenance;
  std::promise<void> maintenance_ended;
  const auto strand = asio::make_strand(runtime.context());
  asio::co_spawn(
      strand, run_binding_maintenance(pool, "vembrolix.alerts.evaluated.outage", "vembrolix.alerts"),
      asio::bind_cancellation_slot(stop_maintenance.slot(),
                                   [&](const std::exception_ptr&) { maintenance_ended.set_value(); }));
  const std::string warning =
      " WARN Failed to verify binding vembrolix.alerts.evaluated.outage -> vembrolix.alerts: RabbitMQ error: "
      "Failed to create replacement channel for slot 0: RabbitMQ error: Failed to reconnect to RabbitMQ: ";
  bool warned = false;
  for (int tries = 0; tries < 200 && !warned; ++tries) {
    warned = log.contains(warning);
    if (!warned) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(warned) << log.text();
  asio::post(strand, [&] { stop_maintenance.emit(asio::cancellation_type::terminal); });
  maintenance_ended.get_future().get();

  broker().start();
  log.mark();
  std::vector<std::future<CommonResult<Channel>>> callers;
  callers.reserve(3);
  for (int i = 0; i < 3; ++i) callers.push_back(runtime.spawn(pool->create_channel()));
  for (auto& caller : callers) {
    const auto result = caller.get();
    EXPECT_TRUE(got_channel(result)) << channel_error(result);
  }
  EXPECT_EQ(log.count(" WARN RabbitMQ connection is dead, attempting to reconnect..."), 1U) << log.text();
  EXPECT_EQ(log.count(" INFO Successfully reconnected to RabbitMQ!"), 1U) << log.text();
}

}  // namespace
}  // namespace vembrolix::rabbitmq
