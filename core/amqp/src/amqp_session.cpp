#include "orlenta/amqp/amqp_session.hpp"

#include <fmt/format.h>

#include <utility>

#include "orlenta/model/decode.hpp"

namespace orlenta::amqp {

using vembrolix::common::log::Level;

std::string base_name(std::string_view consumer_name) {
  return fmt::format("orlenta-{}", consumer_name);
}

std::string candidate_name(std::string_view base, std::uint32_t k) {
  return k == 0 ? std::string(base) : fmt::format("{}-{}", base, k);
}

std::string queue_name(std::string_view exchange, std::string_view candidate) {
  return fmt::format("{}.{}", exchange, candidate);
}

std::string dlq_name(std::string_view queue) {
  return fmt::format("{}.dlq", queue);
}

std::string claim_name(std::string_view queue) {
  return fmt::format("{}.claim", queue);
}

std::string history_name(std::string_view exchange) {
  return fmt::format("{}.history", exchange);
}

QueueSearch::QueueSearch(std::string exchange, std::string base, std::uint64_t message_ttl_ms,
                         std::uint32_t attempts)
    : exchange_(std::move(exchange)),
      base_(std::move(base)),
      message_ttl_ms_(message_ttl_ms),
      attempts_(attempts) {}

std::string QueueSearch::queue_of(std::uint32_t k) const {
  return queue_name(exchange_, candidate_name(base_, k));
}

QueueSearch::Step QueueSearch::check_candidate() {
  if (candidate_ >= attempts_) {
    return Fail{fmt::format("Could not find available queue after {} attempts (base: {})", attempts_, base_)};
  }
  return Check{queue_of(candidate_)};
}

QueueSearch::Step QueueSearch::start() {
  candidate_ = 0;
  return check_candidate();
}

QueueSearch::Decision QueueSearch::checked(const rabbitmq::Result<rabbitmq::QueueCounts>& outcome) {
  const std::string queue = queue_of(candidate_);
  if (const auto* counts = std::get_if<rabbitmq::QueueCounts>(&outcome)) {
    if (counts->consumer_count == 0) {
      return {runtime::LogLine{Level::info,
                               fmt::format("Found available queue '{}' (exists, {} consumers) - ensuring "
                                           "queue/DLQ config is current",
                                           queue, counts->consumer_count)},
              Claim{queue, std::nullopt}};
    }
    runtime::LogLine busy{Level::debug, fmt::format("Queue '{}' has {} active consumers, trying next", queue,
                                                    counts->consumer_count)};
    ++candidate_;
    return {std::move(busy), check_candidate()};
  }
  const auto& refusal = std::get<rabbitmq::Error>(outcome);
  if (refusal.code == rabbitmq::ReplyCode::not_found) {
    runtime::LogLine created{
        Level::info, fmt::format("Created new queue '{}' for consumer '{}' (message TTL: {}ms)", queue,
                                 candidate_name(base_, candidate_), message_ttl_ms_)};
    return {std::nullopt, Claim{queue, std::move(created)}};
  }
  return {std::nullopt,
          Fail{fmt::format("Failed to check queue '{}': {}", queue, refusal.text), refusal.code}};
}

QueueSearch::Decision QueueSearch::claimed_elsewhere() {
  runtime::LogLine taken{Level::debug, fmt::format("Queue '{}' was claimed by another terminal, trying next",
                                                   queue_of(candidate_))};
  ++candidate_;
  return {std::move(taken), check_candidate()};
}

std::uint64_t expired_while_away(const std::optional<DeadLetterCount>& before, const DeadLetterCount& now,
                                 std::uint64_t rejected, std::chrono::milliseconds dlq_ttl) {
  const std::uint64_t still_there = before && now.at - before->at < dlq_ttl ? before->messages : 0;
  const std::uint64_t known = still_there + rejected;
  return now.messages > known ? now.messages - known : 0;
}

bool closed_by_the_broker(const vembrolix::common::Error& error) {
  return error.text.find("server connection error") != std::string::npos;
}

StreamReaction react_to(rabbitmq::StreamItem item) {
  StreamReaction reaction;
  if (auto* delivery = std::get_if<rabbitmq::Delivery>(&item)) {
    reaction.delivery_tag = delivery->delivery_tag;
    if (delivery->dropped_body_size != 0) {
      reaction.log = runtime::LogLine{Level::warn,
                                      fmt::format("Rejected a message of {} bytes: larger than the {} bytes "
                                                  "a message may have",
                                                  delivery->dropped_body_size, rabbitmq::kMaxDeliveryBody)};
      reaction.settle = StreamReaction::Settle::reject;
      return reaction;
    }
    auto decoded = model::decode_evaluated_alert(delivery->body);
    if (auto* alert = std::get_if<model::EvaluatedAlert>(&decoded)) {
      reaction.event = runtime::event::Evaluated{std::make_unique<model::EvaluatedAlert>(std::move(*alert))};
      reaction.settle = StreamReaction::Settle::ack;
    } else {
      reaction.log = runtime::LogLine{
          Level::error, "Failed to parse evaluated alert: " + std::get<model::DecodeError>(decoded).text};
      reaction.settle = StreamReaction::Settle::reject;
    }
  } else if (auto* failure = std::get_if<rabbitmq::stream::Error>(&item)) {
    reaction.end = runtime::SessionEnd::failed(
        runtime::LogLine{Level::error, "Consumer error: " + failure->text}, *failure);
  } else if (std::holds_alternative<rabbitmq::stream::End>(item)) {
    reaction.end = runtime::SessionEnd::failed(runtime::LogLine{Level::warn, "Consumer stream ended"});
  }
  return reaction;
}

}  // namespace orlenta::amqp
