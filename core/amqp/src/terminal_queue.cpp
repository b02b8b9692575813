#include "orlenta/amqp/terminal_queue.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "orlenta/runtime/with_helper.hpp"
#include "vembrolix/common/log.hpp"
#include "vembrolix/common/rabbitmq/topology.hpp"

namespace orlenta::amqp {

namespace asio = boost::asio;

namespace {

namespace log = vembrolix::common::log;

// How often a claim that may be this terminal's own is tried again.
constexpr std::chrono::seconds kClaimRetry{1};

// The queue with its DLQ, declared with the wanted arguments (migrated when they differ), and bound.
asio::awaitable<CommonResult<rabbitmq::Ok>> declare_and_bind(rabbitmq::RabbitMQPool& pool,
                                                             const std::string& queue,
                                                             const std::string& exchange,
                                                             const QueuePlan& plan) {
  const auto declared = co_await rabbitmq::declare_queue_with_dlq_ttl(
      pool, queue, amqp::dlq_name(queue), plan.message_ttl_ms, plan.dlq_ttl_ms, plan.expires_ms, plan.kind);
  if (std::holds_alternative<CommonError>(declared)) co_return declared;
  co_return co_await rabbitmq::bind_queue(pool, queue, exchange);
}

// Takes the queue's claim on `channel`'s connection: true when this terminal holds it now (again, or
// already: an exclusive queue is its connection's), false when another terminal does. The claim must be
// taken on the connection that consumes, on every connection: it goes when its connection does, and a
// terminal that consumed without it after a reconnect could share the queue with one that claimed it
// meanwhile. (An exclusive consume would not do, since quorum queues accept a second exclusive
// consumer.)
asio::awaitable<CommonResult<bool>> take_claim(rabbitmq::Channel& channel, const std::string& queue) {
  const auto held =
      co_await channel.declare_queue(claim_name(queue), rabbitmq::QueueOptions{.exclusive = true}, {});
  const auto* refusal = std::get_if<rabbitmq::Error>(&held);
  if (refusal == nullptr) co_return true;
  if (refusal->code == rabbitmq::ReplyCode::resource_locked) co_return false;
  co_return CommonError::rabbitmq(fmt::format("Failed to claim queue '{}': {}", queue, refusal->text));
}

}  // namespace

asio::awaitable<CommonResult<std::string>> search_queue(rabbitmq::RabbitMQPool& pool, QueueSearch& search,
                                                        QueueSearch::Step step, const QueuePlan& plan) {
  for (;;) {
    if (const auto* check = std::get_if<QueueSearch::Check>(&step)) {
      auto obtained = co_await pool.get_channel();
      if (auto* failure = std::get_if<CommonError>(&obtained)) co_return std::move(*failure);
      const auto counted = co_await std::get<rabbitmq::Channel>(obtained).declare_queue(
          check->queue, rabbitmq::QueueOptions{.passive = true}, {});
      QueueSearch::Decision decision = search.checked(counted);
      if (decision.log) runtime::write_log(*decision.log);
      step = std::move(decision.step);
      continue;
    }
    if (const auto* fail = std::get_if<QueueSearch::Fail>(&step)) {
      co_return CommonError::rabbitmq(fail->text, fail->code);
    }
    const auto& claim = std::get<QueueSearch::Claim>(step);
    // Checked unused is not yet taken: another terminal may have found it unused at the same moment.
    // Whoever holds its claim has it.
    auto holder = co_await pool.get_channel();
    if (auto* failure = std::get_if<CommonError>(&holder)) co_return std::move(*failure);
    const auto taken = co_await take_claim(std::get<rabbitmq::Channel>(holder), claim.queue);
    if (const auto* failure = std::get_if<CommonError>(&taken)) co_return *failure;
    if (!std::get<bool>(taken)) {
      QueueSearch::Decision decision = search.claimed_elsewhere();
      if (decision.log) runtime::write_log(*decision.log);
      step = std::move(decision.step);
      continue;
    }
    const auto claimed = co_await declare_and_bind(pool, claim.queue, search.exchange(), plan);
    if (const auto* failure = std::get_if<CommonError>(&claimed)) co_return *failure;
    if (claim.once_claimed) runtime::write_log(*claim.once_claimed);
    co_return claim.queue;
  }
}

asio::awaitable<CommonResult<std::string>> setup_fanout_consumer_queue(rabbitmq::RabbitMQPool& pool,
                                                                       QueueSearch& search,
                                                                       const QueuePlan& plan) {
  const auto declared = co_await rabbitmq::declare_fanout_exchange(pool, search.exchange());
  if (const auto* failure = std::get_if<CommonError>(&declared)) co_return *failure;
  co_return co_await search_queue(pool, search, search.start(), plan);
}

// cppcheck-suppress passedByValue ; a coroutine owns copies of its arguments
asio::awaitable<CommonResult<rabbitmq::DeliveryStream>> consume_from_queue(ConsumeTarget target,
                                                                           std::string& queue) {
  QueueSearch& search = *target.search;
  if (search.exhausted()) {
    // The last search found every candidate busy: this one starts over, as at set-up.
    auto found = co_await search_queue(*target.pool, search, search.start(), target.plan);
    if (auto* failure = std::get_if<CommonError>(&found)) co_return std::move(*failure);
    queue = std::get<std::string>(std::move(found));
  }
  const auto patient_until = std::chrono::steady_clock::now() + target.claim_patience;
  for (bool redeclared = false;;) {
    auto opened = co_await target.pool->create_channel();
    if (auto* failure = std::get_if<CommonError>(&opened)) co_return std::move(*failure);
    rabbitmq::Channel& channel = std::get<rabbitmq::Channel>(opened);
    // On the channel that consumes, so on its connection: the claim goes when that does.
    const auto taken = co_await take_claim(channel, queue);
    if (const auto* failure = std::get_if<CommonError>(&taken)) co_return *failure;
    if (!std::get<bool>(taken) && std::chrono::steady_clock::now() < patient_until) {
      log::debug("Queue '{}' is claimed still, perhaps by this terminal's lost connection: trying again",
                 queue);
      asio::steady_timer pause(co_await asio::this_coro::executor, kClaimRetry);
      const auto [cancelled] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (cancelled) co_return CommonError::rabbitmq("Claim cancelled", vembrolix::common::Errc::cancelled);
      continue;
    }
    if (!std::get<bool>(taken)) {
      // Another terminal took the queue while this one was away (its claim had gone with the
      // connection): the search goes on from the next candidate, and its claim is taken again on a
      // fresh channel (the refusal closed this one).
      QueueSearch::Decision decision = search.claimed_elsewhere();
      if (decision.log) runtime::write_log(*decision.log);
      auto found = co_await search_queue(*target.pool, search, std::move(decision.step), target.plan);
      if (auto* failure = std::get_if<CommonError>(&found)) co_return std::move(*failure);
      queue = std::get<std::string>(std::move(found));
      continue;
    }
    const auto qos = co_await channel.qos(target.prefetch_count, false);
    if (const auto* refused = std::get_if<rabbitmq::Error>(&qos)) {
      co_return CommonError::rabbitmq("Failed to set QoS: " + refused->text, refused->code);
    }
    auto consuming = co_await channel.consume(queue, target.tag, rabbitmq::ConsumeOptions{});
    if (auto* stream = std::get_if<rabbitmq::DeliveryStream>(&consuming)) {
      log::info("Started consuming from queue: {} (prefetch: {})", queue, target.prefetch_count);
      co_return std::move(*stream);
    }
    const auto& refusal = std::get<rabbitmq::Error>(consuming);
    if (redeclared || refusal.code != rabbitmq::ReplyCode::not_found) {
      co_return CommonError::rabbitmq("Failed to start consuming: " + refusal.text, refusal.code);
    }
    // The queue is gone: a broker restart drops a classic queue (it is not durable), so does the loss
    // of the cluster node it lived on, and so does its idle expiry during a long outage. It is
    // declared again as at set-up, and consuming starts on a fresh channel (the refusal closed this one).
    log::warn("Queue {} is gone, declaring it again with its DLQ", queue);
    const auto redone = co_await declare_and_bind(*target.pool, queue, search.exchange(), target.plan);
    if (const auto* failure = std::get_if<CommonError>(&redone)) co_return *failure;
    redeclared = true;
  }
}

asio::awaitable<void> settle(rabbitmq::DeliveryStream& stream, const StreamReaction& reaction) {
  if (reaction.settle == StreamReaction::Settle::ack) {
    const auto acked = co_await stream.ack(reaction.delivery_tag);
    if (const auto* failure = std::get_if<rabbitmq::Error>(&acked)) {
      log::error("Failed to ack message: {}", failure->text);
    }
  } else if (reaction.settle == StreamReaction::Settle::reject) {
    const auto rejected = co_await stream.nack(reaction.delivery_tag, false);
    (void)rejected;  // a failed rejection leaves the message to the broker, which delivers it again
  }
  co_return;
}

// cppcheck-suppress passedByValue ; a coroutine owns copies of its arguments
asio::awaitable<void> with_binding_upkeep(asio::awaitable<void> task,
                                          std::shared_ptr<rabbitmq::RabbitMQPool> pool,
                                          std::function<std::string()> queue, std::string exchange,
                                          rabbitmq::QueueKind kind) {
  log::info("Started periodic binding maintenance task (every 5 minutes)");
  // A failure of the upkeep is its own: the consumer goes on.
  co_await runtime::with_helper(
      std::move(task),
      rabbitmq::run_binding_maintenance(std::move(pool), std::move(queue), std::move(exchange), kind));
}

}  // namespace orlenta::amqp
