#include "vembrolix/common/rabbitmq/async_rw_lock.hpp"

#include <utility>
#include <vector>

namespace vembrolix::rabbitmq {

namespace asio = boost::asio;

asio::awaitable<std::optional<AsyncRwLock::ReadGuard>> AsyncRwLock::read() {
  const bool granted = co_await acquire(false);
  if (!granted) co_return std::nullopt;
  co_return ReadGuard(this);
}

asio::awaitable<std::optional<AsyncRwLock::WriteGuard>> AsyncRwLock::write() {
  const bool granted = co_await acquire(true);
  if (!granted) co_return std::nullopt;
  co_return WriteGuard(this);
}

asio::awaitable<bool> AsyncRwLock::acquire(bool exclusive) {
  auto start = [this, exclusive](const common::CompletionPtr<bool>& granted) { enqueue(exclusive, granted); };
  const common::OnCancel<bool> on_cancel{false};
  co_return co_await common::await_completion<bool>(start, on_cancel);
}

void AsyncRwLock::enqueue(bool exclusive, const common::CompletionPtr<bool>& granted) {
  std::unique_lock lock(mutex_);
  const bool free_now = waiters_.empty() && !writer_ && (!exclusive || readers_ == 0);
  if (!free_now) {
    waiters_.push_back(Waiter{exclusive, granted});
    return;
  }
  if (exclusive) {
    writer_ = true;
  } else {
    ++readers_;
  }
  lock.unlock();
  granted->complete(true);
}

void AsyncRwLock::release(bool exclusive) {
  std::vector<Waiter> granted;
  {
    std::lock_guard lock(mutex_);
    if (exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
    // Hand the lock over in arrival order: a writer once everybody has left, or the run of readers
    // at the head of the queue.
    while (!waiters_.empty() && !writer_) {
      Waiter& next = waiters_.front();
      if (next.exclusive) {
        if (readers_ > 0) break;
        writer_ = true;
      } else {
        ++readers_;
      }
      granted.push_back(std::move(next));
      waiters_.pop_front();
    }
  }
  // A waiter that was cancelled meanwhile does not take its share: it goes to the next in line.
  for (auto& waiter : granted) {
    if (!waiter.granted->complete(true)) release(waiter.exclusive);
  }
}

}  // namespace vembrolix::rabbitmq
