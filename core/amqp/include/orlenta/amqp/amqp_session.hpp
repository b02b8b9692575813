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
#include <unordered_map>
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
// queues are bound to the same fanout exchange, so one publication reaches both with the same bytes.
// The history is read until it reaches the newest live alerts held (one of the last kLiveEdge): it
// has then shown everything older. A queue taken over with a backlog holds alerts that the history
// shows too, and may have lost some of its backlog to expiry, which the history still has: so the
// history goes on past the first alert both have, and a held alert that the history has shown (a
// twin) is dropped, at its arrival or when the held ones are handed over.
class CatchUpJoin {
 public:
  // What is held at most: at 1,000 alerts/s of 1.3 KB, two and a half minutes of catching up
  // (half an hour of history reads in about a minute and a half).
  static constexpr std::size_t kMaxHeldBytes = std::size_t{192} << 20;
  // The history meets the live queue at one of this many newest held alerts (at 1,000 alerts/s, a
  // tenth of a second: publishers on several channels may reach the two queues in orders that differ
  // by a little).
  static constexpr std::size_t kLiveEdge = 100;
  // How many of the last shown history alerts are remembered (by a 64-bit hash of the body and its
  // size): the live queue's backlog of 5 seconds and the catch-up's own time at 1,000 alerts/s
  // are a fraction of it.
  static constexpr std::size_t kShownRemembered = 65536;

  CatchUpJoin();

  // Holds a live alert's body (decoded again when handed over: a decoded alert takes twice the
  // room). False once the held bodies pass kMaxHeldBytes: the catch-up must end.
  bool hold(std::string body);
  // True when one of the newest kLiveEdge held live alerts has this body: the history has caught up.
  bool meets_live(std::string_view body) const;
  // A history alert was shown / a live one is the twin of a recently shown one.
  void shown_from_history(std::string_view body);
  bool was_shown(std::string_view body) const { return shown_.contains(fingerprint(body)); }
  std::size_t held_count() const { return held_.size(); }
  // The held events in arrival order, but for the twins of shown history alerts; nothing is held
  // afterwards.
  std::deque<std::string> take_held();

 private:
  static std::uint64_t fingerprint(std::string_view body);

  std::deque<std::string> held_;  // a deque keeps its elements in place, so the views below stay valid
  std::unordered_map<std::string_view, std::size_t> arrivals_;  // a body's last place in `held_`
  std::size_t held_bytes_ = 0;
  std::vector<std::uint64_t> shown_ring_;  // the last kShownRemembered fingerprints, oldest overwritten
  std::size_t shown_next_ = 0;
  std::unordered_multiset<std::uint64_t> shown_;
};

}  // namespace orlenta::amqp
