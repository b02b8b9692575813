#include "orlenta/runtime/interruptible.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orlenta::runtime {

namespace asio = boost::asio;
namespace {

using namespace std::chrono_literals;
constexpr auto kPatience = 20s;

// A step that waits until the test opens its gate, then returns `value`; `cancelled` tells whether its
// wait ended by cancellation.
// cppcheck-suppress passedByValue ; a coroutine owns copies of its arguments
asio::awaitable<int> behind_gate(std::shared_ptr<asio::steady_timer> gate, int value,
                                 std::shared_ptr<std::atomic<bool>> cancelled = {},
                                 std::shared_ptr<std::promise<void>> waiting = {}) {
  if (waiting) waiting->set_value();
  auto [error] = co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
  if (cancelled) cancelled->store(error == asio::error::operation_aborted);
  co_return value;
}

asio::awaitable<int> failing_step() {
  throw std::runtime_error("step failed");
  // cppcheck-suppress unreachableCode ; the co_return makes it a coroutine
  co_return 0;
}

class UnlessShutdown : public ::testing::Test {
 protected:
  UnlessShutdown() : strand_(asio::make_strand(io_)), gate_(std::make_shared<asio::steady_timer>(strand_)) {
    gate_->expires_at(asio::steady_timer::time_point::max());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~UnlessShutdown() override {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  // Runs the awaiting side on the strand; its result arrives through the future.
  std::future<std::optional<int>> await(asio::awaitable<int> step) {
    auto promise = std::make_shared<std::promise<std::optional<int>>>();
    auto result = promise->get_future();
    asio::co_spawn(strand_, unless_shutdown(std::move(step), signal_.subscribe()),
                   [promise](const std::exception_ptr& failure, std::optional<int> value) {
                     if (failure) {
                       promise->set_exception(failure);
                     } else {
                       promise->set_value(value);
                     }
                   });
    return result;
  }
  // Ends the step's wait, or lets it pass at once when it has not started waiting yet.
  void open_gate() {
    asio::post(strand_, [gate = gate_] { gate->expires_at(asio::steady_timer::time_point::min()); });
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::strand<asio::io_context::executor_type> strand_;
  std::shared_ptr<asio::steady_timer> gate_;
  ShutdownSignal signal_;
  std::vector<std::thread> threads_;
};

TEST_F(UnlessShutdown, GivesTheStepsResult) {
  auto result = await(behind_gate(gate_, 42));
  open_gate();
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(result.get(), 42);
}

TEST_F(UnlessShutdown, CancelsAStepThatHangsAndReturnsOnceTheStepHasEnded) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto waiting = std::make_shared<std::promise<void>>();
  auto started = waiting->get_future();
  auto result = await(behind_gate(gate_, 42, cancelled, waiting));
  ASSERT_EQ(started.wait_for(kPatience), std::future_status::ready);
  signal_.set();
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(result.get(), std::nullopt);
  // The step's wait ended as cancelled before the awaiter got its answer: nothing of it runs on.
  EXPECT_TRUE(cancelled->load());
}

TEST_F(UnlessShutdown, AFlagSetBeforehandReturnsAtOnceAndAFailureReachesTheAwaiter) {
  signal_.set();
  auto result = await(behind_gate(gate_, 1));
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(result.get(), std::nullopt);
  open_gate();

  ShutdownSignal fresh;
  signal_ = fresh;
  auto failed = await(failing_step());
  ASSERT_EQ(failed.wait_for(kPatience), std::future_status::ready);
  EXPECT_THROW(failed.get(), std::runtime_error);
}

// A connect to a server that says nothing: the time limit cancels the step and the await gives
// nothing; a step within its limit gives its result.
TEST(Within, CancelsAStepThatOutlastsItsLimitAndGivesTheResultOfOneThatDoesNot) {
  asio::io_context io;
  auto gate = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::optional<int>> late;
  asio::co_spawn(io, within(50ms, behind_gate(gate, 1, cancelled)),
                 [&](const std::exception_ptr&, std::optional<int> value) { late = value; });
  io.run_for(kPatience);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(*late, std::nullopt);
  EXPECT_TRUE(cancelled->load());

  io.restart();
  gate->expires_at(asio::steady_timer::time_point::min());
  std::optional<std::optional<int>> in_time;
  asio::co_spawn(io, within(kPatience, behind_gate(gate, 2)),
                 [&](const std::exception_ptr&, std::optional<int> value) { in_time = value; });
  io.run_for(kPatience);
  ASSERT_TRUE(in_time.has_value());
  EXPECT_EQ(*in_time, std::optional<int>(2));
}

}  // namespace
}  // namespace orlenta::runtime
