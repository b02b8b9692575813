// The connection's protocol core driven by hand-made frames: no network.

#include "channel_book.hpp"

#include <amqp.h>
#include <amqp_framing.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "delivery_queue.hpp"

namespace vembrolix::rabbitmq::detail {
namespace {

using namespace std::chrono_literals;

struct Sent {
  std::uint16_t channel;
  amqp_method_number_t method;
  friend bool operator==(const Sent&, const Sent&) = default;
};

std::ostream& operator<<(std::ostream& out, const Sent& sent) {
  return out << amqp_method_name(sent.method) << "@" << sent.channel;
}

class RecordingWire : public Wire {
 public:
  int send_method(std::uint16_t channel, amqp_method_number_t method, void*) override {
    sent.push_back({channel, method});
    return AMQP_STATUS_OK;
  }
  std::vector<Sent> sent;
};

amqp_bytes_t bytes(const char* text) {
  return amqp_cstring_bytes(text);
}

amqp_frame_t method_frame(std::uint16_t channel, amqp_method_number_t method, void* decoded) {
  amqp_frame_t frame{};
  frame.frame_type = AMQP_FRAME_METHOD;
  frame.channel = channel;
  frame.payload.method.id = method;
  frame.payload.method.decoded = decoded;
  return frame;
}

// What a request's completion received: the reply's method, or the failure's text and reply code.
struct Answer {
  std::optional<amqp_method_number_t> reply;
  std::optional<std::string> failure;
  std::error_code code;
};

ChannelBook::Done record(const std::shared_ptr<Answer>& answer) {
  return [answer](const ChannelBook::Outcome& outcome) {
    if (const auto* failure = std::get_if<Error>(&outcome)) {
      answer->failure = failure->text;
      answer->code = failure->code;
    } else {
      answer->reply = std::get<const amqp_method_t*>(outcome)->id;
    }
  };
}

ChannelBook::Send sends(amqp_method_number_t method) {
  return [method](Wire& wire, std::uint16_t channel) { return wire.send_method(channel, method, nullptr); };
}

class ChannelBookTest : public ::testing::Test {
 protected:
  // Opens a channel and answers its open; returns its ticket.
  ChannelBook::Ticket open_channel(
      std::shared_ptr<ChannelStatus> status = std::make_shared<ChannelStatus>()) {
    auto answer = std::make_shared<Answer>();
    const auto ticket = book.open(std::move(status), record(answer), now);
    EXPECT_TRUE(ticket.has_value());
    amqp_channel_open_ok_t open_ok{};
    book.on_frame(method_frame(ticket->number, AMQP_CHANNEL_OPEN_OK_METHOD, &open_ok), now);
    EXPECT_EQ(answer->reply, AMQP_CHANNEL_OPEN_OK_METHOD);
    return *ticket;
  }
  // Starts a consumer on the channel, as the broker confirms it; returns its deliveries.
  std::shared_ptr<DeliveryQueue> consume(ChannelBook::Ticket channel, const char* tag) {
    auto deliveries = std::make_shared<DeliveryQueue>();
    auto consumed = std::make_shared<Answer>();
    book.call(channel, sends(AMQP_BASIC_CONSUME_METHOD), {AMQP_BASIC_CONSUME_OK_METHOD}, record(consumed),
              now, deliveries);
    amqp_basic_consume_ok_t consume_ok{};
    consume_ok.consumer_tag = bytes(tag);
    book.on_frame(method_frame(channel.number, AMQP_BASIC_CONSUME_OK_METHOD, &consume_ok), now);
    EXPECT_EQ(consumed->reply, AMQP_BASIC_CONSUME_OK_METHOD);
    return deliveries;
  }
  void broker_closes(std::uint16_t channel, std::uint16_t code, const char* text) {
    amqp_channel_close_t close{};
    close.reply_code = code;
    close.reply_text = bytes(text);
    book.on_frame(method_frame(channel, AMQP_CHANNEL_CLOSE_METHOD, &close), now);
  }

  RecordingWire wire;
  Clock::time_point now{};
  ChannelBook book{wire, 2047, 1000ms};
};

TEST_F(ChannelBookTest, ABrokerCloseIsAnsweredBeforeItsNumberIsReused) {
  auto status = std::make_shared<ChannelStatus>();
  const auto first = open_channel(status);
  EXPECT_TRUE(status->open());
  auto declared = std::make_shared<Answer>();
  book.call(first, sends(AMQP_QUEUE_DECLARE_METHOD), {AMQP_QUEUE_DECLARE_OK_METHOD}, record(declared), now);

  broker_closes(first.number, 406, "PRECONDITION_FAILED - inequivalent arg 'x-message-ttl' for queue 'q'");
  const std::string refusal =
      "server channel error 406: PRECONDITION_FAILED - inequivalent arg 'x-message-ttl' for queue 'q'";
  EXPECT_EQ(declared->failure, refusal);
  EXPECT_EQ(declared->code, ReplyCode::precondition_failed);
  EXPECT_FALSE(status->open());
  EXPECT_EQ(status->reason(), refusal);

  const auto second = open_channel();
  EXPECT_EQ(second.number, first.number);
  EXPECT_EQ(wire.sent, (std::vector<Sent>{{1, AMQP_CHANNEL_OPEN_METHOD},
                                          {1, AMQP_QUEUE_DECLARE_METHOD},
                                          {1, AMQP_CHANNEL_CLOSE_OK_METHOD},
                                          {1, AMQP_CHANNEL_OPEN_METHOD}}));
  // The holders of the first channel letting go must not close its successor.
  book.release(first);
  EXPECT_EQ(wire.sent.size(), 4U);
  EXPECT_TRUE(book.is_open(second));
  EXPECT_FALSE(book.is_open(first));
}

TEST_F(ChannelBookTest, RequestsOfOneChannelGoOutOneAtATimeAndRepliesMatchTheirChannel) {
  const auto one = open_channel();
  const auto two = open_channel();
  wire.sent.clear();
  auto declared = std::make_shared<Answer>();
  auto bound = std::make_shared<Answer>();
  auto qos = std::make_shared<Answer>();
  book.call(one, sends(AMQP_QUEUE_DECLARE_METHOD), {AMQP_QUEUE_DECLARE_OK_METHOD}, record(declared), now);
  book.call(one, sends(AMQP_QUEUE_BIND_METHOD), {AMQP_QUEUE_BIND_OK_METHOD}, record(bound), now);
  book.call(two, sends(AMQP_BASIC_QOS_METHOD), {AMQP_BASIC_QOS_OK_METHOD}, record(qos), now);
  EXPECT_EQ(wire.sent, (std::vector<Sent>{{1, AMQP_QUEUE_DECLARE_METHOD}, {2, AMQP_BASIC_QOS_METHOD}}));

  amqp_queue_declare_ok_t declare_ok{};
  book.on_frame(method_frame(two.number, AMQP_QUEUE_DECLARE_OK_METHOD, &declare_ok), now);  // not channel 2's
  EXPECT_FALSE(declared->reply);
  book.on_frame(method_frame(one.number, AMQP_QUEUE_DECLARE_OK_METHOD, &declare_ok), now);
  EXPECT_EQ(declared->reply, AMQP_QUEUE_DECLARE_OK_METHOD);
  EXPECT_EQ(wire.sent.back(), (Sent{1, AMQP_QUEUE_BIND_METHOD}));
  EXPECT_FALSE(qos->reply);
}

TEST_F(ChannelBookTest, AnOverdueRequestFailsAndItsChannelIsClosedBeforeReuse) {
  const auto channel = open_channel();
  auto declared = std::make_shared<Answer>();
  book.call(channel, sends(AMQP_QUEUE_DECLARE_METHOD), {AMQP_QUEUE_DECLARE_OK_METHOD}, record(declared), now);
  EXPECT_EQ(book.next_deadline(), now + 1000ms);
  book.expire(now + 999ms);
  EXPECT_FALSE(declared->failure);

  book.expire(now + 1000ms);
  EXPECT_EQ(declared->failure, "no reply from the broker within 1000 ms");
  EXPECT_EQ(declared->code, Errc::failed);
  EXPECT_EQ(wire.sent.back(), (Sent{1, AMQP_CHANNEL_CLOSE_METHOD}));
  EXPECT_EQ(open_channel().number, 2);  // 1 waits for its close-ok

  // The late reply is dropped; the close-ok frees the number.
  amqp_queue_declare_ok_t declare_ok{};
  book.on_frame(method_frame(1, AMQP_QUEUE_DECLARE_OK_METHOD, &declare_ok), now);
  amqp_channel_close_ok_t close_ok{};
  book.on_frame(method_frame(1, AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok), now);
  EXPECT_EQ(open_channel().number, 1);
}

// A wait for the next item, completed on `context` into `item`.
common::CompletionPtr<StreamItem> waiting_on(boost::asio::io_context& context,
                                             const std::shared_ptr<std::optional<StreamItem>>& item) {
  return std::make_shared<common::Completion<StreamItem>>(
      boost::asio::bind_executor(context, [item](StreamItem got) { *item = std::move(got); }));
}

// Takes the next item of a stream, if one is ready.
std::optional<StreamItem> take(DeliveryQueue& queue, boost::asio::io_context& context) {
  auto item = std::make_shared<std::optional<StreamItem>>();
  queue.next(waiting_on(context, item));
  context.restart();
  context.poll();
  return *item;
}

const Delivery* delivery_in(const std::optional<StreamItem>& item) {
  return item ? std::get_if<Delivery>(&*item) : nullptr;
}

TEST_F(ChannelBookTest, DeliveriesAreAssembledFromTheirFramesAndEndWithABrokerCancel) {
  const auto channel = open_channel();
  const auto deliveries = consume(channel, "orlenta-terminal");

  amqp_basic_deliver_t deliver{};
  deliver.consumer_tag = bytes("orlenta-terminal");
  deliver.delivery_tag = 7;
  deliver.exchange = bytes("vembrolix.alerts.evaluated");
  book.on_frame(method_frame(1, AMQP_BASIC_DELIVER_METHOD, &deliver), now);
  amqp_frame_t header{};
  header.frame_type = AMQP_FRAME_HEADER;
  header.channel = 1;
  header.payload.properties.body_size = 10;
  book.on_frame(header, now);
  for (const char* part : {"hello", "world"}) {
    amqp_frame_t body{};
    body.frame_type = AMQP_FRAME_BODY;
    body.channel = 1;
    body.payload.body_fragment = bytes(part);
    book.on_frame(body, now);
  }
  // An empty body is complete with its header.
  deliver.delivery_tag = 8;
  book.on_frame(method_frame(1, AMQP_BASIC_DELIVER_METHOD, &deliver), now);
  header.payload.properties.body_size = 0;
  book.on_frame(header, now);

  amqp_basic_cancel_t cancel{};
  cancel.consumer_tag = bytes("orlenta-terminal");
  cancel.nowait = 1;
  book.on_frame(method_frame(1, AMQP_BASIC_CANCEL_METHOD, &cancel), now);

  boost::asio::io_context context;
  const auto first = take(*deliveries, context);
  ASSERT_NE(delivery_in(first), nullptr);
  EXPECT_EQ(delivery_in(first)->body, "helloworld");
  EXPECT_EQ(delivery_in(first)->delivery_tag, 7U);
  EXPECT_EQ(delivery_in(first)->exchange, "vembrolix.alerts.evaluated");
  const auto second = take(*deliveries, context);
  ASSERT_NE(delivery_in(second), nullptr);
  EXPECT_EQ(delivery_in(second)->body, "");
  const auto last = take(*deliveries, context);
  ASSERT_TRUE(last);
  EXPECT_TRUE(std::holds_alternative<stream::End>(*last));
}

// A stream's deliveries carry their offset in a header: the headers of the kinds a FieldValue holds are
// kept, in order, up to the bound; the others (tables, arrays, numbers out of range) are left out.
TEST_F(ChannelBookTest, ADeliveryKeepsItsHeadersOfTheKindsItHoldsUpToTheBound) {
  const auto channel = open_channel();
  const auto deliveries = consume(channel, "tag");
  const auto entry = [](const char* key, std::uint8_t kind) {
    amqp_table_entry_t made{};
    made.key = bytes(key);
    made.value.kind = kind;
    return made;
  };
  std::vector<amqp_table_entry_t> entries;
  entries.push_back(entry("x-stream-offset", AMQP_FIELD_KIND_I64));
  entries.back().value.value.i64 = 4'294'967'296;
  entries.push_back(entry("short", AMQP_FIELD_KIND_I16));
  entries.back().value.value.i16 = -7;
  entries.push_back(entry("nested", AMQP_FIELD_KIND_TABLE));
  entries.push_back(entry("name", AMQP_FIELD_KIND_UTF8));
  entries.back().value.value.bytes = bytes("feed");
  entries.push_back(entry("huge", AMQP_FIELD_KIND_U64));
  entries.back().value.value.u64 = UINT64_MAX;
  entries.push_back(entry("at", AMQP_FIELD_KIND_TIMESTAMP));
  entries.back().value.value.u64 = 1'765'000'000;
  while (entries.size() < kMaxDeliveryHeaders + 10) {
    entries.push_back(entry("more", AMQP_FIELD_KIND_U8));
    entries.back().value.value.u8 = 1;
  }
  amqp_basic_properties_t properties{};
  properties._flags = AMQP_BASIC_HEADERS_FLAG;
  properties.headers = amqp_table_t{static_cast<int>(entries.size()), entries.data()};

  amqp_basic_deliver_t deliver{};
  deliver.consumer_tag = bytes("tag");
  deliver.delivery_tag = 1;
  book.on_frame(method_frame(1, AMQP_BASIC_DELIVER_METHOD, &deliver), now);
  amqp_frame_t header{};
  header.frame_type = AMQP_FRAME_HEADER;
  header.channel = 1;
  header.payload.properties.class_id = AMQP_BASIC_CLASS;
  header.payload.properties.decoded = &properties;
  book.on_frame(header, now);
  // Without headers: none.
  deliver.delivery_tag = 2;
  book.on_frame(method_frame(1, AMQP_BASIC_DELIVER_METHOD, &deliver), now);
  properties._flags = 0;
  book.on_frame(header, now);

  boost::asio::io_context context;
  const auto with = take(*deliveries, context);
  ASSERT_NE(delivery_in(with), nullptr);
  const FieldTable& kept = delivery_in(with)->headers;
  ASSERT_EQ(kept.size(), kMaxDeliveryHeaders);
  EXPECT_EQ(FieldTable(kept.begin(), kept.begin() + 4),
            (FieldTable{{"x-stream-offset", std::int64_t{4'294'967'296}},
                        {"short", std::int64_t{-7}},
                        {"name", std::string("feed")},
                        {"at", FieldTimestamp{1'765'000'000}}}));
  EXPECT_EQ(kept.back(), (std::pair<std::string, FieldValue>{"more", std::int64_t{1}}));
  const auto without = take(*deliveries, context);
  ASSERT_NE(delivery_in(without), nullptr);
  EXPECT_TRUE(delivery_in(without)->headers.empty());
}

TEST_F(ChannelBookTest, AnAnnouncedBodyBeyondTheBoundIsReadToItsEndWithoutBeingHeld) {
  const auto channel = open_channel();
  const auto deliveries = consume(channel, "tag");
  amqp_basic_deliver_t deliver{};
  deliver.consumer_tag = bytes("tag");
  amqp_frame_t header{};
  header.frame_type = AMQP_FRAME_HEADER;
  header.channel = 1;
  const std::string fragment(131072, 'x');
  amqp_frame_t body{};
  body.frame_type = AMQP_FRAME_BODY;
  body.channel = 1;
  body.payload.body_fragment = amqp_bytes_t{fragment.size(), const_cast<char*>(fragment.data())};

  // One byte over: drained in its frames, then handed on empty and marked for rejecting.
  deliver.delivery_tag = 1;
  book.on_frame(method_frame(1, AMQP_BASIC_DELIVER_METHOD, &deliver), now);
  header.payload.properties.body_size = kMaxDeliveryBody + 1;
  book.on_frame(header, now);
  for (std::uint64_t sent = 0; sent < kMaxDeliveryBody + 1; sent += fragment.size()) book.on_frame(body, now);
  // At the bound: held as usual.
  deliver.delivery_tag = 2;
  book.on_frame(method_frame(1, AMQP_BASIC_DELIVER_METHOD, &deliver), now);
  header.payload.properties.body_size = kMaxDeliveryBody;
  book.on_frame(header, now);
  body.payload.body_fragment.len = 125'000;  // eight fragments make the bound
  for (int i = 0; i < 8; ++i) book.on_frame(body, now);
  // An absurd announcement reserves nothing (this would throw or take the memory otherwise).
  deliver.delivery_tag = 3;
  book.on_frame(method_frame(1, AMQP_BASIC_DELIVER_METHOD, &deliver), now);
  header.payload.properties.body_size = std::uint64_t{1} << 62;
  book.on_frame(header, now);

  boost::asio::io_context context;
  const auto over = take(*deliveries, context);
  ASSERT_NE(delivery_in(over), nullptr);
  EXPECT_EQ(delivery_in(over)->delivery_tag, 1U);
  EXPECT_EQ(delivery_in(over)->dropped_body_size, kMaxDeliveryBody + 1);
  EXPECT_TRUE(delivery_in(over)->body.empty());
  const auto at = take(*deliveries, context);
  ASSERT_NE(delivery_in(at), nullptr);
  EXPECT_EQ(delivery_in(at)->dropped_body_size, 0U);
  EXPECT_EQ(delivery_in(at)->body.size(), kMaxDeliveryBody);
}

TEST(DeliveryQueueTest, ABrokerRunningPastTheBoundFailsTheStreamAndDropsWhatWasHeld) {
  boost::asio::io_context context;
  for (const bool by_count : {true, false}) {
    SCOPED_TRACE(by_count ? "count" : "bytes");
    DeliveryQueue queue(by_count ? 3 : 100, by_count ? 1000 : 10);
    Delivery delivery;
    delivery.body = "abcd";
    for (int i = 0; i < 4; ++i) queue.push(delivery);
    const auto item = take(queue, context);
    ASSERT_TRUE(item);
    ASSERT_TRUE(std::holds_alternative<stream::Error>(*item));
    EXPECT_NE(std::get<stream::Error>(*item).text.find("ahead of the consumer"), std::string::npos);
  }
}

TEST_F(ChannelBookTest, ALostConnectionFailsRequestsAndStreams) {
  const auto channel = open_channel();
  const auto deliveries = consume(channel, "tag");
  auto pending = std::make_shared<Answer>();
  book.call(channel, sends(AMQP_BASIC_QOS_METHOD), {AMQP_BASIC_QOS_OK_METHOD}, record(pending), now);

  book.fail_all("connection closed unexpectedly");
  EXPECT_EQ(pending->failure, "connection closed unexpectedly");
  boost::asio::io_context context;
  const auto item = take(*deliveries, context);
  ASSERT_TRUE(item);
  ASSERT_TRUE(std::holds_alternative<stream::Error>(*item));
  EXPECT_EQ(std::get<stream::Error>(*item).text, "connection closed unexpectedly");
  EXPECT_EQ(book.channels_in_use(), 0U);
}

// A wait cancelled by its awaiter (a quit) has its Cancelled already; a delivery that arrives before the
// queue has let go of that wait goes to the following one.
TEST(DeliveryQueueTest, ADeliveryThatMeetsACancelledWaitIsKeptForTheNext) {
  boost::asio::io_context context;
  DeliveryQueue queue;
  auto item = std::make_shared<std::optional<StreamItem>>();
  const auto waiting = waiting_on(context, item);
  queue.next(waiting);
  EXPECT_TRUE(waiting->complete(stream::Cancelled{}));  // as the awaiter's cancellation does
  Delivery delivery;
  delivery.body = "kept";
  queue.push(delivery);
  queue.drop_waiter();
  context.poll();
  ASSERT_TRUE(*item);
  EXPECT_TRUE(std::holds_alternative<stream::Cancelled>(**item));
  const auto kept = take(queue, context);
  ASSERT_NE(delivery_in(kept), nullptr);
  EXPECT_EQ(delivery_in(kept)->body, "kept");
}

// A wait ends only with an item: the delivery that comes, or the end. Nothing is lost or taken twice.
TEST(DeliveryQueueTest, AWaitEndsWithTheNextItemAndLosesNoDelivery) {
  boost::asio::io_context context;
  DeliveryQueue queue;
  // A pending wait gets the delivery that comes.
  auto item = std::make_shared<std::optional<StreamItem>>();
  queue.next(waiting_on(context, item));
  context.poll();
  EXPECT_FALSE(*item);
  Delivery delivery;
  delivery.body = "first";
  queue.push(delivery);
  context.restart();
  context.poll();
  ASSERT_NE(delivery_in(*item), nullptr);
  EXPECT_EQ(delivery_in(*item)->body, "first");

  // Queued deliveries come in order with the waits after them.
  for (const char* body : {"kept", "and this"}) {
    delivery.body = body;
    queue.push(delivery);
  }
  for (const char* body : {"kept", "and this"}) {
    const auto kept = take(queue, context);
    ASSERT_NE(delivery_in(kept), nullptr);
    EXPECT_EQ(delivery_in(kept)->body, body);
  }
  EXPECT_FALSE(take(queue, context));  // nothing left: waits
  queue.finish(stream::End{});
  context.restart();
  context.poll();
  const auto ended = take(queue, context);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(std::holds_alternative<stream::End>(*ended));  // and so does every later wait
}

}  // namespace
}  // namespace vembrolix::rabbitmq::detail
