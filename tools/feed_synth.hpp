#pragma once

// Believable alert-service traffic for orlenta-feed: alerts of all eleven kinds on real-looking
// symbols, news contexts, status messages and pings, each rendered as one JSON text message; and the
// evaluated alerts that the platform publishes to its broker, each one message body.

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace orlenta::feed {

struct FeedMessage {
  std::string text;
  bool is_alert = false;
  std::optional<std::int64_t> recorded_at = std::nullopt;  // Unix nanoseconds, for a message of a recording
};

class Synthesizer {
 public:
  explicit Synthesizer(std::uint64_t seed);

  // The next message of the stream, stamped with `now`: mostly alerts, with a news context, a
  // status message or a ping now and then.
  FeedMessage next(std::chrono::system_clock::time_point now);
  // A status message saying the upstream feed is connected.
  static FeedMessage status_connected();
  // An evaluated alert as the platform's evaluator publishes it (a flat JSON object: the market
  // alert with its per-kind details, then the verdict), stamped with `now`.
  std::string evaluated_alert(std::chrono::system_clock::time_point now);

 private:
  std::string alert(std::chrono::system_clock::time_point now);
  std::string news(std::chrono::system_clock::time_point now);

  std::size_t pick_kind();  // an index into the alert kinds, weighted by how often each fires
  double uniform(double low, double high);
  bool chance(double probability);
  std::size_t pick(std::size_t count);

  std::mt19937_64 random_;
  std::uint64_t article_serial_ = 0;
};

// `size` messages rendered ahead of time, for sending as fast as possible without rendering any.
std::vector<FeedMessage> make_pool(Synthesizer& synthesizer, std::size_t size,
                                   std::chrono::system_clock::time_point now);

}  // namespace orlenta::feed
