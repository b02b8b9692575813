#include "delivery_queue.hpp"

#include <fmt/format.h>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace vembrolix::rabbitmq::detail {

void DeliveryQueue::resume(Waiter waiter, StreamItem item) {
  asio::post(waiter.executor, [handler = std::move(waiter.handler), item = std::move(item)]() mutable {
    std::move(handler)(std::move(item));
  });
}

void DeliveryQueue::push(Delivery delivery) {
  std::unique_lock lock(mutex_);
  if (last_) return;  // a delivery after the end can only be a stray frame
  if (!waiter_) {
    if (deliveries_.size() >= max_held_ || held_bytes_ + delivery.body.size() > max_held_bytes_) {
      last_ = stream::Error{
          fmt::format("the broker sent more than {} deliveries or {} bytes ahead of the consumer", max_held_,
                      max_held_bytes_)};
      deliveries_.clear();
      held_bytes_ = 0;
      return;
    }
    held_bytes_ += delivery.body.size();
    deliveries_.push_back(std::move(delivery));
    return;
  }
  Waiter waiter = std::move(*waiter_);
  waiter_.reset();
  lock.unlock();
  resume(std::move(waiter), std::move(delivery));
}

void DeliveryQueue::finish(StreamItem last) {
  std::unique_lock lock(mutex_);
  if (last_) return;
  last_ = last;
  if (!waiter_) return;
  Waiter waiter = std::move(*waiter_);
  waiter_.reset();
  lock.unlock();
  resume(std::move(waiter), std::move(last));
}

void DeliveryQueue::cancel() {
  std::unique_lock lock(mutex_);
  if (!waiter_) {
    cancel_pending_ = true;
    return;
  }
  Waiter waiter = std::move(*waiter_);
  waiter_.reset();
  lock.unlock();
  resume(std::move(waiter), stream::Cancelled{});
}

void DeliveryQueue::next(const asio::any_io_executor& executor, Handler handler) {
  Waiter waiter{asio::prefer(executor, asio::execution::outstanding_work.tracked), std::move(handler)};
  std::unique_lock lock(mutex_);
  std::optional<StreamItem> ready;
  // A cancel goes first; a delivery that is already here stays for the following call.
  if (cancel_pending_) {
    cancel_pending_ = false;
    ready = stream::Cancelled{};
  } else if (!deliveries_.empty()) {
    held_bytes_ -= deliveries_.front().body.size();
    ready = std::move(deliveries_.front());
    deliveries_.pop_front();
  } else if (last_) {
    ready = *last_;
  }
  if (!ready) {
    waiter_.emplace(std::move(waiter));
    return;
  }
  lock.unlock();
  resume(std::move(waiter), std::move(*ready));
}

}  // namespace vembrolix::rabbitmq::detail
