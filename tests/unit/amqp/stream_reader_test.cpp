// What a stream's reader decides without a broker: a delivery's offset, and the bodies it has shown.

#include "orlenta/amqp/stream_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orlenta::amqp {
namespace {

TEST(StreamOffsetOf, IsTheDeliverysXStreamOffsetHeaderWhenItIsAnOffset) {
  using rabbitmq::FieldTable;
  const std::vector<std::pair<FieldTable, std::optional<std::uint64_t>>> cases{
      {{{"x-stream-offset", std::int64_t{0}}}, 0},
      {{{"x-stream-offset", std::int64_t{4'294'967'296}}}, 4'294'967'296},
      {{{"x-app", std::string("a")}, {"x-stream-offset", std::int64_t{17}}}, 17},
      {{}, std::nullopt},                                                   // a queue's delivery
      {{{"x-stream-offset", std::int64_t{-1}}}, std::nullopt},              // not an offset
      {{{"x-stream-offset", std::string("17")}}, std::nullopt},             // nor a text
      {{{"x-stream-offset", rabbitmq::FieldTimestamp{17}}}, std::nullopt},  // nor a time
      {{{"X-Stream-Offset", std::int64_t{17}}}, std::nullopt},  // the name as the broker writes it
  };
  for (const auto& [headers, offset] : cases) {
    rabbitmq::Delivery delivery;
    delivery.headers = headers;
    EXPECT_EQ(stream_offset_of(delivery), offset) << headers.size();
  }
}

TEST(RecentBodiesTest, RemembersTheLastBodiesByTheirBytesAndForgetsTheOldestFirst) {
  RecentBodies recent(3);
  for (const char* body : {"a", "b", "b"}) recent.remember(body);
  EXPECT_TRUE(recent.contains("a"));
  EXPECT_TRUE(recent.contains("b"));
  EXPECT_FALSE(recent.contains("a "));
  EXPECT_FALSE(recent.contains(""));
  recent.remember("c");  // "a" goes
  EXPECT_FALSE(recent.contains("a"));
  EXPECT_TRUE(recent.contains("b"));
  recent.remember("d");  // one "b" goes: the other is still remembered
  EXPECT_TRUE(recent.contains("b"));
  recent.remember("e");
  EXPECT_FALSE(recent.contains("b"));
  for (const char* body : {"c", "d", "e"}) EXPECT_TRUE(recent.contains(body)) << body;
  // Bodies that differ only past a common prefix, or only in length, are told apart.
  const std::string long_body(100000, 'x');
  recent.remember(long_body);
  EXPECT_TRUE(recent.contains(long_body));
  EXPECT_FALSE(recent.contains(long_body + "x"));
  EXPECT_FALSE(recent.contains(long_body.substr(1)));
}

}  // namespace
}  // namespace orlenta::amqp
