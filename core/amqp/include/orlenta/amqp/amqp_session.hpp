#pragma once

// What the AMQP consumer decides without a broker: the names of its queues, the search for a queue
// that no other terminal consumes from, and the reaction to each thing its delivery stream yields.
// The I/O around these lives in terminal_queue.cpp, amqp_consumer.cpp and catch_up.cpp.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
// The queue's claim: an exclusive queue of that name (its name and ".claim") that only one connection
// can hold, so two terminals that both found the queue unused cannot both take it.
std::string claim_name(std::string_view queue);

// The stream that keeps the exchange's alerts for terminals catching up: the exchange and ".history".
std::string history_name(std::string_view exchange);

// The search for a queue nobody consumes from. Terminals that share a consumer name try the
// candidates in order: a queue that exists without consumers is taken over (its arguments asserted
// again), a missing one is created, a busy one is passed by. A claim starts with the queue's claim
// (see claim_name): one that another terminal holds sends the search on to the next candidate.
class QueueSearch {
 public:
  QueueSearch(std::string exchange, std::string base, std::uint64_t message_ttl_ms, std::uint32_t attempts);

  // Declare the queue passively and report the outcome to `checked`.
  struct Check {
    std::string queue;
  };
  // Take the queue's claim, then declare the queue with its DLQ, bind it to the exchange and consume
  // from it.
  struct Claim {
    std::string queue;
    std::optional<runtime::LogLine> once_claimed;  // logged once the declaration and the bind have succeeded
  };
  // The search failed with this message.
  using Fail = vembrolix::common::Error;
  using Step = std::variant<Check, Claim, Fail>;
  struct Decision {
    std::optional<runtime::LogLine> log;  // logged before the step is taken
    Step step;
  };

  Step start();
  // The outcome of the passive declaration of the last Check.
  Decision checked(const rabbitmq::Result<rabbitmq::QueueCounts>& outcome);
  // The claim of the last Claim, or of the queue found last (after a reconnect), is held by another
  // terminal.
  Decision claimed_elsewhere();
  // The last step was a Fail for want of a free candidate: a search after it starts over.
  bool exhausted() const { return candidate_ >= attempts_; }
  const std::string& exchange() const { return exchange_; }

 private:
  std::string queue_of(std::uint32_t k) const;
  Step check_candidate();

  std::string exchange_;
  std::string base_;
  std::uint64_t message_ttl_ms_;
  std::uint32_t attempts_;
  std::uint32_t candidate_ = 0;
};

// The dead-letter queue's message count as read at a moment.
struct DeadLetterCount {
  std::uint64_t messages = 0;
  std::chrono::steady_clock::time_point at;
};
// How many alerts expired into the dead-letter queue while the terminal was away: the count now, less
// the count before (unless that was read longer than the dead-letter queue's TTL ago: those messages
// have left it since) and less the bodies the terminal rejected into it itself meanwhile.
std::uint64_t expired_while_away(const std::optional<DeadLetterCount>& before, const DeadLetterCount& now,
                                 std::uint64_t rejected, std::chrono::milliseconds dlq_ttl);

// The broker closed the connection (its connection.close: "server connection error 320:
// CONNECTION_FORCED", "541: INTERNAL_ERROR"), as opposed to a lost socket or missed heartbeats, which
// the broker may not have noticed yet.
bool closed_by_the_broker(const vembrolix::common::Error& error);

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

}  // namespace orlenta::amqp
