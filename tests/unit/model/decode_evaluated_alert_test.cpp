#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "date_time_printer.hpp"
#include "fixtures.hpp"
#include "json_members.hpp"
#include "orlenta/model/decode.hpp"

namespace orlenta::model {
namespace {

using testing::Member;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kAlertSeconds = 1'772'461'805;  // 2026-03-02T14:30:05Z

EvaluatedAlert decoded(std::string_view body) {
  auto result = decode_evaluated_alert(body);
  if (const auto* error = std::get_if<DecodeError>(&result)) {
    ADD_FAILURE() << "decoding failed: " << error->text << "\n" << body;
    return {};
  }
  return std::get<EvaluatedAlert>(std::move(result));
}

std::string error_of(std::string_view body) {
  const auto result = decode_evaluated_alert(body);
  if (const auto* error = std::get_if<DecodeError>(&result)) return error->text;
  return "(decoded)";
}

// An evaluated alert with only the required fields.
const std::vector<Member> kRequiredMembers = {
    {"symbol", R"("ABC")"},
    {"timestamp", R"("2026-03-02T14:30:05Z")"},
    {"alert_type", R"("hod_break")"},
    {"price", "12.5"},
    {"volume", "15000"},
    {"volume_ratio", "2.5"},
    {"session", R"("regular")"},
    {"details", R"({"type":"hod_break","previous_hod":12.3,"percent_above_hod":1.6,"break_count":1})"},
    {"quality_tier", R"("B")"},
    {"recommendation", R"("TAKE")"},
    {"confidence_score", "0.7"},
    {"reasoning", R"(["fresh high"])"},
    {"evaluation_latency_us", "250"},
};

std::string body_with(const std::vector<Member>& changes) {
  return testing::json_object(kRequiredMembers, changes);
}

EvaluatedAlert expected_full_alert() {
  EvaluatedAlert expected;
  MarketAlert& a = expected.alert;
  a.symbol = "NVDA";
  a.timestamp = {kAlertSeconds * kSecond + 123'456'000, 0};
  a.alert_type = AlertType::hod_break;
  a.price = 12.47;
  a.volume = 2345678;
  a.volume_ratio = 3.42;
  a.session = TradingSession::regular;
  a.details = HodBreak{
      12.3, 1.38, 3, DateTime{(kAlertSeconds - 5) * kSecond, 0}, DateTime{(kAlertSeconds - 90) * kSecond, 0},
      2.15, "A"};
  a.data_source = "polygon_websocket";
  a.float_shares = 12345678;
  a.quality_tier = QualityTier::A;
  a.company_name = "Northwind Semiconductor Holdings Inc.";
  a.industry = "Semiconductors & Semiconductor Equipment";
  a.sector = "Technology";
  a.avg_volume = 685000;
  a.gap_percent = 4.2;
  a.previous_close = 11.45;
  a.session_open = 11.93;
  a.short_percent = 15.4;
  a.market_cap = 3210000000.0;
  a.country = "United States";
  a.true_hod = 12.52;
  a.watchlist_source = "gappers";
  a.reverse_split_date = DateTime{1'763'078'400 * kSecond, 0};
  a.is_etf = false;
  a.shortable_indicator = 1.0;
  a.shortable_shares = 250000;
  a.dollar_volume = 29250604.66;
  a.has_breaking_news = true;
  a.breaking_news_keywords = std::vector<std::string>{"contract", "fda approval"};
  a.news_sentiment = 0.74f;
  a.latest_news_ts = DateTime{(kAlertSeconds - 294) * kSecond + 500'000'000, 0};
  a.news_headline =
      "Northwind wins multi-year supply contract with major automaker; shares jump in early trade";
  a.is_contract_news = true;
  a.subscription_type = "premium";
  expected.historical_win_rate = 0.61;
  expected.recommendation = TradeRecommendation::TAKE;
  expected.confidence_score = 0.82;
  expected.total_points = 7;
  expected.sample_size = 148;
  expected.reasoning = {"Tier A HOD break with 3.4x relative volume",
                        "Float under 20M with elevated short interest",
                        "Breaking news matched: contract, FDA"};
  expected.evaluation_latency_us = 412;
  return expected;
}

TEST(DecodeEvaluatedAlertTest, FullBodyFillsEveryField) {
  EXPECT_EQ(decoded(testing::read_fixture("evaluated_full.json")), expected_full_alert());
}

TEST(DecodeEvaluatedAlertTest, OnlyRequiredFieldsGiveDefaultsAndNones) {
  const EvaluatedAlert alert = decoded(body_with({}));
  EvaluatedAlert expected;
  expected.alert.symbol = "ABC";
  expected.alert.timestamp = {kAlertSeconds * kSecond, 0};
  expected.alert.price = 12.5;
  expected.alert.volume = 15000;
  expected.alert.volume_ratio = 2.5;
  expected.alert.session = TradingSession::regular;
  expected.alert.details = HodBreak{12.3, 1.6, 1, {}, {}, {}, {}};
  expected.alert.quality_tier = QualityTier::B;
  expected.recommendation = TradeRecommendation::TAKE;
  expected.confidence_score = 0.7;
  expected.total_points = 0;
  expected.reasoning = {"fresh high"};
  expected.evaluation_latency_us = 250;
  EXPECT_EQ(alert, expected);
}

TEST(DecodeEvaluatedAlertTest, FieldRulesThatDecode) {
  struct Case {
    std::vector<Member> changes;
    std::function<void(const EvaluatedAlert&)> check;
  };
  const Case cases[] = {
      {{{"timestamp", R"("2026-03-02T09:30:05.25-05:00")"},
        {"latest_news_ts", R"("2026-03-02T20:00:05+05:30")"}},
       [](const EvaluatedAlert& e) {
         EXPECT_EQ(e.alert.timestamp, (DateTime{kAlertSeconds * kSecond + 250'000'000, 0}));
         EXPECT_EQ(e.alert.latest_news_ts, (DateTime{kAlertSeconds * kSecond, 0}));
       }},
      {{{"has_breaking_news", "null"},
        {"breaking_news_keywords", "null"},
        {"news_sentiment", "null"},
        {"is_etf", "null"},
        {"market_cap", "null"},
        {"sample_size", "null"},
        {"historical_win_rate", "null"}},
       [](const EvaluatedAlert& e) {
         EXPECT_FALSE(e.alert.has_breaking_news);
         EXPECT_FALSE(e.alert.breaking_news_keywords);
         EXPECT_FALSE(e.alert.news_sentiment);
         EXPECT_FALSE(e.alert.is_etf);
         EXPECT_FALSE(e.alert.market_cap);
         EXPECT_FALSE(e.sample_size);
         EXPECT_FALSE(e.historical_win_rate);
       }},
      {{{"breaking_news_keywords", "[]"}},
       [](const EvaluatedAlert& e) {
         EXPECT_EQ(e.alert.breaking_news_keywords, std::vector<std::string>{});
       }},
      {{{"total_points", "-3"}}, [](const EvaluatedAlert& e) { EXPECT_EQ(e.total_points, -3); }},
      {{{"evaluation_latency_us", "18446744073709551615"}},
       [](const EvaluatedAlert& e) { EXPECT_EQ(e.evaluation_latency_us, 18446744073709551615u); }},
      {{{"market_cap", "3210000000"}, {"price", "12"}},
       [](const EvaluatedAlert& e) {
         EXPECT_EQ(e.alert.market_cap, 3.21e9);
         EXPECT_EQ(e.alert.price, 12.0);
       }},
      {{{"session", R"("afterhours")"},
        {"alert_type", R"("squeeze")"},
        {"quality_tier", R"("C")"},
        {"recommendation", R"("CAUTION")"}},
       [](const EvaluatedAlert& e) {
         EXPECT_EQ(e.alert.session, TradingSession::afterhours);
         EXPECT_EQ(e.alert.alert_type, AlertType::squeeze);
         EXPECT_EQ(e.alert.quality_tier, QualityTier::C);
         EXPECT_EQ(e.recommendation, TradeRecommendation::CAUTION);
       }},
      {{{"future_field", R"({"deep":[{"type":"x"}]})"}, {"alert", "{}"}, {"evaluation", "null"}},
       [](const EvaluatedAlert& e) { EXPECT_EQ(e.alert.symbol, "ABC"); }},
  };
  for (const Case& c : cases) {
    const std::string body = body_with(c.changes);
    SCOPED_TRACE(body);
    c.check(decoded(body));
  }
}

TEST(DecodeEvaluatedAlertTest, FieldRulesThatFail) {
  struct Case {
    std::vector<Member> changes;
    const char* error;
  };
  const Case cases[] = {
      {{{"reasoning", ""}}, "missing field `reasoning`"},
      {{{"evaluation_latency_us", ""}}, "missing field `evaluation_latency_us`"},
      {{{"details", ""}}, "missing field `details`"},
      {{{"session", ""}}, "missing field `session`"},
      {{{"total_points", "null"}}, "total_points: invalid type: null, expected i32"},
      {{{"total_points", "2147483648"}}, "total_points: invalid value: integer `2147483648`, expected i32"},
      {{{"evaluation_latency_us", "-1"}}, "evaluation_latency_us: invalid value: integer `-1`, expected u64"},
      {{{"evaluation_latency_us", "1.5"}},
       "evaluation_latency_us: invalid type: floating point `1.5`, expected u64"},
      {{{"volume", "15000.0"}}, "volume: invalid type: floating point `15000.0`, expected i64"},
      {{{"avg_volume", "1e6"}}, "avg_volume: invalid type: floating point `1e6`, expected i64"},
      {{{"session", R"("Regular")"}},
       "session: unknown variant `Regular`, expected one of `premarket`, `regular`, `afterhours`, `unknown`"},
      {{{"quality_tier", R"("D")"}}, "quality_tier: unknown variant `D`, expected one of `A`, `B`, `C`"},
      {{{"recommendation", "null"}}, "recommendation: invalid type: null, expected variant identifier"},
      {{{"timestamp", R"("2026-03-02T14:30:05")"}},
       "timestamp: invalid value: string \"2026-03-02T14:30:05\", expected an RFC 3339 date-time"},
      {{{"is_etf", "0"}}, "is_etf: invalid type: integer `0`, expected a boolean"},
      {{{"breaking_news_keywords", R"("fda")"}},
       "breaking_news_keywords: invalid type: string \"fda\", expected a sequence"},
      {{{"details", "null"}}, "details: invalid type: null, expected internally tagged enum AlertDetails"},
      {{{"details", R"("hod_break")"}},
       "details: invalid type: string \"hod_break\", expected internally tagged enum AlertDetails"},
  };
  for (const Case& c : cases) {
    const std::string body = body_with(c.changes);
    EXPECT_EQ(error_of(body), c.error) << body;
  }
}

TEST(DecodeEvaluatedAlertTest, RepeatedKeysFailInTheFlatObject) {
  const std::string body = body_with({});
  const std::string open = body.substr(0, body.size() - 1);
  // Market-alert part, evaluation part, and an optional field repeated.
  EXPECT_EQ(error_of(open + R"(,"price":1})"), "duplicate field `price`");
  EXPECT_EQ(error_of(open + R"(,"recommendation":"PASS"})"), "duplicate field `recommendation`");
  EXPECT_EQ(error_of(open + R"(,"country":null,"country":null})"), "duplicate field `country`");
  EXPECT_EQ(error_of(body + " []"),
            "trailing characters at line 1 column " + std::to_string(body.size() + 2));
  EXPECT_EQ(error_of("[]"), "invalid type: sequence, expected struct EvaluatedAlert");
}

// ---- details ----

TEST(DecodeEvaluatedAlertTest, EveryDetailsVariant) {
  const DateTime bar{(kAlertSeconds - 5) * kSecond, 0};
  struct Case {
    const char* details;
    AlertDetails expected;
  };
  const Case cases[] = {
      {R"({"type":"hod_break","previous_hod":12.3,"percent_above_hod":1.6,"break_count":3,
           "bar_timestamp":"2026-03-02T09:30:00-05:00","first_break_ts":"2026-03-02T14:30:05Z",
           "acceleration_ratio":2,"om_tier":"B"})",
       HodBreak{12.3, 1.6, 3, bar, DateTime{kAlertSeconds * kSecond, 0}, 2.0, "B"}},
      {R"({"type":"lod_break","previous_lod":4.1,"percent_below_lod":2.5,"break_count":2,"first_break_ts":null})",
       LodBreak{4.1, 2.5, 2, {}, {}}},
      {R"({"type":"volume_acceleration","acceleration_ratio":3.25,"early_volume_avg":1000,"recent_volume_avg":3250,
           "recent_volume_total":19500,"window_seconds":60,"price_change_pct":-0.4,
           "bar_timestamp":"2026-03-02T14:30:00Z"})",
       VolumeAcceleration{3.25, 1000, 3250, 19500, 60, -0.4, bar}},
      {R"({"type":"top_reversal","tier":"A","gain_from_recent_low_pct":35.5,"hod":8.2,"hod_breaks":4,
           "signals":["rsi_divergence","volume_climax","upper_wick"],"rsi":78.1,"message":"top"})",
       TopReversal{"A", 35.5, 8.2, 4, {"rsi_divergence", "volume_climax", "upper_wick"}, 78.1, "top"}},
      {R"({"type":"bottom_reversal","tier":"C","decline_from_recent_high_pct":20,"lod":1.5,"lod_breaks":2,
           "signals":[],"message":"bottom"})",
       BottomReversal{"C", 20.0, 1.5, 2, {}, {}, "bottom"}},
      {R"({"type":"squeeze","apex_bars":5,"apex_price":3.3,"high_slope":-0.01,"low_slope":0.02,"spread_pct":1.25,
           "vwap":3.1,"apex_vs_vwap_pct":6.4,"candles_analyzed":30,"shape":"triangle","message":"coil"})",
       Squeeze{5, 3.3, -0.01, 0.02, 1.25, 3.1, 6.4, 30, "triangle", "coil", {}}},
      {R"({"type":"micro_squeeze","apex_bars":3,"apex_price":3.3,"high_slope":-0.01,"low_slope":0.02,
           "spread_pct":0.5,"vwap":3.1,"apex_vs_vwap_pct":6.4,"candles_analyzed":12,"shape":"wedge","message":"m",
           "bar_timestamp":"2026-03-02T14:30:00Z"})",
       MicroSqueeze{3, 3.3, -0.01, 0.02, 0.5, 3.1, 6.4, 12, "wedge", "m", bar, 0, 0, 0, 0}},
      {R"({"type":"micro_squeeze","apex_bars":3,"apex_price":3.3,"high_slope":-0.01,"low_slope":0.02,
           "spread_pct":0.5,"vwap":3.1,"apex_vs_vwap_pct":6.4,"candles_analyzed":12,"shape":"wedge","message":"m",
           "high_r_squared":0.9,"low_r_squared":0.8,"avg_volume":12000,"squeeze_count":2})",
       MicroSqueeze{3, 3.3, -0.01, 0.02, 0.5, 3.1, 6.4, 12, "wedge", "m", {}, 0.9, 0.8, 12000.0, 2}},
      {R"({"type":"open_momentum","tier":"B","previous_hod":12.3,"percent_above_hod":2.1,"break_count":1,
           "float_shares":8000000})",
       OpenMomentum{"B", 12.3, 2.1, 1, {}, 8000000}},
      {R"({"type":"fade_entry","gain_from_recent_low_pct":45.5,"hod":9.9,"hod_breaks":3,"wait_minutes":12,
           "red_candle_body_pct":67.5,"message":"fade"})",
       FadeEntry{45.5, 9.9, 3, 12, {}, {}, 67.5, "fade"}},
      {R"({"type":"hod_reversal","gain_pct":12.5,"hod":5.5,"break_count":2,"session":"regular","rsi":71,
           "message":"rev"})",
       HodReversal{12.5, 5.5, 2, "regular", {}, 71.0, {}, "rev"}},
      {R"({"type":"lod_bounce","decline_pct":8,"lod":2.2,"break_count":1,"session":"premarket",
           "float_shares":null,"signals":["hammer"],"message":"bounce"})",
       LodBounce{8.0, 2.2, 1, "premarket", {}, {}, {"hammer"}, "bounce"}},
  };
  for (const Case& c : cases) {
    const std::string body = body_with({{"details", c.details}});
    SCOPED_TRACE(body);
    EXPECT_EQ(decoded(body).alert.details, c.expected);
  }
}

// A key that differs from a field's name in any one byte is an unknown key, as one that differs in
// every byte is, whatever its length (the details' shortest keys have three bytes).
TEST(DecodeEvaluatedAlertTest, AKeyThatDiffersInAnyOneByteIsAnotherKey) {
  const auto outcome = [](const std::string& body) {
    auto result = decode_evaluated_alert(body);
    if (auto* error = std::get_if<DecodeError>(&result))
      return std::variant<std::string, EvaluatedAlert>(error->text);
    return std::variant<std::string, EvaluatedAlert>(std::get<EvaluatedAlert>(std::move(result)));
  };
  for (const std::string& body :
       {testing::read_fixture("evaluated_full.json"),
        body_with({{"details", R"({"type":"top_reversal","tier":"A","gain_from_recent_low_pct":35.5,"hod":8.2,
                                   "hod_breaks":4,"signals":[],"rsi":78.1,"message":"top"})"}}),
        body_with(
            {{"details", R"({"type":"bottom_reversal","tier":"C","decline_from_recent_high_pct":20,"lod":1.5,
                                   "lod_breaks":2,"signals":[],"message":"bottom"})"}})}) {
    for (const auto& change : testing::one_byte_key_changes(body)) {
      EXPECT_TRUE(outcome(change.changed) == outcome(change.unknown)) << change.changed;
    }
  }
}

TEST(DecodeEvaluatedAlertTest, DetailsTagMayComeAnywhereInItsObject) {
  const AlertDetails expected = TopReversal{"A", 35.5, 8.2, 4, {"a", "b"}, {}, "top"};
  for (const char* details : {
           R"({"type":"top_reversal","tier":"A","gain_from_recent_low_pct":35.5,"hod":8.2,"hod_breaks":4,
               "signals":["a","b"],"message":"top"})",
           R"({"tier":"A","gain_from_recent_low_pct":35.5,"hod":8.2,"hod_breaks":4,"signals":["a","b"],
               "message":"top","type":"top_reversal"})",
           R"({"tier":"A","gain_from_recent_low_pct":35.5,"extra":{"type":"squeeze","x":[1,{"y":null}]},
               "signals":["a","b"],"t\u0079pe":"top_reversal","hod":8.2,"hod_breaks":4,"message":"top"})",
       }) {
    const std::string body = body_with({{"details", details}});
    SCOPED_TRACE(body);
    EXPECT_EQ(decoded(body).alert.details, expected);
  }
}

TEST(DecodeEvaluatedAlertTest, DetailsThatFail) {
  struct Case {
    const char* details;
    const char* error;
  };
  const Case cases[] = {
      {R"({})", "details: missing field `type`"},
      {R"({"previous_hod":12.3,"percent_above_hod":1.6,"break_count":1})", "details: missing field `type`"},
      {R"({"type":"HOD_BREAK","previous_hod":12.3})",
       "details.type: unknown variant `HOD_BREAK`, expected one of `hod_break`, `lod_break`, "
       "`volume_acceleration`, "
       "`top_reversal`, `bottom_reversal`, `squeeze`, `micro_squeeze`, `open_momentum`, `fade_entry`, "
       "`hod_reversal`, `lod_bounce`"},
      {R"({"type":null})", "details.type: invalid type: null, expected variant identifier"},
      {R"({"type":"hod_break","previous_hod":12.3,"percent_above_hod":1.6,"break_count":1,"type":"hod_break"})",
       "details: duplicate field `type`"},
      {R"({"previous_hod":12.3,"type":"hod_break","percent_above_hod":1.6,"break_count":1,"type":"lod_break"})",
       "details: duplicate field `type`"},
      {R"({"previous_hod":12.3,"previous_hod":12.3,"type":"hod_break","percent_above_hod":1.6,"break_count":1})",
       "details: duplicate field `previous_hod`"},
      {R"({"type":"hod_break","percent_above_hod":1.6,"break_count":1})",
       "details: missing field `previous_hod`"},
      {R"({"break_count":-1,"type":"hod_break","previous_hod":12.3,"percent_above_hod":1.6})",
       "details.break_count: invalid value: integer `-1`, expected u32"},
      {R"({"type":"hod_break","previous_hod":12.3,"percent_above_hod":1.6,"break_count":1,"first_break_ts":"now"})",
       "details.first_break_ts: invalid value: string \"now\", expected an RFC 3339 date-time"},
      {R"({"type":"top_reversal","tier":"A","gain_from_recent_low_pct":1,"hod":1,"hod_breaks":-4,"signals":[],
           "message":""})",
       "details.hod_breaks: invalid value: integer `-4`, expected u64"},
      {R"({"type":"top_reversal","tier":"A","gain_from_recent_low_pct":1,"hod":1,"hod_breaks":4,"message":""})",
       "details: missing field `signals`"},
      {R"({"type":"micro_squeeze","apex_bars":3,"apex_price":3.3,"high_slope":-0.01,"low_slope":0.02,
           "spread_pct":0.5,"vwap":3.1,"apex_vs_vwap_pct":6.4,"candles_analyzed":12,"shape":"wedge","message":"m",
           "squeeze_count":null})",
       "details.squeeze_count: invalid type: null, expected u32"},
      {R"({"type":"hod_reversal","gain_pct":12.5,"hod":5.5,"break_count":2,"session":"regular","message":"r",
           "signals":null})",
       "details.signals: invalid type: null, expected a sequence"},
      {R"({"type":"fade_entry","gain_from_recent_low_pct":45.5,"hod":9.9,"hod_breaks":3,"wait_minutes":12.5,
           "red_candle_body_pct":67.5,"message":"fade"})",
       "details.wait_minutes: invalid type: floating point `12.5`, expected u64"},
  };
  for (const Case& c : cases) {
    const std::string body = body_with({{"details", c.details}});
    EXPECT_EQ(error_of(body), c.error) << body;
  }
}

}  // namespace
}  // namespace orlenta::model
