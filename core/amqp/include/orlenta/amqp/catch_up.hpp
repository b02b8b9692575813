#pragma once

// The catch-up at start: the alerts of the last while, read in order from the exchange's history
// stream (see history_name) while the live queue's alerts are held, then the held ones. Once per run.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "orlenta/amqp/stream_reader.hpp"
#include "orlenta/runtime/events.hpp"
#include "orlenta/runtime/reconnect_loop.hpp"
#include "vembrolix/common/rabbitmq/client.hpp"
#include "vembrolix/common/rabbitmq/pool.hpp"

namespace orlenta::amqp {

namespace rabbitmq = vembrolix::rabbitmq;

// A catch-up at start: the alerts of the last `age`, read from the exchange's history stream, which
// keeps them `history_max_age` (a stream age, as "24h").
struct Backfill {
  std::string age;  // a stream age, as "30m"
  std::string history_max_age = "24h";
};

// Where a catch-up from the history stream meets the live queue. While the history is read, the live
// queue's alerts are held here (acknowledged at once: left in the queue they would expire). Both
// queues are bound to the same fanout exchange, so one publication reaches both with the same bytes.
// The history is read until it reaches the newest live alerts held (one of the last kLiveEdge): it
// has then shown everything older. A queue taken over with a backlog holds alerts that the history
// shows too, and may have lost some of its backlog to expiry, which the history still has: so the
// history goes on past the first alert both have, and a held alert that the history has shown (a
// twin) is dropped, at its arrival or when the held ones are handed over.
class CatchUpJoin {
 public:
  // What is held at most: at 1,000 alerts/s of 1.3 KB, two and a half minutes of catching up
  // (half an hour of history reads in about a minute and a half).
  static constexpr std::size_t kMaxHeldBytes = std::size_t{192} << 20;
  // The history meets the live queue at one of this many newest held alerts (at 1,000 alerts/s, a
  // tenth of a second: publishers on several channels may reach the two queues in orders that differ
  // by a little).
  static constexpr std::size_t kLiveEdge = 100;
  // How many of the last shown history alerts are remembered: the live queue's backlog of 5 seconds
  // and the catch-up's own time at 1,000 alerts/s are a fraction of it.
  static constexpr std::size_t kShownRemembered = RecentBodies::kRemembered;

  // Holds a live alert's body (decoded again when handed over: a decoded alert takes twice the
  // room). False once the held bodies pass kMaxHeldBytes: the catch-up must end.
  bool hold(std::string body);
  // True when one of the newest kLiveEdge held live alerts has this body: the history has caught up.
  bool meets_live(std::string_view body) const;
  // A history alert was shown / a live one is the twin of a recently shown one.
  void shown_from_history(std::string_view body) { shown_.remember(body); }
  bool was_shown(std::string_view body) const { return shown_.contains(body); }
  std::size_t held_count() const { return held_.size(); }
  // The held events in arrival order, but for the twins of shown history alerts; nothing is held
  // afterwards.
  std::deque<std::string> take_held();

 private:
  std::deque<std::string> held_;  // a deque keeps its elements in place, so the views below stay valid
  std::unordered_map<std::string_view, std::size_t> arrivals_;  // a body's last place in `held_`
  std::size_t held_bytes_ = 0;
  RecentBodies shown_{kShownRemembered};
};

// A history that brings nothing for kHistoryQuiet has been read to its end; its first message may take
// longer (the broker finds the time stamp in its index and reads from disk).
inline constexpr std::chrono::milliseconds kHistoryQuiet{1000};
inline constexpr std::chrono::milliseconds kHistoryFirstQuiet{5000};

// How a history's reader waits: how many deliveries it has had, and since when it waits for the next
// one (nothing while it hands one over to a busy main loop: that time does not count). `over` once
// the catch-up has ended otherwise.
struct HistoryWait {
  std::uint64_t read = 0;
  std::optional<std::chrono::steady_clock::time_point> waiting_since;
  bool over = false;
};
// Returns once the reader has waited for its next delivery for kHistoryQuiet (kHistoryFirstQuiet
// before the first), or the wait is over. Wakes at the earliest moment that could be the end, so at
// most once per kHistoryQuiet while alerts flow, not once per alert. A cancellation ends it with an
// exception.
boost::asio::awaitable<void> until_quiet(const HistoryWait& wait);

// The INFO line that ends a catch-up: its alerts shown, how long it took, why it ended, and the live
// alerts it held meanwhile (handed over next).
std::string caught_up_text(std::string_view stream, std::uint64_t shown, std::chrono::duration<double> took,
                           std::string_view why, std::size_t held);

// Where the catch-up reads from.
struct HistorySource {
  std::shared_ptr<rabbitmq::RabbitMQPool> pool;
  std::string exchange;  // the history stream is named after it
  std::string tag;       // the history consumer's
};

// Catches up beside the live queue's stream, which has just started: shows the history's alerts of
// the last `backfill.age` in order (marked as from the history), until the history meets the live
// queue, brings nothing for a while, fails, or too much is held; then the live alerts held meanwhile.
// A history that cannot be opened leaves a WARN line and the live queue alone. A quit ends it at once.
// Returns how the live queue's stream ended when it failed meanwhile (the session ends so).
boost::asio::awaitable<std::optional<runtime::SessionEnd>> catch_up(HistorySource source, Backfill backfill,
                                                                    rabbitmq::DeliveryStream& live,
                                                                    runtime::EventSender& events,
                                                                    const runtime::ShutdownReceiver& shutdown,
                                                                    const runtime::MessageTap& tap);

}  // namespace orlenta::amqp
