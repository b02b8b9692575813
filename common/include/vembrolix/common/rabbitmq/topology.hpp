#pragma once

// Exchanges, queues with dead-letter queues, and keeping a queue bound to its exchange.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vembrolix/common/rabbitmq/pool.hpp"
#include "vembrolix/common/rabbitmq/rules.hpp"

namespace vembrolix::rabbitmq {

// Declares a durable fanout exchange (no whitelist check).
boost::asio::awaitable<CommonResult<Ok>> declare_fanout_exchange(RabbitMQPool& pool, std::string exchange);

// Binds the queue to a fanout exchange of KNOWN_EXCHANGES, declaring the exchange first.
boost::asio::awaitable<CommonResult<Ok>> bind_queue(RabbitMQPool& pool, std::string queue,
                                                    std::string exchange);

// Declares a queue whose rejected and expired messages go to `dlq`, and the DLQ. A queue that exists
// with other arguments is deleted (its messages are lost) and declared anew, and so is the DLQ.
// Full form: the queue's messages live `message_ttl_ms`, the DLQ's `dlq_ttl_ms`; both expire after
// `expires_ms` unused, when given. Both queues are of `kind` (a queue of the other kind is migrated).
boost::asio::awaitable<CommonResult<Ok>> declare_queue_with_dlq_ttl(
    RabbitMQPool& pool, std::string queue, std::string dlq, std::uint64_t message_ttl_ms,
    std::uint64_t dlq_ttl_ms, std::optional<std::uint64_t> expires_ms, QueueKind kind = QueueKind::classic);
// Reduced form: only the dead-letter arguments on the queue, only the TTL on the DLQ.
boost::asio::awaitable<CommonResult<Ok>> declare_queue_with_dlq(RabbitMQPool& pool, std::string queue,
                                                                std::string dlq, std::uint64_t dlq_ttl_ms,
                                                                QueueKind kind = QueueKind::classic);

// Declares a durable stream keeping its messages `max_age` (see parse_stream_age). A stream that
// exists with other arguments is shared as it is: it holds what other consumers read, so it is never
// re-created.
boost::asio::awaitable<CommonResult<Ok>> declare_stream(RabbitMQPool& pool, std::string stream,
                                                        std::string max_age);

// Binds again; re-creates the exchange, the queue (reduced form of `kind`, DLQ queue + ".dlq" living
// 60 s) or both when the broker says they are missing, and binds once more.
boost::asio::awaitable<CommonResult<Ok>> verify_binding(RabbitMQPool& pool, std::string queue,
                                                        std::string exchange,
                                                        QueueKind kind = QueueKind::classic);

inline constexpr std::chrono::seconds kBindingCheckPeriod{300};

// Verifies the binding at once and then every `period` (missed checks are skipped, never made up;
// checks never overlap), logging each failure. Runs until its executor stops or it is cancelled.
// `period` differs from kBindingCheckPeriod only in tests.
boost::asio::awaitable<void> run_binding_maintenance(
    std::shared_ptr<RabbitMQPool> pool, std::string queue, std::string exchange,
    QueueKind kind = QueueKind::classic, std::chrono::steady_clock::duration period = kBindingCheckPeriod);
// The same for a queue that may change while the upkeep runs (a terminal whose queue was claimed by
// another one goes on with another queue): `queue` names it at each check.
boost::asio::awaitable<void> run_binding_maintenance(
    std::shared_ptr<RabbitMQPool> pool, std::function<std::string()> queue, std::string exchange,
    QueueKind kind = QueueKind::classic, std::chrono::steady_clock::duration period = kBindingCheckPeriod);

}  // namespace vembrolix::rabbitmq
