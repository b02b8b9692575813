// Exchanges, queues with their DLQs and binding repair against the real broker.

#include "vembrolix/common/rabbitmq/topology.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support.hpp"

namespace vembrolix::rabbitmq {
namespace {

using testing::LogFile;

constexpr const char* kExchange = "vembrolix.alerts.evaluated";

class BrokerTopologyTest : public testing::BrokerPoolFixture {
 protected:
  void SetUp() override {
    BrokerPoolFixture::SetUp();
    log.mark();
  }

  // A name no other test (or earlier run) uses.
  static std::string fresh(const std::string& stem) {
    static int counter = 0;
    return stem + "." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  }
  // A queue's arguments as the broker lists them, in declaration order and its own notation: an
  // empty string shows as [].
  std::string arguments_of(const std::string& queue) const { return listed(queue, "arguments"); }
  // One column of the broker's listing of the queue ("type", "durable", ...).
  std::string listed(const std::string& queue, const std::string& column) const {
    const std::string listing = broker().ctl("list_queues -q --no-table-headers name " + column);
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(queue + "\t", 0) == 0) return line.substr(queue.size() + 1);
    }
    return "(no queue " + queue + ")";
  }
  // Whether the queue exists; its message count when it does.
  std::optional<std::uint32_t> messages_in(const std::string& queue) {
    auto counted = runtime.run(channel().declare_queue(queue, QueueOptions{.passive = true}, {}));
    if (const auto* counts = std::get_if<QueueCounts>(&counted)) return counts->message_count;
    return std::nullopt;
  }
  // Publishes one message and reports whether it reached the queue (it has one message more). The
  // broker routes after answering the publisher, so the count is read until it shows (or long after).
  bool routes_to(const std::string& exchange, const std::string& queue) {
    const auto before = messages_in(queue);
    if (!before) return false;
    Channel publisher = channel();
    EXPECT_TRUE(std::holds_alternative<Ok>(runtime.run(publisher.publish(exchange, "", "probe"))));
    for (int tries = 0; tries < 250; ++tries) {
      if (messages_in(queue) == *before + 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string failure(const CommonResult<Ok>& result) const {
    const auto* error = std::get_if<CommonError>(&result);
    return error != nullptr ? error->display() : std::string();
  }

  LogFile log;
};

TEST_F(BrokerTopologyTest, FanoutExchangesAreDeclaredWhateverTheirNameButBoundOnlyWhenKnown) {
  const std::string outside = fresh("outside.whitelist");
  EXPECT_EQ(failure(runtime.run(declare_fanout_exchange(*pool, outside))), "");
  EXPECT_EQ(failure(runtime.run(declare_fanout_exchange(*pool, outside))), "");
  EXPECT_EQ(log.count(" INFO Declared fanout exchange: " + outside), 2U);

  const std::string queue = fresh("whitelist.queue");
  ASSERT_EQ(failure(runtime.run(declare_queue_with_dlq(*pool, queue, queue + ".dlq", 60000))), "");
  log.mark();
  const auto refused = runtime.run(bind_queue(*pool, queue, outside));
  EXPECT_EQ(failure(refused), "RabbitMQ error: " + unknown_exchange_message(outside));
  EXPECT_TRUE(log.lines().empty()) << log.text();  // nothing was sent

  EXPECT_EQ(failure(runtime.run(bind_queue(*pool, queue, kExchange))), "");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{" INFO Declared fanout exchange: " + std::string(kExchange),
                                      " INFO Bound queue " + queue + " to exchange " + kExchange}));
  EXPECT_TRUE(routes_to(kExchange, queue));

  // Refusals carry the broker's words: another kind of exchange, a queue that is not there.
  ASSERT_TRUE(std::holds_alternative<Ok>(runtime.run(
      channel().declare_exchange("vembrolix.ticks", "direct", ExchangeOptions{.durable = true}))));
  const auto other_kind = failure(runtime.run(bind_queue(*pool, queue, "vembrolix.ticks")));
  EXPECT_EQ(
      other_kind.rfind("RabbitMQ error: Failed to declare fanout exchange vembrolix.ticks: server channel "
                       "error 406: PRECONDITION_FAILED - inequivalent arg 'type'",
                       0),
      0U)
      << other_kind;
  runtime.run(channel().delete_exchange("vembrolix.ticks", false));
  const auto missing_queue = failure(runtime.run(bind_queue(*pool, fresh("absent"), kExchange)));
  EXPECT_NE(
      missing_queue.find("to exchange vembrolix.alerts.evaluated: server channel error 404: NOT_FOUND - no "
                         "queue"),
      std::string::npos)
      << missing_queue;
}

TEST_F(BrokerTopologyTest, QueueAndDlqGetExactlyTheWantedArguments) {
  const std::string queue = fresh("vembrolix.alerts.evaluated.orlenta-terminal");
  const std::string dlq = queue + ".dlq";
  ASSERT_EQ(failure(runtime.run(declare_queue_with_dlq_ttl(*pool, queue, dlq, 5000, 60000, 120000))), "");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{" INFO Declared queue: " + queue + " (message TTL: 5000ms)",
                                      " INFO Declared DLQ: " + dlq + " (TTL: 60000ms)"}));
  EXPECT_EQ(arguments_of(queue), "[{\"x-dead-letter-exchange\",[]},{\"x-dead-letter-routing-key\",\"" + dlq +
                                     "\"},{\"x-message-ttl\",5000},{\"x-expires\",120000}]");
  EXPECT_EQ(arguments_of(dlq), "[{\"x-message-ttl\",60000},{\"x-expires\",120000}]");

  // The same again changes nothing and warns of nothing.
  log.mark();
  ASSERT_EQ(failure(runtime.run(declare_queue_with_dlq_ttl(*pool, queue, dlq, 5000, 60000, 120000))), "");
  EXPECT_EQ(log.lines().size(), 2U) << log.text();
  EXPECT_FALSE(log.contains("WARN")) << log.text();

  // The reduced form, and the full form without expiry.
  const std::string reduced = fresh("reduced");
  ASSERT_EQ(failure(runtime.run(declare_queue_with_dlq(*pool, reduced, reduced + ".dlq", 60000))), "");
  EXPECT_EQ(arguments_of(reduced),
            "[{\"x-dead-letter-exchange\",[]},{\"x-dead-letter-routing-key\",\"" + reduced + ".dlq\"}]");
  EXPECT_EQ(arguments_of(reduced + ".dlq"), "[{\"x-message-ttl\",60000}]");
  const std::string no_expiry = fresh("no-expiry");
  ASSERT_EQ(failure(runtime.run(
                declare_queue_with_dlq_ttl(*pool, no_expiry, no_expiry + ".dlq", 5000, 60000, std::nullopt))),
            "");
  EXPECT_EQ(arguments_of(no_expiry).find("x-expires"), std::string::npos);
  EXPECT_EQ(arguments_of(no_expiry + ".dlq"), "[{\"x-message-ttl\",60000}]");
}

TEST_F(BrokerTopologyTest, AQueueWithOtherArgumentsIsMigratedAndAnotherRefusalIsNot) {
  const std::string queue = fresh("migrated");
  const std::string dlq = queue + ".dlq";
  ASSERT_EQ(failure(runtime.run(declare_queue_with_dlq_ttl(*pool, queue, dlq, 1000, 60000, std::nullopt))),
            "");
  log.mark();
  ASSERT_EQ(failure(runtime.run(declare_queue_with_dlq_ttl(*pool, queue, dlq, 5000, 60000, std::nullopt))),
            "");
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          " WARN Queue " + queue + " exists with different arguments, deleting and recreating...",
          " INFO Deleted queue: " + queue, " INFO Recreated queue: " + queue + " with message TTL: 5000ms",
          " INFO Declared DLQ: " + dlq + " (TTL: 60000ms)"}));
  EXPECT_NE(arguments_of(queue).find("{\"x-message-ttl\",5000}"), std::string::npos);

  // The reduced form migrates the DLQ too (it wants no expiry there).
  const std::string expiring = fresh("expiring");
  ASSERT_EQ(failure(runtime.run(
                declare_queue_with_dlq_ttl(*pool, expiring, expiring + ".dlq", 5000, 60000, 120000))),
            "");
  log.mark();
  ASSERT_EQ(failure(runtime.run(declare_queue_with_dlq(*pool, expiring, expiring + ".dlq", 60000))), "");
  EXPECT_TRUE(log.contains(" WARN DLQ " + expiring + ".dlq exists with different arguments")) << log.text();
  EXPECT_EQ(log.count(" INFO Recreated DLQ: " + expiring + ".dlq with TTL: 60000ms"), 1U) << log.text();
  EXPECT_EQ(arguments_of(expiring + ".dlq"), "[{\"x-message-ttl\",60000}]");

  // A queue held exclusively by another connection: refused, but not for its arguments.
  auto other = runtime.run(RabbitMQPool::create(PoolConfig{broker().url(), 1}));
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<RabbitMQPool>>(other));
  auto owner = runtime.run(std::get<std::shared_ptr<RabbitMQPool>>(other)->create_channel());
  const std::string locked = fresh("locked");
  ASSERT_TRUE(std::holds_alternative<QueueCounts>(
      runtime.run(std::get<Channel>(owner).declare_queue(locked, QueueOptions{.exclusive = true}, {}))));
  log.mark();
  const auto declared = runtime.run(declare_queue_with_dlq(*pool, locked, locked + ".dlq", 60000));
  const auto refused = failure(declared);
  EXPECT_EQ(refused.rfind("RabbitMQ error: Failed to declare queue " + locked + ": ", 0), 0U) << refused;
  ASSERT_TRUE(std::holds_alternative<CommonError>(declared));
  EXPECT_EQ(std::get<CommonError>(declared).error().code, ReplyCode::resource_locked);
  EXPECT_FALSE(log.contains("Deleted")) << log.text();
  EXPECT_EQ(arguments_of(locked), "[]");  // still there, untouched
}

TEST_F(BrokerTopologyTest, QuorumQueuesAreDurableAndReplaceClassicOnesOfTheSameName) {
  const std::string queue = fresh("quorum");
  const std::string dlq = queue + ".dlq";
  // A classic pair first, as a terminal of an earlier version left it.
  ASSERT_EQ(failure(runtime.run(declare_queue_with_dlq_ttl(*pool, queue, dlq, 5000, 60000, 120000))), "");
  log.mark();
  ASSERT_EQ(failure(runtime.run(
                declare_queue_with_dlq_ttl(*pool, queue, dlq, 5000, 60000, 120000, QueueKind::quorum))),
            "");
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          " WARN Queue " + queue + " exists with different arguments, deleting and recreating...",
          " INFO Deleted queue: " + queue, " INFO Recreated queue: " + queue + " with message TTL: 5000ms",
          " WARN DLQ " + dlq + " exists with different arguments, deleting and recreating...",
          " INFO Deleted DLQ: " + dlq, " INFO Recreated DLQ: " + dlq + " with TTL: 60000ms"}));
  for (const std::string& name : {queue, dlq}) {
    EXPECT_EQ(listed(name, "type"), "quorum") << name;
    EXPECT_EQ(listed(name, "durable"), "true") << name;
  }
  EXPECT_EQ(arguments_of(queue),
            "[{\"x-dead-letter-exchange\",[]},{\"x-dead-letter-routing-key\",\"" + dlq +
                "\"},{\"x-message-ttl\",5000},{\"x-expires\",120000},{\"x-queue-type\","
                "\"quorum\"},{\"x-dead-letter-strategy\",\"at-least-once\"},{\"x-overflow\","
                "\"reject-publish\"}]");
  EXPECT_EQ(arguments_of(dlq),
            "[{\"x-message-ttl\",60000},{\"x-expires\",120000},{\"x-queue-type\",\"quorum\"}]");

  // Declared again: no change. A repair of a lost quorum queue makes a quorum queue again.
  log.mark();
  ASSERT_EQ(failure(runtime.run(
                declare_queue_with_dlq_ttl(*pool, queue, dlq, 5000, 60000, 120000, QueueKind::quorum))),
            "");
  EXPECT_FALSE(log.contains("WARN")) << log.text();
  ASSERT_EQ(failure(runtime.run(bind_queue(*pool, queue, kExchange))), "");
  runtime.run(channel().delete_queue(queue, false, false));
  ASSERT_EQ(failure(runtime.run(verify_binding(*pool, queue, kExchange, QueueKind::quorum))), "");
  EXPECT_EQ(listed(queue, "type"), "quorum");
  EXPECT_TRUE(routes_to(kExchange, queue));
  // Durable, and without an expiry after the repair: gone only when deleted.
  runtime.run(channel().delete_queue(queue, false, false));
  runtime.run(channel().delete_queue(dlq, false, false));
}

TEST_F(BrokerTopologyTest, VerifyingRepairsWhatTheBrokerReportsMissing) {
  struct Case {
    const char* name;
    bool delete_exchange;
    bool delete_queue;
  };
  for (const Case& c :
       {Case{"exchange", true, false}, Case{"queue", false, true}, Case{"both", true, true}}) {
    SCOPED_TRACE(c.name);
    // Each case has an exchange of its own, so deleting it disturbs nobody else.
    const std::string exchange = fresh("repair.exchange");
    const std::string queue = fresh("repair.queue");
    ASSERT_EQ(failure(runtime.run(declare_fanout_exchange(*pool, exchange))), "");
    ASSERT_EQ(
        failure(runtime.run(declare_queue_with_dlq_ttl(*pool, queue, queue + ".dlq", 5000, 60000, 120000))),
        "");
    ASSERT_TRUE(std::holds_alternative<Ok>(runtime.run(channel().bind_queue(queue, exchange, ""))));
    if (c.delete_exchange) runtime.run(channel().delete_exchange(exchange, false));
    if (c.delete_queue) runtime.run(channel().delete_queue(queue, false, false));
    log.mark();

    ASSERT_EQ(failure(runtime.run(verify_binding(*pool, queue, exchange))), "");
    std::vector<std::string> expected;
    if (c.delete_exchange) {
      expected.push_back(" INFO Exchange " + exchange + " not found, re-creating");
      expected.push_back(" INFO Declared fanout exchange: " + exchange);
    }
    if (c.delete_queue) {
      expected.push_back(" INFO Queue " + queue + " not found, re-creating with DLQ");
      expected.push_back(" INFO Declared queue: " + queue);
      // The DLQ still exists with the full form's expiry: the reduced form migrates it.
      expected.push_back(" WARN DLQ " + queue +
                         ".dlq exists with different arguments, deleting and recreating...");
      expected.push_back(" INFO Deleted DLQ: " + queue + ".dlq");
      expected.push_back(" INFO Recreated DLQ: " + queue + ".dlq with TTL: 60000ms");
    }
    std::string bound = " INFO Re-established binding: queue ";
    bound.append(queue).append(" -> exchange ").append(exchange);
    expected.push_back(bound);
    EXPECT_EQ(log.lines(), expected);
    EXPECT_TRUE(routes_to(exchange, queue));
    if (c.delete_queue) {
      EXPECT_EQ(arguments_of(queue),
                "[{\"x-dead-letter-exchange\",[]},{\"x-dead-letter-routing-key\",\"" + queue + ".dlq\"}]");
    }
  }

  // A healthy binding: only a DEBUG line.
  const std::string queue = fresh("healthy");
  ASSERT_EQ(failure(runtime.run(declare_queue_with_dlq(*pool, queue, queue + ".dlq", 60000))), "");
  ASSERT_EQ(failure(runtime.run(bind_queue(*pool, queue, kExchange))), "");
  log.mark();
  ASSERT_EQ(failure(runtime.run(verify_binding(*pool, queue, kExchange))), "");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"DEBUG Verified binding: queue " + queue +
                                                   " -> exchange " + kExchange}));

  // A refusal that is not NOT_FOUND re-creates nothing.
  log.mark();
  const auto verified = runtime.run(verify_binding(*pool, queue, ""));
  const auto refused = failure(verified);
  ASSERT_TRUE(std::holds_alternative<CommonError>(verified));
  EXPECT_EQ(std::get<CommonError>(verified).error().code, reply_error(403));
  EXPECT_EQ(refused.rfind("RabbitMQ error: Failed to bind queue " + queue +
                              " to exchange : server channel error 403: "
                              "ACCESS_REFUSED",
                          0),
            0U)
      << refused;
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

}  // namespace
}  // namespace vembrolix::rabbitmq
