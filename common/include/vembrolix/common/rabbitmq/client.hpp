#pragma once

// The asynchronous AMQP 0-9-1 client under the pool: channels and the deliveries of a consumer.
// Every operation is awaited from a coroutine and completes on that coroutine's executor. Each
// connection has one owner thread that alone talks to the broker; the operations here hand it their
// requests. Every wait on the broker is time-limited.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

#include "vembrolix/common/error.hpp"
#include "vembrolix/common/rabbitmq/rules.hpp"

namespace vembrolix::rabbitmq {

// The broker's reply codes (AMQP 0-9-1) that callers decide on, as error codes of reply_category();
// any other code the broker sends keeps its number in the same category, whose messages are the
// protocol's names ("NOT_FOUND").
enum class ReplyCode { not_found = 404, resource_locked = 405, precondition_failed = 406 };

const std::error_category& reply_category() noexcept;
inline std::error_code make_error_code(ReplyCode code) noexcept {
  return {static_cast<int>(code), reply_category()};
}
// Any reply code of the broker's.
inline std::error_code reply_error(int reply_code) noexcept {
  return {reply_code, reply_category()};
}

}  // namespace vembrolix::rabbitmq

template <>
struct std::is_error_code_enum<vembrolix::rabbitmq::ReplyCode> : std::true_type {};

namespace vembrolix::rabbitmq {

// A failure of the AMQP client is an Error. A broker's refusal reads "server channel error 404:
// NOT_FOUND - no queue 'q' in vhost '/'" (reply code, its name, the broker's text) and has the
// broker's reply code; a broken connection or a time-out carries the client's own words and
// Errc::failed, a request that its awaiter cancelled Errc::cancelled.
using common::Errc;
using common::Error;
template <typename T>
using Result = common::Result<T>;
// The text of a request that its awaiter cancelled (a quit cancels every request in progress).
inline constexpr std::string_view kCancelledText = "request cancelled";

// The success value of an operation that has nothing else to return.
struct Ok {
  friend bool operator==(Ok, Ok) = default;
};

// How long the client waits for the broker.
struct ClientTimeouts {
  std::chrono::milliseconds connect{5000};    // TCP (and TLS) connection
  std::chrono::milliseconds handshake{5000};  // AMQP handshake and login
  std::chrono::milliseconds rpc{10000};       // each request that the broker answers
  std::chrono::seconds heartbeat{60};         // asked of the broker; a silent broker is dropped after 2
};

struct QueueCounts {
  std::uint32_t message_count = 0;
  std::uint32_t consumer_count = 0;
};

struct ExchangeOptions {
  bool passive = false;
  bool durable = false;
  bool auto_delete = false;
  bool internal = false;
};

struct QueueOptions {
  bool passive = false;
  bool durable = false;
  bool exclusive = false;
  bool auto_delete = false;
};

struct ConsumeOptions {
  bool no_local = false;
  bool no_ack = false;
  bool exclusive = false;
};

// The largest message body a delivery holds, as the other transports bound a message: a broker (or a
// publisher behind it) decides what a content header announces, and the program must not.
inline constexpr std::uint64_t kMaxDeliveryBody = 1'000'000;
// The most message headers a delivery keeps (a publisher decides how many it sends; one frame bounds
// their bytes).
inline constexpr std::size_t kMaxDeliveryHeaders = 32;

struct Delivery {
  std::string body;
  std::uint64_t delivery_tag = 0;
  bool redelivered = false;
  std::string exchange;
  std::string routing_key;
  // Non-zero when the announced body was larger than kMaxDeliveryBody: its bytes were read and
  // dropped, `body` is empty, and the delivery is for rejecting.
  std::uint64_t dropped_body_size = 0;
  // The message's headers of the kinds a FieldValue holds (every integer kind as a long-long, texts,
  // time stamps), in the order sent, the first kMaxDeliveryHeaders of them; others are left out. A
  // stream's deliveries carry their offset in "x-stream-offset".
  FieldTable headers = {};
};

// What a delivery stream yields besides deliveries.
namespace stream {
using Error = common::Error;  // the channel or the connection failed; every later `next` says the same
struct End {};                // the broker cancelled the consumer (for example its queue was deleted)
struct Cancelled {};          // the awaiter cancelled this wait (a quit, a lost race); the stream goes on
}  // namespace stream
using StreamItem = std::variant<Delivery, stream::Error, stream::End, stream::Cancelled>;

namespace detail {
class ChannelState;
class Connection;
class DeliveryQueue;
}  // namespace detail

// The deliveries of one consumer. Keeps its channel open while it exists.
class DeliveryStream {
 public:
  // The next delivery, in broker order; or the end or failure of the stream. A wait cancelled through
  // Asio's cancellation (a quit, the losing side of a race) ends at once with Cancelled, and loses
  // nothing: a delivery that meets it comes with the following `next`.
  boost::asio::awaitable<StreamItem> next();
  // Acknowledges one delivery, or with `multiple` every one up to it.
  boost::asio::awaitable<Result<Ok>> ack(std::uint64_t delivery_tag, bool multiple = false);
  // Rejects one delivery (multiple false); without requeue the broker dead-letters it.
  boost::asio::awaitable<Result<Ok>> nack(std::uint64_t delivery_tag, bool requeue);

 private:
  friend class Channel;
  DeliveryStream(std::shared_ptr<detail::ChannelState> channel, std::shared_ptr<detail::DeliveryQueue> queue)
      : channel_(std::move(channel)), queue_(std::move(queue)) {}
  std::shared_ptr<detail::ChannelState> channel_;
  std::shared_ptr<detail::DeliveryQueue> queue_;
};

// An open channel. Copies share it; the broker-side channel is closed when the last copy (and the
// last stream consuming on it) is gone. A refused request closes the channel on the broker's side.
class Channel {
 public:
  // Open and not closing, closed or failed, on a live connection.
  bool is_connected() const;
  std::uint16_t number() const;

  boost::asio::awaitable<Result<Ok>> declare_exchange(std::string name, std::string type,
                                                      ExchangeOptions options);
  boost::asio::awaitable<Result<Ok>> delete_exchange(std::string name, bool if_unused);
  boost::asio::awaitable<Result<QueueCounts>> declare_queue(std::string name, QueueOptions options,
                                                            FieldTable arguments);
  // Returns the number of messages deleted with the queue.
  boost::asio::awaitable<Result<std::uint32_t>> delete_queue(std::string name, bool if_unused, bool if_empty);
  boost::asio::awaitable<Result<Ok>> bind_queue(std::string queue, std::string exchange,
                                                std::string routing_key);
  boost::asio::awaitable<Result<Ok>> qos(std::uint16_t prefetch_count, bool global);
  // `arguments` are the consumer's (a stream's offset).
  boost::asio::awaitable<Result<DeliveryStream>> consume(std::string queue, std::string consumer_tag,
                                                         ConsumeOptions options, FieldTable arguments = {});
  // Hands the message to the connection without waiting for the broker (no confirms). Returns at
  // once unless a few MiB of earlier messages still wait for the socket, then waits until this one
  // is written. Fails when the channel or the connection is known to be gone.
  boost::asio::awaitable<Result<Ok>> publish(std::string exchange, std::string routing_key, std::string body);

 private:
  friend class detail::Connection;
  explicit Channel(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState> state_;
};

}  // namespace vembrolix::rabbitmq
