#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <mutex>
#include <optional>

#include "vembrolix/common/completion.hpp"

namespace vembrolix::rabbitmq {

// A reader-writer lock for coroutines: a waiting task is suspended, not its thread. Waiters are
// served in arrival order, so a waiting writer is never overtaken by readers that came after it;
// readers queued together are let in together. A granted waiter resumes on its own executor; a
// cancelled one gets nothing, and the grant that finds it gone passes the lock on.
class AsyncRwLock {
 public:
  class ReadGuard;
  class WriteGuard;

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // The lock, or nothing when the wait for it was cancelled.
  boost::asio::awaitable<std::optional<ReadGuard>> read();
  boost::asio::awaitable<std::optional<WriteGuard>> write();

 private:
  struct Waiter {
    bool exclusive;
    common::CompletionPtr<bool> granted;
  };

  boost::asio::awaitable<bool> acquire(bool exclusive);
  // Takes the lock at once when nobody holds or waits for it in a conflicting way; otherwise queues.
  void enqueue(bool exclusive, const common::CompletionPtr<bool>& granted);
  void release(bool exclusive);

  std::mutex mutex_;
  int readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

// Holds shared access until destroyed.
class AsyncRwLock::ReadGuard {
 public:
  explicit ReadGuard(AsyncRwLock* lock) : lock_(lock) {}
  ReadGuard(ReadGuard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
  ReadGuard& operator=(ReadGuard&&) = delete;
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ~ReadGuard() { unlock(); }
  void unlock() {
    if (lock_ != nullptr) std::exchange(lock_, nullptr)->release(false);
  }

 private:
  AsyncRwLock* lock_;
};

// Holds exclusive access until destroyed.
class AsyncRwLock::WriteGuard {
 public:
  explicit WriteGuard(AsyncRwLock* lock) : lock_(lock) {}
  WriteGuard(WriteGuard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
  WriteGuard& operator=(WriteGuard&&) = delete;
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard() { unlock(); }
  void unlock() {
    if (lock_ != nullptr) std::exchange(lock_, nullptr)->release(true);
  }

 private:
  AsyncRwLock* lock_;
};

}  // namespace vembrolix::rabbitmq
