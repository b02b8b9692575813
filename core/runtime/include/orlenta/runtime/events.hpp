#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orlenta/model/alert_row.hpp"
#include "orlenta/model/evaluated_alert.hpp"
#include "vembrolix/common/error.hpp"

namespace vembrolix::common {
template <typename Result>
class Completion;
}  // namespace vembrolix::common

namespace orlenta::runtime {

// What a consumer task hands to the main loop.
namespace event {
// Alerts travel boxed: they are handed on several times between the decoder and the display, and a
// pointer is cheap to move where their dozens of fields are not; boxed, an event takes a tenth of the
// room in the channel's queue.
struct Evaluated {
  std::unique_ptr<model::EvaluatedAlert> alert;
  bool from_history = false;  // read back from a stored history at start: no bell, no notification
};
struct Row {
  std::unique_ptr<model::AlertRow> row;
};
struct News {
  model::NewsContext news;
};
// A connection made, or (by_server) the service's own Status message saying it is connected.
struct Connected {
  bool by_server = false;
};
// A connection lost or not made (`reason`: the failure as the log has it), or (by_server) the
// service's Status message saying it is not connected.
struct Disconnected {
  bool by_server = false;
  std::string reason;
};
// A failure the consumer reports besides logging it.
using Error = vembrolix::common::Error;
}  // namespace event
using ConsumerEvent = std::variant<event::Evaluated, event::Row, event::News, event::Connected,
                                   event::Disconnected, event::Error>;

// Wakes one waiting coroutine from any thread. A notify that finds no waiter is remembered, so a
// waiter that checks its sources, finds nothing and then waits never misses a wake-up.
class Notifier {
 public:
  void notify();
  // Waits for the next notify (ends at once when one came since the last wait, and when cancelled).
  boost::asio::awaitable<void> wait();

 private:
  std::mutex mutex_;
  bool pending_ = false;
  std::shared_ptr<vembrolix::common::Completion<bool>> waiter_;
};

// The bounded event channel: many senders, one receiver, first in first out. A sender waits while
// the queue is full. Once the last sender is gone the receiver sees "closed" after the queued events.
class EventChannel {
 public:
  static constexpr std::size_t kDefaultCapacity = 1000;

  class Sender;
  class Receiver;
  static std::pair<Sender, Receiver> create(std::size_t capacity = kDefaultCapacity);

 private:
  struct State;
};

// A first-in-first-out ring of events whose slots are made once: queueing an event allocates nothing.
class EventRing {
 public:
  explicit EventRing(std::size_t capacity) : slots_(capacity) {}
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  void push_back(ConsumerEvent&& event) {
    slots_[(head_ + size_) % slots_.size()] = std::move(event);
    ++size_;
  }
  ConsumerEvent pop_front() {
    ConsumerEvent event = std::move(slots_[head_]);
    slots_[head_] = event::Connected{};  // lets go of what the moved-from slot may still hold
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return event;
  }
  void clear() {
    while (!empty()) pop_front();
  }

 private:
  std::vector<ConsumerEvent> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

struct EventChannel::State {
  explicit State(std::size_t cap) : capacity(cap), queue(cap) {}
  std::mutex mutex;
  std::size_t capacity;
  EventRing queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::vector<std::shared_ptr<vembrolix::common::Completion<bool>>> waiting_senders;
  std::vector<std::shared_ptr<vembrolix::common::Completion<bool>>> waiting_for_drain;
  std::shared_ptr<Notifier> receiver_notifier;  // told when an event arrives or the channel closes

  // Wakes the senders waiting for room, and those waiting for the queue to drain once it has.
  void wake_senders(std::unique_lock<std::mutex>& lock);
};

class EventChannel::Sender {
 public:
  Sender(const Sender& other);
  Sender(Sender&& other) noexcept;
  Sender& operator=(Sender other) noexcept;
  ~Sender();

  // Queues the event, waiting for room while the channel is full. Returns false when the receiver
  // is gone or the wait for room was cancelled (the event is dropped).
  boost::asio::awaitable<bool> send(ConsumerEvent event);
  // Queues the event only when there is room at once.
  bool try_send(ConsumerEvent& event);
  // True when the receiver has taken every event queued so far (or is gone).
  bool drained() const;
  // Waits until drained() (true), or until the wait is cancelled (false).
  boost::asio::awaitable<bool> wait_drained();

 private:
  friend class EventChannel;
  explicit Sender(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

class EventChannel::Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  struct Closed {};
  struct Empty {};
  // An event, Empty when none is queued yet, Closed once no sender is left and the queue is drained.
  std::variant<ConsumerEvent, Empty, Closed> try_receive();
  // Waits for the next event; nothing once the channel is closed and drained.
  boost::asio::awaitable<std::optional<ConsumerEvent>> receive();
  // The notifier that is told when try_receive may have something new (shared with other sources).
  void set_notifier(std::shared_ptr<Notifier> notifier);

 private:
  friend class EventChannel;
  explicit Receiver(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

using EventSender = EventChannel::Sender;
using EventReceiver = EventChannel::Receiver;

// The shutdown flag: false at first, only ever set to true. Receivers can read it and wait for it; a
// wait is the one way the flag reaches a task (races against it cancel what the task waits for).
class ShutdownSignal {
 public:
  ShutdownSignal();
  void set();
  bool is_set() const noexcept;

  class Receiver;
  // A receiving end for a consumer task.
  Receiver subscribe() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

class ShutdownSignal::Receiver {
 public:
  bool is_set() const noexcept;
  // Waits until the flag is set or `timeout` passes; true when the flag is set.
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout) const;
  // Waits until the flag is set; ends at once, too, when the awaiter is cancelled.
  boost::asio::awaitable<void> wait() const;

 private:
  friend class ShutdownSignal;
  explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

using ShutdownReceiver = ShutdownSignal::Receiver;

// A message as a consumer received it, for a recording.
struct TappedMessage {
  std::string_view text;
  // Non-zero for a message refused for its size (this many bytes): it was never held, `text` is empty.
  std::uint64_t refused_size = 0;

  // Any text is a message as it came.
  template <typename Text>
  requires std::convertible_to<const Text&, std::string_view>
  // NOLINTNEXTLINE(google-explicit-constructor)
  TappedMessage(const Text& message) : text(message) {}  // cppcheck-suppress noExplicitConstructor
  TappedMessage(std::string_view message, std::uint64_t refused) : text(message), refused_size(refused) {}
};

// Told of each message a consumer receives, as it arrived and before it is decoded (for a
// recording). Called on the consumer's strand; it must not block.
using MessageTap = std::function<void(const TappedMessage& message)>;

// The body of the one consumer task: runs until shutdown (or until it gives up) and then returns.
using ConsumerRun = std::function<boost::asio::awaitable<void>(EventSender, ShutdownReceiver)>;

}  // namespace orlenta::runtime
