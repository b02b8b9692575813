#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "vembrolix/common/completion.hpp"
#include "vembrolix/common/rabbitmq/client.hpp"

namespace vembrolix::rabbitmq::detail {

// The deliveries of one consumer between the connection's owner thread, which pushes them, and the
// task that takes them. Thread-safe. The broker's prefetch limit keeps it short; a broker that ignores
// the limit (or a prefetch count of 0, no limit) cannot make it grow past `max_held` deliveries or
// `max_held_bytes` of bodies and headers: the stream then fails, the deliveries held are dropped
// unacknowledged (the broker delivers them again once the channel is gone), and the consumer starts
// over. A wait ends only with an item: a delivery, or the stream's end or failure; the awaiter's
// cancellation is the one way to stop waiting (see drop_waiter).
class DeliveryQueue {
 public:
  static constexpr std::size_t kMaxHeld = 65536;
  static constexpr std::size_t kMaxHeldBytes = std::size_t{256} << 20;

  explicit DeliveryQueue(std::size_t max_held = kMaxHeld, std::size_t max_held_bytes = kMaxHeldBytes)
      : max_held_(max_held), max_held_bytes_(max_held_bytes) {}

  void push(Delivery delivery);
  // The stream is over: after the queued deliveries, every `next` yields `last` (an End or an Error).
  void finish(StreamItem last);

  // Completes `done` with the next item: at once when one is there, otherwise when it comes.
  void next(const common::CompletionPtr<StreamItem>& done);
  // The pending `next` was cancelled (it has its Cancelled already): the queue lets go of it. An item
  // that met the cancelled wait stays in the queue for the following `next`.
  void drop_waiter();

 private:
  const std::size_t max_held_;
  const std::size_t max_held_bytes_;
  std::mutex mutex_;
  // Invariants: `waiter_` is set only while `deliveries_` is empty and `last_` is not set (an item
  // that is there completes a `next` at once); `held_bytes_` is what the deliveries held take.
  std::deque<Delivery> deliveries_;
  std::size_t held_bytes_ = 0;
  std::optional<StreamItem> last_;
  common::CompletionPtr<StreamItem> waiter_;
};

}  // namespace vembrolix::rabbitmq::detail
