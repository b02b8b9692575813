#include "vembrolix/common/rabbitmq/async_rw_lock.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <vector>

namespace vembrolix::rabbitmq {

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  // The initiation holds a plain pointer only: Boost 1.81 destroys initiation objects twice under
  // use_awaitable.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [lock = this](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        lock->acquire(false, std::move(executor), std::move(handler));
      },
      asio::use_awaitable);
  co_return ReadGuard(this);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [lock = this](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        lock->acquire(true, std::move(executor), std::move(handler));
      },
      asio::use_awaitable);
  co_return WriteGuard(this);
}

namespace {
void resume(const asio::any_io_executor& executor, asio::any_completion_handler<void()> handler) {
  asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(); });
}
}  // namespace

void AsyncRwLock::acquire(bool exclusive, asio::any_io_executor executor,
                          asio::any_completion_handler<void()> handler) {
  std::unique_lock lock(mutex_);
  const bool free_now = waiters_.empty() && !writer_ && (!exclusive || readers_ == 0);
  if (!free_now) {
    waiters_.push_back(Waiter{exclusive, std::move(executor), std::move(handler)});
    return;
  }
  if (exclusive) {
    writer_ = true;
  } else {
    ++readers_;
  }
  lock.unlock();
  resume(executor, std::move(handler));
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
  for (auto& waiter : granted) resume(waiter.executor, std::move(waiter.handler));
}

}  // namespace vembrolix::rabbitmq
