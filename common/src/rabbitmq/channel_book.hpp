#pragma once

// The channel side of one AMQP connection, as the owner thread sees it: channel numbers, requests
// waiting for their replies, consumers and the deliveries being assembled. It reacts to decoded
// frames and to the clock and sends through a Wire, so a test can drive it without a network.

#include <amqp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "delivery_queue.hpp"
#include "vembrolix/common/rabbitmq/client.hpp"

namespace vembrolix::rabbitmq::detail {

using Clock = std::chrono::steady_clock;

// Where the book's frames go. Returns an amqp_status_enum value; a failure is the connection's death,
// which the owner of the wire handles.
class Wire {
 public:
  virtual ~Wire() = default;
  virtual int send_method(std::uint16_t channel, amqp_method_number_t method, void* decoded) = 0;
};

// What the holders of a channel see of it; written by the owner thread.
class ChannelStatus {
 public:
  bool open() const noexcept { return open_.load(); }
  void set_open() { open_.store(true); }
  void close(const std::string& reason);
  // Why the channel is not open (empty while it is).
  std::string reason() const;

 private:
  std::atomic<bool> open_{false};
  mutable std::mutex mutex_;
  std::string reason_;
};

class ChannelBook {
 public:
  // The reply (valid only during the call) or why there is none.
  using Outcome = std::variant<const amqp_method_t*, Error>;
  using Done = std::function<void(const Outcome&)>;
  // Sends a request on the given channel; returns an amqp_status_enum value.
  using Send = std::function<int(Wire&, std::uint16_t channel)>;

  // Identifies one opening of a channel number, which is reused once the channel is closed.
  struct Ticket {
    std::uint16_t number = 0;
    std::uint64_t generation = 0;
  };

  ChannelBook(Wire& wire, std::uint16_t channel_max, Clock::duration rpc_timeout);

  // Takes the lowest free number and sends channel.open; `done` gets the open-ok or the failure.
  // Nothing when every number is taken.
  std::optional<Ticket> open(std::shared_ptr<ChannelStatus> status, Done done, Clock::time_point now);
  // Queues a request on the channel; requests of one channel go out one at a time, each after the
  // previous one's reply. Fails at once when the channel is not open. A basic.consume names the queue
  // that gets its deliveries: it is registered as the consume-ok is read, before any delivery.
  void call(Ticket ticket, Send send, std::vector<amqp_method_number_t> replies, Done done,
            Clock::time_point now, std::shared_ptr<DeliveryQueue> consumer = nullptr);
  // The holders let go (or gave up on a reply): fails what is still pending on the channel with
  // `reason` and closes it on the broker; the number is free again at close-ok.
  void release(Ticket ticket, const std::string& reason = "channel closed by the client");
  bool is_open(Ticket ticket) const;

  // A frame for a channel (not channel 0) from the broker.
  void on_frame(const amqp_frame_t& frame, Clock::time_point now);
  // Fails requests whose reply is overdue; their channels are closed.
  void expire(Clock::time_point now);
  std::optional<Clock::time_point> next_deadline() const;
  // The connection is gone: every request, channel and consumer fails with `reason`.
  void fail_all(const std::string& reason);

  std::size_t channels_in_use() const { return entries_.size(); }

 private:
  enum class Phase { opening, open, closing };

  struct Call {
    Send send;
    std::vector<amqp_method_number_t> replies;
    Done done;
    std::shared_ptr<DeliveryQueue> consumer;
  };

  struct IncomingDelivery {
    std::string consumer_tag;
    Delivery delivery;
    std::optional<std::uint64_t> body_size;  // known once the content header has arrived
    std::uint64_t received = 0;              // body bytes read so far, held or dropped
  };

  struct Entry {
    std::uint64_t generation = 0;
    Phase phase = Phase::opening;
    std::shared_ptr<ChannelStatus> status;
    std::deque<Call> calls;  // the front one is on the wire when `deadline` is set
    std::optional<Clock::time_point> deadline;
    std::map<std::string, std::shared_ptr<DeliveryQueue>> consumers;
    std::optional<IncomingDelivery> incoming;
  };

  Entry* find(Ticket ticket);
  const Entry* find(Ticket ticket) const;
  void send_next(std::uint16_t number, Entry& entry, Clock::time_point now);
  void on_method(std::uint16_t number, Entry& entry, const amqp_method_t& method, Clock::time_point now);
  void on_content(Entry& entry, const amqp_frame_t& frame);
  // Fails everything on the channel; the caller then sends or awaits the close.
  void shut(Entry& entry, const Error& reason);
  // The broker closed the channel: close-ok goes out before the number can be taken again.
  void closed_by_broker(std::uint16_t number, const amqp_channel_close_t& close);
  void start_close(std::uint16_t number, Entry& entry);

  Wire& wire_;
  std::uint16_t channel_max_;
  Clock::duration rpc_timeout_;
  std::uint64_t next_generation_ = 1;
  std::map<std::uint16_t, Entry> entries_;
};

}  // namespace vembrolix::rabbitmq::detail
