#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "date_time_printer.hpp"
#include "fixtures.hpp"
#include "orlenta/model/alert_text.hpp"
#include "orlenta/model/decode.hpp"
#include "orlenta/model/evaluated_alert.hpp"
#include "scoped_time_zone.hpp"

namespace orlenta::model {
namespace {

using testing::ScopedTimeZone;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kAlertSeconds = 1'772'461'805;  // 2026-03-02T14:30:05Z
constexpr DateTime kAlertTime{kAlertSeconds * kSecond, 0};
constexpr DateTime kBarTime{(kAlertSeconds - 5) * kSecond, 0};

MarketAlert alert_with(AlertDetails details) {
  MarketAlert alert;
  alert.symbol = "ABC";
  alert.timestamp = kAlertTime;
  alert.alert_type = AlertType::hod_break;
  alert.price = 10.0;
  alert.volume = 15000;
  alert.volume_ratio = 2.5;
  alert.session = TradingSession::regular;
  alert.details = std::move(details);
  alert.quality_tier = QualityTier::B;
  return alert;
}

MarketAlert plain_alert() {
  return alert_with(HodBreak{9.5, 5.26, 1, {}, {}, {}, {}});
}

TEST(ConvertTest, VolumeShortForm) {
  struct Case {
    std::int64_t volume;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1K"},
      {1500, "2K"},
      {2500, "2K"},
      {999'499, "999K"},
      {999'999, "1000K"},
      {1'000'000, "1.0M"},
      {1'250'000, "1.2M"},
      {2'500'000'000, "2500.0M"},
      {-5000, "-5000"},
  };
  for (const Case& c : cases) {
    MarketAlert alert = plain_alert();
    alert.volume = c.volume;
    const AlertRow row = from_market_alert(alert);
    EXPECT_EQ(row.volume_display, c.text) << c.volume;
    EXPECT_EQ(row.volume, c.volume);
  }
}

TEST(ConvertTest, FloatShortForm) {
  struct Case {
    std::optional<std::int64_t> shares;
    std::optional<double> short_percent;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{}, 15.4, {}},
      {512, {}, "512"},
      {512, 9.5, "512(10%)"},
      {512, 8.5, "512(8%)"},
      {999'999, {}, "1000K"},
      {1000, {}, "1K"},
      {12'345'678, 15.4, "12.3M(15%)"},
      {1'000'000'000, {}, "1.0B"},
      {1'500'000'000, {}, "1.5B"},
      {1'500'000'000, 0.4, "1.5B(0%)"},
  };
  for (const Case& c : cases) {
    MarketAlert alert = plain_alert();
    alert.float_shares = c.shares;
    alert.short_percent = c.short_percent;
    const AlertRow row = from_market_alert(alert);
    EXPECT_EQ(row.float_display, c.text) << c.shares.value_or(-1);
    EXPECT_EQ(row.float_shares, c.shares);
    EXPECT_EQ(row.short_percent, c.short_percent);
  }
}

TEST(ConvertTest, MarketCapShortForm) {
  struct Case {
    std::optional<double> cap;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {{}, {}},
      {950.4, "$950"},
      {999.5, "$1000"},
      {1000, "$1K"},
      {12'500'000, "$12M"},
      {13'500'000, "$14M"},
      {3'210'000'000, "$3.2B"},
      {-2e9, "$-2000000000"},
  };
  for (const Case& c : cases) {
    MarketAlert alert = plain_alert();
    alert.market_cap = c.cap;
    EXPECT_EQ(from_market_alert(alert).market_cap_display, c.text) << c.cap.value_or(-1);
  }
}

TEST(ConvertTest, DisplayNameAndCodeFollowTheAlertTypeNotTheDetails) {
  struct Case {
    const char* name;
    char32_t code;
    AlertType type;
  };
  const Case cases[] = {
      {"HOD Break", U'H', AlertType::hod_break},
      {"LOD Break", U'L', AlertType::lod_break},
      {"Volume Accel", U'V', AlertType::volume_acceleration},
      {"Top Reversal", U'T', AlertType::top_reversal},
      {"Bottom Reversal", U'B', AlertType::bottom_reversal},
      {"Squeeze", U'S', AlertType::squeeze},
      {"Micro Squeeze", U'M', AlertType::micro_squeeze},
      {"Open Momentum", U'O', AlertType::open_momentum},
      {"Fade Entry", U'F', AlertType::fade_entry},
      {"HOD Reversal", U'R', AlertType::hod_reversal},
      {"LOD Bounce", U'D', AlertType::lod_bounce},
  };
  for (const Case& c : cases) {
    MarketAlert alert = alert_with(HodBreak{12.3, 1.0, 1, {}, {}, {}, {}});
    alert.alert_type = c.type;
    const AlertRow row = from_market_alert(alert);
    EXPECT_EQ(row.alert_type, c.type);
    EXPECT_EQ(row.alert_type_display, c.name);
    EXPECT_EQ(row.alert_type_code, c.code);
    EXPECT_EQ(alert_type_display_name(c.type), c.name);
    EXPECT_EQ(alert_type_code(c.type), c.code);
    EXPECT_EQ(row.details, "Lvl: $12.30");  // the HodBreak text, whatever the type says
  }
}

TEST(ConvertTest, PerKindFigures) {
  struct Case {
    AlertDetails details;
    double move_amount;
    double move_percent;
    const char* text;
    std::vector<std::string> reversal_signals;
    std::optional<std::uint32_t> break_count;
    std::optional<double> acceleration_ratio;
    bool has_bar_time;
  };
  // Price 10 throughout.
  const Case cases[] = {
      {HodBreak{9.5, 5.26, 2, kBarTime, {}, 1.75, "A"}, 0.5, 5.26, "Lvl: $9.50 OM:A", {}, 2, 1.75, true},
      {HodBreak{12.3, 1.0, 1, {}, {}, {}, {}}, -2.3000000000000007, 1.0, "Lvl: $12.30", {}, 1, {}, false},
      {HodBreak{2.675, 1.0, 1, {}, {}, {}, "X"}, 7.325, 1.0, "Lvl: $2.67 OM:X", {}, 1, {}, false},
      {LodBreak{10.5, 2.5, 4, kBarTime, {}}, -0.5, -2.5, "Lvl: $10.50", {}, 4, {}, true},
      {VolumeAcceleration{2.25, 1000, 2250, 13500, 60, 1.5, kBarTime},
       0,
       1.5,
       "2.2x accel",
       {},
       {},
       {},
       true},
      {VolumeAcceleration{3, 1000, 3000, 18000, 60, {}, {}}, 0, 0, "3.0x accel", {}, {}, {}, false},
      {TopReversal{"A", 35.5, 10.75, 4, {"a", "b", "c"}, 70.0, "top"},
       -0.75,
       35.5,
       "3 signals",
       {"a", "b", "c"},
       {},
       {},
       false},
      {BottomReversal{"B", 20, 9.25, 2, {"x"}, {}, "bottom"}, -0.75, -20, "1 signals", {"x"}, {}, {}, false},
      {Squeeze{5, 10.5, -0.1, 0.1, 1.25, 10.1, 6.4, 30, "triangle", "coil", kBarTime},
       0.5,
       6.4,
       "apex 5b, 1.2% spread",
       {},
       {},
       {},
       true},
      {MicroSqueeze{3, 9.5, -0.1, 0.1, 0.35, 10.1, -2.0, 12, "wedge", "m", {}, 0.9, 0.8, 1e4, 2},
       -0.5,
       -2.0,
       "apex 3b, 0.3% spread",
       {},
       {},
       {},
       false},
      {OpenMomentum{"B", 9.5, 5.26, 1, kBarTime, 8'000'000}, 0.5, 5.26, "OM:B Lvl: $9.50", {}, 1, {}, true},
      {FadeEntry{44.5, 11.0, 3, 12, {}, {}, 67.5, "fade"},
       0,
       44.5,
       "+44% ext, 12min wait, 68% body",
       {},
       {},
       {},
       false},
      {HodReversal{12.5, 10.25, 2, "regular", {}, {}, {"s1", "s2"}, "rev"},
       -0.25,
       12.5,
       "2 signals",
       {"s1", "s2"},
       {},
       {},
       false},
      {LodBounce{8, 9.75, 1, "premarket", {}, {}, {}, "bounce"}, -0.25, -8, "0 signals", {}, {}, {}, false},
  };
  ScopedTimeZone zone(testing::kNewYork);
  for (const Case& c : cases) {
    const MarketAlert alert = alert_with(c.details);
    const AlertRow row = from_market_alert(alert);
    SCOPED_TRACE(c.text);
    EXPECT_DOUBLE_EQ(row.move_amount, c.move_amount);
    EXPECT_EQ(row.move_percent, c.move_percent);
    EXPECT_EQ(row.details, c.text);
    EXPECT_EQ(row.reversal_signals, c.reversal_signals);
    EXPECT_EQ(row.break_count, c.break_count);
    EXPECT_EQ(row.acceleration_ratio, c.acceleration_ratio);
    if (c.has_bar_time) {
      EXPECT_EQ(row.bar_timestamp, (DateTime{kBarTime.unix_nanos, -5 * 3600}));
    } else {
      EXPECT_FALSE(row.bar_timestamp);
    }
    // Only break kinds have these, and here there is neither a first break nor a previous close.
    EXPECT_FALSE(row.break_velocity);
    EXPECT_FALSE(row.move_from_close);
  }
}

TEST(ConvertTest, BreakVelocity) {
  struct Case {
    std::uint32_t break_count;
    std::optional<std::int64_t> first_break_nanos_before;  // before the alert's time
    std::optional<double> velocity;
  };
  const Case cases[] = {
      {1, 90 * kSecond, {}},
      {0, 90 * kSecond, {}},
      {3, 90 * kSecond, 2.0},
      {4, 120 * kSecond, 2.0},
      {3, 90 * kSecond + 900'000'000, 2.0},  // 90.9 s count as 90
      {3, 0, {}},
      {3, 500'000'000, {}},    // the same second
      {3, -30 * kSecond, {}},  // a first break after the alert
      {3, {}, {}},
  };
  for (const Case& c : cases) {
    std::optional<DateTime> first_break;
    if (c.first_break_nanos_before)
      first_break = DateTime{kAlertTime.unix_nanos - *c.first_break_nanos_before, 0};
    SCOPED_TRACE(c.first_break_nanos_before.value_or(-1));
    EXPECT_EQ(from_market_alert(alert_with(HodBreak{9.5, 5.0, c.break_count, {}, first_break, {}, {}}))
                  .break_velocity,
              c.velocity);
    EXPECT_EQ(
        from_market_alert(alert_with(LodBreak{10.5, 5.0, c.break_count, {}, first_break})).break_velocity,
        c.velocity);
  }
  // Whole seconds between the two instants, whatever their fractions: 89.3 s count as 89.
  MarketAlert alert = alert_with(
      HodBreak{9.5, 5.0, 3, {}, DateTime{(kAlertSeconds - 90) * kSecond + 900'000'000, 0}, {}, {}});
  alert.timestamp.unix_nanos += 200'000'000;
  EXPECT_EQ(from_market_alert(alert).break_velocity, 3.0 / (89.0 / 60.0));
}

TEST(ConvertTest, MoveFromClose) {
  struct Case {
    AlertDetails details;
    std::optional<double> previous_close;
    std::optional<double> move;
  };
  const Case cases[] = {
      {HodBreak{9.5, 5.0, 1, {}, {}, {}, {}}, 8.0, 25.0}, {LodBreak{10.5, 5.0, 1, {}, {}}, 12.5, -20.0},
      {HodBreak{9.5, 5.0, 1, {}, {}, {}, {}}, 0.0, {}},   {HodBreak{9.5, 5.0, 1, {}, {}, {}, {}}, -1.0, {}},
      {HodBreak{9.5, 5.0, 1, {}, {}, {}, {}}, {}, {}},    {OpenMomentum{"A", 9.5, 5.0, 1, {}, {}}, 8.0, {}},
  };
  for (const Case& c : cases) {
    MarketAlert alert = alert_with(c.details);
    alert.previous_close = c.previous_close;
    EXPECT_EQ(from_market_alert(alert).move_from_close, c.move) << c.previous_close.value_or(-1);
  }
}

TEST(ConvertTest, LatestNewsTimeIsUtcText) {
  struct Case {
    std::optional<DateTime> time;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {{}, {}},
      {kAlertTime, "2026-03-02T14:30:05+00:00"},
      {DateTime{kAlertTime.unix_nanos + 500'000'000, 0}, "2026-03-02T14:30:05.500+00:00"},
      {DateTime{kAlertTime.unix_nanos + 123'450'000, 0}, "2026-03-02T14:30:05.123450+00:00"},
      {DateTime{kAlertTime.unix_nanos + 7, 0}, "2026-03-02T14:30:05.000000007+00:00"},
      {DateTime{kAlertTime.unix_nanos, 19800}, "2026-03-02T14:30:05+00:00"},
  };
  for (const Case& c : cases) {
    MarketAlert alert = plain_alert();
    alert.latest_news_ts = c.time;
    EXPECT_EQ(from_market_alert(alert).latest_news_ts, c.text);
  }
}

TEST(ConvertTest, MarketAlertGetsEvaluationPlaceholdersAndNewsDefaults) {
  ScopedTimeZone zone(testing::kIndia);
  MarketAlert alert = plain_alert();
  alert.has_breaking_news = false;
  const AlertRow row = from_market_alert(alert);
  EXPECT_EQ(row.timestamp, (DateTime{kAlertTime.unix_nanos, 19800}));
  EXPECT_EQ(row.symbol, "ABC");
  EXPECT_EQ(row.tier, QualityTier::B);
  EXPECT_EQ(row.tier_display, "B");
  EXPECT_EQ(row.recommendation, TradeRecommendation::CAUTION);
  EXPECT_EQ(row.confidence_score, 0.0);
  EXPECT_FALSE(row.historical_win_rate);
  EXPECT_FALSE(row.sample_size);
  EXPECT_TRUE(row.reasoning.empty());
  EXPECT_FALSE(row.has_breaking_news);
  EXPECT_TRUE(row.breaking_news_keywords.empty());
  EXPECT_FALSE(row.news_sentiment);
  EXPECT_FALSE(row.country);
  EXPECT_FALSE(row.float_display);
  EXPECT_FALSE(row.market_cap_display);
}

AlertRow expected_full_row() {
  AlertRow row;
  row.timestamp = {kAlertSeconds * kSecond + 123'456'000, -5 * 3600};
  row.bar_timestamp = DateTime{kBarTime.unix_nanos, -5 * 3600};
  row.symbol = "NVDA";
  row.alert_type = AlertType::hod_break;
  row.alert_type_code = U'H';
  row.alert_type_display = "HOD Break";
  row.price = 12.47;
  row.move_amount = 12.47 - 12.3;
  row.move_percent = 1.38;
  row.volume = 2345678;
  row.volume_display = "2.3M";
  row.volume_ratio = 3.42;
  row.tier = QualityTier::A;
  row.tier_display = "A";
  row.details = "Lvl: $12.30 OM:A";
  row.country = "United States";
  row.float_display = "12.3M(15%)";
  row.float_shares = 12345678;
  row.short_percent = 15.4;
  row.reverse_split_date = DateTime{1'763'078'400 * kSecond, 0};
  row.market_cap_display = "$3.2B";
  row.company_name = "Northwind Semiconductor Holdings Inc.";
  row.sector = "Technology";
  row.industry = "Semiconductors & Semiconductor Equipment";
  row.data_source = "polygon_websocket";
  row.recommendation = TradeRecommendation::TAKE;
  row.confidence_score = 0.82;
  row.historical_win_rate = 0.61;
  row.sample_size = 148;
  row.reasoning = {"Tier A HOD break with 3.4x relative volume",
                   "Float under 20M with elevated short interest", "Breaking news matched: contract, FDA"};
  row.breaking_news_keywords = {"contract", "fda approval"};
  row.has_breaking_news = true;
  row.news_sentiment = 0.74f;
  row.latest_news_ts = "2026-03-02T14:25:11.500+00:00";
  row.news_headline =
      "Northwind wins multi-year supply contract with major automaker; shares jump in early trade";
  row.subscription_type = "premium";
  row.break_count = 3;
  row.acceleration_ratio = 2.15;
  row.break_velocity = 2.0;  // 3 breaks in the 90 whole seconds since the first
  row.move_from_close = (12.47 - 11.45) / 11.45 * 100.0;
  return row;
}

TEST(ConvertTest, FullEvaluatedAlertBecomesItsRowByCopyOrByMove) {
  ScopedTimeZone zone(testing::kNewYork);
  auto decoded = decode_evaluated_alert(testing::read_fixture("evaluated_full.json"));
  ASSERT_TRUE(std::holds_alternative<EvaluatedAlert>(decoded)) << std::get<DecodeError>(decoded).text;
  EvaluatedAlert alert = std::get<EvaluatedAlert>(std::move(decoded));
  const AlertRow expected = expected_full_row();
  EXPECT_EQ(from_evaluated_alert(alert), expected);
  EXPECT_EQ(from_evaluated_alert(std::move(alert)), expected);
}

}  // namespace
}  // namespace orlenta::model
