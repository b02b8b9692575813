#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orlenta/model/alert_row.hpp"
#include "orlenta/model/date_time.hpp"

namespace orlenta::model {

enum class TradingSession : std::uint8_t { premarket, regular, afterhours, unknown };

// The per-kind part of a market alert; every date-time here is held in UTC.

struct HodBreak {
  double previous_hod = 0;
  double percent_above_hod = 0;
  std::uint32_t break_count = 0;
  std::optional<DateTime> bar_timestamp;
  std::optional<DateTime> first_break_ts;
  std::optional<double> acceleration_ratio;
  std::optional<std::string> om_tier;

  friend bool operator==(const HodBreak&, const HodBreak&) = default;
};

struct LodBreak {
  double previous_lod = 0;
  double percent_below_lod = 0;
  std::uint32_t break_count = 0;
  std::optional<DateTime> bar_timestamp;
  std::optional<DateTime> first_break_ts;

  friend bool operator==(const LodBreak&, const LodBreak&) = default;
};

struct VolumeAcceleration {
  double acceleration_ratio = 0;
  std::int64_t early_volume_avg = 0;
  std::int64_t recent_volume_avg = 0;
  std::int64_t recent_volume_total = 0;
  std::uint32_t window_seconds = 0;
  std::optional<double> price_change_pct;
  std::optional<DateTime> bar_timestamp;

  friend bool operator==(const VolumeAcceleration&, const VolumeAcceleration&) = default;
};

struct TopReversal {
  std::string tier;
  double gain_from_recent_low_pct = 0;
  double hod = 0;
  std::uint64_t hod_breaks = 0;
  std::vector<std::string> signals;
  std::optional<double> rsi;
  std::string message;

  friend bool operator==(const TopReversal&, const TopReversal&) = default;
};

struct BottomReversal {
  std::string tier;
  double decline_from_recent_high_pct = 0;
  double lod = 0;
  std::uint64_t lod_breaks = 0;
  std::vector<std::string> signals;
  std::optional<double> rsi;
  std::string message;

  friend bool operator==(const BottomReversal&, const BottomReversal&) = default;
};

struct Squeeze {
  std::uint32_t apex_bars = 0;
  double apex_price = 0;
  double high_slope = 0;
  double low_slope = 0;
  double spread_pct = 0;
  double vwap = 0;
  double apex_vs_vwap_pct = 0;
  std::uint64_t candles_analyzed = 0;
  std::string shape;
  std::string message;
  std::optional<DateTime> bar_timestamp;

  friend bool operator==(const Squeeze&, const Squeeze&) = default;
};

// The Squeeze fields, then four that default to zero when absent.
struct MicroSqueeze {
  std::uint32_t apex_bars = 0;
  double apex_price = 0;
  double high_slope = 0;
  double low_slope = 0;
  double spread_pct = 0;
  double vwap = 0;
  double apex_vs_vwap_pct = 0;
  std::uint64_t candles_analyzed = 0;
  std::string shape;
  std::string message;
  std::optional<DateTime> bar_timestamp;
  double high_r_squared = 0;
  double low_r_squared = 0;
  double avg_volume = 0;
  std::uint32_t squeeze_count = 0;

  friend bool operator==(const MicroSqueeze&, const MicroSqueeze&) = default;
};

struct OpenMomentum {
  std::string tier;
  double previous_hod = 0;
  double percent_above_hod = 0;
  std::uint32_t break_count = 0;
  std::optional<DateTime> bar_timestamp;
  std::optional<std::int64_t> float_shares;

  friend bool operator==(const OpenMomentum&, const OpenMomentum&) = default;
};

struct FadeEntry {
  double gain_from_recent_low_pct = 0;
  double hod = 0;
  std::uint32_t hod_breaks = 0;
  std::uint64_t wait_minutes = 0;
  std::optional<std::int64_t> float_shares;
  std::optional<double> rsi;
  double red_candle_body_pct = 0;
  std::string message;

  friend bool operator==(const FadeEntry&, const FadeEntry&) = default;
};

struct HodReversal {
  double gain_pct = 0;
  double hod = 0;
  std::uint32_t break_count = 0;
  std::string session;
  std::optional<std::int64_t> float_shares;
  std::optional<double> rsi;
  std::vector<std::string> signals;
  std::string message;

  friend bool operator==(const HodReversal&, const HodReversal&) = default;
};

struct LodBounce {
  double decline_pct = 0;
  double lod = 0;
  std::uint32_t break_count = 0;
  std::string session;
  std::optional<std::int64_t> float_shares;
  std::optional<double> rsi;
  std::vector<std::string> signals;
  std::string message;

  friend bool operator==(const LodBounce&, const LodBounce&) = default;
};

// One alternative per AlertType, in the same order.
using AlertDetails = std::variant<HodBreak, LodBreak, VolumeAcceleration, TopReversal, BottomReversal,
                                  Squeeze, MicroSqueeze, OpenMomentum, FadeEntry, HodReversal, LodBounce>;
static_assert(std::variant_size_v<AlertDetails> == kAlertTypeCount);

// An alert as the market scanner produced it: the core of every alert, then enrichment. The fields
// keep the order in which the scanner documents them; the padding that costs is a few dozen bytes.
struct MarketAlert {  // NOLINT(clang-analyzer-optin.performance.Padding)
  std::string symbol;
  DateTime timestamp;  // UTC
  AlertType alert_type = AlertType::hod_break;
  double price = 0;
  std::int64_t volume = 0;
  double volume_ratio = 0;
  TradingSession session = TradingSession::unknown;
  AlertDetails details;
  std::optional<std::string> data_source;

  std::optional<std::int64_t> float_shares;
  QualityTier quality_tier = QualityTier::C;
  std::optional<std::string> company_name;
  std::optional<std::string> industry;
  std::optional<std::string> sector;
  std::optional<std::int64_t> avg_volume;
  std::optional<double> gap_percent;
  std::optional<double> previous_close;
  std::optional<double> session_open;
  std::optional<double> short_percent;
  std::optional<double> market_cap;
  std::optional<std::string> country;
  std::optional<double> true_hod;
  std::optional<std::string> watchlist_source;
  std::optional<DateTime> reverse_split_date;  // UTC
  std::optional<bool> is_etf;
  std::optional<double> shortable_indicator;
  std::optional<std::int64_t> shortable_shares;
  std::optional<double> dollar_volume;
  std::optional<bool> has_breaking_news;
  std::optional<std::vector<std::string>> breaking_news_keywords;
  std::optional<float> news_sentiment;
  std::optional<DateTime> latest_news_ts;  // UTC
  std::optional<std::string> news_headline;
  std::optional<bool> is_contract_news;
  std::optional<std::string> subscription_type;

  friend bool operator==(const MarketAlert&, const MarketAlert&) = default;
};

// A market alert with the evaluator's verdict (the body of one broker message).
struct EvaluatedAlert {
  MarketAlert alert;
  std::optional<double> historical_win_rate;
  TradeRecommendation recommendation = TradeRecommendation::CAUTION;
  double confidence_score = 0;
  std::int32_t total_points = 0;
  std::optional<std::int32_t> sample_size;
  std::vector<std::string> reasoning;
  std::uint64_t evaluation_latency_us = 0;

  friend bool operator==(const EvaluatedAlert&, const EvaluatedAlert&) = default;
};

// The display row of a market alert, with evaluation placeholders (CAUTION, confidence 0, no win
// rate, no sample size, no reasons). The rvalue forms move the texts and lists instead of copying.
AlertRow from_market_alert(const MarketAlert& alert);
AlertRow from_market_alert(MarketAlert&& alert);

// The display row of an evaluated alert: the market alert's row with the evaluation filled in.
AlertRow from_evaluated_alert(const EvaluatedAlert& alert);
AlertRow from_evaluated_alert(EvaluatedAlert&& alert);

}  // namespace orlenta::model
