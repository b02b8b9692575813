#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <deque>
#include <mutex>
#include <optional>

#include "vembrolix/common/rabbitmq/client.hpp"

namespace vembrolix::rabbitmq::detail {

// The deliveries of one consumer between the connection's owner thread, which pushes them, and the
// task that takes them. Thread-safe. Its size is bounded by the broker's prefetch limit.
class DeliveryQueue {
 public:
  void push(Delivery delivery);
  // The stream is over: after the queued deliveries, every `next` yields `last` (an End or an Error).
  void finish(StreamItem last);
  // Completes the pending `next` with Cancelled, or the following one when none is pending.
  void cancel();

  using Handler = asio::any_completion_handler<void(StreamItem)>;
  // `executor` is the handler's own; the item is delivered there.
  void next(const asio::any_io_executor& executor, Handler handler);

 private:
  struct Waiter {
    asio::any_io_executor executor;  // tracked: the awaiting context keeps running meanwhile
    Handler handler;
  };
  static void resume(Waiter waiter, StreamItem item);

  std::mutex mutex_;
  std::deque<Delivery> deliveries_;
  std::optional<StreamItem> last_;
  bool cancel_pending_ = false;
  std::optional<Waiter> waiter_;
};

}  // namespace vembrolix::rabbitmq::detail
