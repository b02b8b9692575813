#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace vembrolix::rabbitmq::detail {

namespace asio = boost::asio;

// The suspended coroutine of one request, completed once from any thread (usually the connection's
// owner thread) and resumed on its own executor. Until then it counts as outstanding work, so the
// awaiting io_context keeps running.
template <typename Result>
class Completion {
 public:
  // The constraint keeps copies and moves of Completion away from this constructor.
  template <typename Handler>
  // NOLINTNEXTLINE(bugprone-forwarding-reference-overload)
  requires(!std::is_same_v<std::decay_t<Handler>, Completion>) explicit Completion(Handler&& handler) {
    auto executor =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    waiting_.emplace(Waiting{std::move(executor), std::forward<Handler>(handler)});
  }

  // Only the first call counts. Afterwards nothing refers to the awaiting context any longer, so the
  // completion may outlive it.
  void complete(Result result) {
    std::optional<Waiting> waiting;
    {
      std::lock_guard lock(mutex_);
      if (!waiting_) return;
      waiting.emplace(std::move(*waiting_));
      waiting_.reset();
    }
    asio::post(waiting->executor,
               [handler = std::move(waiting->handler), result = std::move(result)]() mutable {
                 std::move(handler)(std::move(result));
               });
  }

 private:
  struct Waiting {
    asio::any_io_executor executor;
    asio::any_completion_handler<void(Result)> handler;
  };
  std::mutex mutex_;
  std::optional<Waiting> waiting_;
};

template <typename Result>
using CompletionPtr = std::shared_ptr<Completion<Result>>;

// Runs `start` with a completion and suspends until it is completed. `start` stays owned by the
// caller's frame: Boost 1.81 destroys initiation objects twice under use_awaitable, so the initiation
// holds a plain pointer only.
template <typename Result, typename Start>
asio::awaitable<Result> await_completion(Start& start) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      [start = &start](auto handler) { (*start)(std::make_shared<Completion<Result>>(std::move(handler))); },
      asio::use_awaitable);
}

}  // namespace vembrolix::rabbitmq::detail
