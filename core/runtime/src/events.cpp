#include "orlenta/runtime/events.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <utility>

#include "vembrolix/common/completion.hpp"

namespace orlenta::runtime {

namespace asio = boost::asio;

namespace common = vembrolix::common;

void Notifier::notify() {
  std::lock_guard lock(mutex_);
  const auto waiter = std::exchange(waiter_, nullptr);
  // A waiter that was cancelled meanwhile takes nothing: the wake-up is kept for the next.
  if (!waiter || !waiter->complete(true)) pending_ = true;
}

asio::awaitable<void> Notifier::wait() {
  auto start = [this](const common::CompletionPtr<bool>& woken) {
    std::unique_lock lock(mutex_);
    if (!std::exchange(pending_, false)) {
      waiter_ = woken;
      return;
    }
    lock.unlock();
    woken->complete(true);
  };
  const common::OnCancel<bool> on_cancel{false};
  co_await common::await_completion<bool>(start, on_cancel);
}

// ---- event channel ----

std::pair<EventChannel::Sender, EventChannel::Receiver> EventChannel::create(std::size_t capacity) {
  auto state = std::make_shared<State>(capacity);
  return {Sender(state), Receiver(state)};
}

void EventChannel::State::wake_senders(std::unique_lock<std::mutex>& lock) {
  auto waiting = std::move(waiting_senders);
  waiting_senders.clear();
  if (!receiver_alive || queue.empty()) {
    waiting.insert(waiting.end(), waiting_for_drain.begin(), waiting_for_drain.end());
    waiting_for_drain.clear();
  }
  lock.unlock();
  for (const auto& waiter : waiting) waiter->complete(true);
}

EventChannel::Sender::Sender(std::shared_ptr<State> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

EventChannel::Sender::Sender(const Sender& other) : Sender(other.state_) {}

EventChannel::Sender::Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}

EventChannel::Sender& EventChannel::Sender::operator=(Sender other) noexcept {
  std::swap(state_, other.state_);
  return *this;
}

EventChannel::Sender::~Sender() {
  if (!state_) return;
  std::shared_ptr<Notifier> notifier;
  {
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) notifier = state_->receiver_notifier;
  }
  if (notifier) notifier->notify();
}

bool EventChannel::Sender::drained() const {
  const std::lock_guard lock(state_->mutex);
  return !state_->receiver_alive || state_->queue.empty();
}

asio::awaitable<bool> EventChannel::Sender::wait_drained() {
  auto start = [state = state_.get()](const common::CompletionPtr<bool>& drained) {
    std::unique_lock lock(state->mutex);
    if (state->receiver_alive && !state->queue.empty()) {
      state->waiting_for_drain.push_back(drained);
      return;
    }
    lock.unlock();
    drained->complete(true);
  };
  const common::OnCancel<bool> on_cancel{false};
  co_return co_await common::await_completion<bool>(start, on_cancel);
}

bool EventChannel::Sender::try_send(ConsumerEvent& event) {
  std::unique_lock lock(state_->mutex);
  if (!state_->receiver_alive || state_->queue.size() >= state_->capacity) return false;
  state_->queue.push_back(std::move(event));
  auto notifier = state_->receiver_notifier;
  lock.unlock();
  if (notifier) notifier->notify();
  return true;
}

asio::awaitable<bool> EventChannel::Sender::send(ConsumerEvent event) {
  for (;;) {
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) co_return false;
    if (state_->queue.size() < state_->capacity) {
      state_->queue.push_back(std::move(event));
      auto notifier = state_->receiver_notifier;
      lock.unlock();
      if (notifier) notifier->notify();
      co_return true;
    }
    lock.unlock();
    // Full: wait until the receiver takes something (or goes away), then try again.
    auto start = [state = state_.get()](const common::CompletionPtr<bool>& room) {
      std::unique_lock inner(state->mutex);
      if (state->receiver_alive && state->queue.size() >= state->capacity) {
        state->waiting_senders.push_back(room);
        return;
      }
      inner.unlock();
      room->complete(true);
    };
    const common::OnCancel<bool> on_cancel{false};
    const bool woken = co_await common::await_completion<bool>(start, on_cancel);
    if (!woken) co_return false;
  }
}

EventChannel::Receiver::Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

EventChannel::Receiver::~Receiver() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->receiver_alive = false;
  state_->queue.clear();
  state_->wake_senders(lock);
}

void EventChannel::Receiver::set_notifier(std::shared_ptr<Notifier> notifier) {
  std::lock_guard lock(state_->mutex);
  state_->receiver_notifier = std::move(notifier);
}

std::variant<ConsumerEvent, EventChannel::Receiver::Empty, EventChannel::Receiver::Closed>
EventChannel::Receiver::try_receive() {
  std::unique_lock lock(state_->mutex);
  if (state_->queue.empty()) {
    if (state_->senders == 0) return Closed{};
    return Empty{};
  }
  ConsumerEvent event = state_->queue.pop_front();
  if (!state_->waiting_senders.empty() || (state_->queue.empty() && !state_->waiting_for_drain.empty())) {
    state_->wake_senders(lock);
  }
  return event;
}

asio::awaitable<std::optional<ConsumerEvent>> EventChannel::Receiver::receive() {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_notifier) state_->receiver_notifier = std::make_shared<Notifier>();
  }
  auto notifier = state_->receiver_notifier;
  for (;;) {
    auto result = try_receive();
    if (auto* event = std::get_if<ConsumerEvent>(&result)) co_return std::move(*event);
    if (std::holds_alternative<Closed>(result)) co_return std::nullopt;
    co_await notifier->wait();
  }
}

// ---- shutdown signal ----

struct ShutdownSignal::Shared {
  std::atomic<bool> flag{false};
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, common::CompletionPtr<bool>> waiters;  // the waits in progress
};

ShutdownSignal::ShutdownSignal() : shared_(std::make_shared<Shared>()) {}

void ShutdownSignal::set() {
  std::map<std::uint64_t, common::CompletionPtr<bool>> waiters;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->flag.exchange(true)) return;
    waiters.swap(shared_->waiters);
  }
  for (auto& [id, waiter] : waiters) waiter->complete(true);
}

bool ShutdownSignal::is_set() const noexcept {
  return shared_->flag.load();
}

ShutdownSignal::Receiver ShutdownSignal::subscribe() const {
  return Receiver(shared_);
}

bool ShutdownSignal::Receiver::is_set() const noexcept {
  return shared_->flag.load();
}

asio::awaitable<bool> ShutdownSignal::Receiver::wait_for(std::chrono::steady_clock::duration timeout) const {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer pause(co_await asio::this_coro::executor, timeout);
  co_await (wait() || pause.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return is_set();
}

asio::awaitable<void> ShutdownSignal::Receiver::wait() const {
  const std::shared_ptr<Shared> shared = shared_;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(shared->mutex);
    id = shared->next_id++;
  }
  auto start = [shared, id](const common::CompletionPtr<bool>& woken) {
    std::unique_lock lock(shared->mutex);
    if (!shared->flag.load()) {
      shared->waiters.emplace(id, woken);
      return;
    }
    lock.unlock();
    woken->complete(true);
  };
  // A cancelled wait (the losing side of a race) leaves the list at once.
  const common::OnCancel<bool> on_cancel{false, [shared, id] {
                                           std::lock_guard lock(shared->mutex);
                                           shared->waiters.erase(id);
                                         }};
  co_await common::await_completion<bool>(start, on_cancel);
}

}  // namespace orlenta::runtime
