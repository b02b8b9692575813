#pragma once

// The decisions of the messaging library that need no broker: which exchanges may be bound, which
// arguments a queue gets, how a refusal is read, what of a URL may be logged, when the next binding
// check is due.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vembrolix/common/error.hpp"

namespace vembrolix::rabbitmq {

// Every exchange of the trading platform, in the order the unknown-exchange error lists them.
inline constexpr std::array<std::string_view, 19> KNOWN_EXCHANGES{
    "vembrolix.api.commands",
    "vembrolix.alerts",
    "vembrolix.alerts.enriched",
    "vembrolix.alerts.evaluated",
    "vembrolix.bars",
    "vembrolix.candles",
    "vembrolix.config.updates",
    "vembrolix.market-data",
    "vembrolix.news",
    "vembrolix.news.context",
    "vembrolix.pattern-alerts",
    "vembrolix.universe.updates",
    "vembrolix.volume-acceleration",
    "vembrolix.watchlist.commands",
    "vembrolix.watchlist.updates",
    "vembrolix.luld",
    "vembrolix.l2",
    "vembrolix.scanner",
    "vembrolix.ticks",
};

// Byte-for-byte membership in KNOWN_EXCHANGES.
bool is_known_exchange(std::string_view exchange);
// The error text for an exchange outside KNOWN_EXCHANGES, listing all of them.
std::string unknown_exchange_message(std::string_view exchange);

// A point in time in an AMQP field table: seconds since 1970 (UTC).
struct FieldTimestamp {
  std::int64_t seconds = 0;
  friend bool operator==(FieldTimestamp, FieldTimestamp) = default;
};
// A value of an AMQP field table as the library sends it: a long-long integer, a long string or a
// time stamp.
using FieldValue = std::variant<std::int64_t, std::string, FieldTimestamp>;
using FieldTable = std::vector<std::pair<std::string, FieldValue>>;

// A classic queue lives on the node that declared it; a quorum queue is replicated over a cluster's
// nodes and outlives the loss of one. Quorum queues are durable and say so in "x-queue-type".
enum class QueueKind { classic, quorum };

// Reads "classic" or "quorum".
std::optional<QueueKind> queue_kind_named(std::string_view name);

// Arguments of a consumer queue (its messages dead-letter into the DLQ through the default exchange)
// and of its DLQ. The full form has a message TTL and maybe an expiry; the reduced form has neither.
// Quorum queues add their type, and the main queue dead-letters at least once: the broker keeps a
// message until the DLQ has confirmed it, which needs "x-overflow" reject-publish.
struct DlqPlan {
  std::string queue;
  std::string dlq;
  std::optional<std::uint64_t> message_ttl_ms;  // none: the reduced form
  std::uint64_t dlq_ttl_ms = 0;
  std::optional<std::uint64_t> expires_ms;
  QueueKind kind = QueueKind::classic;
};
FieldTable main_queue_arguments(const DlqPlan& plan);
FieldTable dlq_arguments(const DlqPlan& plan);

// A stream keeps every message bound to it for a time, whoever has read it; consumers attach at an
// offset of their choosing. Its age is a count and one of RabbitMQ's units: "30s", "30m", "24h", "7D"
// (and "M" for 30 days, "Y" for 365), at most kMaxStreamAge: a stream declared by one terminal keeps
// its age for the whole desk, and a catch-up reaches no further back than that.
inline constexpr std::chrono::seconds kMaxStreamAge{std::int64_t{10} * 365 * 86400};
std::optional<std::chrono::seconds> parse_stream_age(std::string_view text);
// The age a text names, whatever its size (for saying why one is refused).
std::optional<std::chrono::seconds> stream_age_of(std::string_view text);
// A durable stream's arguments: its type, and its age as given (already checked).
FieldTable stream_arguments(std::string_view max_age);
// Where a consumer starts reading a stream: at its first message, at the next one published, at the
// message of a given offset, or at the first one stored at or after a time (the broker keeps time
// stamps per chunk of messages, so a few before it may come too).
namespace stream_offset {
struct First {};
struct Next {};
struct Last {};  // the start of the last chunk of messages stored
struct At {
  std::uint64_t offset = 0;
};
struct Since {
  std::chrono::system_clock::time_point time;
};
}  // namespace stream_offset
using StreamOffset = std::variant<stream_offset::First, stream_offset::Next, stream_offset::Last,
                                  stream_offset::At, stream_offset::Since>;
// The consumer arguments ("x-stream-offset") that start reading a stream there.
FieldTable stream_offset_arguments(const StreamOffset& from);

// A durable queue or stream whose home is not running yet: a broker that has just started brings its
// streams back a few seconds after it takes connections.
bool is_queue_not_running(const common::Error& refusal);

// A refused declaration that is cured by deleting and re-creating the queue: its arguments differ
// (a PRECONDITION_FAILED that says so; the broker refuses for other preconditions with the same code).
bool is_inequivalent_arguments(const common::Error& refusal);

// What a refused bind says is missing, and so what to re-create.
struct BindRepair {
  bool exchange = false;
  bool queue = false;
};
// Nothing when the refusal is not a NOT_FOUND (nothing is re-created then); otherwise what its text
// names, which is where the broker says which object it misses.
std::optional<BindRepair> repair_for_bind_refusal(const common::Error& refusal);

// Where a URL's password lies: after the first ':' of the user part, up to the last '@' of the
// authority. Found by the structure alone, so URLs that a parser refuses are covered too: when no '@'
// comes before the first '/' and the ':' there is followed by no port ("amqp://u:pa/ss@h/"), the '/'
// is the password's and the password runs to the last '@' (or to the end when none comes). Only a
// password of digits followed by a '/' reads as a port and a path: such a password, like any with
// '/', '@', ':' or ',', is written percent-encoded (%2F, %40, %3A, %2C) for the broker's client to
// read it.
struct UrlPart {
  std::size_t offset = 0;
  std::size_t length = 0;
};
std::optional<UrlPart> url_password(std::string_view url);
// The URL with the password of its user part removed; everything else as written.
std::string redact_url_password(std::string_view url);

// The broker URLs in one command-line or environment value: several are separated by commas, each
// comma directly followed by "amqp://" or "amqps://". Any other comma stays, and so does one inside a
// password that no '@' has closed yet ("amqp://u:a,amqp://b@h/" is one URL): only a password holding
// an '@' and then ",amqp://" cannot be told from two URLs (percent-encode it).
std::vector<std::string> split_broker_urls(std::string_view text);

// The reply-code name of an AMQP reply code ("NOT_FOUND" for 404), or "UNKNOWN".
std::string_view reply_code_name(int code);
// A broker's refusal as the client reports it: the reply code, its name and the broker's text.
std::string broker_error_text(std::string_view scope, int code, std::string_view reply_text);

// The deadline after `previous` on a fixed schedule; ticks that `now` has already passed are skipped,
// not made up.
std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point previous,
                                                std::chrono::steady_clock::time_point now,
                                                std::chrono::steady_clock::duration period);

}  // namespace vembrolix::rabbitmq
