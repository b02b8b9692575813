// What the AMQP consumer relies on, against the real broker: the queue check, QoS, consuming,
// acknowledging and rejecting, interrupting a wait; and amqps.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "support.hpp"
#include "vembrolix/common/rabbitmq/topology.hpp"

namespace vembrolix::rabbitmq {

namespace asio = boost::asio;
namespace {

using namespace std::chrono_literals;
using testing::next_within;
using testing::Runtime;

class BrokerConsumeTest : public testing::BrokerPoolFixture {
 protected:
  void SetUp() override {
    BrokerPoolFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    queue = std::string("consume.") + std::to_string(::getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(std::holds_alternative<Ok>(
        runtime.run(declare_queue_with_dlq_ttl(*pool, queue, queue + ".dlq", 60000, 60000, std::nullopt))));
    publisher.emplace(channel());
  }
  DeliveryStream consume(Channel& on, std::uint16_t prefetch, const std::string& from) {
    EXPECT_TRUE(std::holds_alternative<Ok>(runtime.run(on.qos(prefetch, false))));
    auto started = runtime.run(on.consume(from, "orlenta-terminal", ConsumeOptions{}));
    EXPECT_TRUE(std::holds_alternative<DeliveryStream>(started));
    return std::get<DeliveryStream>(started);
  }
  // Through the default exchange, which routes by queue name.
  void publish(const std::string& body) {
    ASSERT_TRUE(std::holds_alternative<Ok>(runtime.run(publisher->publish("", queue, body))));
  }
  static std::string body_of(const StreamItem& item) {
    const auto* delivery = std::get_if<Delivery>(&item);
    return delivery != nullptr ? delivery->body : std::string("(not a delivery)");
  }
  std::uint32_t consumers_of(const std::string& name) {
    auto counted = runtime.run(channel().declare_queue(name, QueueOptions{.passive = true}, {}));
    EXPECT_TRUE(std::holds_alternative<QueueCounts>(counted));
    return std::holds_alternative<QueueCounts>(counted) ? std::get<QueueCounts>(counted).consumer_count : 99;
  }

  std::string queue;
  std::optional<Channel> publisher;
};

TEST_F(BrokerConsumeTest, DeliversInOrderAndRejectedMessagesGoToTheDlq) {
  // The queue check of the consumer's search: a missing queue is NOT_FOUND, a present one has counts.
  auto missing = runtime.run(channel().declare_queue(queue + ".absent", QueueOptions{.passive = true}, {}));
  ASSERT_TRUE(std::holds_alternative<Error>(missing));
  EXPECT_NE(std::get<Error>(missing).text.find("404: NOT_FOUND - no queue"), std::string::npos);
  EXPECT_EQ(std::get<Error>(missing).code, ReplyCode::not_found);
  EXPECT_EQ(consumers_of(queue), 0U);

  Channel consuming = channel();
  DeliveryStream stream = consume(consuming, 10, queue);
  EXPECT_EQ(consumers_of(queue), 1U);
  const std::string large(200000, 'x');  // spans several frames
  for (const std::string& body : {std::string("first"), std::string("not json"), large}) publish(body);

  const StreamItem first = runtime.run(stream.next());
  EXPECT_EQ(body_of(first), "first");
  EXPECT_TRUE(std::holds_alternative<Ok>(runtime.run(stream.ack(std::get<Delivery>(first).delivery_tag))));
  const StreamItem rejected = runtime.run(stream.next());
  EXPECT_EQ(body_of(rejected), "not json");
  EXPECT_TRUE(
      std::holds_alternative<Ok>(runtime.run(stream.nack(std::get<Delivery>(rejected).delivery_tag, false))));
  const StreamItem third = runtime.run(stream.next());
  EXPECT_EQ(body_of(third).size(), large.size());
  EXPECT_TRUE(std::holds_alternative<Ok>(runtime.run(stream.ack(std::get<Delivery>(third).delivery_tag))));

  // The rejected message was dead-lettered into the DLQ.
  Channel dlq_reader = channel();
  DeliveryStream dead_letters = consume(dlq_reader, 1, queue + ".dlq");
  EXPECT_EQ(body_of(runtime.run(dead_letters.next())), "not json");
}

// One acknowledgement with `multiple` settles every delivery up to its tag: none comes again once the
// channel is gone.
TEST_F(BrokerConsumeTest, AnAcknowledgementOfSeveralSettlesEveryDeliveryUpToIt) {
  {
    Channel consuming = channel();
    DeliveryStream stream = consume(consuming, 10, queue);
    for (const char* body : {"one", "two", "three", "four"}) publish(body);
    std::uint64_t third = 0;
    for (const char* body : {"one", "two", "three", "four"}) {
      const StreamItem item = runtime.run(stream.next());
      EXPECT_EQ(body_of(item), body);
      if (std::string_view(body) == "three") third = std::get<Delivery>(item).delivery_tag;
    }
    EXPECT_TRUE(std::holds_alternative<Ok>(runtime.run(stream.ack(third, true))));
  }
  // The fourth was never acknowledged: the broker delivers it again, and only it.
  Channel again = channel();
  DeliveryStream stream = consume(again, 10, queue);
  EXPECT_EQ(body_of(runtime.run(stream.next())), "four");
}

TEST_F(BrokerConsumeTest, AWaitCancelledByItsAwaiterEndsAtOnceAndLosesNoDelivery) {
  Channel consuming = channel();
  DeliveryStream stream = consume(consuming, 10, queue);
  EXPECT_TRUE(std::holds_alternative<stream::Cancelled>(runtime.run(next_within(stream, 200ms))));

  // The delivery that arrives after the cancelled wait comes with the next one.
  publish("kept");
  EXPECT_EQ(body_of(runtime.run(next_within(stream, 10s))), "kept");
  EXPECT_TRUE(std::holds_alternative<stream::Cancelled>(runtime.run(next_within(stream, 200ms))));
}

TEST_F(BrokerConsumeTest, TheStreamEndsWhenItsQueueIsDeletedAndFailsWhenTheChannelDoes) {
  Channel consuming = channel();
  DeliveryStream stream = consume(consuming, 10, queue);
  ASSERT_TRUE(
      std::holds_alternative<std::uint32_t>(runtime.run(channel().delete_queue(queue, false, false))));
  EXPECT_TRUE(std::holds_alternative<stream::End>(runtime.run(stream.next())));

  // A consume on a missing queue fails with the broker's words, which close the channel.
  auto refused = runtime.run(consuming.consume(queue, "orlenta-terminal", ConsumeOptions{}));
  ASSERT_TRUE(std::holds_alternative<Error>(refused));
  EXPECT_NE(std::get<Error>(refused).text.find("NOT_FOUND - no queue"), std::string::npos);
  EXPECT_FALSE(consuming.is_connected());
  const auto after = runtime.run(stream.ack(1));
  ASSERT_TRUE(std::holds_alternative<Error>(after));
  EXPECT_NE(std::get<Error>(after).text.find("NOT_FOUND"), std::string::npos);
}

// A coroutine owns copies of its arguments: it runs on after the call that started it.
// cppcheck-suppress passedByValue
asio::awaitable<int> publish_many(Channel on, std::string queue, std::string body, int count) {
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    auto result = co_await on.publish("", queue, body);
    sent += std::holds_alternative<Ok>(result) ? 1 : 0;
  }
  co_return sent;
}

TEST_F(BrokerConsumeTest, ManyPublishedMessagesAllArrive) {
  // Enough to pass the publisher's backlog limit several times over.
  constexpr int kMessages = 20000;
  auto published = runtime.spawn(publish_many(*publisher, queue, std::string(1500, 'a'), kMessages));
  EXPECT_EQ(published.get(), kMessages);

  Channel consuming = channel();
  DeliveryStream stream = consume(consuming, 500, queue);
  int received = 0;
  for (; received < kMessages; ++received) {
    const StreamItem item = runtime.run(stream.next());
    if (!std::holds_alternative<Delivery>(item)) break;
    runtime.run(stream.ack(std::get<Delivery>(item).delivery_tag));
  }
  EXPECT_EQ(received, kMessages);
}

TEST_F(BrokerConsumeTest, APublisherThatClosesRightAfterItsLastPublishLosesNothing) {
  // Small bodies as fast as they go, then the connection dropped at once: what was still queued for
  // the socket used to be lost with it.
  constexpr int kMessages = 30000;
  {
    auto created = runtime.run(RabbitMQPool::create(PoolConfig{broker().url(), 1}));
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<RabbitMQPool>>(created));
    auto own_pool = std::get<std::shared_ptr<RabbitMQPool>>(created);
    auto opened = runtime.run(own_pool->create_channel());
    ASSERT_TRUE(std::holds_alternative<Channel>(opened));
    auto published = runtime.spawn(publish_many(std::get<Channel>(opened), queue, "x", kMessages));
    EXPECT_EQ(published.get(), kMessages);
  }
  // The broker answers a count ahead of the deliveries still in its queue's mailbox: the count may
  // trail for a moment, but it must reach every message.
  std::uint32_t queued = 0;
  for (int attempt = 0; attempt < 100 && queued < kMessages; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto counted = runtime.run(channel().declare_queue(queue, QueueOptions{.passive = true}, {}));
    ASSERT_TRUE(std::holds_alternative<QueueCounts>(counted));
    queued = std::get<QueueCounts>(counted).message_count;
  }
  EXPECT_EQ(queued, static_cast<std::uint32_t>(kMessages));
}

// Sets an environment variable for one scope (tests run one at a time).
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class BrokerTlsTest : public testing::BrokerFixture {};

TEST_F(BrokerTlsTest, AmqpsVerifiesTheBrokerAgainstTheTrustedAuthorities) {
  Runtime runtime;
  {
    const ScopedEnvironment trusted("SSL_CERT_FILE", (broker().dir() + "/ca.pem").c_str());
    auto created = runtime.run(RabbitMQPool::create(PoolConfig{broker().tls_url(), 1}));
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<RabbitMQPool>>(created))
        << std::get<CommonError>(created).display();
    auto obtained = runtime.run(std::get<std::shared_ptr<RabbitMQPool>>(created)->get_channel());
    EXPECT_TRUE(std::holds_alternative<Channel>(obtained));

    // The certificate names "localhost", not the address.
    std::string by_address = broker().tls_url();
    by_address.replace(by_address.find("@localhost:") + 1, 9, "127.0.0.1");
    auto wrong_name = runtime.run(RabbitMQPool::create(PoolConfig{by_address, 1}));
    ASSERT_TRUE(std::holds_alternative<CommonError>(wrong_name));
    EXPECT_NE(std::get<CommonError>(wrong_name).display().find("hostname verification failed"),
              std::string::npos)
        << std::get<CommonError>(wrong_name).display();
  }
  {
    // The system's authorities do not know the test CA.
    const ScopedEnvironment system_store("SSL_CERT_FILE", nullptr);
    auto refused = runtime.run(RabbitMQPool::create(PoolConfig{broker().tls_url(), 1}));
    ASSERT_TRUE(std::holds_alternative<CommonError>(refused));
    const std::string text = std::get<CommonError>(refused).display();
    EXPECT_EQ(text.rfind("RabbitMQ error: Failed to connect: could not connect to localhost:", 0), 0U)
        << text;
    EXPECT_NE(text.find("peer cert verification failed"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vembrolix::rabbitmq
