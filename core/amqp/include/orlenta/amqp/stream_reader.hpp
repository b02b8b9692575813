#pragma once

// Reading a RabbitMQ stream (`x-queue-type: stream`), which keeps every message bound to it for a time
// whoever has read it: the stream declared (or found) and bound to its exchange, and a consumer on a
// channel of its own reading it from an offset of its choosing, with its own prefetch and
// acknowledgements in batches; each delivery carries its offset. And the recognition of bodies shown
// recently, for a reader that may meet a message a second time.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vembrolix/common/error.hpp"
#include "vembrolix/common/rabbitmq/client.hpp"
#include "vembrolix/common/rabbitmq/pool.hpp"
#include "vembrolix/common/rabbitmq/rules.hpp"

namespace orlenta::amqp {

namespace rabbitmq = vembrolix::rabbitmq;
using vembrolix::common::CommonResult;

// Declares the durable stream keeping its messages `max_age` (a stream age, as "24h"; one declared
// with other arguments is read as it is) and binds it to the exchange. A broker brings its streams
// back a few seconds after it starts: a stream that is not running yet is tried again for a while.
boost::asio::awaitable<CommonResult<rabbitmq::Ok>> declare_bound_stream(rabbitmq::RabbitMQPool& pool,
                                                                        std::string stream,
                                                                        std::string exchange,
                                                                        std::string max_age);

// How a reader consumes.
struct StreamReading {
  // A stream delivers to a consumer only with a prefetch count; this many keep it streaming between
  // the acknowledgements.
  std::uint16_t prefetch = 1000;
  // Deliveries are acknowledged together, every this many (one frame, not one each: the broker's work
  // per acknowledgement bounds the pace).
  std::uint64_t ack_every = 100;
};

// A consumer of a stream, on a channel that it alone uses: the channel closes with the reader.
class StreamReader {
 public:
  // Opens a new channel and consumes `stream` from `from` with `tag`. Fails with "Failed to set QoS: "
  // or "Failed to read stream <stream>: " and the client's text.
  static boost::asio::awaitable<CommonResult<StreamReader>> open(rabbitmq::RabbitMQPool& pool,
                                                                 std::string stream, std::string tag,
                                                                 rabbitmq::StreamOffset from,
                                                                 StreamReading reading = {});

  // The next delivery, in the stream's order (its offset: stream_offset_of), or the stream's failure
  // or end. A cancelled wait ends at once with Cancelled and loses nothing.
  boost::asio::awaitable<rabbitmq::StreamItem> next();
  // The caller is done with the delivery of `delivery_tag`, the newest so far: every `ack_every` of
  // them one acknowledgement settles all. A stream keeps its messages whatever the answer: the
  // acknowledgements only make room for more under the prefetch count.
  boost::asio::awaitable<void> done(std::uint64_t delivery_tag);

 private:
  StreamReader(rabbitmq::DeliveryStream deliveries, std::uint64_t ack_every)
      : deliveries_(std::move(deliveries)), ack_every_(ack_every) {}

  rabbitmq::DeliveryStream deliveries_;
  std::uint64_t ack_every_;
  std::uint64_t unacked_ = 0;
};

// The offset a stream's delivery carries ("x-stream-offset"); nothing for a delivery without one.
std::optional<std::uint64_t> stream_offset_of(const rabbitmq::Delivery& delivery);

// The bodies shown most recently, by a 64-bit hash of the body and its size: a reader that may meet a
// message twice (another queue bound to the same exchange, a publisher that sends again) recognises
// what it has shown. Two bodies of one hash pass for one: with 65,536 remembered, about one body in
// 2^48.
class RecentBodies {
 public:
  static constexpr std::size_t kRemembered = 65536;

  explicit RecentBodies(std::size_t capacity = kRemembered);

  // Remembers the body, forgetting the oldest one once `capacity` are remembered.
  void remember(std::string_view body);
  bool contains(std::string_view body) const { return prints_.contains(fingerprint(body)); }

 private:
  static std::uint64_t fingerprint(std::string_view body);

  std::size_t capacity_;
  std::vector<std::uint64_t> ring_;  // the last `capacity_` fingerprints, the oldest overwritten
  std::size_t next_ = 0;
  std::unordered_multiset<std::uint64_t> prints_;
};

}  // namespace orlenta::amqp
