#include "orlenta/model/decode.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "json_record_reader.hpp"
#include "orlenta/model/alert_text.hpp"

// The field tables of the alert model's JSON records.

namespace orlenta::model {
namespace json {

const RecordSpec& news_article_spec();
const RecordSpec& news_context_spec();
const RecordSpec& status_spec();
const RecordSpec& alert_row_spec();
const UnionSpec& server_message_spec();
const UnionSpec& alert_details_spec();
const RecordSpec& evaluated_alert_spec();

template <const RecordSpec& (*Spec)()>
struct DescribeRecord {
  static constexpr Kind kind = Kind::record;
  static const void* nested() { return &Spec(); }
};
template <typename E, const auto& Names>
struct DescribeEnum {
  static constexpr Kind kind = Kind::enumeration;
  static const void* nested() { return &enum_spec<E, Names>(); }
};

template <>
struct Describe<AlertType> : DescribeEnum<AlertType, kAlertTypeNames> {};
template <>
struct Describe<QualityTier> : DescribeEnum<QualityTier, kQualityTierNames> {};
template <>
struct Describe<TradeRecommendation> : DescribeEnum<TradeRecommendation, kTradeRecommendationNames> {};
template <>
struct Describe<TradingSession> : DescribeEnum<TradingSession, kTradingSessionNames> {};
template <>
struct Describe<NewsContextArticle> : DescribeRecord<news_article_spec> {};
template <>
struct Describe<AlertDetails> {
  static constexpr Kind kind = Kind::tagged;
  static const void* nested() { return &alert_details_spec(); }
};
template <>
struct Describe<ServerMessage> {
  static constexpr Kind kind = Kind::adjacent;
  static const void* nested() { return &server_message_spec(); }
};
template <>
struct Describe<EvaluatedAlert> : DescribeRecord<evaluated_alert_spec> {};

namespace {

template <typename T, std::size_t N, std::size_t M>
std::array<T, N + M> concat(const std::array<T, N>& head, const std::array<T, M>& tail) {
  std::array<T, N + M> all;
  std::copy(head.begin(), head.end(), all.begin());
  std::copy(tail.begin(), tail.end(), all.begin() + N);
  return all;
}

// The variant record of a tagged union: the fields after the tag, in the same object.
template <typename Variant, typename A>
FieldSpec variant_record(const RecordSpec& spec) {
  return FieldSpec{"", Kind::record, Presence::required, Zone::keep, &alternative_slot<Variant, A>, &spec};
}

template <typename T>
std::array<FieldSpec, 11> squeeze_fields() {
  return {
      field<&T::apex_bars>("apex_bars"),
      field<&T::apex_price>("apex_price"),
      field<&T::high_slope>("high_slope"),
      field<&T::low_slope>("low_slope"),
      field<&T::spread_pct>("spread_pct"),
      field<&T::vwap>("vwap"),
      field<&T::apex_vs_vwap_pct>("apex_vs_vwap_pct"),
      field<&T::candles_analyzed>("candles_analyzed"),
      field<&T::shape>("shape"),
      field<&T::message>("message"),
      time_field<&T::bar_timestamp>("bar_timestamp", Zone::utc),
  };
}

const RecordSpec& hod_break_spec() {
  using T = HodBreak;
  static const std::array fields = {
      field<&T::previous_hod>("previous_hod"),
      field<&T::percent_above_hod>("percent_above_hod"),
      field<&T::break_count>("break_count"),
      time_field<&T::bar_timestamp>("bar_timestamp", Zone::utc),
      time_field<&T::first_break_ts>("first_break_ts", Zone::utc),
      field<&T::acceleration_ratio>("acceleration_ratio"),
      field<&T::om_tier>("om_tier"),
  };
  static const RecordSpec spec("struct HodBreak", fields);
  return spec;
}

const RecordSpec& lod_break_spec() {
  using T = LodBreak;
  static const std::array fields = {
      field<&T::previous_lod>("previous_lod"),
      field<&T::percent_below_lod>("percent_below_lod"),
      field<&T::break_count>("break_count"),
      time_field<&T::bar_timestamp>("bar_timestamp", Zone::utc),
      time_field<&T::first_break_ts>("first_break_ts", Zone::utc),
  };
  static const RecordSpec spec("struct LodBreak", fields);
  return spec;
}

const RecordSpec& volume_acceleration_spec() {
  using T = VolumeAcceleration;
  static const std::array fields = {
      field<&T::acceleration_ratio>("acceleration_ratio"),
      field<&T::early_volume_avg>("early_volume_avg"),
      field<&T::recent_volume_avg>("recent_volume_avg"),
      field<&T::recent_volume_total>("recent_volume_total"),
      field<&T::window_seconds>("window_seconds"),
      field<&T::price_change_pct>("price_change_pct"),
      time_field<&T::bar_timestamp>("bar_timestamp", Zone::utc),
  };
  static const RecordSpec spec("struct VolumeAcceleration", fields);
  return spec;
}

const RecordSpec& top_reversal_spec() {
  using T = TopReversal;
  static const std::array fields = {
      field<&T::tier>("tier"),       field<&T::gain_from_recent_low_pct>("gain_from_recent_low_pct"),
      field<&T::hod>("hod"),         field<&T::hod_breaks>("hod_breaks"),
      field<&T::signals>("signals"), field<&T::rsi>("rsi"),
      field<&T::message>("message"),
  };
  static const RecordSpec spec("struct TopReversal", fields);
  return spec;
}

const RecordSpec& bottom_reversal_spec() {
  using T = BottomReversal;
  static const std::array fields = {
      field<&T::tier>("tier"),       field<&T::decline_from_recent_high_pct>("decline_from_recent_high_pct"),
      field<&T::lod>("lod"),         field<&T::lod_breaks>("lod_breaks"),
      field<&T::signals>("signals"), field<&T::rsi>("rsi"),
      field<&T::message>("message"),
  };
  static const RecordSpec spec("struct BottomReversal", fields);
  return spec;
}

const RecordSpec& squeeze_spec() {
  static const std::array fields = squeeze_fields<Squeeze>();
  static const RecordSpec spec("struct Squeeze", fields);
  return spec;
}

const RecordSpec& micro_squeeze_spec() {
  using T = MicroSqueeze;
  const std::array defaulted = {
      field<&T::high_r_squared>("high_r_squared", Presence::defaulted),
      field<&T::low_r_squared>("low_r_squared", Presence::defaulted),
      field<&T::avg_volume>("avg_volume", Presence::defaulted),
      field<&T::squeeze_count>("squeeze_count", Presence::defaulted),
  };
  static const std::array fields = concat(squeeze_fields<T>(), defaulted);
  static const RecordSpec spec("struct MicroSqueeze", fields);
  return spec;
}

const RecordSpec& open_momentum_spec() {
  using T = OpenMomentum;
  static const std::array fields = {
      field<&T::tier>("tier"),
      field<&T::previous_hod>("previous_hod"),
      field<&T::percent_above_hod>("percent_above_hod"),
      field<&T::break_count>("break_count"),
      time_field<&T::bar_timestamp>("bar_timestamp", Zone::utc),
      field<&T::float_shares>("float_shares"),
  };
  static const RecordSpec spec("struct OpenMomentum", fields);
  return spec;
}

const RecordSpec& fade_entry_spec() {
  using T = FadeEntry;
  static const std::array fields = {
      field<&T::gain_from_recent_low_pct>("gain_from_recent_low_pct"),
      field<&T::hod>("hod"),
      field<&T::hod_breaks>("hod_breaks"),
      field<&T::wait_minutes>("wait_minutes"),
      field<&T::float_shares>("float_shares"),
      field<&T::rsi>("rsi"),
      field<&T::red_candle_body_pct>("red_candle_body_pct"),
      field<&T::message>("message"),
  };
  static const RecordSpec spec("struct FadeEntry", fields);
  return spec;
}

// HodReversal and LodBounce share their shape: a move, a level and the reversal's signals.
template <typename T, auto Move, auto Level>
const RecordSpec& reversal_spec(std::string_view type_name, std::string_view move, std::string_view level) {
  static const std::array fields = {
      field<Move>(move),
      field<Level>(level),
      field<&T::break_count>("break_count"),
      field<&T::session>("session"),
      field<&T::float_shares>("float_shares"),
      field<&T::rsi>("rsi"),
      field<&T::signals>("signals", Presence::defaulted),
      field<&T::message>("message"),
  };
  static const RecordSpec spec(type_name, fields);
  return spec;
}

}  // namespace

const UnionSpec& alert_details_spec() {
  using D = AlertDetails;
  static const std::array variants = {
      VariantSpec{"hod_break", variant_record<D, HodBreak>(hod_break_spec())},
      VariantSpec{"lod_break", variant_record<D, LodBreak>(lod_break_spec())},
      VariantSpec{"volume_acceleration", variant_record<D, VolumeAcceleration>(volume_acceleration_spec())},
      VariantSpec{"top_reversal", variant_record<D, TopReversal>(top_reversal_spec())},
      VariantSpec{"bottom_reversal", variant_record<D, BottomReversal>(bottom_reversal_spec())},
      VariantSpec{"squeeze", variant_record<D, Squeeze>(squeeze_spec())},
      VariantSpec{"micro_squeeze", variant_record<D, MicroSqueeze>(micro_squeeze_spec())},
      VariantSpec{"open_momentum", variant_record<D, OpenMomentum>(open_momentum_spec())},
      VariantSpec{"fade_entry", variant_record<D, FadeEntry>(fade_entry_spec())},
      VariantSpec{"hod_reversal", variant_record<D, HodReversal>(
                                      reversal_spec<HodReversal, &HodReversal::gain_pct, &HodReversal::hod>(
                                          "struct HodReversal", "gain_pct", "hod"))},
      VariantSpec{"lod_bounce", variant_record<D, LodBounce>(
                                    reversal_spec<LodBounce, &LodBounce::decline_pct, &LodBounce::lod>(
                                        "struct LodBounce", "decline_pct", "lod"))},
  };
  static_assert(variants.size() == kAlertTypeCount);
  static const UnionSpec spec("AlertDetails", "type", "", variants);
  return spec;
}

const RecordSpec& evaluated_alert_spec() {
  // One flat object: the market alert's fields, then the evaluation's.
  using E = EvaluatedAlert;
  using M = MarketAlert;
  constexpr auto alert = &E::alert;
  static const std::array fields = {
      field<alert, &M::symbol>("symbol"),
      time_field<alert, &M::timestamp>("timestamp", Zone::utc),
      field<alert, &M::alert_type>("alert_type"),
      field<alert, &M::price>("price"),
      field<alert, &M::volume>("volume"),
      field<alert, &M::volume_ratio>("volume_ratio"),
      field<alert, &M::session>("session"),
      field<alert, &M::details>("details"),
      field<alert, &M::data_source>("data_source"),
      field<alert, &M::float_shares>("float_shares"),
      field<alert, &M::quality_tier>("quality_tier"),
      field<alert, &M::company_name>("company_name"),
      field<alert, &M::industry>("industry"),
      field<alert, &M::sector>("sector"),
      field<alert, &M::avg_volume>("avg_volume"),
      field<alert, &M::gap_percent>("gap_percent"),
      field<alert, &M::previous_close>("previous_close"),
      field<alert, &M::session_open>("session_open"),
      field<alert, &M::short_percent>("short_percent"),
      field<alert, &M::market_cap>("market_cap"),
      field<alert, &M::country>("country"),
      field<alert, &M::true_hod>("true_hod"),
      field<alert, &M::watchlist_source>("watchlist_source"),
      time_field<alert, &M::reverse_split_date>("reverse_split_date", Zone::utc),
      field<alert, &M::is_etf>("is_etf"),
      field<alert, &M::shortable_indicator>("shortable_indicator"),
      field<alert, &M::shortable_shares>("shortable_shares"),
      field<alert, &M::dollar_volume>("dollar_volume"),
      field<alert, &M::has_breaking_news>("has_breaking_news"),
      field<alert, &M::breaking_news_keywords>("breaking_news_keywords"),
      field<alert, &M::news_sentiment>("news_sentiment"),
      time_field<alert, &M::latest_news_ts>("latest_news_ts", Zone::utc),
      field<alert, &M::news_headline>("news_headline"),
      field<alert, &M::is_contract_news>("is_contract_news"),
      field<alert, &M::subscription_type>("subscription_type"),

      field<&E::historical_win_rate>("historical_win_rate"),
      field<&E::recommendation>("recommendation"),
      field<&E::confidence_score>("confidence_score"),
      field<&E::total_points>("total_points", Presence::defaulted),
      field<&E::sample_size>("sample_size"),
      field<&E::reasoning>("reasoning"),
      field<&E::evaluation_latency_us>("evaluation_latency_us"),
  };
  static const RecordSpec spec("struct EvaluatedAlert", fields);
  return spec;
}

const RecordSpec& news_article_spec() {
  using T = NewsContextArticle;
  static const std::array fields = {
      field<&T::provider>("provider"),
      field<&T::article_id>("article_id"),
      field<&T::headline>("headline"),
      time_field<&T::article_time>("article_time", Zone::keep),
      field<&T::matched_keywords>("matched_keywords"),
  };
  static const RecordSpec spec("struct NewsContextArticle", fields);
  return spec;
}

const RecordSpec& news_context_spec() {
  using T = NewsContext;
  static const std::array fields = {
      field<&T::symbol>("symbol"),
      time_field<&T::timestamp>("timestamp", Zone::keep),
      field<&T::has_breaking_news>("has_breaking_news"),
      field<&T::articles>("articles"),
      field<&T::lookback_minutes>("lookback_minutes"),
      field<&T::keywords>("keywords"),
      field<&T::news_sentiment>("news_sentiment"),
  };
  static const RecordSpec spec("struct NewsContext", fields);
  return spec;
}

const RecordSpec& status_spec() {
  static const std::array fields = {field<&StatusMessage::connected>("connected")};
  static const RecordSpec spec("struct Status", fields);
  return spec;
}

const RecordSpec& alert_row_spec() {
  using T = AlertRow;
  static const std::array fields = {
      time_field<&T::timestamp>("timestamp", Zone::local),
      time_field<&T::bar_timestamp>("bar_timestamp", Zone::local),
      field<&T::symbol>("symbol"),
      field<&T::alert_type>("alert_type"),
      field<&T::alert_type_code>("alert_type_code"),
      field<&T::alert_type_display>("alert_type_display"),
      field<&T::price>("price"),
      field<&T::move_amount>("move_amount"),
      field<&T::move_percent>("move_percent"),
      field<&T::volume>("volume"),
      field<&T::volume_display>("volume_display"),
      field<&T::volume_ratio>("volume_ratio"),
      field<&T::tier>("tier"),
      field<&T::tier_display>("tier_display"),
      field<&T::details>("details"),
      field<&T::country>("country"),
      field<&T::float_display>("float_display"),
      field<&T::float_shares>("float_shares"),
      field<&T::short_percent>("short_percent"),
      time_field<&T::reverse_split_date>("reverse_split_date", Zone::utc),
      field<&T::market_cap_display>("market_cap_display"),
      field<&T::company_name>("company_name"),
      field<&T::sector>("sector"),
      field<&T::industry>("industry"),
      field<&T::data_source>("data_source"),
      field<&T::recommendation>("recommendation"),
      field<&T::confidence_score>("confidence_score"),
      field<&T::historical_win_rate>("historical_win_rate"),
      field<&T::sample_size>("sample_size"),
      field<&T::reasoning>("reasoning"),
      field<&T::reversal_signals>("reversal_signals", Presence::defaulted),
      field<&T::breaking_news_keywords>("breaking_news_keywords", Presence::defaulted),
      field<&T::has_breaking_news>("has_breaking_news", Presence::defaulted),
      field<&T::news_sentiment>("news_sentiment"),
      field<&T::latest_news_ts>("latest_news_ts"),
      field<&T::news_headline>("news_headline"),
      field<&T::subscription_type>("subscription_type"),
      field<&T::break_count>("break_count"),
      field<&T::acceleration_ratio>("acceleration_ratio"),
      field<&T::break_velocity>("break_velocity"),
      field<&T::move_from_close>("move_from_close"),
  };
  static_assert(fields.size() == 41);
  static const RecordSpec spec("struct AlertRow", fields);
  return spec;
}

const UnionSpec& server_message_spec() {
  using S = ServerMessage;
  static const std::array variants = {
      VariantSpec{"Alert",
                  FieldSpec{"data", Kind::record, Presence::required, Zone::keep,
                            [](void* message) -> void* {
                              auto& row =
                                  static_cast<AlertMessage*>(alternative_slot<S, AlertMessage>(message))->row;
                              if (!row) row = std::make_unique<AlertRow>();
                              return row.get();
                            },
                            &alert_row_spec()}},
      VariantSpec{"NewsContext", FieldSpec{"data", Kind::record, Presence::required, Zone::keep,
                                           [](void* message) -> void* {
                                             return &static_cast<NewsContextMessage*>(
                                                         alternative_slot<S, NewsContextMessage>(message))
                                                         ->news;
                                           },
                                           &news_context_spec()}},
      VariantSpec{"Status", FieldSpec{"data", Kind::record, Presence::required, Zone::keep,
                                      &alternative_slot<S, StatusMessage>, &status_spec()}},
      VariantSpec{"Ping", FieldSpec{"data", Kind::unit, Presence::required, Zone::keep,
                                    &alternative_slot<S, PingMessage>, nullptr}},
  };
  static const UnionSpec spec("ServerMessage", "type", "data", variants);
  return spec;
}

}  // namespace json

template <typename T>
static DecodeResult<T> decode(std::string_view text, Utf8 utf8) {
  static const json::FieldSpec root = json::root_field<T>();
  // Filled in place: the result is not moved once more on success.
  DecodeResult<T> result;
  if (auto error = json::read(text, root, &std::get<T>(result), utf8)) result = std::move(*error);
  return result;
}

DecodeResult<ServerMessage> decode_server_message(std::string_view text, Utf8 utf8) {
  return decode<ServerMessage>(text, utf8);
}

DecodeResult<EvaluatedAlert> decode_evaluated_alert(std::string_view body) {
  return decode<EvaluatedAlert>(body, Utf8::check);
}

}  // namespace orlenta::model
