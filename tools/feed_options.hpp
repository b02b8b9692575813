#pragma once

// What every transport of orlenta-feed shares: its options, pacing, replay files and the time stamps
// for latency measurements.

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "feed_synth.hpp"
#include "orlenta/model/recording.hpp"

namespace orlenta::feed {

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

struct FeedOptions {
  std::string listen;
  std::string tls_cert;
  std::string tls_key;
  std::string api_key;
  std::string rate = "3/s";
  bool max = false;
  std::uint64_t count = std::numeric_limits<std::uint64_t>::max();
  bool close_after = false;
  std::string replay;
  std::string speed;  // with a recording: its spacing, scaled ("2", "0.5", "max"); empty: --rate
  std::string stamp;
  std::uint64_t seed = std::random_device{}();
};

// The options of a transport's subcommand; QUIC needs a certificate, WebSocket only for wss.
void add_options(CLI::App& command, FeedOptions& options, bool tls_required);

// --speed, which needs the --replay option `replay`.
void add_speed_option(CLI::App& command, std::string& speed, CLI::Option* replay);

// --listen's IP:PORT (an IPv6 address in brackets).
std::pair<boost::asio::ip::address, unsigned short> parse_listen(const std::string& text);

// --rate's N or N/s, in alerts per second.
double parse_rate(std::string text);

// The messages of a JSON-lines file, in order; a line that is not JSON is sent as it is. A line of a
// recording (orlenta --record) gives its message and the time it was received.
std::vector<FeedMessage> load_replay(const std::string& path);

// For latency measurements (--stamp): gives each paced alert a sequence number as its symbol
// ("Q000001", ...) and records when it was handed to the socket, as "seq send_time_ns" lines
// (CLOCK_MONOTONIC, the clock of std::chrono::steady_clock and Python's time.monotonic_ns()).
class Stamper {
 public:
  // Numbers start after `last_seq`, so that a feed started again can go on where the last one ended.
  explicit Stamper(const std::string& path, std::uint64_t last_seq = 0) : out_(path), last_seq_(last_seq) {
    if (!out_) throw std::runtime_error("cannot write " + path);
  }

  struct Stamped {
    std::string text;
    std::uint64_t seq = 0;
  };

  // The alert with its symbol replaced by the next sequence number; unchanged when it has no symbol.
  Stamped stamp(const std::string& alert) {
    constexpr std::string_view kKey = R"("symbol":")";
    const auto start = alert.find(kKey);
    const auto end = start == std::string::npos ? start : alert.find('"', start + kKey.size());
    if (end == std::string::npos) return {alert, 0};
    const std::uint64_t seq = ++last_seq_;
    std::string text = alert.substr(0, start + kKey.size());
    text += fmt::format("Q{:06}", seq);
    text.append(alert, end);
    return {std::move(text), seq};
  }

  void record(std::uint64_t seq, std::chrono::steady_clock::time_point sent) {
    if (seq == 0) return;
    // Flushed line by line: a feed that is killed (as the soak test does) has still recorded every
    // alert it handed to the socket.
    out_ << seq << ' '
         << std::chrono::duration_cast<std::chrono::nanoseconds>(sent.time_since_epoch()).count() << '\n'
         << std::flush;
  }

 private:
  std::ofstream out_;
  std::uint64_t last_seq_ = 0;
};

// Sends a recording's messages with their recorded spacing, scaled by the speed (max: no waits).
class RecordedPacer {
 public:
  RecordedPacer(const boost::asio::any_io_executor& executor, model::ReplaySpeed speed)
      : timer_(executor), speed_(speed) {}

  boost::asio::awaitable<void> wait(std::int64_t recorded_at) {
    if (speed_.max) co_return;
    if (!first_) {
      first_ = recorded_at;
      start_ = std::chrono::steady_clock::now();
    }
    const auto offset = std::chrono::nanoseconds(
        static_cast<std::int64_t>(static_cast<double>(recorded_at - *first_) / speed_.factor));
    if (start_ + offset > std::chrono::steady_clock::now()) {
      timer_.expires_at(start_ + offset);
      co_await timer_.async_wait(use_tuple);
    }
    co_return;
  }

 private:
  boost::asio::steady_timer timer_;
  model::ReplaySpeed speed_;
  std::optional<std::int64_t> first_;
  std::chrono::steady_clock::time_point start_;
};

// Paces sends at a fixed rate without drifting; after a long stall it starts afresh, not in a burst.
class Pacer {
 public:
  Pacer(const boost::asio::any_io_executor& executor, double per_second)
      : timer_(executor),
        interval_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1.0 / per_second))),
        next_(std::chrono::steady_clock::now()) {}

  boost::asio::awaitable<void> wait() {
    const auto now = std::chrono::steady_clock::now();
    if (now - next_ > std::chrono::seconds(1)) next_ = now;
    if (next_ > now) {
      timer_.expires_at(next_);
      co_await timer_.async_wait(use_tuple);
    }
    next_ += interval_;
    co_return;
  }

 private:
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace orlenta::feed
