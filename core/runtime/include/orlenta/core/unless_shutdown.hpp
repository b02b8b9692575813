#pragma once

// Awaiting a step that nothing can interrupt (a request of the broker client runs until the broker
// answers or the client's own time-out, up to about 10 s) without holding up a quit. The step runs as
// a task of its own; the awaiting coroutine returns as soon as the shutdown flag is set and leaves the
// step to finish by itself, its result dropped.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "orlenta/core/events.hpp"

namespace orlenta::core {

namespace detail {

template <typename T>
struct StepState {
  std::mutex mutex;
  std::optional<T> result;
  std::exception_ptr failure;
  Notifier wake;  // told when the step ends and when the shutdown flag is set
};

// `keep_alive` holds what the step refers to (the broker pool) until the step has ended, also when
// nobody waits for it any longer.
template <typename T>
asio::awaitable<void> run_step(asio::awaitable<T> step, std::shared_ptr<StepState<T>> state,
                               [[maybe_unused]] std::shared_ptr<const void> keep_alive) {
  T result = co_await std::move(step);
  {
    std::lock_guard lock(state->mutex);
    state->result.emplace(std::move(result));
  }
  state->wake.notify();
}

}  // namespace detail

// The step's result, or nothing when the shutdown flag was set first.
template <typename T>
asio::awaitable<std::optional<T>> unless_shutdown(asio::awaitable<T> step, ShutdownReceiver shutdown,
                                                  std::shared_ptr<const void> keep_alive = nullptr) {
  auto state = std::make_shared<detail::StepState<T>>();
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, detail::run_step(std::move(step), state, std::move(keep_alive)),
                 [state](const std::exception_ptr& failure) {
                   if (!failure) return;
                   {
                     std::lock_guard lock(state->mutex);
                     state->failure = failure;
                   }
                   state->wake.notify();
                 });
  const auto subscription = shutdown.on_set([state] { state->wake.notify(); });
  for (;;) {
    if (shutdown.is_set()) co_return std::nullopt;
    std::optional<T> result;
    std::exception_ptr failure;
    {
      std::lock_guard lock(state->mutex);
      result.swap(state->result);
      failure = state->failure;
    }
    if (failure) std::rethrow_exception(failure);
    if (result) co_return result;
    co_await state->wake.async_wait(asio::use_awaitable);
  }
}

}  // namespace orlenta::core
