#pragma once

// What the AMQP consumer decides without a broker: the names of its queues, the search for a queue
// that no other terminal consumes from, and the reaction to each thing its delivery stream yields.
// The I/O around these lives in amqp_consumer.cpp.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "orlenta/runtime/events.hpp"
#include "orlenta/runtime/log_line.hpp"
#include "orlenta/runtime/reconnect_loop.hpp"
#include "vembrolix/common/rabbitmq/client.hpp"

namespace orlenta::amqp {

namespace rabbitmq = vembrolix::rabbitmq;

// "orlenta-" and the consumer name: the base of the queue names, and the consumer tag.
std::string base_name(std::string_view consumer_name);
// Candidate k: the base name itself for k = 0, then the base name, "-" and k.
std::string candidate_name(std::string_view base, std::uint32_t k);
// The exchange, ".", and the candidate.
std::string queue_name(std::string_view exchange, std::string_view candidate);
// The queue's dead-letter queue: its name and ".dlq".
std::string dlq_name(std::string_view queue);

// The stream that keeps the exchange's alerts for terminals catching up: the exchange and ".history".
std::string history_name(std::string_view exchange);

// The search for a queue nobody consumes from. Terminals that share a consumer name try the
// candidates in order: a queue that exists without consumers is taken over (its arguments asserted
// again), a missing one is created, a busy one is passed by.
class QueueSearch {
 public:
  QueueSearch(std::string exchange, std::string base, std::uint64_t message_ttl_ms, std::uint32_t attempts);

  // Declare the queue passively and report the outcome to `checked`.
  struct Check {
    std::string queue;
  };
  // Declare the queue with its DLQ, bind it to the exchange and consume from it.
  struct Claim {
    std::string queue;
    std::optional<runtime::LogLine> once_claimed;  // logged once the declaration and the bind have succeeded
  };
  // The search failed with this message.
  struct Fail {
    std::string message;
  };
  using Step = std::variant<Check, Claim, Fail>;
  struct Decision {
    std::optional<runtime::LogLine> log;  // logged before the step is taken
    Step step;
  };

  Step start();
  // The outcome of the passive declaration of the last Check.
  Decision checked(const rabbitmq::ClientResult<rabbitmq::QueueCounts>& outcome);

 private:
  std::string queue_of(std::uint32_t k) const;
  Step check_candidate();

  std::string exchange_;
  std::string base_;
  std::uint64_t message_ttl_ms_;
  std::uint32_t attempts_;
  std::uint32_t candidate_ = 0;
};

// What the session does with one item of its delivery stream.
struct StreamReaction {
  enum class Settle {
    none,
    ack,     // acknowledge, once the event has been handed to the main loop
    reject,  // reject without requeueing: the broker moves the message to the DLQ
  };
  std::optional<runtime::LogLine> log;
  std::optional<runtime::ConsumerEvent> event;
  Settle settle = Settle::none;
  std::uint64_t delivery_tag = 0;
  std::optional<runtime::SessionEnd> end;  // the session ends this way
};

// A decodable body becomes an Evaluated event and is acknowledged; an undecodable one is logged and
// dead-lettered; a failed stream ends the session with an Error event, an ended one without. A
// cancelled wait changes nothing: the caller looks at the shutdown flag.
StreamReaction react_to(rabbitmq::StreamItem item);

// Where a catch-up from the history stream meets the live queue. While the history is read, the live
// queue's alerts are held here (acknowledged at once: left in the queue they would expire). Both
// queues are bound to the same fanout exchange, so one publication reaches both with the same bytes:
// the first history message whose body a held alert has is where the live queue began, and from it on
// the history repeats what is held. The history is shown up to there, the held alerts after it.
// A live queue that already held messages when it was taken over can deliver one after the history
// has shown it: such a twin of a recently shown history alert is not held.
class CatchUpJoin {
 public:
  // What is held at most: at 1,000 alerts/s, about 50 seconds of catching up.
  static constexpr std::size_t kMaxHeldBytes = std::size_t{64} << 20;
  // How many of the last shown history alerts are remembered (by a 64-bit hash of the body and its
  // size): the live queue's backlog of 5 seconds and the catch-up's own time at 1,000 alerts/s
  // are a fraction of it.
  static constexpr std::size_t kShownRemembered = 65536;

  CatchUpJoin();

  // Holds a live alert (its event, decoded). False once the held bodies pass kMaxHeldBytes: the
  // catch-up must end.
  bool hold(std::string body, runtime::ConsumerEvent event);
  // True when a held live alert has this body: the history has reached the live queue.
  bool meets_live(std::string_view body) const { return bodies_.contains(body); }
  // A history alert was shown / a live one is the twin of a recently shown one.
  void shown_from_history(std::string_view body);
  bool was_shown(std::string_view body) const { return shown_.contains(fingerprint(body)); }
  std::size_t held_count() const { return held_.size(); }
  // The held events in arrival order; nothing is held afterwards.
  std::deque<runtime::ConsumerEvent> take_held();

 private:
  static std::uint64_t fingerprint(std::string_view body);

  struct Held {
    std::string body;
    runtime::ConsumerEvent event;
  };
  std::deque<Held> held_;  // a deque keeps its elements in place, so the views below stay valid
  std::unordered_set<std::string_view> bodies_;
  std::size_t held_bytes_ = 0;
  std::vector<std::uint64_t> shown_ring_;  // the last kShownRemembered fingerprints, oldest overwritten
  std::size_t shown_next_ = 0;
  std::unordered_multiset<std::uint64_t> shown_;
};

}  // namespace orlenta::amqp
