#include "vembrolix/common/rabbitmq/rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "vembrolix/common/rabbitmq/client.hpp"

namespace vembrolix::rabbitmq {

bool is_known_exchange(std::string_view exchange) {
  // The match is exact and case-sensitive; bind_queue relies on it before it declares anything on
  // the broker.
  return std::find(KNOWN_EXCHANGES.begin(), KNOWN_EXCHANGES.end(), exchange) != KNOWN_EXCHANGES.end();
}

std::string unknown_exchange_message(std::string_view exchange) {
  return fmt::format(
      "Unknown exchange '{}'. Exchange must be declared in KNOWN_EXCHANGES whitelist (common/src/rabbitmq). "
      "Known exchanges: {}",
      exchange, fmt::join(KNOWN_EXCHANGES, ", "));
}

namespace {
// The broker takes durations as signed 64-bit numbers; larger values are refused by it, not here.
std::int64_t as_long_long(std::uint64_t milliseconds) {
  // From 2^63 upwards the cast yields a negative number.
  return static_cast<std::int64_t>(milliseconds);
}
}  // namespace

std::optional<QueueKind> queue_kind_named(std::string_view name) {
  if (name == "classic") return QueueKind::classic;
  if (name == "quorum") return QueueKind::quorum;
  return std::nullopt;
}

FieldTable main_queue_arguments(const DlqPlan& plan) {
  FieldTable table{{"x-dead-letter-exchange", std::string()}, {"x-dead-letter-routing-key", plan.dlq}};
  if (plan.message_ttl_ms) {
    table.emplace_back("x-message-ttl", as_long_long(*plan.message_ttl_ms));
    // An expiry given without a message TTL is left out. dlq_arguments tests the same pair, so the
    // main queue and its DLQ either both expire or both stay.
    if (plan.expires_ms) table.emplace_back("x-expires", as_long_long(*plan.expires_ms));
  }
  if (plan.kind == QueueKind::quorum) {
    table.emplace_back("x-queue-type", std::string("quorum"));
    // RabbitMQ honours at-least-once dead-lettering only together with the reject-publish overflow
    // mode, so these two entries must stay together.
    table.emplace_back("x-dead-letter-strategy", std::string("at-least-once"));
    table.emplace_back("x-overflow", std::string("reject-publish"));
  }
  return table;
}

FieldTable dlq_arguments(const DlqPlan& plan) {
  // The DLQ has no dead-letter target of its own, so a message that outlives this TTL is dropped
  // for good.
  FieldTable table{{"x-message-ttl", as_long_long(plan.dlq_ttl_ms)}};
  if (plan.message_ttl_ms && plan.expires_ms) table.emplace_back("x-expires", as_long_long(*plan.expires_ms));
  if (plan.kind == QueueKind::quorum) table.emplace_back("x-queue-type", std::string("quorum"));
  return table;
}

std::optional<std::chrono::seconds> stream_age_of(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  const std::string_view digits = text.substr(0, text.size() - 1);
  if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::int64_t count = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), count);  // nine digits at most
  if (count == 0) return std::nullopt;
  constexpr std::int64_t kDay = 86400;
  std::int64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'D':
      unit = kDay;
      break;
    case 'M':
      unit = 30 * kDay;
      break;  // the broker's month and year
    case 'Y':
      unit = 365 * kDay;
      break;
    default:
      return std::nullopt;
  }
  return std::chrono::seconds(count * unit);  // nine digits times a year: far within 64 bits
}

std::optional<std::chrono::seconds> parse_stream_age(std::string_view text) {
  const auto age = stream_age_of(text);
  if (!age || *age > kMaxStreamAge) return std::nullopt;
  return age;
}

FieldTable stream_arguments(std::string_view max_age) {
  return {{"x-queue-type", std::string("stream")}, {"x-max-age", std::string(max_age)}};
}

FieldTable stream_offset_arguments(const StreamOffset& from) {
  constexpr std::string_view kKey = "x-stream-offset";
  if (std::holds_alternative<stream_offset::First>(from)) return {{std::string(kKey), std::string("first")}};
  if (std::holds_alternative<stream_offset::Next>(from)) return {{std::string(kKey), std::string("next")}};
  if (std::holds_alternative<stream_offset::Last>(from)) return {{std::string(kKey), std::string("last")}};
  if (const auto* at = std::get_if<stream_offset::At>(&from)) {
    // The broker reads a long-long; no stream reaches offsets past its range.
    const auto offset = static_cast<std::int64_t>(
        std::min<std::uint64_t>(at->offset, std::numeric_limits<std::int64_t>::max()));
    return {{std::string(kKey), offset}};
  }
  const auto since = std::get<stream_offset::Since>(from).time;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since.time_since_epoch());
  // The broker reads the time stamp as unsigned: a time before 1970 would be one far in the future.
  return {{std::string(kKey), FieldTimestamp{std::max<std::int64_t>(seconds.count(), 0)}}};
}

bool is_queue_not_running(const common::Error& refusal) {
  return refusal.code == ReplyCode::not_found &&
         refusal.text.find("is down or inaccessible") != std::string::npos;
}

bool is_inequivalent_arguments(const common::Error& refusal) {
  return refusal.code == ReplyCode::precondition_failed &&
         refusal.text.find("inequivalent arg") != std::string::npos;
}

std::optional<BindRepair> repair_for_bind_refusal(const common::Error& refusal) {
  if (refusal.code != ReplyCode::not_found) return std::nullopt;
  const bool no_queue = refusal.text.find("no queue") != std::string::npos;
  const bool no_exchange = refusal.text.find("no exchange") != std::string::npos;
  // Naming both or neither re-creates both.
  return BindRepair{.exchange = no_exchange || !no_queue, .queue = no_queue || !no_exchange};
}

namespace {

// Where the user part of a URL lies, read by the URL's structure, not by a parse: a URL that a
// parser refuses (a password with '%', '#', '?', '@', '/' or ',' typed as it is) must be found too.
struct UserPart {
  std::size_t begin = 0;  // after "scheme://"
  std::size_t colon = 0;  // the ':' that starts the password
  std::size_t end = 0;    // the '@' that ends the user part, or the text's end when none does
  bool closed = false;    // an '@' ends it
};

bool is_port(std::string_view text) {
  return text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<UserPart> user_part_with_password(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::size_t begin = scheme_end + 3;
  const std::string_view rest = url.substr(begin);
  const std::string_view authority = rest.substr(0, std::min(rest.find('/'), rest.size()));
  // The usual case: the last '@' before the first '/' ends the user part.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return UserPart{.begin = begin, .colon = begin + colon, .end = begin + at, .closed = true};
  }
  // No '@' before the first '/': a ':' there is a port's (or inside an IPv6 address) unless what
  // follows it is no port. Then a '/' of the password ended the authority early: the password runs to
  // the last '@' of the URL, and to its end when no '@' comes (a URL cut inside its password).
  if (authority.starts_with('[')) return std::nullopt;
  const auto colon = authority.find(':');
  if (colon == std::string_view::npos || is_port(authority.substr(colon + 1))) return std::nullopt;
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos) {
    return UserPart{.begin = begin, .colon = begin + colon, .end = url.size(), .closed = false};
  }
  return UserPart{.begin = begin, .colon = begin + colon, .end = begin + at, .closed = true};
}

}  // namespace

std::optional<UrlPart> url_password(std::string_view url) {
  const auto user = user_part_with_password(url);
  if (!user) return std::nullopt;
  return UrlPart{.offset = user->colon + 1, .length = user->end - user->colon - 1};
}

std::string redact_url_password(std::string_view url) {
  const auto password = url_password(url);
  if (!password) return std::string(url);
  std::string redacted(url.substr(0, password->offset - 1));  // the ':' goes with the password
  redacted.append(url.substr(password->offset + password->length));
  return redacted;
}

std::vector<std::string> split_broker_urls(std::string_view text) {
  std::vector<std::string> urls;
  std::size_t start = 0;
  for (std::size_t comma = text.find(','); comma != std::string_view::npos;
       comma = text.find(',', comma + 1)) {
    const std::string_view next = text.substr(comma + 1);
    if (!next.starts_with("amqp://") && !next.starts_with("amqps://")) continue;
    // A comma inside a password that no '@' has closed yet belongs to the password.
    const auto user = user_part_with_password(text.substr(start, comma - start));
    if (user && !user->closed) continue;
    urls.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  urls.emplace_back(text.substr(start));
  return urls;
}

std::string_view reply_code_name(int code) {
  switch (code) {
    case 200:
      return "REPLY_SUCCESS";
    case 311:
      return "CONTENT_TOO_LARGE";
    case 312:
      return "NO_ROUTE";
    case 313:
      return "NO_CONSUMERS";
    case 320:
      return "CONNECTION_FORCED";
    case 402:
      return "INVALID_PATH";
    case 403:
      return "ACCESS_REFUSED";
    case 404:
      return "NOT_FOUND";
    case 405:
      return "RESOURCE_LOCKED";
    case 406:
      return "PRECONDITION_FAILED";
    case 501:
      return "FRAME_ERROR";
    case 502:
      return "SYNTAX_ERROR";
    case 503:
      return "COMMAND_INVALID";
    case 504:
      return "CHANNEL_ERROR";
    case 505:
      return "UNEXPECTED_FRAME";
    case 506:
      return "RESOURCE_ERROR";
    case 530:
      return "NOT_ALLOWED";
    case 540:
      return "NOT_IMPLEMENTED";
    case 541:
      return "INTERNAL_ERROR";
    default:
      return "UNKNOWN";
  }
}

// With scope "channel" and code 404, the text "gone" becomes "channel 404: NOT_FOUND - gone",
// while a text that already starts with NOT_FOUND does not get the name twice.
std::string broker_error_text(std::string_view scope, int code, std::string_view reply_text) {
  const std::string_view name = reply_code_name(code);
  // RabbitMQ starts its texts with the code's name ("NOT_FOUND - no queue ..."); others may not.
  if (reply_text.substr(0, name.size()) == name) {
    return fmt::format("{} {}: {}", scope, code, reply_text);
  }
  return fmt::format("{} {}: {} - {}", scope, code, name, reply_text);
}

// Returns the first tick after `now` on the grid set by `previous`, skipping missed ones. With
// previous 0, period 10 and now 35, next starts at 10 and grows by 10 * (25 / 10 + 1) to 40. A
// tick equal to `now` counts as missed. The period must be positive, since it is a divisor.
std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point previous,
                                                std::chrono::steady_clock::time_point now,
                                                std::chrono::steady_clock::duration period) {
  auto next = previous + period;
  if (next <= now) next += period * ((now - next) / period + 1);
  return next;
}

}  // namespace vembrolix::rabbitmq
