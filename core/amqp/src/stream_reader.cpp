#include "orlenta/amqp/stream_reader.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <utility>

#include "vembrolix/common/log.hpp"
#include "vembrolix/common/rabbitmq/topology.hpp"

namespace orlenta::amqp {

namespace asio = boost::asio;

namespace {

namespace log = vembrolix::common::log;
using vembrolix::common::CommonError;

// A broker brings its streams back a few seconds after a start.
constexpr std::chrono::seconds kStreamStartPatience{10};
constexpr std::chrono::milliseconds kStreamStartRetry{500};

}  // namespace

// cppcheck-suppress passedByValue ; a coroutine owns copies of its arguments
asio::awaitable<CommonResult<rabbitmq::Ok>> declare_bound_stream(rabbitmq::RabbitMQPool& pool,
                                                                 std::string stream, std::string exchange,
                                                                 std::string max_age) {
  const auto give_up = std::chrono::steady_clock::now() + kStreamStartPatience;
  for (;;) {
    const auto declared = co_await rabbitmq::declare_stream(pool, stream, max_age);
    const auto* failure = std::get_if<CommonError>(&declared);
    if (failure == nullptr) break;
    if (!rabbitmq::is_queue_not_running(failure->error()) || std::chrono::steady_clock::now() > give_up) {
      co_return *failure;
    }
    log::info("Stream {} is not running yet, trying again", stream);
    asio::steady_timer pause(co_await asio::this_coro::executor, kStreamStartRetry);
    co_await pause.async_wait(asio::use_awaitable);  // cancelled (a quit), it throws: no more tries
  }
  co_return co_await rabbitmq::bind_queue(pool, stream, exchange);
}

// cppcheck-suppress passedByValue ; a coroutine owns copies of its arguments
asio::awaitable<CommonResult<StreamReader>> StreamReader::open(rabbitmq::RabbitMQPool& pool,
                                                               std::string stream, std::string tag,
                                                               rabbitmq::StreamOffset from,
                                                               StreamReading reading) {
  auto opened = co_await pool.create_channel();
  if (auto* failure = std::get_if<CommonError>(&opened)) co_return std::move(*failure);
  rabbitmq::Channel& channel = std::get<rabbitmq::Channel>(opened);
  const auto qos = co_await channel.qos(reading.prefetch, false);
  if (const auto* refused = std::get_if<rabbitmq::Error>(&qos)) {
    co_return CommonError::rabbitmq("Failed to set QoS: " + refused->text, refused->code);
  }
  auto consuming = co_await channel.consume(stream, std::move(tag), rabbitmq::ConsumeOptions{},
                                            rabbitmq::stream_offset_arguments(from));
  if (auto* refused = std::get_if<rabbitmq::Error>(&consuming)) {
    co_return CommonError::rabbitmq(fmt::format("Failed to read stream {}: {}", stream, refused->text),
                                    refused->code);
  }
  co_return StreamReader(std::get<rabbitmq::DeliveryStream>(std::move(consuming)), reading.ack_every);
}

asio::awaitable<rabbitmq::StreamItem> StreamReader::next() {
  return deliveries_.next();
}

asio::awaitable<void> StreamReader::done(std::uint64_t delivery_tag) {
  if (++unacked_ == ack_every_) {
    unacked_ = 0;
    const auto acked = co_await deliveries_.ack(delivery_tag, true);
    (void)acked;  // a failed channel shows in the next wait
    // cppcheck-suppress missingReturn ; a coroutine of awaitable<void> ends without co_return
  }
}

std::optional<std::uint64_t> stream_offset_of(const rabbitmq::Delivery& delivery) {
  for (const auto& [key, value] : delivery.headers) {
    if (key != "x-stream-offset") continue;
    const auto* offset = std::get_if<std::int64_t>(&value);
    if (offset == nullptr || *offset < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*offset);
  }
  return std::nullopt;
}

RecentBodies::RecentBodies(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
  ring_.reserve(capacity_);
}

std::uint64_t RecentBodies::fingerprint(std::string_view body) {
  constexpr std::uint64_t kMix = 0x9e3779b97f4a7c15ULL;  // spreads the size over the bits
  return std::hash<std::string_view>{}(body) ^ (body.size() * kMix);
}

void RecentBodies::remember(std::string_view body) {
  const std::uint64_t print = fingerprint(body);
  if (ring_.size() < capacity_) {
    ring_.push_back(print);
  } else {
    prints_.erase(prints_.find(ring_[next_]));
    ring_[next_] = print;
    next_ = (next_ + 1) % capacity_;
  }
  prints_.insert(print);
}

}  // namespace orlenta::amqp
