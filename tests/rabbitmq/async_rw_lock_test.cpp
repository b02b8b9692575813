#include "vembrolix/common/rabbitmq/async_rw_lock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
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
  std::vector<std::string> holders;

 private:
  void spawn(const std::string& name, bool exclusive) {
    asio::co_spawn(context_, hold(name, exclusive), asio::detached);
    settle();
  }
  asio::awaitable<void> hold(std::string name, bool exclusive) {
    std::optional<AsyncRwLock::ReadGuard> read;
    std::optional<AsyncRwLock::WriteGuard> write;
    if (exclusive) {
      write.emplace(co_await lock_.write());
    } else {
      read.emplace(co_await lock_.read());
    }
    holders.push_back(name);
    auto& release = releases_[name];
    release = std::make_unique<asio::steady_timer>(context_, asio::steady_timer::time_point::max());
    co_await release->async_wait(asio::as_tuple(asio::use_awaitable));
  }

  AsyncRwLock lock_;  // outlives the tasks that the context's destruction may still end
  asio::io_context context_;
  std::map<std::string, std::unique_ptr<asio::steady_timer>> releases_;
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

}  // namespace
}  // namespace vembrolix::rabbitmq
