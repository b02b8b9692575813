#pragma once

// The terminal's own queue on the broker: found or created at set-up (the search of QueueSearch,
// carried out against the broker), consumed from (declared again when the broker has lost it), its
// deliveries settled, and kept bound to its exchange while the consumer runs.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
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

// Finds a queue for the base name among `attempts` candidates (see QueueSearch) after declaring the
// exchange: an unused one is taken over with its arguments asserted again, a missing one created; both
// as the plan of the other arguments says. Returns the queue's name.
boost::asio::awaitable<CommonResult<std::string>> setup_fanout_consumer_queue(
    rabbitmq::RabbitMQPool& pool, std::string exchange, std::string base, std::uint64_t message_ttl_ms,
    std::uint64_t dlq_ttl_ms, std::optional<std::uint64_t> expires_ms, std::uint32_t attempts,
    rabbitmq::QueueKind kind = rabbitmq::QueueKind::classic);

// What consuming from the terminal's queue needs.
struct ConsumeTarget {
  std::shared_ptr<rabbitmq::RabbitMQPool> pool;
  std::string queue;
  std::string exchange;
  std::string tag;
  std::uint16_t prefetch_count = 0;
  QueuePlan plan;  // for declaring the queue again
};

// A new channel (reconnecting first when the connection is dead) with QoS set to the prefetch count,
// consuming from the queue with the tag, every delivery to be acknowledged. A queue that has gone
// meanwhile (a broker restart drops it) is declared and bound again first.
boost::asio::awaitable<CommonResult<rabbitmq::DeliveryStream>> consume_from_queue(ConsumeTarget target);

// Acknowledges or dead-letters a delivery as its reaction says.
boost::asio::awaitable<void> settle(rabbitmq::DeliveryStream& stream, const StreamReaction& reaction);

// Runs `task` with the binding upkeep beside it (a check at once and every 5 minutes, each failure
// logged), which ends with it, a check in progress cancelled.
boost::asio::awaitable<void> with_binding_upkeep(boost::asio::awaitable<void> task,
                                                 std::shared_ptr<rabbitmq::RabbitMQPool> pool,
                                                 std::string queue, std::string exchange,
                                                 rabbitmq::QueueKind kind);

}  // namespace orlenta::amqp
