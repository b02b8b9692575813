#pragma once

// What the messaging library's tests share: a multi-threaded runtime to run coroutines on, a wait for
// the next delivery with a time limit, the log file read back line by line, and the private broker
// started by scripts/broker.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "vembrolix/common/log.hpp"
#include "vembrolix/common/rabbitmq/pool.hpp"

namespace vembrolix::rabbitmq::testing {

namespace asio = boost::asio;

// The next item of a stream (anything with a `next()` of stream items), or the Cancelled of the wait
// that its awaiter cancelled once `limit` had passed: the way a quit or a lost race ends it.
template <typename Stream>
asio::awaitable<StreamItem> next_within(Stream& stream, std::chrono::milliseconds limit) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto [order, failure, item, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, stream.next(), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)failure;
  (void)timer_error;
  co_return item;
}

// Runs coroutines on two threads, each spawned on a strand of its own, as the program's runtime does.
class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(context_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~Runtime() {
    work_.reset();
    context_.stop();
    for (auto& thread : threads_) thread.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  template <typename T>
  std::future<T> spawn(asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(asio::make_strand(context_), deliver(std::move(task), promise),
                   [promise](const std::exception_ptr& failure) {
                     if (failure) promise->set_exception(failure);
                   });
    return future;
  }
  template <typename T>
  T run(asio::awaitable<T> task) {
    return spawn(std::move(task)).get();
  }
  asio::io_context& context() { return context_; }

 private:
  // Unlike use_future, works for results that have no default value.
  template <typename T>
  static asio::awaitable<void> deliver(asio::awaitable<T> task, std::shared_ptr<std::promise<T>> promise) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise->set_value();
    } else {
      // cppcheck-suppress missingReturn ; a coroutine of awaitable<void>
      promise->set_value(co_await std::move(task));
    }
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The log file of one test, with DEBUG records on.
class LogFile {
 public:
  LogFile()
      : path_(std::filesystem::temp_directory_path() /
              ("rabbitmq-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++) + ".log")) {
    std::filesystem::remove(path_);
    common::log::install_file_logger(path_.string(), false);
    common::log::detail::max_level.store(static_cast<int>(common::log::Level::debug));
  }
  ~LogFile() {
    common::log::uninstall();
    std::filesystem::remove(path_);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // The messages (level and text, without the time stamp) from the mark on.
  std::vector<std::string> lines() const {
    std::ifstream file(path_);
    std::vector<std::string> found;
    std::size_t index = 0;
    for (std::string line; std::getline(file, line); ++index) {
      if (index >= mark_ && line.size() > 28) found.push_back(line.substr(28));
    }
    return found;
  }
  // Later reads see only what is logged from now on.
  void mark() {
    std::ifstream file(path_);
    std::size_t count = 0;
    for (std::string line; std::getline(file, line);) ++count;
    mark_ = count;
  }
  std::size_t count(const std::string& line) const {
    std::size_t matches = 0;
    for (const auto& found : lines()) matches += found == line ? 1 : 0;
    return matches;
  }
  bool contains(const std::string& text) const {
    for (const auto& found : lines()) {
      if (found.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string text() const {
    std::string all;
    for (const auto& found : lines()) all += found + "\n";
    return all;
  }

 private:
  static int& counter() {
    static int next = 0;
    return next;
  }
  std::filesystem::path path_;
  std::size_t mark_ = 0;
};

// The broker started by the test fixture (tests/rabbitmq/CMakeLists.txt).
class Broker {
 public:
  // Nothing when the tests run without the fixture (then the broker tests skip).
  static std::optional<Broker> from_environment() {
    const char* dir = std::getenv("ORLENTA_BROKER_DIR");
    if (dir == nullptr) return std::nullopt;
    return Broker(dir, ORLENTA_BROKER_SCRIPT);
  }

  const std::string& dir() const { return dir_; }
  std::string url() const { return read("url"); }
  std::string tls_url() const { return read("tls_url"); }
  std::string password() const { return read("password"); }
  std::string port() const { return read("amqp_port"); }

  void stop() const { ASSERT_EQ(script({"stop"}), 0); }
  void start() const { ASSERT_EQ(script({"start"}), 0); }
  // rabbitmqctl's standard output.
  std::string ctl(const std::string& arguments) const {
    const std::string command = script_ + " ctl " + dir_ + " " + arguments + " 2>/dev/null";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
      ::pclose(pipe);
    }
    return output;
  }

 private:
  Broker(std::string dir, std::string script) : dir_(std::move(dir)), script_(std::move(script)) {}
  std::string read(const std::string& name) const {
    std::ifstream file(dir_ + "/" + name);
    std::string value;
    std::getline(file, value);
    return value;
  }
  int script(const std::vector<std::string>& arguments) const {
    std::string command = script_;
    for (const auto& argument : arguments) command += " " + argument;
    command += " " + dir_ + " >/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_;
  std::string script_;
};

// For tests that need the broker (and skip without one).
class BrokerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = Broker::from_environment();
    if (!found) GTEST_SKIP() << "no broker: run through ctest (tests/rabbitmq)";
    broker_.emplace(*found);
  }
  const Broker& broker() const { return *broker_; }

 private:
  std::optional<Broker> broker_;
};

// For tests that need the broker and a pool on it.
class BrokerPoolFixture : public BrokerFixture {
 protected:
  void SetUp() override {
    BrokerFixture::SetUp();
    if (IsSkipped()) return;
    auto created = runtime.run(RabbitMQPool::create(PoolConfig{broker().url(), 1}));
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<RabbitMQPool>>(created));
    pool = std::get<std::shared_ptr<RabbitMQPool>>(created);
  }
  Channel channel() {
    auto created = runtime.run(pool->create_channel());
    EXPECT_TRUE(std::holds_alternative<Channel>(created));
    return std::get<Channel>(created);
  }

  Runtime runtime;
  std::shared_ptr<RabbitMQPool> pool;
};

}  // namespace vembrolix::rabbitmq::testing
