#pragma once

// A task with a helper beside it for as long as it runs (the interrupt listener beside the program,
// the ticker and the key reader beside the main loop). When the task ends, whichever way, the helper
// is cancelled, and the task's outcome is given (or its failure rethrown) once the helper has ended:
// nothing outlives the await, and nothing needs stopping from outside.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace orlenta::runtime {

namespace detail {

// The helper, then an idle wait: a helper that is done early (or failed) waits for the cancellation
// that the task's end brings, so only that end decides when the pair is over.
inline boost::asio::awaitable<void> until_cancelled(boost::asio::awaitable<void> helper) {
  namespace asio = boost::asio;
  try {
    co_await std::move(helper);
  } catch (const std::exception&) {
    // A helper's failure is its own: the task goes on.
  }
  asio::steady_timer idle(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await idle.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Asio gives a failed task's result as a default value, which not every result has.
template <typename T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}

}  // namespace detail

template <typename T>
boost::asio::awaitable<T> with_helper(boost::asio::awaitable<T> task, boost::asio::awaitable<void> helper) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  auto [order, task_failure, result, helper_failure] =
      co_await asio::experimental::make_parallel_group(
          // cppcheck-suppress accessMoved ; moved once, into the group
          asio::co_spawn(executor, detail::as_optional(std::move(task)), asio::deferred),
          // cppcheck-suppress accessMoved ; moved once, into the group
          asio::co_spawn(executor, detail::until_cancelled(std::move(helper)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)helper_failure;
  if (task_failure) std::rethrow_exception(task_failure);
  co_return std::move(*result);
}

inline boost::asio::awaitable<void> with_helper(boost::asio::awaitable<void> task,
                                                boost::asio::awaitable<void> helper) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  auto [order, task_failure, helper_failure] =
      co_await asio::experimental::make_parallel_group(
          // cppcheck-suppress accessMoved ; moved once, into the group
          asio::co_spawn(executor, std::move(task), asio::deferred),
          // cppcheck-suppress accessMoved ; moved once, into the group
          asio::co_spawn(executor, detail::until_cancelled(std::move(helper)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)helper_failure;
  // cppcheck-suppress missingReturn ; a coroutine of awaitable<void> ends without co_return
  if (task_failure) std::rethrow_exception(task_failure);
}

}  // namespace orlenta::runtime
