#pragma once

// A task with a helper beside it for as long as it runs (the interrupt listener beside the program,
// the ticker and the key reader beside the main loop, the binding upkeep beside the AMQP consumer).
// When the task ends, whichever way, the helper is cancelled, and the task's outcome is given (or its
// failure rethrown) once the helper has ended: nothing outlives the await, and nothing needs stopping
// from outside. A helper that ends first, or fails, leaves the task running.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace orlenta::runtime {

namespace detail {

// Asio gives a failed task's result as a default value, which not every result has.
template <typename T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}

// A task without a result, ending with one: the pair's condition tells the ends apart by it.
struct TaskEnded {};
inline boost::asio::awaitable<TaskEnded> ended(boost::asio::awaitable<void> task) {
  co_await std::move(task);
  co_return TaskEnded{};
}

// Ends the pair when the task ends (its completion carries a result, the helper's none): then the
// helper is cancelled. The helper's end cancels nothing.
struct WhenTheTaskEnds {
  template <typename Result>
  boost::asio::cancellation_type_t operator()(const std::exception_ptr& /*failure*/,
                                              const Result& /*result*/) const noexcept {
    return boost::asio::cancellation_type::all;
  }
  boost::asio::cancellation_type_t operator()(const std::exception_ptr& /*failure*/) const noexcept {
    return boost::asio::cancellation_type::none;
  }
};

// Runs the pair; returns the task's failure (if any) and its result.
template <typename Result>
boost::asio::awaitable<std::pair<std::exception_ptr, Result>> run_pair(boost::asio::awaitable<Result> task,
                                                                       boost::asio::awaitable<void> helper) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  auto [order, task_failure, result, helper_failure] =
      co_await asio::experimental::make_parallel_group(
          // cppcheck-suppress accessMoved ; moved once, into the group
          asio::co_spawn(executor, std::move(task), asio::deferred),
          // cppcheck-suppress accessMoved ; moved once, into the group
          asio::co_spawn(executor, std::move(helper), asio::deferred))
          .async_wait(WhenTheTaskEnds{}, asio::use_awaitable);
  (void)order;
  (void)helper_failure;  // a helper's failure is its own: the task went on
  co_return std::pair<std::exception_ptr, Result>(task_failure, std::move(result));
}

}  // namespace detail

template <typename T>
boost::asio::awaitable<T> with_helper(boost::asio::awaitable<T> task, boost::asio::awaitable<void> helper) {
  auto [failure, result] = co_await detail::run_pair(detail::as_optional(std::move(task)), std::move(helper));
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

inline boost::asio::awaitable<void> with_helper(boost::asio::awaitable<void> task,
                                                boost::asio::awaitable<void> helper) {
  auto [failure, ended] = co_await detail::run_pair(detail::ended(std::move(task)), std::move(helper));
  (void)ended;
  // cppcheck-suppress missingReturn ; a coroutine of awaitable<void> ends without co_return
  if (failure) std::rethrow_exception(failure);
}

}  // namespace orlenta::runtime
