#pragma once

// The terminal's own queue on the broker: found or created at set-up (the search of QueueSearch,
// carried out against the broker), its claim taken again on every connection (the search carried on
// when another terminal took it meanwhile), consumed from (declared again when the broker has lost
// it), its deliveries settled, and kept bound to its exchange while the consumer runs.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orlenta/amqp/amqp_session.hpp"
#include "vembrolix/common/error.hpp"
#include "vembrolix/common/rabbitmq/pool.hpp"
#include "vembrolix/common/rabbitmq/rules.hpp"

namespace orlenta::amqp {

using vembrolix::common::CommonError;
using vembrolix::common::CommonResult;

// How the queue and its DLQ are declared: its messages live `message_ttl_ms` before they move to the
// DLQ, where they live `dlq_ttl_ms`; both queues expire after `expires_ms` unused, when given; both
// are of `kind`.
struct QueuePlan {
  std::uint64_t message_ttl_ms = 0;
  std::uint64_t dlq_ttl_ms = 0;
  std::optional<std::uint64_t> expires_ms;
  rabbitmq::QueueKind kind = rabbitmq::QueueKind::classic;
};

// Carries the search on from `step` until a queue is found (its claim taken, then declared with its
// DLQ as the plan says, and bound to the search's exchange) or the search fails. Returns the queue's
// name.
boost::asio::awaitable<CommonResult<std::string>> search_queue(rabbitmq::RabbitMQPool& pool,
                                                               QueueSearch& search, QueueSearch::Step step,
                                                               const QueuePlan& plan);

// Declares the search's exchange and finds a queue from the first candidate on (see QueueSearch): an
// unused one is taken over with its arguments asserted again, a missing one created, both as the plan
// says. Returns the queue's name.
boost::asio::awaitable<CommonResult<std::string>> setup_fanout_consumer_queue(rabbitmq::RabbitMQPool& pool,
                                                                              QueueSearch& search,
                                                                              const QueuePlan& plan);

// What consuming from the terminal's queue needs.
struct ConsumeTarget {
  std::shared_ptr<rabbitmq::RabbitMQPool> pool;
  std::string tag;
  std::uint16_t prefetch_count = 0;
  QueuePlan plan;                 // for declaring the queue again
  QueueSearch* search = nullptr;  // the search that found the queue, carried on when it is lost
  // How long a claim found held is tried again before the search goes on: after a connection lost
  // without the broker closing it, the claim may still be this terminal's own (the broker drops an
  // exclusive queue once it notices its connection gone; for a frozen node, once the other nodes
  // give it up).
  std::chrono::steady_clock::duration claim_patience{0};
};

// A new channel (reconnecting first when the connection is dead) with QoS set to the prefetch count,
// consuming from `queue` with the tag, every delivery to be acknowledged. The queue's claim is taken
// first, on this connection: when another terminal holds it (it took the queue while this one was
// away), the search goes on from the next candidate and `queue` becomes the one it finds; after a
// search that found every candidate busy, it starts over from the first. A queue that has gone
// meanwhile (a broker restart drops it) is declared and bound again first.
boost::asio::awaitable<CommonResult<rabbitmq::DeliveryStream>> consume_from_queue(ConsumeTarget target,
                                                                                  std::string& queue);
// Acknowledges or dead-letters a delivery as its reaction says.
boost::asio::awaitable<void> settle(rabbitmq::DeliveryStream& stream, const StreamReaction& reaction);

// Runs `task` with the binding upkeep beside it (a check at once and every 5 minutes of the queue that
// `queue` names then, each failure logged), which ends with it, a check in progress cancelled.
boost::asio::awaitable<void> with_binding_upkeep(boost::asio::awaitable<void> task,
                                                 std::shared_ptr<rabbitmq::RabbitMQPool> pool,
                                                 std::function<std::string()> queue, std::string exchange,
                                                 rabbitmq::QueueKind kind);

}  // namespace orlenta::amqp
