#pragma once

// The one way a coroutine waits for an answer from elsewhere (another thread, a callback, another
// task): a request to the broker, a name lookup, room in the event channel, a lock, a delivery. The
// answer completes the wait once; a cancelled wait completes at once with a stand-in result.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace vembrolix::common {

// A suspended coroutine, completed once from any thread and resumed on its own executor. Until then
// it counts as outstanding work, so the awaiting io_context keeps running.
template <typename Result>
class Completion {
 public:
  // The constraint keeps copies and moves of Completion away from this constructor.
  template <typename Handler>
  // NOLINTNEXTLINE(bugprone-forwarding-reference-overload)
  requires(!std::is_same_v<std::decay_t<Handler>, Completion>) explicit Completion(Handler&& handler) {
    auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
    waiting_.emplace(Waiting{std::move(executor), std::forward<Handler>(handler)});
  }

  // Only the first call counts, and it alone returns true. Afterwards nothing refers to the awaiting
  // context any longer, so the completion may outlive it.
  bool complete(Result result) { return try_complete(result); }

  // As complete, but `result` is taken only when it is delivered: a caller whose item found the wait
  // already over (cancelled) still has it.
  bool try_complete(Result& result) {
    std::optional<Waiting> waiting;
    {
      std::lock_guard lock(mutex_);
      if (!waiting_) return false;
      waiting.emplace(std::move(*waiting_));
      waiting_.reset();
    }
    // Deferred, not posted: when the completing code runs on one of the awaiter's threads (the
    // consumer handing over an event, the ticker), the awaiter runs next on that same thread instead
    // of waking another thread for it, which spares a thread hand-off per event. From any other
    // thread it is a post. Either way the awaiter never runs inline.
    boost::asio::defer(waiting->executor,
                       [handler = std::move(waiting->handler), result = std::move(result)]() mutable {
                         std::move(handler)(std::move(result));
                       });
    return true;
  }

 private:
  struct Waiting {
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void(Result)> handler;
  };
  std::mutex mutex_;
  std::optional<Waiting> waiting_;
};

template <typename Result>
using CompletionPtr = std::shared_ptr<Completion<Result>>;

// What a cancelled request completes with, and what it leaves to do: `cancelled` is the result the
// awaiter gets at once; `let_go` runs after it, on the awaiter's thread, so that whatever the request
// started (a reply still to come on a channel, a connection being made) is stopped or never taken
// for the answer to another request.
template <typename Result>
struct OnCancel {
  Result cancelled;
  std::function<void()> let_go = [] {};
};

// Runs `start` with a completion and suspends until it is completed, or until the awaiter is
// cancelled (a quit cancels every wait in progress): then with `on_cancel.cancelled`, and the late
// answer, if any, is dropped. `start` stays owned by the caller's frame: Boost 1.81
// destroys initiation objects twice under use_awaitable, so the initiation holds plain pointers only.
template <typename Result, typename Start>
boost::asio::awaitable<Result> await_completion(Start& start, const OnCancel<Result>& on_cancel) {
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Result)>(
      [start = &start, on_cancel = &on_cancel](auto handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto completion = std::make_shared<Completion<Result>>(std::move(handler));
        if (slot.is_connected()) {
          slot.assign(
              [weak = std::weak_ptr(completion), cancelled = *on_cancel](boost::asio::cancellation_type) {
                const auto waiting = weak.lock();
                if (waiting && waiting->complete(cancelled.cancelled)) cancelled.let_go();
              });
        }
        (*start)(completion);
      },
      boost::asio::use_awaitable);
}

}  // namespace vembrolix::common
