#pragma once

// Awaiting a step that a quit must interrupt (a request of the broker client may otherwise wait for
// the broker up to its time-out, about 10 s). The step and the wait for the shutdown flag run side by
// side: whichever ends first (the step also by failing) cancels the other, and this returns once both
// have ended. Every wait in such a step ends promptly when cancelled (broker requests complete as
// cancelled and close their channel), so a quit is not held up and nothing of the step outlives it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "orlenta/core/events.hpp"
#include "orlenta/core/with_helper.hpp"

namespace orlenta::core {

// The step's result, or nothing when the shutdown flag was set first. A step's failure reaches the
// awaiter.
template <typename T>
asio::awaitable<std::optional<T>> unless_shutdown(asio::awaitable<T> step, ShutdownReceiver shutdown) {
  if (shutdown.is_set()) co_return std::nullopt;
  const auto executor = co_await asio::this_coro::executor;
  // Unlike the `||` of Asio's awaitable operators, wait_for_one also ends the race on a failure.
  auto [order, step_failure, result, wait_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, detail::as_optional(std::move(step)), asio::deferred),
          asio::co_spawn(executor, shutdown.wait(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)wait_failure;
  if (order[0] != 0) co_return std::nullopt;
  if (step_failure) std::rethrow_exception(step_failure);
  co_return std::move(result);
}

}  // namespace orlenta::core
