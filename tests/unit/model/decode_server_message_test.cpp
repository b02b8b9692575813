#include <gtest/gtest.h>

#include <boost/json/error.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "date_time_printer.hpp"
#include "fixtures.hpp"
#include "json_members.hpp"
#include "orlenta/model/decode.hpp"
#include "scoped_time_zone.hpp"

namespace orlenta::model {
namespace {

using testing::ScopedTimeZone;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kAlertSeconds = 1'772'461'805;  // 2026-03-02T14:30:05Z

ServerMessage decoded(std::string_view text) {
  auto result = decode_server_message(text);
  if (const auto* error = std::get_if<DecodeError>(&result)) {
    ADD_FAILURE() << "decoding failed: " << error->text << "\n" << text;
    return PingMessage{};
  }
  return std::get<ServerMessage>(std::move(result));
}

std::string error_of(std::string_view text) {
  const auto result = decode_server_message(text);
  if (const auto* error = std::get_if<DecodeError>(&result)) return error->text;
  return "(decoded)";
}

AlertRow row_of(std::string_view text) {
  ServerMessage message = decoded(text);
  if (auto* alert = std::get_if<AlertMessage>(&message)) return std::move(*alert->row);
  ADD_FAILURE() << "not an Alert: " << text;
  return {};
}

// ---- an Alert message assembled from members, for the row's rules ----

using testing::Member;

// A row with only the required fields.
const std::vector<Member> kRequiredMembers = {
    {"timestamp", R"("2026-03-02T14:30:05Z")"},
    {"symbol", R"("ABC")"},
    {"alert_type", R"("hod_break")"},
    {"alert_type_code", R"("H")"},
    {"alert_type_display", R"("HOD Break")"},
    {"price", "12.5"},
    {"move_amount", "0.2"},
    {"move_percent", "1.6"},
    {"volume", "15000"},
    {"volume_display", R"("15K")"},
    {"volume_ratio", "2.5"},
    {"tier", R"("B")"},
    {"tier_display", R"("B")"},
    {"details", R"("Lvl: $12.30")"},
    {"recommendation", R"("TAKE")"},
    {"confidence_score", "0.7"},
    {"reasoning", R"(["fresh high"])"},
};

std::string alert_message(const std::vector<Member>& changes) {
  return R"({"type":"Alert","data":)" + testing::json_object(kRequiredMembers, changes) + "}";
}

// ---- the full fixture ----

AlertRow expected_full_row() {
  // Times are those of the fixture shown in New York (UTC-5 on that day).
  AlertRow row;
  row.timestamp = {kAlertSeconds * kSecond + 123'456'000, -5 * 3600};
  row.bar_timestamp = DateTime{(kAlertSeconds - 5) * kSecond, -5 * 3600};
  row.symbol = "NVDA";
  row.alert_type = AlertType::hod_break;
  row.alert_type_code = U'H';
  row.alert_type_display = "HOD Break";
  row.price = 12.47;
  row.move_amount = 0.17;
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
  row.reversal_signals = {"rsi_divergence", "volume_climax"};
  row.breaking_news_keywords = {"contract", "fda approval"};
  row.has_breaking_news = true;
  row.news_sentiment = 0.74f;
  row.latest_news_ts = "2026-03-02T14:25:11.5+00:00";
  row.news_headline =
      "Northwind wins multi-year supply contract with major automaker; shares jump in early trade";
  row.subscription_type = "premium";
  row.break_count = 3;
  row.acceleration_ratio = 2.15;
  row.break_velocity = 2.0;
  row.move_from_close = 8.93;
  return row;
}

TEST(DecodeServerMessageTest, FullAlertFillsEveryFieldWithTimesInTheLocalZone) {
  ScopedTimeZone zone(testing::kNewYork);
  EXPECT_EQ(row_of(testing::read_fixture("alert_full.json")), expected_full_row());
}

TEST(DecodeServerMessageTest, DataBeforeTypeDecodesTheSame) {
  ScopedTimeZone zone(testing::kNewYork);
  const std::string fixture = testing::read_fixture("alert_full.json");
  const std::string_view prefix = R"({"type":"Alert","data":)";
  ASSERT_EQ(fixture.substr(0, prefix.size()), prefix);
  const std::string data = fixture.substr(prefix.size(), fixture.rfind('}') - prefix.size());
  EXPECT_EQ(row_of(R"({"data":)" + data + R"(,"type":"Alert"})"), expected_full_row());
  EXPECT_EQ(row_of(R"({"data":)" + data + R"(,"other":[{"type":"Ping"}],"type":"Alert"})"),
            expected_full_row());
}

// ---- the envelope ----

TEST(DecodeServerMessageTest, EnvelopesThatDecode) {
  struct Case {
    const char* text;
    std::function<bool(const ServerMessage&)> check;
  };
  auto is_ping = [](const ServerMessage& m) { return std::holds_alternative<PingMessage>(m); };
  auto status_is = [](bool connected) {
    return [connected](const ServerMessage& m) {
      const auto* status = std::get_if<StatusMessage>(&m);
      return status != nullptr && status->connected == connected;
    };
  };
  const Case cases[] = {
      {R"({"type":"Ping"})", is_ping},
      {R"({"type":"Ping","data":null})", is_ping},
      {R"({"data":null,"type":"Ping"})", is_ping},
      {" \n\t{ \"type\" : \"Ping\" } \r\n ", is_ping},
      {R"({"data":{"connected":true},"type":"Status"})", status_is(true)},
      {R"({"type":"Status","data":{"connected":false}})", status_is(false)},
      {R"({"type":"Status","data":{"extra":1,"connected":true}})", status_is(true)},
      {R"({"type":"Status","data":{"connected":true,"more":{"a":[1,{"b":null}],"c":"x"}}})", status_is(true)},
      {R"({"id":7,"type":"Status","meta":{"type":"Ping","data":[]},"data":{"connected":true}})",
       status_is(true)},
      {R"({"t\u0079pe":"Status","data":{"connect\u0065d":true}})", status_is(true)},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.check(decoded(c.text))) << c.text;
}

TEST(DecodeServerMessageTest, EnvelopesThatFail) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"type":"Ping","data":{}})", "data: invalid type: map, expected unit variant"},
      {R"({"data":{},"type":"Ping"})", "data: invalid type: map, expected unit variant"},
      {R"({"type":"Status","data":{}})", "data: missing field `connected`"},
      {R"({"type":"Status","data":{"connected":null}})",
       "data.connected: invalid type: null, expected a boolean"},
      {R"({"type":"Status","data":{"connected":1}})",
       "data.connected: invalid type: integer `1`, expected a boolean"},
      {R"({"type":"Status","data":{"connected":true,"connected":true}})",
       "data: duplicate field `connected`"},
      {R"({"type":"Status"})", "missing field `data`"},
      {R"({"type":"Alert","data":null})", "data: invalid type: null, expected struct AlertRow"},
      {R"({"type":"NewsContext","data":[]})", "data: invalid type: sequence, expected struct NewsContext"},
      {R"({"data":{"connected":true}})", "missing field `type`"},
      {R"({})", "missing field `type`"},
      {R"({"type":"ping"})",
       "type: unknown variant `ping`, expected one of `Alert`, `NewsContext`, `Status`, `Ping`"},
      {R"({"data":{"connected":true},"type":"Bogus"})",
       "type: unknown variant `Bogus`, expected one of `Alert`, `NewsContext`, `Status`, `Ping`"},
      {R"({"type":1})", "type: invalid type: integer `1`, expected variant identifier"},
      {R"({"type":"Ping","type":"Ping"})", "duplicate field `type`"},
      {R"({"type":"Status","data":{"connected":true},"data":{"connected":true}})", "duplicate field `data`"},
      {R"({"data":{"connected":true},"data":{"connected":true},"type":"Status"})", "duplicate field `data`"},
      {R"({"data":{"connected":"yes"},"type":"Status"})",
       "data.connected: invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"Ping"} {"type":"Ping"})", "trailing characters at line 1 column 17"},
      {"{\"type\":\"Ping\"}\n\n  x", "trailing characters at line 3 column 3"},
      {R"([{"type":"Ping"}])", "invalid type: sequence, expected adjacently tagged enum ServerMessage"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(DecodeServerMessageTest, TextThatIsNotJsonFailsWithItsPosition) {
  struct Case {
    const char* text;
    const char* position;
  };
  const Case cases[] = {
      {"", "line 1 column 1"},
      {R"({"type":"Ping")", "line 1 column 15"},
      {"{\"type\":\n\"Ping\",}", "line 2 column 8"},
      {R"({'type':'Ping'})", "line 1 column 2"},
      {"{\"type\":\"Pi\xffng\"}", "line 1 column 12"},
      {R"({"type":"Ping"}/* note */)", "line 1 column 16"},
  };
  for (const Case& c : cases) {
    const std::string error = error_of(c.text);
    EXPECT_NE(error, "(decoded)") << c.text;
    EXPECT_TRUE(error.ends_with(std::string(" at ") + c.position)) << c.text << " -> " << error;
  }
  // The JSON parser's own code comes with its words.
  const auto result = decode_server_message(R"({"type":"Ping")");
  ASSERT_TRUE(std::holds_alternative<DecodeError>(result));
  EXPECT_EQ(std::get<DecodeError>(result).code, boost::json::error::incomplete);
}

// ---- the row ----

TEST(DecodeServerMessageTest, RowsThatDecode) {
  struct Case {
    std::vector<Member> changes;
    std::function<void(const AlertRow&)> check;
  };
  const Case cases[] = {
      {{},
       [](const AlertRow& row) {
         EXPECT_FALSE(row.has_breaking_news);
         EXPECT_TRUE(row.reversal_signals.empty());
         EXPECT_TRUE(row.breaking_news_keywords.empty());
         EXPECT_FALSE(row.bar_timestamp);
         EXPECT_FALSE(row.country);
         EXPECT_FALSE(row.float_shares);
         EXPECT_FALSE(row.news_sentiment);
         EXPECT_FALSE(row.break_count);
         EXPECT_EQ(row.reasoning, std::vector<std::string>{"fresh high"});
       }},
      {{{"country", "null"},
        {"float_shares", "null"},
        {"bar_timestamp", "null"},
        {"sample_size", "null"},
        {"news_sentiment", "null"},
        {"break_count", "null"},
        {"latest_news_ts", "null"}},
       [](const AlertRow& row) {
         EXPECT_FALSE(row.country);
         EXPECT_FALSE(row.float_shares);
         EXPECT_FALSE(row.bar_timestamp);
         EXPECT_FALSE(row.sample_size);
         EXPECT_FALSE(row.news_sentiment);
         EXPECT_FALSE(row.break_count);
         EXPECT_FALSE(row.latest_news_ts);
       }},
      {{{"price", "3"}}, [](const AlertRow& row) { EXPECT_EQ(row.price, 3.0); }},
      {{{"price", "-0.5e1"}}, [](const AlertRow& row) { EXPECT_EQ(row.price, -5.0); }},
      {{{"move_amount", "18446744073709551616"}},
       [](const AlertRow& row) { EXPECT_EQ(row.move_amount, 18446744073709551616.0); }},
      // Long and exponent numbers are converted exactly (the nearest double).
      {{{"move_percent", "0.30000000000000004"}, {"volume_ratio", "2.2250738585072014e-308"}},
       [](const AlertRow& row) {
         EXPECT_EQ(row.move_percent, 0.30000000000000004);
         EXPECT_EQ(row.volume_ratio, 2.2250738585072014e-308);
       }},
      {{{"volume", "-9223372036854775808"}},
       [](const AlertRow& row) { EXPECT_EQ(row.volume, std::numeric_limits<std::int64_t>::min()); }},
      {{{"volume", "9223372036854775807"}},
       [](const AlertRow& row) { EXPECT_EQ(row.volume, std::numeric_limits<std::int64_t>::max()); }},
      {{{"sample_size", "-2147483648"}, {"break_count", "4294967295"}},
       [](const AlertRow& row) {
         EXPECT_EQ(row.sample_size, std::numeric_limits<std::int32_t>::min());
         EXPECT_EQ(row.break_count, std::numeric_limits<std::uint32_t>::max());
       }},
      {{{"news_sentiment", "0.1"}}, [](const AlertRow& row) { EXPECT_EQ(row.news_sentiment, 0.1f); }},
      {{{"news_sentiment", "-1"}}, [](const AlertRow& row) { EXPECT_EQ(row.news_sentiment, -1.0f); }},
      {{{"alert_type_code", R"("é")"}}, [](const AlertRow& row) { EXPECT_EQ(row.alert_type_code, U'é'); }},
      {{{"alert_type_code", R"("\u00e9")"}},
       [](const AlertRow& row) { EXPECT_EQ(row.alert_type_code, U'é'); }},
      {{{"alert_type_code", R"("🚀")"}}, [](const AlertRow& row) { EXPECT_EQ(row.alert_type_code, U'🚀'); }},
      {{{"alert_type_code", R"("\ud83d\ude80")"}},
       [](const AlertRow& row) { EXPECT_EQ(row.alert_type_code, U'🚀'); }},
      {{{"symbol", R"("A\u0042C\n\"")"}}, [](const AlertRow& row) { EXPECT_EQ(row.symbol, "ABC\n\""); }},
      {{{"alert_type", R"("lod_bounce")"}, {"tier", R"("C")"}, {"recommendation", R"("PASS")"}},
       [](const AlertRow& row) {
         EXPECT_EQ(row.alert_type, AlertType::lod_bounce);
         EXPECT_EQ(row.tier, QualityTier::C);
         EXPECT_EQ(row.recommendation, TradeRecommendation::PASS);
       }},
      {{{"reverse_split_date", R"("2025-11-14T00:00:00-05:00")"}},
       [](const AlertRow& row) {
         EXPECT_EQ(row.reverse_split_date, (DateTime{1'763'096'400 * kSecond, 0}));
       }},
      {{{"unknown_number", "1"},
        {"unknown_object", R"({"price":"x","list":[[],{}]})"},
        {"unknown_null", "null"}},
       [](const AlertRow& row) { EXPECT_EQ(row.price, 12.5); }},
      {{{"has_breaking_news", "true"},
        {"reversal_signals", R"(["a","b"])"},
        {"breaking_news_keywords", "[]"}},
       [](const AlertRow& row) {
         EXPECT_TRUE(row.has_breaking_news);
         EXPECT_EQ(row.reversal_signals, (std::vector<std::string>{"a", "b"}));
       }},
  };
  for (const Case& c : cases) {
    const std::string text = alert_message(c.changes);
    SCOPED_TRACE(text);
    c.check(row_of(text));
  }
}

// Short numbers with an exponent are converted exactly too, wherever the exponent stands: the
// parser's own conversion takes each of these to a neighbour of the nearest double.
TEST(DecodeServerMessageTest, ShortNumbersWithAnExponentAreConvertedExactly) {
  struct Case {
    const char* text;
    double nearest;
  };
  // Each text and the C++ literal of the same text, which the compiler converts to the nearest double.
#define TEXT_AND_NEAREST(number) \
  { #number, number }
  const Case cases[] = {
      TEXT_AND_NEAREST(5e24),
      TEXT_AND_NEAREST(3e-74),
      TEXT_AND_NEAREST(44E91),
      TEXT_AND_NEAREST(510e23),
      TEXT_AND_NEAREST(6E-0276),
      TEXT_AND_NEAREST(6393E56),
      TEXT_AND_NEAREST(7e-00130),
      TEXT_AND_NEAREST(276.0E46),
      TEXT_AND_NEAREST(6e-000172),
      TEXT_AND_NEAREST(967186e56),
      TEXT_AND_NEAREST(6E-0000123),
      TEXT_AND_NEAREST(52.8884e78),
      TEXT_AND_NEAREST(70e00000134),
      TEXT_AND_NEAREST(7787.734E84),
      TEXT_AND_NEAREST(2.5E00000194),
      TEXT_AND_NEAREST(52.277805E74),
      TEXT_AND_NEAREST(70917e-000122),
      TEXT_AND_NEAREST(1.66431637e71),
      TEXT_AND_NEAREST(170897E-000306),
      TEXT_AND_NEAREST(21309702764E44),
      TEXT_AND_NEAREST(7948.1e-0000270),
      TEXT_AND_NEAREST(379230218128e70),
      TEXT_AND_NEAREST(23700.20e0000104),
      TEXT_AND_NEAREST(4834900315746E42),
  };
#undef TEXT_AND_NEAREST
  for (const Case& c : cases) {
    EXPECT_EQ(row_of(alert_message({{"volume_ratio", c.text}})).volume_ratio, c.nearest) << c.text;
  }
}

TEST(DecodeServerMessageTest, RowTimesAreHeldAsTheSameInstantInLocalTime) {
  ScopedTimeZone zone(testing::kIndia);
  const AlertRow row = row_of(alert_message(
      {{"timestamp", R"("2026-03-02T09:30:05-05:00")"}, {"bar_timestamp", R"("2026-03-02T14:30:00.25Z")"}}));
  EXPECT_EQ(row.timestamp, (DateTime{kAlertSeconds * kSecond, 19800}));
  EXPECT_EQ(row.bar_timestamp, (DateTime{(kAlertSeconds - 5) * kSecond + 250'000'000, 19800}));
  const CivilTime civil = civil_time(row.timestamp);
  EXPECT_EQ(civil.hour, 20);
  EXPECT_EQ(civil.minute, 0);
  EXPECT_EQ(civil.second, 5);
}

TEST(DecodeServerMessageTest, RowsThatFail) {
  struct Case {
    std::vector<Member> changes;
    const char* error;
  };
  const Case cases[] = {
      {{{"symbol", ""}}, "data: missing field `symbol`"},
      {{{"reasoning", ""}}, "data: missing field `reasoning`"},
      {{{"timestamp", ""}}, "data: missing field `timestamp`"},
      {{{"symbol", "null"}}, "data.symbol: invalid type: null, expected a string"},
      {{{"reversal_signals", "null"}}, "data.reversal_signals: invalid type: null, expected a sequence"},
      {{{"breaking_news_keywords", "null"}},
       "data.breaking_news_keywords: invalid type: null, expected a sequence"},
      {{{"has_breaking_news", "null"}}, "data.has_breaking_news: invalid type: null, expected a boolean"},
      {{{"price", "null"}}, "data.price: invalid type: null, expected f64"},
      {{{"price", R"("12.5")"}}, "data.price: invalid type: string \"12.5\", expected f64"},
      {{{"price", "1e999"}}, "data.price: number out of range: `1e999`"},
      {{{"volume", "1500.0"}}, "data.volume: invalid type: floating point `1500.0`, expected i64"},
      {{{"volume", "1e3"}}, "data.volume: invalid type: floating point `1e3`, expected i64"},
      {{{"volume", "9223372036854775808"}},
       "data.volume: invalid value: integer `9223372036854775808`, expected i64"},
      {{{"float_shares", "2.5"}}, "data.float_shares: invalid type: floating point `2.5`, expected i64"},
      {{{"sample_size", "2147483648"}},
       "data.sample_size: invalid value: integer `2147483648`, expected i32"},
      {{{"sample_size", "-2147483649"}},
       "data.sample_size: invalid value: integer `-2147483649`, expected i32"},
      {{{"break_count", "-1"}}, "data.break_count: invalid value: integer `-1`, expected u32"},
      {{{"break_count", "4294967296"}},
       "data.break_count: invalid value: integer `4294967296`, expected u32"},
      {{{"break_count", "1.0"}}, "data.break_count: invalid type: floating point `1.0`, expected u32"},
      {{{"alert_type_code", R"("HB")"}},
       "data.alert_type_code: invalid value: string \"HB\", expected a character"},
      {{{"alert_type_code", R"("")"}},
       "data.alert_type_code: invalid value: string \"\", expected a character"},
      {{{"alert_type_code", R"("é!")"}},
       "data.alert_type_code: invalid value: string \"é!\", expected a character"},
      {{{"alert_type", R"("HOD_BREAK")"}},
       "data.alert_type: unknown variant `HOD_BREAK`, expected one of `hod_break`, `lod_break`, "
       "`volume_acceleration`, `top_reversal`, `bottom_reversal`, `squeeze`, `micro_squeeze`, "
       "`open_momentum`, "
       "`fade_entry`, `hod_reversal`, `lod_bounce`"},
      {{{"tier", R"("a")"}}, "data.tier: unknown variant `a`, expected one of `A`, `B`, `C`"},
      {{{"tier", R"("D")"}}, "data.tier: unknown variant `D`, expected one of `A`, `B`, `C`"},
      {{{"recommendation", R"("Take")"}},
       "data.recommendation: unknown variant `Take`, expected one of `TAKE`, `CAUTION`, `PASS`"},
      {{{"timestamp", R"("2026-03-02T14:30:05")"}},
       "data.timestamp: invalid value: string \"2026-03-02T14:30:05\", expected an RFC 3339 date-time"},
      {{{"bar_timestamp", R"("2026-02-30T14:30:05Z")"}},
       "data.bar_timestamp: invalid value: string \"2026-02-30T14:30:05Z\", expected an RFC 3339 date-time"},
      {{{"reasoning", R"(["ok",1])"}}, "data.reasoning[1]: invalid type: integer `1`, expected a string"},
      {{{"reasoning", R"(["ok",null])"}}, "data.reasoning[1]: invalid type: null, expected a string"},
      {{{"reasoning", R"("one reason")"}},
       "data.reasoning: invalid type: string \"one reason\", expected a sequence"},
      {{{"latest_news_ts", "{}"}}, "data.latest_news_ts: invalid type: map, expected a string"},
  };
  for (const Case& c : cases) {
    const std::string text = alert_message(c.changes);
    EXPECT_EQ(error_of(text), c.error) << text;
  }
}

TEST(DecodeServerMessageTest, RepeatedRowKeyFailsWhereverItIs) {
  const std::string base = alert_message({});
  const std::string body = base.substr(0, base.size() - 2);  // without the closing "}}"
  EXPECT_EQ(error_of(body + R"(,"price":1.0}})"), "data: duplicate field `price`");
  EXPECT_EQ(error_of(body + R"(,"country":null,"country":"US"}})"), "data: duplicate field `country`");
  EXPECT_EQ(error_of(R"({"data":)" + body.substr(23) + R"(,"symbol":"X"},"type":"Alert"})"),
            "data: duplicate field `symbol`");
  // An unknown key may repeat: it is not a field.
  EXPECT_EQ(error_of(body + R"(,"x":1,"x":2}})"), "(decoded)");
}

// A key is a field's only when its whole text is the field's name, whatever its length: a key that
// differs from a name in any one byte is an unknown key, as one that differs in every byte is, and a
// variant's name so changed is no variant.
TEST(DecodeServerMessageTest, ANameThatDiffersInAnyOneByteIsAnotherName) {
  const std::string fixture = testing::read_fixture("alert_full.json");
  const auto outcome = [](const std::string& text) {
    auto result = decode_server_message(text);
    if (auto* error = std::get_if<DecodeError>(&result))
      return std::variant<std::string, AlertRow>(error->text);
    return std::variant<std::string, AlertRow>(
        std::move(*std::get<AlertMessage>(std::get<ServerMessage>(result)).row));
  };
  for (const auto& change : testing::one_byte_key_changes(fixture)) {
    EXPECT_TRUE(outcome(change.changed) == outcome(change.unknown)) << change.changed;
  }
  const Member variants[] = {{"tier", "A"},
                             {"recommendation", "CAUTION"},
                             {"recommendation", "TAKE"},
                             {"alert_type", "volume_acceleration"},
                             {"alert_type", "squeeze"}};
  for (const Member& variant : variants) {
    for (std::size_t i = 0; i < variant.value.size(); ++i) {
      std::string name(variant.value);
      name[i] = static_cast<char>(name[i] ^ 1);
      const std::string text = alert_message({{variant.key, "\"" + name + "\""}});
      EXPECT_EQ(
          error_of(text).rfind("data." + std::string(variant.key) + ": unknown variant `" + name + "`", 0),
          0U)
          << text;
    }
  }
}

TEST(DecodeServerMessageTest, UnknownValuesAreSkippedWhateverTheirDepth) {
  const std::string deep = std::string(100, '[') + R"({"price":"x"})" + std::string(100, ']');
  EXPECT_EQ(row_of(alert_message({{"deep", deep}})).price, 12.5);
  EXPECT_TRUE(std::holds_alternative<PingMessage>(decoded(R"({"deep":)" + deep + R"(,"type":"Ping"})")));
}

TEST(DecodeServerMessageTest, LongEscapedTextsArriveWhole) {
  // Escapes make the parser hand a text over in pieces; every piece must land in the field.
  std::string headline;
  for (int i = 0; i < 3000; ++i) headline += "a\\\"b";
  std::string expected;
  for (int i = 0; i < 3000; ++i) expected += "a\"b";
  const std::string quoted = "\"" + headline + "\"";
  const std::string list = "[" + quoted + "]";
  const AlertRow row = row_of(alert_message({{"news_headline", quoted},
                                             {"reasoning", list},
                                             {"timestamp", R"("2026-03-02T14:30:05\u005a")"},
                                             {"price", ""},
                                             {R"(\u0070rice)", "1.25"},
                                             {headline, R"({"price":"not this one"})"}}));
  EXPECT_EQ(row.price, 1.25);
  EXPECT_EQ(row.news_headline, expected);
  EXPECT_EQ(row.reasoning, std::vector<std::string>{expected});
  EXPECT_EQ(row.timestamp.unix_nanos, kAlertSeconds * kSecond);
}

// ---- news ----

constexpr const char* kNews = R"({"type":"NewsContext","data":{
  "symbol":"ABC","timestamp":"2026-03-02T09:25:11.5-05:00","has_breaking_news":true,
  "articles":[
    {"provider":"benzinga","article_id":"a-1","headline":"ABC wins contract","article_time":"2026-03-02T15:20:00+01:00",
     "matched_keywords":["contract"],"url":"https://example.com/a-1"},
    {"provider":"newswire","article_id":"a-2","headline":"ABC files 8-K","article_time":"2026-03-02T14:10:00Z",
     "matched_keywords":[]}],
  "lookback_minutes":4294967295,"keywords":["contract","8-K"],"news_sentiment":0.5}})";

TEST(DecodeServerMessageTest, NewsContextKeepsTheOffsetsItWasSentWith) {
  ServerMessage message = decoded(kNews);
  const auto* news = std::get_if<NewsContextMessage>(&message);
  ASSERT_NE(news, nullptr);
  NewsContext expected;
  expected.symbol = "ABC";
  expected.timestamp = {(kAlertSeconds - 294) * kSecond + 500'000'000, -5 * 3600};
  expected.has_breaking_news = true;
  expected.articles = {
      {"benzinga", "a-1", "ABC wins contract", {(kAlertSeconds - 605) * kSecond, 3600}, {"contract"}},
      {"newswire", "a-2", "ABC files 8-K", {(kAlertSeconds - 1205) * kSecond, 0}, {}},
  };
  expected.lookback_minutes = 4294967295u;
  expected.keywords = {"contract", "8-K"};
  expected.news_sentiment = 0.5f;
  EXPECT_EQ(news->news, expected);
}

TEST(DecodeServerMessageTest, NewsContextRules) {
  auto with = [](std::string_view from, std::string_view to) {
    std::string text = kNews;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  {
    ServerMessage message = decoded(with(R"(,"news_sentiment":0.5)", ""));
    ASSERT_TRUE(std::holds_alternative<NewsContextMessage>(message));
    EXPECT_FALSE(std::get<NewsContextMessage>(message).news.news_sentiment);
  }
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {with("4294967295", "-1"), "data.lookback_minutes: invalid value: integer `-1`, expected u32"},
      {with("4294967295", "4294967296"),
       "data.lookback_minutes: invalid value: integer `4294967296`, expected u32"},
      {with(R"("headline":"ABC files 8-K",)", ""), "data.articles[1]: missing field `headline`"},
      {with(R"("headline":"ABC files 8-K",)", R"("headline":"x","headline":"y",)"),
       "data.articles[1]: duplicate field `headline`"},
      {with(R"("matched_keywords":[])", R"("matched_keywords":[7])"),
       "data.articles[1].matched_keywords[0]: invalid type: integer `7`, expected a string"},
      {with(R"("article_time":"2026-03-02T14:10:00Z")", R"("article_time":"yesterday")"),
       "data.articles[1].article_time: invalid value: string \"yesterday\", expected an RFC 3339 date-time"},
      {with(R"("has_breaking_news":true,)", ""), "data: missing field `has_breaking_news`"},
      {with(R"("keywords":["contract","8-K"])", R"("keywords":null)"),
       "data.keywords: invalid type: null, expected a sequence"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace orlenta::model
