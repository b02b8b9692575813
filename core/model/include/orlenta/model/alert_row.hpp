#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orlenta/model/date_time.hpp"

namespace orlenta::model {

// The eleven alert kinds; the order is also the index into the display tables.
enum class AlertType : std::uint8_t {
  hod_break,
  lod_break,
  volume_acceleration,
  top_reversal,
  bottom_reversal,
  squeeze,
  micro_squeeze,
  open_momentum,
  fade_entry,
  hod_reversal,
  lod_bounce,
};
inline constexpr std::size_t kAlertTypeCount = 11;

// A is the best tier; the enumerators are ordered so that a smaller value is a better tier.
enum class QualityTier : std::uint8_t { A, B, C };

enum class TradeRecommendation : std::uint8_t { TAKE, CAUTION, PASS };

// The display record every alert ends in, whatever its transport.
struct AlertRow {
  DateTime timestamp;                     // local time zone
  std::optional<DateTime> bar_timestamp;  // local time zone
  std::string symbol;
  AlertType alert_type = AlertType::hod_break;
  char32_t alert_type_code = U'?';  // exactly one Unicode scalar value
  std::string alert_type_display;
  double price = 0;
  double move_amount = 0;
  double move_percent = 0;
  std::int64_t volume = 0;
  std::string volume_display;
  double volume_ratio = 0;
  QualityTier tier = QualityTier::C;
  std::string tier_display;
  std::string details;
  std::optional<std::string> country;
  std::optional<std::string> float_display;
  std::optional<std::int64_t> float_shares;
  std::optional<double> short_percent;
  std::optional<DateTime> reverse_split_date;  // UTC
  std::optional<std::string> market_cap_display;
  std::optional<std::string> company_name;
  std::optional<std::string> sector;
  std::optional<std::string> industry;
  std::optional<std::string> data_source;
  TradeRecommendation recommendation = TradeRecommendation::CAUTION;
  double confidence_score = 0;
  std::optional<double> historical_win_rate;
  std::optional<std::int32_t> sample_size;
  std::vector<std::string> reasoning;
  std::vector<std::string> reversal_signals;
  std::vector<std::string> breaking_news_keywords;
  bool has_breaking_news = false;
  std::optional<float> news_sentiment;
  std::optional<std::string> latest_news_ts;
  std::optional<std::string> news_headline;
  std::optional<std::string> subscription_type;
  std::optional<std::uint32_t> break_count;
  std::optional<double> acceleration_ratio;
  std::optional<double> break_velocity;
  std::optional<double> move_from_close;

  friend bool operator==(const AlertRow&, const AlertRow&) = default;
};

struct NewsContextArticle {
  std::string provider;
  std::string article_id;
  std::string headline;
  DateTime article_time;  // keeps the offset it was sent with
  std::vector<std::string> matched_keywords;

  friend bool operator==(const NewsContextArticle&, const NewsContextArticle&) = default;
};

struct NewsContext {
  std::string symbol;
  DateTime timestamp;  // keeps the offset it was sent with
  bool has_breaking_news = false;
  std::vector<NewsContextArticle> articles;
  std::uint32_t lookback_minutes = 0;
  std::vector<std::string> keywords;
  std::optional<float> news_sentiment;

  friend bool operator==(const NewsContext&, const NewsContext&) = default;
};

// One message of the alert service (WebSocket text message or QUIC stream payload).
// The row is decoded straight into its box: it travels boxed to the display, and moving its dozens
// of fields into a box afterwards cost as much as a tenth of decoding it.
struct AlertMessage {
  std::unique_ptr<AlertRow> row;
};
struct NewsContextMessage {
  NewsContext news;
};
struct StatusMessage {
  bool connected = false;
};
struct PingMessage {};
using ServerMessage = std::variant<AlertMessage, NewsContextMessage, StatusMessage, PingMessage>;

}  // namespace orlenta::model
