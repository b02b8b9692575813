#include "feed_synth.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <ctime>
#include <numeric>
#include <optional>
#include <string_view>

#include "vembrolix/common/escape.hpp"

namespace orlenta::feed {

namespace {

using Clock = std::chrono::system_clock;

struct Stock {
  std::string_view symbol;
  std::string_view company;
  std::string_view sector;
  std::string_view industry;
  std::string_view country;
  double price;
  std::int64_t float_shares;  // 0: unknown
  double short_percent;       // negative: unknown
  double market_cap;          // 0: unknown
};

constexpr std::array kStocks{
    Stock{"SOFI", "SoFi Technologies Inc", "Financial Services", "Credit Services", "US", 14.62,
          1'050'000'000, 12.4, 15.9e9},
    Stock{"PLTR", "Palantir Technologies Inc", "Technology", "Software - Infrastructure", "US", 24.18,
          2'080'000'000, 4.1, 52.3e9},
    Stock{"MARA", "Marathon Digital Holdings", "Financial Services", "Capital Markets", "US", 18.75,
          255'400'000, 21.7, 5.1e9},
    Stock{"RIOT", "Riot Platforms Inc", "Financial Services", "Capital Markets", "US", 11.32, 280'100'000,
          17.9, 3.4e9},
    Stock{"SOUN", "SoundHound AI Inc", "Technology", "Software - Application", "US", 5.87, 296'000'000, 28.3,
          1.9e9},
    Stock{"BBAI", "BigBear.ai Holdings", "Technology", "Information Technology Services", "US", 2.41,
          148'900'000, 19.2, 0.6e9},
    Stock{"IONQ", "IonQ Inc", "Technology", "Computer Hardware", "US", 9.84, 196'000'000, 15.5, 2.0e9},
    Stock{"RGTI", "Rigetti Computing Inc", "Technology", "Computer Hardware", "US", 1.37, 132'500'000, 9.8,
          0.19e9},
    Stock{"ACHR", "Archer Aviation Inc", "Industrials", "Aerospace & Defense", "US", 4.96, 271'000'000, 22.6,
          1.6e9},
    Stock{"JOBY", "Joby Aviation Inc", "Industrials", "Airlines", "US", 6.12, 416'000'000, 14.1, 4.2e9},
    Stock{"LCID", "Lucid Group Inc", "Consumer Cyclical", "Auto Manufacturers", "US", 3.08, 698'000'000, 18.8,
          7.1e9},
    Stock{"NIO", "NIO Inc", "Consumer Cyclical", "Auto Manufacturers", "CN", 5.44, 1'640'000'000, 11.2,
          10.4e9},
    Stock{"NKLA", "Nikola Corp", "Industrials", "Farm & Heavy Construction Machinery", "US", 0.6312,
          1'310'000'000, 25.4, 0.83e9},
    Stock{"GME", "GameStop Corp", "Consumer Cyclical", "Specialty Retail", "US", 17.21, 268'000'000, 24.9,
          5.3e9},
    Stock{"AMC", "AMC Entertainment Holdings", "Communication Services", "Entertainment", "US", 4.67,
          262'000'000, 20.3, 1.2e9},
    Stock{"HOLO", "MicroCloud Hologram Inc", "Technology", "Electronic Components", "CN", 0.2841, 38'600'000,
          -1, 0},
    Stock{"AGBA", "AGBA Group Holding", "Financial Services", "Insurance Brokers", "HK", 1.12, 41'200'000,
          3.3, 0.09e9},
    Stock{"FFIE", "Faraday Future Intelligent", "Consumer Cyclical", "Auto Manufacturers", "US", 0.0912, 0,
          -1, 0},
    Stock{"MULN", "Mullen Automotive Inc", "Consumer Cyclical", "Auto Manufacturers", "US", 0.1734,
          92'000'000, 31.5, 0.02e9},
    Stock{"TOP", "TOP Financial Group", "Financial Services", "Capital Markets", "HK", 3.46, 9'800'000, 1.8,
          0.12e9},
    Stock{"SNAP", "Snap Inc", "Communication Services", "Internet Content & Information", "US", 10.87,
          1'380'000'000, 6.4, 17.9e9},
    Stock{"HOOD", "Robinhood Markets Inc", "Financial Services", "Capital Markets", "US", 11.59, 708'000'000,
          5.7, 10.2e9},
    Stock{"COIN", "Coinbase Global Inc", "Financial Services", "Financial Data & Stock Exchanges", "US",
          142.33, 196'000'000, 9.3, 34.1e9},
    Stock{"OPEN", "Opendoor Technologies", "Real Estate", "Real Estate Services", "US", 2.84, 658'000'000,
          13.7, 1.9e9},
    Stock{"FUBO", "fuboTV Inc", "Communication Services", "Entertainment", "US", 1.58, 291'000'000, 19.9,
          0.47e9},
    Stock{"QUBT", "Quantum Computing Inc", "Technology", "Computer Hardware", "US", 1.06, 80'200'000, 7.6,
          0.09e9},
    Stock{"CRKN", "Crown Electrokinetics", "Technology", "Electronic Components", "US", 0.0521, 0, -1, 0},
    Stock{"SPCE", "Virgin Galactic Holdings", "Industrials", "Aerospace & Defense", "US", 1.97, 392'000'000,
          23.2, 0.78e9},
};

struct Kind {
  std::string_view name;
  std::string_view display;
  char code;
  double weight;  // how often the scanner fires it, relatively
};

constexpr std::array kKinds{
    Kind{"hod_break", "HOD Break", 'H', 22},
    Kind{"lod_break", "LOD Break", 'L', 10},
    Kind{"volume_acceleration", "Volume Accel", 'V', 14},
    Kind{"top_reversal", "Top Reversal", 'T', 6},
    Kind{"bottom_reversal", "Bottom Reversal", 'B', 5},
    Kind{"squeeze", "Squeeze", 'S', 8},
    Kind{"micro_squeeze", "Micro Squeeze", 'M', 8},
    Kind{"open_momentum", "Open Momentum", 'O', 9},
    Kind{"fade_entry", "Fade Entry", 'F', 5},
    Kind{"hod_reversal", "HOD Reversal", 'R', 7},
    Kind{"lod_bounce", "LOD Bounce", 'D', 6},
};

constexpr std::array<std::string_view, 8> kSignals{"rsi_divergence", "volume_climax",    "upper_wick",
                                                   "lower_wick",     "failed_breakout",  "vwap_reject",
                                                   "momentum_fade",  "bearish_engulfing"};
constexpr std::array<std::string_view, 9> kReasons{
    "Volume 3x above average",   "Clean break of the day's high", "Low float with rising short interest",
    "Tier A setup in premarket", "Spread too wide for entry",     "Historical win rate above 60%",
    "Fading into resistance",    "News catalyst within 30 min",   "Late-day momentum, reduced size"};
constexpr std::array<std::string_view, 8> kKeywords{"offering", "fda",     "merger",      "earnings",
                                                    "contract", "buyback", "partnership", "approval"};
constexpr std::array<std::string_view, 8> kHeadlines{
    "{} announces strategic partnership with a major cloud provider",
    "{} prices $40 million registered direct offering",
    "{} receives FDA clearance for its lead candidate",
    "{} beats quarterly estimates, raises full-year guidance",
    "{} wins multi-year government contract",
    "{} board approves $100 million share buyback",
    "{} to merge with a SPAC in a $1.2 billion deal",
    "{} shares halted pending news"};
constexpr std::array<std::string_view, 4> kProviders{"benzinga", "globenewswire", "businesswire",
                                                     "accesswire"};

// JSON text of a string value.
std::string quoted(std::string_view text) {
  return "\"" + vembrolix::common::escape(text, vembrolix::common::Escaping::json) + "\"";
}

// Builds one JSON object, field by field, in the order written.
class JsonObject {
 public:
  JsonObject& raw(std::string_view key, std::string_view json) {
    text_ += first_ ? "{" : ",";
    first_ = false;
    text_ += quoted(key);
    text_ += ':';
    text_ += json;
    return *this;
  }
  JsonObject& text(std::string_view key, std::string_view value) { return raw(key, quoted(value)); }
  JsonObject& number(std::string_view key, double value, int decimals) {
    return raw(key, fmt::format("{:.{}f}", value, decimals));
  }
  JsonObject& integer(std::string_view key, std::int64_t value) { return raw(key, fmt::format("{}", value)); }
  JsonObject& boolean(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }
  template <typename Texts>
  JsonObject& texts(std::string_view key, const Texts& values) {
    std::string list = "[";
    for (const auto& value : values) {
      if (list.size() > 1) list += ',';
      list += quoted(value);
    }
    return raw(key, list += ']');
  }
  std::string done() { return first_ ? "{}" : text_ + "}"; }

 private:
  std::string text_;
  bool first_ = true;
};

std::string rfc3339(Clock::time_point when) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis % 1000);
}

std::string volume_short(std::int64_t volume) {
  if (volume < 1000) return fmt::format("{}", volume);
  if (volume < 1'000'000) return fmt::format("{:.0f}K", static_cast<double>(volume) / 1000.0);
  return fmt::format("{:.1f}M", static_cast<double>(volume) / 1e6);
}

std::string float_short(std::int64_t shares, double short_percent) {
  const auto n = static_cast<double>(shares);
  std::string text = shares >= 1'000'000'000 ? fmt::format("{:.1f}B", n / 1e9)
                     : shares >= 1'000'000   ? fmt::format("{:.1f}M", n / 1e6)
                     : shares >= 1000        ? fmt::format("{:.0f}K", n / 1000.0)
                                             : fmt::format("{}", shares);
  if (short_percent >= 0) text += fmt::format("({:.0f}%)", short_percent);
  return text;
}

std::string market_cap_short(double cap) {
  if (cap >= 1e9) return fmt::format("${:.1f}B", cap / 1e9);
  if (cap >= 1e6) return fmt::format("${:.0f}M", cap / 1e6);
  if (cap >= 1000) return fmt::format("${:.0f}K", cap / 1000.0);
  return fmt::format("${:.0f}", cap);
}

int price_decimals(double price) {
  return price < 1.0 ? 4 : 2;
}

}  // namespace

Synthesizer::Synthesizer(std::uint64_t seed) : random_(seed) {}

double Synthesizer::uniform(double low, double high) {
  return std::uniform_real_distribution(low, high)(random_);
}

bool Synthesizer::chance(double probability) {
  return uniform(0, 1) < probability;
}

std::size_t Synthesizer::pick(std::size_t count) {
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_);
}

std::size_t Synthesizer::pick_kind() {
  const double total_weight = std::accumulate(kKinds.begin(), kKinds.end(), 0.0,
                                              [](double sum, const Kind& kind) { return sum + kind.weight; });
  double roll = uniform(0, total_weight);
  std::size_t kind_index = 0;
  while (kind_index + 1 < kKinds.size() && roll >= kKinds[kind_index].weight)
    roll -= kKinds[kind_index++].weight;
  return kind_index;
}

FeedMessage Synthesizer::status_connected() {
  return {R"({"type":"Status","data":{"connected":true}})", false};
}

FeedMessage Synthesizer::next(Clock::time_point now) {
  const double roll = uniform(0, 1);
  if (roll < 0.06) return {news(now), false};
  if (roll < 0.065) return status_connected();
  if (roll < 0.07) return {R"({"type":"Ping"})", false};
  return {alert(now), true};
}

std::string Synthesizer::alert(Clock::time_point now) {
  const Stock& stock = kStocks[pick(kStocks.size())];
  const std::size_t kind_index = pick_kind();
  const Kind& kind = kKinds[kind_index];

  const int decimals = price_decimals(stock.price);
  const double price = stock.price * uniform(0.9, 1.12);
  const auto volume = static_cast<std::int64_t>(std::exp(uniform(std::log(800.0), std::log(6.0e6))));
  const double volume_ratio = uniform(1.2, 14.0);
  const double tier_roll = uniform(0, 1);
  const char* tier = tier_roll < 0.2 ? "A" : tier_roll < 0.65 ? "B" : "C";
  const auto bar_time = std::chrono::floor<std::chrono::minutes>(now);

  double move_amount = 0;
  double move_percent = 0;
  std::string details;
  std::vector<std::string_view> signals;
  std::optional<std::uint32_t> break_count;
  std::optional<double> acceleration_ratio;
  std::optional<double> break_velocity;
  std::optional<double> move_from_close;
  bool has_bar_time = false;
  const auto signal_list = [&] {
    const std::size_t count = 1 + pick(4);
    for (std::size_t i = 0; i < count; ++i)
      signals.push_back(kSignals[(pick(kSignals.size()) + i) % kSignals.size()]);
    details = fmt::format("{} signals", signals.size());
  };
  const auto level_break = [&](double level) {
    break_count = static_cast<std::uint32_t>(1 + pick(6));
    if (*break_count > 1) break_velocity = *break_count / uniform(0.5, 30.0);
    if (chance(0.7)) move_from_close = uniform(-8.0, 60.0);
    details = fmt::format("Lvl: ${:.2f}", level);
    has_bar_time = true;
  };

  switch (kind_index) {
    case 0: {  // hod_break
      const double previous_hod = price * uniform(0.97, 0.999);
      move_amount = price - previous_hod;
      move_percent = move_amount / previous_hod * 100;
      level_break(previous_hod);
      if (chance(0.3)) details += fmt::format(" OM:{}", tier);
      if (chance(0.5)) acceleration_ratio = uniform(1.5, 9.0);
      break;
    }
    case 1: {  // lod_break
      const double previous_lod = price * uniform(1.001, 1.03);
      move_amount = price - previous_lod;
      move_percent = -(previous_lod - price) / previous_lod * 100;
      level_break(previous_lod);
      break;
    }
    case 2: {  // volume_acceleration
      const double ratio = uniform(2.0, 12.0);
      move_percent = chance(0.8) ? uniform(-3.0, 9.0) : 0.0;
      details = fmt::format("{:.1f}x accel", ratio);
      has_bar_time = true;
      break;
    }
    case 3:    // top_reversal
    case 9: {  // hod_reversal
      const double hod = price * uniform(1.01, 1.08);
      move_amount = price - hod;
      move_percent = uniform(15.0, 140.0);
      signal_list();
      break;
    }
    case 4:     // bottom_reversal
    case 10: {  // lod_bounce
      const double lod = price * uniform(0.92, 0.99);
      move_amount = lod - price;
      move_percent = -uniform(8.0, 45.0);
      signal_list();
      break;
    }
    case 5:    // squeeze
    case 6: {  // micro_squeeze
      const double apex = price * uniform(0.99, 1.03);
      move_amount = apex - price;
      move_percent = uniform(-2.5, 4.5);
      details = fmt::format("apex {}b, {:.1f}% spread", 3 + pick(15), uniform(0.3, 4.0));
      has_bar_time = true;
      break;
    }
    case 7: {  // open_momentum
      const double previous_hod = price * uniform(0.95, 0.995);
      move_amount = price - previous_hod;
      move_percent = move_amount / previous_hod * 100;
      details = fmt::format("OM:{} Lvl: ${:.2f}", tier, previous_hod);
      break_count = static_cast<std::uint32_t>(1 + pick(3));
      has_bar_time = true;
      break;
    }
    default: {  // fade_entry
      move_percent = uniform(25.0, 180.0);
      details = fmt::format("+{:.0f}% ext, {}min wait, {:.0f}% body", move_percent, 2 + pick(28),
                            uniform(40.0, 90.0));
      break;
    }
  }

  const double recommendation_roll = uniform(0, 1);
  const char* recommendation = recommendation_roll < 0.35  ? "TAKE"
                               : recommendation_roll < 0.8 ? "CAUTION"
                                                           : "PASS";
  std::vector<std::string_view> reasoning;
  for (std::size_t i = 0, n = 1 + pick(3); i < n; ++i) reasoning.push_back(kReasons[pick(kReasons.size())]);

  JsonObject row;
  row.text("timestamp", rfc3339(now));
  if (has_bar_time) row.text("bar_timestamp", rfc3339(bar_time));
  row.text("symbol", stock.symbol)
      .text("alert_type", kind.name)
      .text("alert_type_code", std::string_view(&kind.code, 1))
      .text("alert_type_display", kind.display)
      .number("price", price, decimals)
      .number("move_amount", move_amount, decimals)
      .number("move_percent", move_percent, 2)
      .integer("volume", volume)
      .text("volume_display", volume_short(volume))
      .number("volume_ratio", volume_ratio, 2)
      .text("tier", tier)
      .text("tier_display", tier)
      .text("details", details);
  if (chance(0.85)) row.text("country", stock.country);
  if (stock.float_shares > 0) {
    row.text("float_display", float_short(stock.float_shares, stock.short_percent))
        .integer("float_shares", stock.float_shares);
  }
  if (stock.short_percent >= 0) row.number("short_percent", stock.short_percent, 1);
  if (chance(0.03)) row.text("reverse_split_date", rfc3339(now - std::chrono::hours(24 * (3 + pick(40)))));
  if (stock.market_cap > 0) row.text("market_cap_display", market_cap_short(stock.market_cap));
  if (chance(0.9)) row.text("company_name", stock.company);
  if (chance(0.8)) row.text("sector", stock.sector).text("industry", stock.industry);
  if (chance(0.5)) row.text("data_source", chance(0.7) ? "polygon" : "alpaca");
  row.text("recommendation", recommendation).number("confidence_score", uniform(0.3, 0.97), 2);
  if (chance(0.6))
    row.number("historical_win_rate", uniform(0.35, 0.78), 3)
        .integer("sample_size", 20 + static_cast<std::int64_t>(pick(400)));
  row.texts("reasoning", reasoning);
  if (!signals.empty()) row.texts("reversal_signals", signals);
  if (chance(0.12)) {
    const std::array keywords{kKeywords[pick(kKeywords.size())]};
    row.texts("breaking_news_keywords", keywords)
        .boolean("has_breaking_news", true)
        .number("news_sentiment", uniform(-0.9, 0.95), 2)
        .text("latest_news_ts", rfc3339(now - std::chrono::minutes(pick(25))))
        .text("news_headline", fmt::format(fmt::runtime(kHeadlines[pick(kHeadlines.size())]), stock.company));
  } else if (chance(0.5)) {
    row.boolean("has_breaking_news", false);
  }
  if (chance(0.4)) row.text("subscription_type", chance(0.5) ? "premium" : "standard");
  if (break_count) row.integer("break_count", *break_count);
  if (acceleration_ratio) row.number("acceleration_ratio", *acceleration_ratio, 2);
  if (break_velocity) row.number("break_velocity", *break_velocity, 3);
  if (move_from_close) row.number("move_from_close", *move_from_close, 2);

  return JsonObject().text("type", "Alert").raw("data", row.done()).done();
}

std::string Synthesizer::news(Clock::time_point now) {
  const Stock& stock = kStocks[pick(kStocks.size())];
  const bool breaking = chance(0.6);
  std::vector<std::string_view> keywords;
  std::string articles = "[";
  if (breaking) {
    for (std::size_t i = 0, n = chance(0.15) ? 0 : 1 + pick(2); i < n; ++i) {
      const std::array matched{kKeywords[pick(kKeywords.size())]};
      keywords.push_back(matched[0]);
      if (articles.size() > 1) articles += ',';
      articles +=
          JsonObject()
              .text("provider", kProviders[pick(kProviders.size())])
              .text("article_id", fmt::format("a-{:08}", ++article_serial_))
              .text("headline", fmt::format(fmt::runtime(kHeadlines[pick(kHeadlines.size())]), stock.company))
              .text("article_time", rfc3339(now - std::chrono::minutes(pick(30))))
              .texts("matched_keywords", matched)
              .done();
    }
    if (keywords.empty()) keywords.push_back(kKeywords[pick(kKeywords.size())]);
  }
  articles += ']';

  JsonObject data;
  data.text("symbol", stock.symbol)
      .text("timestamp", rfc3339(now))
      .boolean("has_breaking_news", breaking)
      .raw("articles", articles)
      .integer("lookback_minutes", 30)
      .texts("keywords", keywords);
  if (breaking && chance(0.8)) data.number("news_sentiment", uniform(-0.9, 0.95), 2);
  return JsonObject().text("type", "NewsContext").raw("data", data.done()).done();
}

std::string Synthesizer::evaluated_alert(Clock::time_point now) {
  const Stock& stock = kStocks[pick(kStocks.size())];
  const std::size_t kind_index = pick_kind();
  const Kind& kind = kKinds[kind_index];
  const int decimals = price_decimals(stock.price);
  const double price = stock.price * uniform(0.9, 1.12);
  const double previous_close = stock.price * uniform(0.8, 1.02);
  const auto volume = static_cast<std::int64_t>(std::exp(uniform(std::log(800.0), std::log(6.0e6))));
  const double tier_roll = uniform(0, 1);
  const char* tier = tier_roll < 0.2 ? "A" : tier_roll < 0.65 ? "B" : "C";
  const auto bar_time = std::chrono::floor<std::chrono::minutes>(now);
  const char* session = chance(0.7) ? "regular" : chance(0.6) ? "premarket" : "afterhours";
  const auto signal_list = [&] {
    std::vector<std::string_view> signals;
    for (std::size_t i = 0, n = 1 + pick(4); i < n; ++i)
      signals.push_back(kSignals[(pick(kSignals.size()) + i) % kSignals.size()]);
    return signals;
  };

  JsonObject details;
  details.text("type", kind.name);
  switch (kind_index) {
    case 0:    // hod_break
    case 1: {  // lod_break
      const bool high = kind_index == 0;
      const double level = price * (high ? uniform(0.97, 0.999) : uniform(1.001, 1.03));
      const auto breaks = static_cast<std::int64_t>(1 + pick(6));
      details.number(high ? "previous_hod" : "previous_lod", level, decimals)
          .number(high ? "percent_above_hod" : "percent_below_lod", std::abs(price - level) / level * 100, 2)
          .integer("break_count", breaks)
          .text("bar_timestamp", rfc3339(bar_time));
      if (breaks > 1) details.text("first_break_ts", rfc3339(now - std::chrono::seconds(20 + pick(900))));
      if (high && chance(0.5)) details.number("acceleration_ratio", uniform(1.5, 9.0), 2);
      if (high && chance(0.3)) details.text("om_tier", tier);
      break;
    }
    case 2: {  // volume_acceleration
      const auto early = static_cast<std::int64_t>(uniform(2'000, 40'000));
      const double ratio = uniform(2.0, 12.0);
      const auto recent = static_cast<std::int64_t>(static_cast<double>(early) * ratio);
      details.number("acceleration_ratio", ratio, 2)
          .integer("early_volume_avg", early)
          .integer("recent_volume_avg", recent)
          .integer("recent_volume_total", recent * 5)
          .integer("window_seconds", 300)
          .text("bar_timestamp", rfc3339(bar_time));
      if (chance(0.8)) details.number("price_change_pct", uniform(-3.0, 9.0), 2);
      break;
    }
    case 3:    // top_reversal
    case 4: {  // bottom_reversal
      const bool top = kind_index == 3;
      details.text("tier", tier)
          .number(top ? "gain_from_recent_low_pct" : "decline_from_recent_high_pct",
                  top ? uniform(15.0, 140.0) : uniform(8.0, 45.0), 2)
          .number(top ? "hod" : "lod", price * (top ? uniform(1.01, 1.08) : uniform(0.92, 0.99)), decimals)
          .integer(top ? "hod_breaks" : "lod_breaks", static_cast<std::int64_t>(1 + pick(8)))
          .texts("signals", signal_list())
          .number("rsi", top ? uniform(68, 92) : uniform(8, 32), 1)
          .text("message", top ? "Exhaustion after extended run" : "Capitulation flush near support");
      break;
    }
    case 5:    // squeeze
    case 6: {  // micro_squeeze
      const double vwap = price * uniform(0.97, 1.02);
      const double apex = price * uniform(0.99, 1.03);
      details.integer("apex_bars", static_cast<std::int64_t>(3 + pick(15)))
          .number("apex_price", apex, decimals)
          .number("high_slope", -uniform(0.001, 0.02), 4)
          .number("low_slope", uniform(0.001, 0.02), 4)
          .number("spread_pct", uniform(0.3, 4.0), 2)
          .number("vwap", vwap, decimals)
          .number("apex_vs_vwap_pct", (apex - vwap) / vwap * 100, 2)
          .integer("candles_analyzed", static_cast<std::int64_t>(20 + pick(60)))
          .text("shape", chance(0.5) ? "symmetrical" : "ascending")
          .text("message", "Range tightening into the apex")
          .text("bar_timestamp", rfc3339(bar_time));
      if (kind_index == 6) {
        details.number("high_r_squared", uniform(0.7, 0.99), 3)
            .number("low_r_squared", uniform(0.7, 0.99), 3)
            .number("avg_volume", uniform(5'000, 90'000), 0)
            .integer("squeeze_count", static_cast<std::int64_t>(1 + pick(4)));
      }
      break;
    }
    case 7: {  // open_momentum
      const double level = price * uniform(0.95, 0.995);
      details.text("tier", tier)
          .number("previous_hod", level, decimals)
          .number("percent_above_hod", (price - level) / level * 100, 2)
          .integer("break_count", static_cast<std::int64_t>(1 + pick(3)))
          .text("bar_timestamp", rfc3339(bar_time));
      if (stock.float_shares > 0) details.integer("float_shares", stock.float_shares);
      break;
    }
    case 8: {  // fade_entry
      details.number("gain_from_recent_low_pct", uniform(25.0, 180.0), 2)
          .number("hod", price * uniform(1.01, 1.1), decimals)
          .integer("hod_breaks", static_cast<std::int64_t>(2 + pick(6)))
          .integer("wait_minutes", static_cast<std::int64_t>(2 + pick(28)))
          .number("rsi", uniform(70, 90), 1)
          .number("red_candle_body_pct", uniform(40.0, 90.0), 1)
          .text("message", "First red candle after the run");
      if (stock.float_shares > 0) details.integer("float_shares", stock.float_shares);
      break;
    }
    default: {  // hod_reversal, lod_bounce
      const bool high = kind_index == 9;
      details.number(high ? "gain_pct" : "decline_pct", high ? uniform(15.0, 140.0) : uniform(8.0, 45.0), 2)
          .number(high ? "hod" : "lod", price * (high ? uniform(1.01, 1.08) : uniform(0.92, 0.99)), decimals)
          .integer("break_count", static_cast<std::int64_t>(1 + pick(6)))
          .text("session", session)
          .texts("signals", signal_list())
          .text("message", high ? "Rejected at the high of day" : "Bounce off the low of day");
      if (chance(0.7)) details.number("rsi", high ? uniform(65, 90) : uniform(10, 35), 1);
      break;
    }
  }

  JsonObject alert;
  alert.text("symbol", stock.symbol)
      .text("timestamp", rfc3339(now))
      .text("alert_type", kind.name)
      .number("price", price, decimals)
      .integer("volume", volume)
      .number("volume_ratio", uniform(1.2, 14.0), 2)
      .text("session", session)
      .raw("details", details.done());
  if (chance(0.6)) alert.text("data_source", chance(0.7) ? "polygon_websocket" : "alpaca");
  if (stock.float_shares > 0) alert.integer("float_shares", stock.float_shares);
  alert.text("quality_tier", tier);
  if (chance(0.9)) alert.text("company_name", stock.company);
  if (chance(0.8)) alert.text("industry", stock.industry).text("sector", stock.sector);
  alert.integer("avg_volume", static_cast<std::int64_t>(uniform(200'000, 9'000'000)))
      .number("gap_percent", (price / previous_close - 1) * 100, 2)
      .number("previous_close", previous_close, decimals)
      .number("session_open", previous_close * uniform(0.97, 1.08), decimals);
  if (stock.short_percent >= 0) alert.number("short_percent", stock.short_percent, 1);
  if (stock.market_cap > 0) alert.number("market_cap", stock.market_cap, 0);
  if (chance(0.85)) alert.text("country", stock.country);
  alert.number("dollar_volume", price * static_cast<double>(volume), 2);
  if (chance(0.03)) alert.text("reverse_split_date", rfc3339(now - std::chrono::hours(24 * (3 + pick(40)))));
  if (chance(0.12)) {
    const std::array keywords{kKeywords[pick(kKeywords.size())]};
    alert.boolean("has_breaking_news", true)
        .texts("breaking_news_keywords", keywords)
        .number("news_sentiment", uniform(-0.9, 0.95), 2)
        .text("latest_news_ts", rfc3339(now - std::chrono::minutes(pick(25))))
        .text("news_headline", fmt::format(fmt::runtime(kHeadlines[pick(kHeadlines.size())]), stock.company))
        .boolean("is_contract_news", keywords[0] == "contract");
  } else if (chance(0.5)) {
    alert.boolean("has_breaking_news", false);
  }
  if (chance(0.4)) alert.text("subscription_type", chance(0.5) ? "premium" : "standard");

  const double recommendation_roll = uniform(0, 1);
  if (chance(0.6)) {
    alert.number("historical_win_rate", uniform(0.35, 0.78), 3)
        .integer("sample_size", 20 + static_cast<std::int64_t>(pick(400)));
  }
  std::vector<std::string_view> reasoning;
  for (std::size_t i = 0, n = 1 + pick(3); i < n; ++i) reasoning.push_back(kReasons[pick(kReasons.size())]);
  alert
      .text("recommendation", recommendation_roll < 0.35  ? "TAKE"
                              : recommendation_roll < 0.8 ? "CAUTION"
                                                          : "PASS")
      .number("confidence_score", uniform(0.3, 0.97), 2)
      .integer("total_points", static_cast<std::int64_t>(pick(12)))
      .texts("reasoning", reasoning)
      .integer("evaluation_latency_us", static_cast<std::int64_t>(150 + pick(900)));
  return alert.done();
}

std::vector<FeedMessage> make_pool(Synthesizer& synthesizer, std::size_t size, Clock::time_point now) {
  std::vector<FeedMessage> pool;
  pool.reserve(size);
  while (pool.size() < size) pool.push_back(synthesizer.next(now));
  return pool;
}

}  // namespace orlenta::feed
