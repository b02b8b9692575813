#include "vembrolix/common/rabbitmq/async_rw_lock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vembrolix::rabbitmq {

namespace asio = boost::asio;
namespace {

// Tasks on one thread that take the lock, note it, and hold it until released by the test.
class LockScript {
 public:
  void reader(const std::string& name) { spawn(name, false); }
  void writer(const std::string& name) { spawn(name, true); }
  // Runs everything that can run now.
  void settle() {
    context_.restart();
    context_.poll();
  }
  void release(const std::string& name) {
    releases_.at(name)->cancel();
    settle();
  }
  // Cancels the task's wait for the lock.
  void cancel(const std::string& name) {
    cancels_.at(name)->emit(asio::cancellation_type::terminal);
    settle();
  }
  std::vector<std::string> holders;
  std::vector<std::string> gave_up;

 private:
  void spawn(const std::string& name, bool exclusive) {
    auto& signal = cancels_[name];
    signal = std::make_unique<asio::cancellation_signal>();
    asio::co_spawn(context_, hold(name, exclusive),
                   asio::bind_cancellation_slot(signal->slot(), asio::detached));
    settle();
  }
  asio::awaitable<void> hold(std::string name, bool exclusive) {
    std::optional<AsyncRwLock::ReadGuard> read;
    std::optional<AsyncRwLock::WriteGuard> write;
    if (exclusive) {
      auto granted = co_await lock_.write();
      if (granted) write.emplace(std::move(*granted));
    } else {
      auto granted = co_await lock_.read();
      if (granted) read.emplace(std::move(*granted));
    }
    if (!read && !write) {
      gave_up.push_back(name);
      co_return;
    }
    holders.push_back(name);
    auto& release = releases_[name];
    release = std::make_unique<asio::steady_timer>(context_, asio::steady_timer::time_point::max());
    co_await release->async_wait(asio::as_tuple(asio::use_awaitable));
  }

  AsyncRwLock lock_;  // outlives the tasks that the context's destruction may still end
  asio::io_context context_;
  std::map<std::string, std::unique_ptr<asio::steady_timer>> releases_;
  std::map<std::string, std::unique_ptr<asio::cancellation_signal>> cancels_;
};

TEST(AsyncRwLockTest, ReadersShareAndAWaitingWriterIsNotOvertaken) {
  LockScript script;
  script.reader("r1");
  script.reader("r2");
  EXPECT_EQ(script.holders, (std::vector<std::string>{"r1", "r2"}));

  script.writer("w");
  script.reader("r3");  // came after the writer: waits behind it
  EXPECT_EQ(script.holders.size(), 2U);

  script.release("r1");
  EXPECT_EQ(script.holders.size(), 2U);
  script.release("r2");
  EXPECT_EQ(script.holders, (std::vector<std::string>{"r1", "r2", "w"}));

  script.writer("w2");
  script.release("w");
  // r3 arrived before w2, so it goes first, and w2 waits for it.
  EXPECT_EQ(script.holders, (std::vector<std::string>{"r1", "r2", "w", "r3"}));
  script.release("r3");
  EXPECT_EQ(script.holders, (std::vector<std::string>{"r1", "r2", "w", "r3", "w2"}));
  script.release("w2");
}

TEST(AsyncRwLockTest, QueuedReadersEnterTogether) {
  LockScript script;
  script.writer("w");
  script.reader("r1");
  script.reader("r2");
  script.writer("w2");
  script.release("w");
  EXPECT_EQ(script.holders, (std::vector<std::string>{"w", "r1", "r2"}));
  script.release("r1");
  script.release("r2");
  EXPECT_EQ(script.holders, (std::vector<std::string>{"w", "r1", "r2", "w2"}));
  script.release("w2");
}

// A quit cancels a task that waits for the lock: it gets nothing, and the share it would have been
// granted goes on to the next in line instead of being held by nobody for ever.
TEST(AsyncRwLockTest, ACancelledWaiterGetsNothingAndPassesItsTurnOn) {
  LockScript script;
  script.writer("w");
  script.reader("r1");
  script.writer("w2");
  script.writer("w3");
  script.cancel("r1");
  script.cancel("w3");
  EXPECT_EQ(script.gave_up, (std::vector<std::string>{"r1", "w3"}));
  script.release("w");
  EXPECT_EQ(script.holders, (std::vector<std::string>{"w", "w2"}));
  script.release("w2");
  script.reader("r2");
  EXPECT_EQ(script.holders, (std::vector<std::string>{"w", "w2", "r2"}));
  script.release("r2");
}

}  // namespace
}  // namespace vembrolix::rabbitmq
