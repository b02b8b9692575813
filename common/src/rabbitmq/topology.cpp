#include "vembrolix/common/rabbitmq/topology.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vembrolix/common/log.hpp"
#include "vembrolix/common/rabbitmq/rules.hpp"

namespace vembrolix::rabbitmq {

namespace asio = boost::asio;

namespace log = vembrolix::common::log;

namespace {

constexpr ExchangeOptions kFanoutExchange{
    .passive = false, .durable = true, .auto_delete = false, .internal = false};
// Quorum queues must be durable; classic ones are not, so that a broker restart drops them.
constexpr QueueOptions consumer_queue_options(QueueKind kind) {
  return QueueOptions{
      .passive = false, .durable = kind == QueueKind::quorum, .exclusive = false, .auto_delete = false};
}
constexpr std::uint64_t kRepairDlqTtlMs = 60000;

// The client's failure under the library's words; its code stays for the callers to decide on.
CommonError failed(std::string context, const Error& failure) {
  return CommonError::rabbitmq(std::move(context) + failure.text, failure.code);
}

// The texts of one queue's declaration, which differ between the main queue and its DLQ.
struct DeclareTexts {
  std::string declared;                  // INFO
  std::string migrating;                 // WARN
  std::string migration_channel_failed;  // followed by the error's display text
  std::string delete_failed;             // followed by the client's text
  std::string deleted;                   // INFO
  std::string recreate_failed;           // followed by the client's text
  std::string recreated;                 // INFO
  std::string declare_failed;            // followed by the client's text
};

// Declares the queue on `channel`; when the broker refuses it for differing arguments, deletes it and
// declares it again on a fresh channel (the refusal closed the first one). One migration at most.
asio::awaitable<CommonResult<Ok>> declare_or_migrate(RabbitMQPool& pool, Channel& channel,
                                                     const std::string& name, QueueOptions options,
                                                     const FieldTable& arguments, const DeclareTexts& texts) {
  auto declared = co_await channel.declare_queue(name, options, arguments);
  if (std::holds_alternative<QueueCounts>(declared)) {
    log::info("{}", texts.declared);
    co_return Ok{};
  }
  const Error& refusal = std::get<Error>(declared);
  if (!is_inequivalent_arguments(refusal)) co_return failed(texts.declare_failed, refusal);

  log::warn("{}", texts.migrating);
  auto migration = co_await pool.create_channel();
  if (auto* failure = std::get_if<CommonError>(&migration)) {
    co_return CommonError::rabbitmq(texts.migration_channel_failed + failure->display(),
                                    failure->error().code);
  }
  Channel& fresh = std::get<Channel>(migration);
  auto deleted = co_await fresh.delete_queue(name, false, false);
  if (auto* failure = std::get_if<Error>(&deleted)) co_return failed(texts.delete_failed, *failure);
  log::info("{}", texts.deleted);
  auto recreated = co_await fresh.declare_queue(name, options, arguments);
  if (auto* failure = std::get_if<Error>(&recreated)) co_return failed(texts.recreate_failed, *failure);
  log::info("{}", texts.recreated);
  co_return Ok{};
}

asio::awaitable<CommonResult<Ok>> declare_queue_pair(RabbitMQPool& pool, const DlqPlan& plan) {
  auto obtained = co_await pool.get_channel();
  if (auto* failure = std::get_if<CommonError>(&obtained)) co_return *failure;
  const std::string& queue = plan.queue;
  const std::string& dlq = plan.dlq;
  const bool full = plan.message_ttl_ms.has_value();
  const std::uint64_t ttl = plan.message_ttl_ms.value_or(0);

  const DeclareTexts queue_texts{
      full ? fmt::format("Declared queue: {} (message TTL: {}ms)", queue, ttl) : "Declared queue: " + queue,
      fmt::format("Queue {} exists with different arguments, deleting and recreating...", queue),
      "Failed to create migration channel: ",
      fmt::format("Failed to delete queue {} during migration: ", queue),
      "Deleted queue: " + queue,
      fmt::format("Failed to recreate queue {}: ", queue),
      full ? fmt::format("Recreated queue: {} with message TTL: {}ms", queue, ttl)
           : fmt::format("Recreated queue: {} with updated arguments", queue),
      fmt::format("Failed to declare queue {}: ", queue)};
  const QueueOptions options = consumer_queue_options(plan.kind);
  auto main_queue = co_await declare_or_migrate(pool, std::get<Channel>(obtained), queue, options,
                                                main_queue_arguments(plan), queue_texts);
  if (std::holds_alternative<CommonError>(main_queue)) co_return main_queue;

  auto dlq_channel = co_await pool.create_channel();
  if (auto* failure = std::get_if<CommonError>(&dlq_channel)) {
    co_return CommonError::rabbitmq("Failed to create DLQ channel: " + failure->display(),
                                    failure->error().code);
  }
  const DeclareTexts dlq_texts{
      fmt::format("Declared DLQ: {} (TTL: {}ms)", dlq, plan.dlq_ttl_ms),
      fmt::format("DLQ {} exists with different arguments, deleting and recreating...", dlq),
      "Failed to create migration channel for DLQ: ",
      fmt::format("Failed to delete DLQ {} during migration: ", dlq),
      "Deleted DLQ: " + dlq,
      fmt::format("Failed to recreate DLQ {}: ", dlq),
      fmt::format("Recreated DLQ: {} with TTL: {}ms", dlq, plan.dlq_ttl_ms),
      fmt::format("Failed to declare DLQ {}: ", dlq)};
  auto dead_letters = co_await declare_or_migrate(pool, std::get<Channel>(dlq_channel), dlq, options,
                                                  dlq_arguments(plan), dlq_texts);
  co_return dead_letters;
}

// Binds on a channel from the pool; the client's refusal, if any.
asio::awaitable<CommonResult<std::optional<Error>>> bind_once(RabbitMQPool& pool, const std::string& queue,
                                                              const std::string& exchange) {
  auto obtained = co_await pool.get_channel();
  if (auto* failure = std::get_if<CommonError>(&obtained)) co_return *failure;
  auto bound = co_await std::get<Channel>(obtained).bind_queue(queue, exchange, "");
  if (auto* refusal = std::get_if<Error>(&bound)) co_return std::optional<Error>(std::move(*refusal));
  co_return std::optional<Error>();
}

}  // namespace

asio::awaitable<CommonResult<Ok>> declare_fanout_exchange(RabbitMQPool& pool, std::string exchange) {
  auto obtained = co_await pool.get_channel();
  if (auto* failure = std::get_if<CommonError>(&obtained)) co_return *failure;
  auto declared = co_await std::get<Channel>(obtained).declare_exchange(exchange, "fanout", kFanoutExchange);
  if (const auto* refusal = std::get_if<Error>(&declared)) {
    co_return failed(fmt::format("Failed to declare fanout exchange {}: ", exchange), *refusal);
  }
  log::info("Declared fanout exchange: {}", exchange);
  co_return Ok{};
}

asio::awaitable<CommonResult<Ok>> bind_queue(RabbitMQPool& pool, std::string queue, std::string exchange) {
  if (!is_known_exchange(exchange)) co_return CommonError::rabbitmq(unknown_exchange_message(exchange));
  auto declared = co_await declare_fanout_exchange(pool, exchange);
  if (std::holds_alternative<CommonError>(declared)) co_return declared;
  auto bound = co_await bind_once(pool, queue, exchange);
  if (auto* failure = std::get_if<CommonError>(&bound)) co_return *failure;
  if (const auto& refusal = std::get<std::optional<Error>>(bound)) {
    co_return failed(fmt::format("Failed to bind queue {} to exchange {}: ", queue, exchange), *refusal);
  }
  log::info("Bound queue {} to exchange {}", queue, exchange);
  co_return Ok{};
}

asio::awaitable<CommonResult<Ok>> declare_queue_with_dlq_ttl(RabbitMQPool& pool, std::string queue,
                                                             std::string dlq, std::uint64_t message_ttl_ms,
                                                             std::uint64_t dlq_ttl_ms,
                                                             std::optional<std::uint64_t> expires_ms,
                                                             QueueKind kind) {
  const DlqPlan plan{std::move(queue), std::move(dlq), message_ttl_ms, dlq_ttl_ms, expires_ms, kind};
  auto declared = co_await declare_queue_pair(pool, plan);
  co_return declared;
}

asio::awaitable<CommonResult<Ok>> declare_stream(RabbitMQPool& pool, std::string stream,
                                                 std::string max_age) {
  constexpr QueueOptions kStream{.passive = false, .durable = true, .exclusive = false, .auto_delete = false};
  auto obtained = co_await pool.get_channel();
  if (auto* failure = std::get_if<CommonError>(&obtained)) co_return *failure;
  auto declared =
      co_await std::get<Channel>(obtained).declare_queue(stream, kStream, stream_arguments(max_age));
  if (std::holds_alternative<QueueCounts>(declared)) {
    log::info("Declared stream {} (max age {})", stream, max_age);
    co_return Ok{};
  }
  const Error& refusal = std::get<Error>(declared);
  if (!is_inequivalent_arguments(refusal)) {
    co_return failed(fmt::format("Failed to declare stream {}: ", stream), refusal);
  }
  // The refusal closed that channel; the pool hands out a fresh one.
  obtained = co_await pool.get_channel();
  if (auto* failure = std::get_if<CommonError>(&obtained)) co_return *failure;
  auto existing =
      co_await std::get<Channel>(obtained).declare_queue(stream, QueueOptions{.passive = true}, {});
  if (const auto* failure = std::get_if<Error>(&existing)) {
    co_return failed(fmt::format("Failed to declare stream {}: ", stream), *failure);
  }
  log::info("Stream {} exists with other arguments; reading it as it is", stream);
  co_return Ok{};
}

asio::awaitable<CommonResult<Ok>> declare_queue_with_dlq(RabbitMQPool& pool, std::string queue,
                                                         std::string dlq, std::uint64_t dlq_ttl_ms,
                                                         QueueKind kind) {
  const DlqPlan plan{std::move(queue), std::move(dlq), std::nullopt, dlq_ttl_ms, std::nullopt, kind};
  auto declared = co_await declare_queue_pair(pool, plan);
  co_return declared;
}

asio::awaitable<CommonResult<Ok>> verify_binding(RabbitMQPool& pool, std::string queue, std::string exchange,
                                                 QueueKind kind) {
  auto first = co_await bind_once(pool, queue, exchange);
  if (auto* failure = std::get_if<CommonError>(&first)) co_return *failure;
  const auto& refusal = std::get<std::optional<Error>>(first);
  if (!refusal) {
    log::debug("Verified binding: queue {} -> exchange {}", queue, exchange);
    co_return Ok{};
  }
  // RabbitMQ names only the first missing object, so with both gone the second bind reports the
  // other one: that is re-created too, in the same check, before giving up.
  Error reason = *refusal;
  BindRepair recreated;
  for (int round = 0;; ++round) {
    const std::optional<BindRepair> repair = repair_for_bind_refusal(reason);
    const bool exchange_due = repair && repair->exchange && !recreated.exchange;
    const bool queue_due = repair && repair->queue && !recreated.queue;
    if (!exchange_due && !queue_due) {
      co_return failed(fmt::format("Failed to bind queue {} to exchange {}{}: ", queue, exchange,
                                   round == 0 ? "" : " after re-creating"),
                       reason);
    }
    if (exchange_due) {
      log::info("Exchange {} not found, re-creating", exchange);
      auto declared = co_await declare_fanout_exchange(pool, exchange);
      if (std::holds_alternative<CommonError>(declared)) co_return declared;
      recreated.exchange = true;
    }
    if (queue_due) {
      log::info("Queue {} not found, re-creating with DLQ", queue);
      auto declared = co_await declare_queue_with_dlq(pool, queue, queue + ".dlq", kRepairDlqTtlMs, kind);
      if (std::holds_alternative<CommonError>(declared)) co_return declared;
      recreated.queue = true;
    }
    auto again = co_await bind_once(pool, queue, exchange);
    if (auto* failure = std::get_if<CommonError>(&again)) co_return *failure;
    const auto& still_refused = std::get<std::optional<Error>>(again);
    if (!still_refused) break;
    reason = *still_refused;
  }
  log::info("Re-established binding: queue {} -> exchange {}", queue, exchange);
  co_return Ok{};
}

asio::awaitable<void> run_binding_maintenance(std::shared_ptr<RabbitMQPool> pool, std::string queue,
                                              std::string exchange, QueueKind kind,
                                              std::chrono::steady_clock::duration period) {
  return run_binding_maintenance(
      std::move(pool), [queue = std::move(queue)] { return queue; }, std::move(exchange), kind, period);
}

asio::awaitable<void> run_binding_maintenance(std::shared_ptr<RabbitMQPool> pool,
                                              std::function<std::string()> queue_now, std::string exchange,
                                              QueueKind kind, std::chrono::steady_clock::duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();  // the first check at once
  for (;;) {
    timer.expires_at(due);
    const auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waited) co_return;  // cancelled
    const std::string queue = queue_now();
    auto verified = co_await verify_binding(*pool, queue, exchange, kind);
    // A check cancelled half-way says nothing about the binding.
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
    if (auto* failure = std::get_if<CommonError>(&verified)) {
      log::warn("Failed to verify binding {} -> {}: {}", queue, exchange, failure->display());
    }
    due = next_tick(due, std::chrono::steady_clock::now(), period);
  }
}

}  // namespace vembrolix::rabbitmq
