// From a market alert (or an evaluated one) to its display row.

#include <fmt/compile.h>
#include <fmt/format.h>

#include <iterator>
#include <type_traits>
#include <utility>

#include "orlenta/model/alert_text.hpp"
#include "orlenta/model/evaluated_alert.hpp"

namespace orlenta::model {
namespace {

std::string volume_short_form(std::int64_t volume) {
  if (volume < 1000) return fmt::format(FMT_COMPILE("{}"), volume);
  if (volume < 1'000'000) return fmt::format(FMT_COMPILE("{:.0f}K"), static_cast<double>(volume) / 1000.0);
  return fmt::format(FMT_COMPILE("{:.1f}M"), static_cast<double>(volume) / 1e6);
}

std::string float_short_form(std::int64_t shares, std::optional<double> short_percent) {
  std::string text;
  auto out = std::back_inserter(text);
  const auto n = static_cast<double>(shares);
  if (shares >= 1'000'000'000) {
    fmt::format_to(out, FMT_COMPILE("{:.1f}B"), n / 1e9);
  } else if (shares >= 1'000'000) {
    fmt::format_to(out, FMT_COMPILE("{:.1f}M"), n / 1e6);
  } else if (shares >= 1000) {
    fmt::format_to(out, FMT_COMPILE("{:.0f}K"), n / 1000.0);
  } else {
    fmt::format_to(out, FMT_COMPILE("{}"), shares);
  }
  if (short_percent) fmt::format_to(out, FMT_COMPILE("({:.0f}%)"), *short_percent);
  return text;
}

std::string market_cap_short_form(double cap) {
  if (cap >= 1e9) return fmt::format(FMT_COMPILE("${:.1f}B"), cap / 1e9);
  if (cap >= 1e6) return fmt::format(FMT_COMPILE("${:.0f}M"), cap / 1e6);
  if (cap >= 1000) return fmt::format(FMT_COMPILE("${:.0f}K"), cap / 1000.0);
  return fmt::format(FMT_COMPILE("${:.0f}"), cap);
}

// Whole seconds from `from` to `to`, the fraction dropped toward zero (no overflow for any pair).
std::int64_t whole_seconds_between(DateTime from, DateTime to) noexcept {
  constexpr std::int64_t kNanos = 1'000'000'000;
  std::int64_t seconds = to.unix_nanos / kNanos - from.unix_nanos / kNanos;
  std::int64_t nanos = to.unix_nanos % kNanos - from.unix_nanos % kNanos;
  if (seconds > 0 && nanos < 0) {
    --seconds;
    nanos += kNanos;
  } else if (seconds < 0 && nanos > 0) {
    ++seconds;
    nanos -= kNanos;
  }
  return seconds + nanos / kNanos;
}

// Breaks per minute since the first break, for a level that broke more than once.
std::optional<double> break_velocity(std::uint32_t break_count, const std::optional<DateTime>& first_break,
                                     DateTime alert_time) {
  if (break_count <= 1 || !first_break) return std::nullopt;
  const double minutes = static_cast<double>(whole_seconds_between(*first_break, alert_time)) / 60.0;
  if (!(minutes > 0)) return std::nullopt;
  return static_cast<double>(break_count) / minutes;
}

std::optional<double> move_from_close(double price, const std::optional<double>& previous_close) {
  if (!previous_close || !(*previous_close > 0)) return std::nullopt;
  return (price - *previous_close) / *previous_close * 100.0;
}

std::optional<DateTime> local_bar_time(const std::optional<DateTime>& bar_timestamp) {
  if (!bar_timestamp) return std::nullopt;
  return to_local(*bar_timestamp);
}

std::string signals_text(std::size_t count) {
  return fmt::format(FMT_COMPILE("{} signals"), count);
}

// `value`, moved when the alert is owned (Alert is a non-const MarketAlert), copied otherwise.
template <typename Alert, typename T>
decltype(auto) take(T& value) {
  if constexpr (std::is_const_v<Alert>) {
    return static_cast<const T&>(value);
  } else {
    return std::move(value);
  }
}

// The per-kind fields of the row: move figures, details text, and what the kind carries.
template <typename Alert>
void fill_from_details(AlertRow& row, Alert& alert) {
  const double price = alert.price;
  std::visit(
      [&](auto& details) {
        using D = std::remove_const_t<std::remove_reference_t<decltype(details)>>;
        auto out = std::back_inserter(row.details);
        if constexpr (std::is_same_v<D, HodBreak>) {
          row.move_amount = price - details.previous_hod;
          row.move_percent = details.percent_above_hod;
          fmt::format_to(out, FMT_COMPILE("Lvl: ${:.2f}"), details.previous_hod);
          if (details.om_tier) fmt::format_to(out, FMT_COMPILE(" OM:{}"), *details.om_tier);
          row.break_count = details.break_count;
          row.acceleration_ratio = details.acceleration_ratio;
          row.break_velocity = break_velocity(details.break_count, details.first_break_ts, alert.timestamp);
          row.move_from_close = move_from_close(price, alert.previous_close);
          row.bar_timestamp = local_bar_time(details.bar_timestamp);
        } else if constexpr (std::is_same_v<D, LodBreak>) {
          row.move_amount = price - details.previous_lod;
          row.move_percent = -details.percent_below_lod;
          fmt::format_to(out, FMT_COMPILE("Lvl: ${:.2f}"), details.previous_lod);
          row.break_count = details.break_count;
          row.break_velocity = break_velocity(details.break_count, details.first_break_ts, alert.timestamp);
          row.move_from_close = move_from_close(price, alert.previous_close);
          row.bar_timestamp = local_bar_time(details.bar_timestamp);
        } else if constexpr (std::is_same_v<D, VolumeAcceleration>) {
          row.move_amount = 0;
          row.move_percent = details.price_change_pct.value_or(0.0);
          fmt::format_to(out, FMT_COMPILE("{:.1f}x accel"), details.acceleration_ratio);
          row.bar_timestamp = local_bar_time(details.bar_timestamp);
        } else if constexpr (std::is_same_v<D, TopReversal>) {
          row.move_amount = price - details.hod;
          row.move_percent = details.gain_from_recent_low_pct;
          row.details = signals_text(details.signals.size());
          row.reversal_signals = take<Alert>(details.signals);
        } else if constexpr (std::is_same_v<D, BottomReversal>) {
          row.move_amount = details.lod - price;
          row.move_percent = -details.decline_from_recent_high_pct;
          row.details = signals_text(details.signals.size());
          row.reversal_signals = take<Alert>(details.signals);
        } else if constexpr (std::is_same_v<D, Squeeze> || std::is_same_v<D, MicroSqueeze>) {
          row.move_amount = details.apex_price - price;
          row.move_percent = details.apex_vs_vwap_pct;
          fmt::format_to(out, FMT_COMPILE("apex {}b, {:.1f}% spread"), details.apex_bars, details.spread_pct);
          row.bar_timestamp = local_bar_time(details.bar_timestamp);
        } else if constexpr (std::is_same_v<D, OpenMomentum>) {
          row.move_amount = price - details.previous_hod;
          row.move_percent = details.percent_above_hod;
          fmt::format_to(out, FMT_COMPILE("OM:{} Lvl: ${:.2f}"), details.tier, details.previous_hod);
          row.break_count = details.break_count;
          row.bar_timestamp = local_bar_time(details.bar_timestamp);
        } else if constexpr (std::is_same_v<D, FadeEntry>) {
          row.move_amount = 0;
          row.move_percent = details.gain_from_recent_low_pct;
          fmt::format_to(out, FMT_COMPILE("+{:.0f}% ext, {}min wait, {:.0f}% body"),
                         details.gain_from_recent_low_pct, details.wait_minutes, details.red_candle_body_pct);
        } else if constexpr (std::is_same_v<D, HodReversal>) {
          row.move_amount = price - details.hod;
          row.move_percent = details.gain_pct;
          row.details = signals_text(details.signals.size());
          row.reversal_signals = take<Alert>(details.signals);
        } else {
          static_assert(std::is_same_v<D, LodBounce>);
          row.move_amount = details.lod - price;
          row.move_percent = -details.decline_pct;
          row.details = signals_text(details.signals.size());
          row.reversal_signals = take<Alert>(details.signals);
        }
      },
      alert.details);
}

// One body for both the copying (const) and the moving form.
template <typename Alert>
AlertRow row_of(Alert& alert) {
  AlertRow row;
  row.timestamp = to_local(alert.timestamp);
  row.symbol = take<Alert>(alert.symbol);
  row.alert_type = alert.alert_type;
  row.alert_type_code = alert_type_code(alert.alert_type);
  row.alert_type_display = alert_type_display_name(alert.alert_type);
  row.price = alert.price;
  row.volume = alert.volume;
  row.volume_display = volume_short_form(alert.volume);
  row.volume_ratio = alert.volume_ratio;
  row.tier = alert.quality_tier;
  row.tier_display = quality_tier_text(alert.quality_tier);

  fill_from_details(row, alert);

  row.country = take<Alert>(alert.country);
  if (alert.float_shares) row.float_display = float_short_form(*alert.float_shares, alert.short_percent);
  row.float_shares = alert.float_shares;
  row.short_percent = alert.short_percent;
  row.reverse_split_date = alert.reverse_split_date;
  if (alert.market_cap) row.market_cap_display = market_cap_short_form(*alert.market_cap);
  row.company_name = take<Alert>(alert.company_name);
  row.sector = take<Alert>(alert.sector);
  row.industry = take<Alert>(alert.industry);
  row.data_source = take<Alert>(alert.data_source);

  // Evaluation placeholders, overwritten when the alert comes with its evaluation.
  row.recommendation = TradeRecommendation::CAUTION;
  row.confidence_score = 0;
  row.historical_win_rate = std::nullopt;
  row.sample_size = std::nullopt;
  row.reasoning.clear();

  if (alert.breaking_news_keywords) row.breaking_news_keywords = take<Alert>(*alert.breaking_news_keywords);
  row.has_breaking_news = alert.has_breaking_news.value_or(false);
  row.news_sentiment = alert.news_sentiment;
  if (alert.latest_news_ts) row.latest_news_ts = format_rfc3339(to_utc(*alert.latest_news_ts));
  row.news_headline = take<Alert>(alert.news_headline);
  row.subscription_type = take<Alert>(alert.subscription_type);
  return row;
}

template <typename Evaluated>
AlertRow evaluated_row_of(Evaluated& evaluated) {
  AlertRow row = row_of(evaluated.alert);
  row.recommendation = evaluated.recommendation;
  row.confidence_score = evaluated.confidence_score;
  row.historical_win_rate = evaluated.historical_win_rate;
  row.sample_size = evaluated.sample_size;
  row.reasoning = take<Evaluated>(evaluated.reasoning);
  return row;
}

}  // namespace

AlertRow from_market_alert(const MarketAlert& alert) {
  return row_of(alert);
}
AlertRow from_market_alert(MarketAlert&& alert) {
  return row_of(alert);
}

AlertRow from_evaluated_alert(const EvaluatedAlert& alert) {
  return evaluated_row_of(alert);
}
AlertRow from_evaluated_alert(EvaluatedAlert&& alert) {
  return evaluated_row_of(alert);
}

}  // namespace orlenta::model
