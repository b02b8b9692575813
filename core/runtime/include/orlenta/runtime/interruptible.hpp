#pragma once

// Awaiting a step that a quit or a time limit must interrupt (a broker request that may otherwise
// wait up to its time-out, a connect to a server that says nothing). The step and the interrupting
// wait run side by side: whichever ends first (the step also by failing) cancels the other, and the
// await returns once both have ended. Every wait in such a step ends promptly when cancelled, so
// nothing of the step outlives the await.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "orlenta/runtime/events.hpp"
#include "orlenta/runtime/with_helper.hpp"

namespace orlenta::runtime {

namespace detail {

// The step's result, or nothing when `interruption` ended first. A step's failure reaches the
// awaiter.
template <typename T>
boost::asio::awaitable<std::optional<T>> unless(boost::asio::awaitable<T> step,
                                                boost::asio::awaitable<void> interruption) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  // Unlike the `||` of Asio's awaitable operators, wait_for_one also ends the race on a failure.
  auto [order, step_failure, result, interruption_failure] =
      co_await asio::experimental::make_parallel_group(
          // cppcheck-suppress accessMoved ; moved once, into the group
          asio::co_spawn(executor, as_optional(std::move(step)), asio::deferred),
          // cppcheck-suppress accessMoved ; moved once, into the group
          asio::co_spawn(executor, std::move(interruption), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)interruption_failure;
  if (order[0] != 0) co_return std::nullopt;
  if (step_failure) std::rethrow_exception(step_failure);
  co_return std::move(result);
}

inline boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace detail

// The step's result, or nothing when the shutdown flag was set first.
template <typename T>
boost::asio::awaitable<std::optional<T>> unless_shutdown(boost::asio::awaitable<T> step,
                                                         ShutdownReceiver shutdown) {
  if (shutdown.is_set()) co_return std::nullopt;
  co_return co_await detail::unless(std::move(step), shutdown.wait());
}

// The step's result, or nothing when `limit` passed first.
template <typename T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit,
                                                boost::asio::awaitable<T> step) {
  co_return co_await detail::unless(std::move(step),
                                    detail::sleep_until(std::chrono::steady_clock::now() + limit));
}

}  // namespace orlenta::runtime
