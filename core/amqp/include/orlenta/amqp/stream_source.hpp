#pragma once

// The stream source (`rabbitmq.source = "stream"`): every terminal of a desk reads the exchange's one
// replicated history stream live, with no queue of its own, and after a lost connection resumes from
// the alert after the last one it showed, on whichever node it reaches. The decisions are here, as a
// machine without I/O; the session that carries them out is AlertConsumer's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orlenta/amqp/stream_reader.hpp"
#include "vembrolix/common/error.hpp"
#include "vembrolix/common/rabbitmq/rules.hpp"

namespace orlenta::amqp {

// What the stream source needs beyond the consumer's settings.
struct StreamSource {
  // After an outage longer than this, reading resumes at the stream's time stamp of now minus it.
  std::chrono::seconds resume_max_age{60};
  // How long the history stream keeps alerts, when this terminal creates it.
  std::string history_max_age = "24h";
};

// What a session does after its reading failed to open: the pause before the next try when it is not
// the usual one, and whether that try goes to the cluster's next node.
struct RetryAfterFailedOpen {
  std::optional<std::chrono::steady_clock::duration> pause;
  bool next_node = false;
};

// How soon, and where, a reading that failed to open is tried again, on a cluster of `nodes`. A
// stream not ready on this node (its member there restarts, or there is none) is tried again after a
// second, on the next node: the stream's members restart one after another, and another node may
// serve it already. An open whose connection the broker closed (it does so while the stream's members
// restart) is tried again after a second too, and so is a node that does not answer, until every node
// has not answered in a row (then the usual pause: the cluster is away): each reconnect goes to the
// next node by itself. Anything else waits the usual pause.
class OpenRetry {
 public:
  explicit OpenRetry(std::size_t nodes) : nodes_(nodes) {}
  RetryAfterFailedOpen failed(const vembrolix::common::Error& failure);
  // A reading opened.
  void opened() { unanswered_ = 0; }

 private:
  std::size_t nodes_;
  std::size_t unanswered_ = 0;  // nodes in a row that did not answer
};

// Where each reading of the stream starts, and which of its deliveries are shown. The first reading
// starts at the stream's next message (or, for a catch-up, at a time); a reading after an outage
// starts at the message after the last one shown, unless the connection was lost longer than the
// resume age ago: then at the stream's time stamp of now minus that age, and what that skips is
// counted. A delivery at or before the last shown offset (a reading by time stamp starts a little
// early) is passed over, and so is a body shown recently: a publisher that sends again after a
// failover makes the broker store it twice.
class StreamResume {
 public:
  explicit StreamResume(std::chrono::seconds max_age) : max_age_(max_age) {}

  // Where the next reading starts, now. `since`, when given, is a catch-up's start for the first one.
  rabbitmq::StreamOffset start(std::chrono::system_clock::time_point now,
                               std::optional<std::chrono::system_clock::time_point> since = std::nullopt);
  // The connection was lost at `at`: the first loss since a reading last opened counts.
  void lost(std::chrono::system_clock::time_point at);
  // The reading that `start` began has opened: an outage is over.
  void opened() { lost_at_.reset(); }

  enum class Take {
    show,
    seen_offset,  // at or before the last offset read
    seen_body,    // the body of one shown recently
  };
  Take take(std::uint64_t offset, std::string_view body) const;
  // For a reading that started at a time stamp after a long outage: at its first delivery past the
  // last offset read, how many alerts in between it skipped; nothing otherwise, and from then on.
  std::optional<std::uint64_t> skipped_before(std::uint64_t offset);
  // The delivery at `offset` was read (shown, or passed over as a twin or an undecodable body): a
  // resume starts after it.
  void read(std::uint64_t offset) { last_read_ = offset; }
  // Its body was shown.
  void shown(std::string_view body) { shown_bodies_.remember(body); }

  // The current reading resumes (after an outage) or catches up: its deliveries below the stream's
  // end at its start are the ones published meanwhile, shown as read back.
  bool resuming() const { return resuming_; }

 private:
  std::chrono::seconds max_age_;
  std::optional<std::uint64_t> last_read_;
  std::optional<std::chrono::system_clock::time_point> reading_since_;  // when the reading began
  std::optional<std::chrono::system_clock::time_point> lost_at_;
  bool resuming_ = false;
  bool counting_skipped_ = false;
  RecentBodies shown_bodies_;
};

}  // namespace orlenta::amqp
