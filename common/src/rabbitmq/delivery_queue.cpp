#include "delivery_queue.hpp"

#include <fmt/format.h>

#include <utility>

namespace vembrolix::rabbitmq::detail {

namespace {

// What a held delivery takes, as far as the broker decides it.
std::size_t held_size(const Delivery& delivery) {
  std::size_t size = delivery.body.size();
  for (const auto& [key, value] : delivery.headers) {
    size += key.size() + sizeof(FieldValue);
    if (const auto* text = std::get_if<std::string>(&value)) size += text->size();
  }
  return size;
}

}  // namespace

void DeliveryQueue::push(Delivery delivery) {
  StreamItem item(std::move(delivery));
  std::unique_lock lock(mutex_);
  if (last_) return;  // a delivery after the end can only be a stray frame
  // A waiter is there only while nothing is queued. One whose wait was cancelled meanwhile does not
  // take the delivery, which then goes to the waiter after it, or into the queue.
  while (waiter_) {
    const common::CompletionPtr<StreamItem> waiter = std::exchange(waiter_, nullptr);
    lock.unlock();
    if (waiter->try_complete(item)) return;
    lock.lock();
  }
  Delivery& held = std::get<Delivery>(item);
  const std::size_t size = held_size(held);
  if (deliveries_.size() >= max_held_ || held_bytes_ + size > max_held_bytes_) {
    last_ =
        stream::Error{fmt::format("the broker sent more than {} deliveries or {} bytes ahead of the consumer",
                                  max_held_, max_held_bytes_)};
    deliveries_.clear();
    held_bytes_ = 0;
    return;
  }
  held_bytes_ += size;
  deliveries_.push_back(std::move(held));
}

void DeliveryQueue::finish(StreamItem last) {
  std::unique_lock lock(mutex_);
  if (last_) return;
  last_ = last;
  if (!waiter_) return;
  const common::CompletionPtr<StreamItem> waiter = std::exchange(waiter_, nullptr);
  lock.unlock();
  waiter->complete(std::move(last));  // a cancelled wait leaves `last_` for the following one
}

void DeliveryQueue::drop_waiter() {
  std::lock_guard lock(mutex_);
  waiter_ = nullptr;
}

void DeliveryQueue::next(const common::CompletionPtr<StreamItem>& done) {
  std::unique_lock lock(mutex_);
  std::optional<StreamItem> ready;
  if (!deliveries_.empty()) {
    held_bytes_ -= held_size(deliveries_.front());
    ready = std::move(deliveries_.front());
    deliveries_.pop_front();
  } else if (last_) {
    ready = *last_;
  }
  if (!ready) {
    waiter_ = done;
    return;
  }
  lock.unlock();
  done->complete(std::move(*ready));
}

}  // namespace vembrolix::rabbitmq::detail
