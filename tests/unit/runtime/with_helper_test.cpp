#include "orlenta/runtime/with_helper.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orlenta::runtime {
namespace {

namespace asio = boost::asio;

// What happened, in order.
using Journal = std::shared_ptr<std::vector<std::string>>;

// A task that takes a moment, then gives `value` or fails.
// cppcheck-suppress passedByValue ; a coroutine owns copies of its arguments
asio::awaitable<int> task(Journal journal, int value, bool fails) {
  // A duration, not the literal 20ms, which cppcheck cannot parse.
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
  co_await pause.async_wait(asio::use_awaitable);
  journal->push_back("task ends");
  if (fails) throw std::runtime_error("task failed");
  co_return value;
}

// What the helper does: waits until it is cancelled, is done at once, or fails at once.
enum class Helper { waits, done_early, fails_early };

// cppcheck-suppress passedByValue ; a coroutine owns copies of its arguments
asio::awaitable<void> helper(Journal journal, Helper does) {
  if (does == Helper::done_early) {
    journal->push_back("helper done early");
    co_return;
  }
  if (does == Helper::fails_early) {
    journal->push_back("helper fails early");
    throw std::runtime_error("helper failed");
    // cppcheck-suppress missingReturn ; a coroutine of awaitable<void> ends without co_return
  }
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  auto [error] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
  journal->push_back(error == asio::error::operation_aborted ? "helper cancelled" : "helper woke");
}

// The task without a result.
// cppcheck-suppress passedByValue ; a coroutine owns copies of its arguments
asio::awaitable<void> void_task(Journal journal, bool fails) {
  co_await task(std::move(journal), 0, fails);
}

// Runs the pair on a strand of a context of its own until everything has ended; the void task when
// `with_result` is false.
std::optional<int> run(const Journal& journal, bool task_fails, Helper helper_does, bool with_result) {
  asio::io_context context;
  std::optional<int> result;
  const auto reached = [journal](const std::exception_ptr& failure) {
    journal->push_back(failure ? "failure reaches the awaiter" : "result reaches the awaiter");
  };
  if (with_result) {
    asio::co_spawn(asio::make_strand(context),
                   with_helper(task(journal, 7, task_fails), helper(journal, helper_does)),
                   [&](const std::exception_ptr& failure, int value) {
                     reached(failure);
                     if (!failure) result = value;
                   });
  } else {
    asio::co_spawn(asio::make_strand(context),
                   with_helper(void_task(journal, task_fails), helper(journal, helper_does)),
                   [&](const std::exception_ptr& failure) {
                     reached(failure);
                     if (!failure) result = 7;
                   });
  }
  context.run();  // returns only once nothing of the pair is left
  return result;
}

TEST(WithHelper, TheHelperIsCancelledWhenTheTaskEndsAndHasEndedBeforeTheAwaiterResumes) {
  struct Case {
    std::string name;
    bool task_fails;
    Helper helper_does;
    std::optional<int> result;
    std::vector<std::string> journal;
  };
  const std::vector<Case> cases = {
      {"task done", false, Helper::waits, 7, {"task ends", "helper cancelled", "result reaches the awaiter"}},
      {"task failed",
       true,
       Helper::waits,
       std::nullopt,
       {"task ends", "helper cancelled", "failure reaches the awaiter"}},
      {"helper done early: the task goes on",
       false,
       Helper::done_early,
       7,
       {"helper done early", "task ends", "result reaches the awaiter"}},
      {"helper failed early: the task goes on",
       false,
       Helper::fails_early,
       7,
       {"helper fails early", "task ends", "result reaches the awaiter"}},
  };
  for (const bool with_result : {true, false}) {
    for (const Case& given : cases) {
      SCOPED_TRACE(given.name + (with_result ? "" : ", a task without a result"));
      auto journal = std::make_shared<std::vector<std::string>>();
      EXPECT_EQ(run(journal, given.task_fails, given.helper_does, with_result), given.result);
      EXPECT_EQ(*journal, given.journal);
    }
  }
}

}  // namespace
}  // namespace orlenta::runtime
