// The stream reader against the real broker: the stream declared and bound, a reader starting at each
// kind of offset and seeing each delivery's offset, acknowledgements in batches under a prefetch.

#include "orlenta/amqp/stream_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "amqp_harness.hpp"

namespace orlenta::testing {
namespace {

using amqp::StreamReader;
using rabbitmq::testing::next_within;
namespace stream_offset = rabbitmq::stream_offset;

constexpr const char* kExchange = "vembrolix.candles";  // no other test publishes to it

// Bodies and the offsets their deliveries carried.
using Read = std::vector<std::pair<std::string, std::optional<std::uint64_t>>>;

class BrokerStreamReader : public rabbitmq::testing::BrokerPoolFixture {
 protected:
  void SetUp() override {
    BrokerPoolFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    stream = fresh("reader") + ".history";
    const auto declared = runtime.run(amqp::declare_bound_stream(*pool, stream, kExchange, "1h"));
    ASSERT_TRUE(std::holds_alternative<rabbitmq::Ok>(declared));
    publisher.emplace(channel());
  }
  void TearDown() override {
    if (pool) runtime.run(channel().delete_queue(stream, false, false));
  }
  // Through the default exchange, which routes by name: only this test's messages are in its stream.
  void publish(const std::string& body, const std::string& exchange = "") {
    const std::string key = exchange.empty() ? stream : "";
    ASSERT_TRUE(std::holds_alternative<rabbitmq::Ok>(runtime.run(publisher->publish(exchange, key, body))));
  }
  StreamReader open(rabbitmq::StreamOffset from, amqp::StreamReading reading = {}) {
    auto opened = runtime.run(StreamReader::open(*pool, stream, "reader", from, reading));
    EXPECT_TRUE(std::holds_alternative<StreamReader>(opened));
    return std::get<StreamReader>(std::move(opened));
  }
  // The bodies and offsets of the next `count` deliveries (fewer when one takes `limit`), each done.
  Read read(StreamReader& reader, std::size_t count, std::chrono::milliseconds limit = 10s) {
    return runtime.run(read_done(reader, count, limit));
  }
  static asio::awaitable<Read> read_done(StreamReader& reader, std::size_t count,
                                         std::chrono::milliseconds limit) {
    Read got;
    while (got.size() < count) {
      const auto item = co_await next_within(reader, limit);
      const auto* delivery = std::get_if<rabbitmq::Delivery>(&item);
      if (delivery == nullptr) break;
      got.emplace_back(delivery->body, amqp::stream_offset_of(*delivery));
      co_await reader.done(delivery->delivery_tag);
    }
    co_return got;
  }

  std::string stream;
  std::optional<rabbitmq::Channel> publisher;
};

TEST_F(BrokerStreamReader, AReaderStartsWhereItsOffsetSaysAndEachDeliveryCarriesItsOffset) {
  for (int i = 0; i < 4; ++i) publish("m" + std::to_string(i));
  publish("m4", kExchange);  // the stream is bound to the exchange

  StreamReader from_first = open(stream_offset::First{});
  const auto all = read(from_first, 5);
  ASSERT_EQ(all.size(), 5U);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].first, "m" + std::to_string(i));
    EXPECT_EQ(all[i].second, std::optional<std::uint64_t>(i)) << "a fresh stream counts from 0";
  }

  StreamReader from_third = open(stream_offset::At{3});
  EXPECT_EQ(read(from_third, 2), (Read{{"m3", 3}, {"m4", 4}}));

  StreamReader from_an_hour_ago =
      open(stream_offset::Since{std::chrono::system_clock::now() - std::chrono::hours(1)});
  EXPECT_EQ(read(from_an_hour_ago, 1), (Read{{"m0", 0}}));

  StreamReader from_next = open(stream_offset::Next{});
  EXPECT_TRUE(std::holds_alternative<rabbitmq::stream::Cancelled>(runtime.run(next_within(from_next, 300ms))))
      << "nothing stored is read from next";
  publish("m5");
  EXPECT_EQ(read(from_next, 1), (Read{{"m5", 5}}));
}

// A stream delivers no more than the prefetch count unacknowledged: the batches keep it flowing.
TEST_F(BrokerStreamReader, AcknowledgementsInBatchesKeepTheStreamFlowingPastThePrefetch) {
  constexpr std::size_t kCount = 300;
  for (std::size_t i = 0; i < kCount; ++i) publish("b" + std::to_string(i));
  StreamReader reader = open(stream_offset::First{}, amqp::StreamReading{.prefetch = 10, .ack_every = 5});
  const auto got = read(reader, kCount);
  ASSERT_EQ(got.size(), kCount);
  EXPECT_EQ(got.back().first, "b" + std::to_string(kCount - 1));

  StreamReader unacknowledged =
      open(stream_offset::First{}, amqp::StreamReading{.prefetch = 10, .ack_every = 1000});
  const auto stalled = read(unacknowledged, kCount, 1s);
  EXPECT_LT(stalled.size(), kCount) << "without acknowledgements the stream stops";
}

}  // namespace
}  // namespace orlenta::testing
