// The display is checked by whole frames: each test builds the exact bytes it expects from literal
// pieces and compares them with what the display wrote.
#include "orlenta/display/display.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "captured_output.hpp"
#include "display_rows.hpp"

namespace orlenta::display {
namespace {

using model::AlertRow;
using model::AlertType;
using model::DateTime;
using model::QualityTier;

using orlenta::testing::CapturedOutput;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int32_t kNewYork = -5 * 3600;
// 2026-03-02 09:30:05 in New York: the status line's clock.
constexpr DateTime kNow{.unix_nanos = 1772461805 * kSecond, .offset_seconds = kNewYork};

struct Harness {
  explicit Harness(const DisplayConfig& config)
      : display(
            config, output, [] { return kNow; }, "0.1.0 (test)") {}

  // The only write since the last call, which must be a whole frame.
  std::string frame() {
    EXPECT_EQ(output.stdout_writes.size(), 1U);
    std::string last = output.stdout_writes.empty() ? "" : output.stdout_writes.back();
    output.stdout_writes.clear();
    return last;
  }

  CapturedOutput output;
  AlertDisplay display;
};

DisplayConfig compact(std::uint64_t lines) {
  return {.audio_alerts = false, .display_lines = lines, .display_mode = DisplayMode::compact};
}
DisplayConfig standard(std::uint64_t lines) {
  return {.audio_alerts = false, .display_lines = lines, .display_mode = DisplayMode::standard};
}

using orlenta::testing::sample_row;

std::string rules(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "─";
  return text;
}

std::string framed(std::string_view content) {
  return std::string("\r\x1b[K\x1b[36m│\x1b[0m ").append(content) + "\x1b[36m│\x1b[0m\n";
}

std::size_t chars(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; }));
}

std::string padded(std::string_view text, std::size_t width) {
  return std::string(text) + std::string(width - chars(text), ' ');
}

const std::string kEmptyLine = "\r\x1b[K\x1b[36m│" + std::string(100, ' ') + "│\x1b[0m\n";

// The status line of a frame at 09:30:05 with a one-digit count, as it reads on the screen. The
// display is given the version text "0.1.0 (test)".
std::string bottom_line(std::size_t held, std::string_view mode) {
  const std::string count = std::to_string(held);
  if (mode == "compact") {
    return "\r\x1b[K\x1b[36m└────────────────────────\x1b[2m 09:30:05 - " + count +
           " alerts (compact) - v0.1.0 (test) - q \x1b[36m─────────────────────────┘\x1b[0m";
  }
  return "\r\x1b[K\x1b[36m└────────────────────────\x1b[2m 09:30:05 - " + count +
         " alerts (standard) - v0.1.0 (test) - q \x1b[36m────────────────────────┘\x1b[0m";
}

// A whole frame of a table area `height` lines high around `body`.
std::string frame(std::size_t height, std::string_view body, std::size_t held, std::string_view mode) {
  const std::string bottom = bottom_line(held, mode);
  const std::string header_text =
      "(ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY       FLOAT    RS T  BARTIME NEWS        ";
  return "\x1b[" + std::to_string(height) + "A" + "\r\x1b[K\n" + "\r\x1b[K\x1b[36m┌─ ALERTS " + rules(91) +
         "┐\x1b[0m\n" + framed("\x1b[2m" + header_text + "\x1b[0m") + std::string(body) + bottom + "\n";
}

// The columns of a row line, as drawn for sample_row().
struct RowColumns {
  std::string time = "09:31:07";
  std::string kind_colour = "92";
  std::string code = "H";
  std::string tier_colour = "92";
  std::string symbol = "AAPL  ";
  std::string price = "   $4.50";
  std::string move = "  +5.25%";
  std::string volume = "  1.2M(  3.5x)";
  std::string country = " US";
  std::string float_text = "      12.5M";
  std::string reverse_split = "     ";
  std::string tier = "A";
  std::string bar_time = "09:31:00";
  std::string news = "            ";
};

std::string row_line(const RowColumns& c) {
  return framed("\x1b[2m(" + c.time + ")\x1b[0m  \x1b[" + c.kind_colour + "m" + c.code + "\x1b[0m \x1b[" +
                c.tier_colour + "m" + c.symbol + "\x1b[0m " + c.price + " " + c.move + " " + c.volume + " " +
                c.country + " " + c.float_text + " " + c.reverse_split + " \x1b[" + c.tier_colour + "m" +
                c.tier + "\x1b[0m \x1b[2m" + c.bar_time + "\x1b[0m " + c.news);
}

std::string company_line(std::string_view text) {
  return framed("\x1b[2m" + std::string(14, ' ') + padded(text, 85) + "\x1b[0m");
}

std::string news_line(std::string_view colour, std::string_view headline) {
  return framed(std::string(14, ' ') + "\x1b[" + std::string(colour) + "m>> " + padded(headline, 82) +
                "\x1b[0m");
}

const std::string kSampleCompany = "Apple Inc. | Technology/Consumer Electronics | polygon";

TEST(AlertDisplayFrame, EmptyTableShowsPaddingAndZeroAlerts) {
  Harness compact_table(compact(3));
  compact_table.display.render();
  EXPECT_EQ(compact_table.frame(), frame(7, kEmptyLine + kEmptyLine + kEmptyLine, 0, "compact"));

  Harness standard_table(standard(2));
  standard_table.display.render();
  EXPECT_EQ(standard_table.frame(),
            frame(8, kEmptyLine + kEmptyLine + kEmptyLine + kEmptyLine, 0, "standard"));
}

TEST(AlertDisplayFrame, FewerRowsThanLinesArePadded) {
  Harness compact_table(compact(3));
  compact_table.display.add_alert(sample_row());
  EXPECT_EQ(compact_table.frame(), frame(7, row_line({}) + kEmptyLine + kEmptyLine, 1, "compact"));

  // Three alerts in five standard lines: 3 x 2 alert lines, then 4 empty lines.
  Harness standard_table(standard(5));
  AlertRow news_row = sample_row("NEWS");
  news_row.has_breaking_news = true;
  news_row.news_headline = "FDA approves drug";
  news_row.breaking_news_keywords = {"FDA"};
  for (AlertRow row : {sample_row("OLD"), news_row, sample_row("NEW")}) {
    standard_table.display.add_alert(std::move(row));
    standard_table.output.stdout_writes.clear();
  }
  standard_table.display.render();
  EXPECT_EQ(standard_table.frame(),
            frame(14,
                  row_line({.symbol = "NEW   "}) + company_line(kSampleCompany) +
                      row_line({.symbol = "NEWS  ", .news = "FDA         "}) +
                      news_line("93", "FDA approves drug") + row_line({.symbol = "OLD   "}) +
                      company_line(kSampleCompany) + kEmptyLine + kEmptyLine + kEmptyLine + kEmptyLine,
                  3, "standard"));
}

TEST(AlertDisplayFrame, FullTableDrawsNewestAndCountsAllHeldRows) {
  DisplayConfig config = compact(2);
  config.max_alerts = 3;
  Harness table(config);
  for (const char* symbol : {"S1", "S2", "S3", "S4"}) {
    table.display.add_alert(sample_row(symbol));
    table.output.stdout_writes.pop_back();
  }
  table.display.render();
  EXPECT_EQ(table.frame(),
            frame(6, row_line({.symbol = "S4    "}) + row_line({.symbol = "S3    "}), 3, "compact"));
  ASSERT_EQ(table.display.alerts().size(), 3U);
  EXPECT_EQ(table.display.alerts().back().symbol, "S2");  // S1, the oldest, was dropped
}

struct RowCase {
  const char* name;
  std::function<void(AlertRow&)> change;
  RowColumns expected;
};

const RowCase kRowCases[] = {
    {"sample", [](AlertRow&) {}, {}},
    {"price is rounded from its binary value", [](AlertRow& r) { r.price = 2.675; }, {.price = "   $2.67"}},
    {"price tie goes to the even digit", [](AlertRow& r) { r.price = 0.125; }, {.price = "   $0.12"}},
    {"price fills its column", [](AlertRow& r) { r.price = 1234.5; }, {.price = "$1234.50"}},
    {"zero move has a plus sign", [](AlertRow& r) { r.move_percent = 0; }, {.move = "  +0.00%"}},
    {"negative move", [](AlertRow& r) { r.move_percent = -1.255; }, {.move = "  -1.25%"}},
    {"large negative move", [](AlertRow& r) { r.move_percent = -12.5; }, {.move = " -12.50%"}},
    {"ratio 999.95 is capped", [](AlertRow& r) { r.volume_ratio = 999.95; }, {.volume = "  1.2M( >999x)"}},
    {"ratio 999.94 is shown", [](AlertRow& r) { r.volume_ratio = 999.94; }, {.volume = "  1.2M(999.9x)"}},
    {"short volume text", [](AlertRow& r) { r.volume_display = "950"; }, {.volume = "   950(  3.5x)"}},
    {"no country, float or split",
     [](AlertRow& r) {
       r.country.reset();
       r.float_display.reset();
       r.reverse_split_date.reset();
     },
     {.country = "---", .float_text = "         --", .reverse_split = "     "}},
    {"reverse split date as MM/DD in UTC",
     [](AlertRow& r) {
       r.reverse_split_date = DateTime{.unix_nanos = 1767742200 * kSecond, .offset_seconds = 0};
     },
     {.reverse_split = "01/06"}},
    {"no bar time", [](AlertRow& r) { r.bar_timestamp.reset(); }, {.bar_time = "--------"}},
    {"tier B colours symbol and tier",
     [](AlertRow& r) {
       r.tier = QualityTier::B;
       r.tier_display = "B";
     },
     {.tier_colour = "93", .tier = "B"}},
    {"tier C is dim",
     [](AlertRow& r) {
       r.tier = QualityTier::C;
       r.tier_display = "C";
     },
     {.tier_colour = "2", .tier = "C"}},
    {"kind colour and code",
     [](AlertRow& r) {
       r.alert_type = AlertType::lod_bounce;
       r.alert_type_code = U'D';
     },
     {.kind_colour = "36", .code = "D"}},
    {"multibyte code", [](AlertRow& r) { r.alert_type_code = U'\u03BC'; }, {.code = "\u03BC"}},
    {"seven-character symbol widens the line",
     [](AlertRow& r) { r.symbol = "ABCDEFG"; },
     {.symbol = "ABCDEFG"}},
    {"multibyte symbol pads by characters", [](AlertRow& r) { r.symbol = "ÄÖ"; }, {.symbol = "ÄÖ    "}},
};

struct NewsCase {
  const char* name;
  bool has_breaking_news;
  std::vector<std::string> keywords;
  std::string expected;
};

const NewsCase kNewsCases[] = {
    {"two keywords padded", true, {"FDA", "MERGER"}, "FDA,MERGER  "},
    {"long list cut", true, {"MERGER", "FDA", "OFFERING"}, "MERGER,FD..."},
    {"12 bytes kept", true, {"ABCDEFGHIJKL"}, "ABCDEFGHIJKL"},
    {"13 bytes cut", true, {"ABCDEFGHIJKLM"}, "ABCDEFGHI..."},
    {"9 characters in 10 bytes kept", true, {"ÜBERNAHME"}, "ÜBERNAHME   "},
    {"11 characters in 13 bytes cut", true, {"FUSIÓN", "ÜBER"}, "FUSIÓN,ÜB..."},
    {"7 characters in 14 bytes cut and padded", true, {"ÄÖÜÄÖÜÄ"}, "ÄÖÜÄÖÜÄ...  "},
    {"keywords without breaking news", false, {"FDA"}, "            "},
    {"breaking news without keywords", true, {}, "            "},
};

TEST(AlertDisplayFrame, RowLineColumns) {
  for (const RowCase& c : kRowCases) {
    SCOPED_TRACE(c.name);
    Harness table(compact(1));
    AlertRow row = sample_row();
    c.change(row);
    table.display.add_alert(std::move(row));
    EXPECT_EQ(table.frame(), frame(5, row_line(c.expected), 1, "compact"));
  }
  for (const NewsCase& c : kNewsCases) {
    SCOPED_TRACE(c.name);
    Harness table(compact(1));
    AlertRow row = sample_row();
    row.has_breaking_news = c.has_breaking_news;
    row.breaking_news_keywords = c.keywords;
    table.display.add_alert(std::move(row));
    EXPECT_EQ(table.frame(), frame(5, row_line({.news = c.expected}), 1, "compact"));
  }
}

struct SecondLineCase {
  const char* name;
  std::function<void(AlertRow&)> change;
  std::string expected;  // the whole framed line
};

const std::string k79 = std::string(79, 'h');

std::function<void(AlertRow&)> breaking(const std::optional<std::string>& headline,
                                        std::optional<float> sentiment = std::nullopt) {
  return [=](AlertRow& r) {
    r.has_breaking_news = true;
    r.news_headline = headline;
    r.news_sentiment = sentiment;
  };
}
const std::string kSectorIndustry35 = std::string(17, 's') + "/" + std::string(17, 'i');

const SecondLineCase kSecondLineCases[] = {
    {"company line", [](AlertRow&) {}, company_line(kSampleCompany)},
    {"nothing known",
     [](AlertRow& r) {
       r.company_name.reset();
       r.sector.reset();
       r.industry.reset();
       r.data_source.reset();
     },
     company_line("-- | -- | --")},
    {"30-character name kept", [](AlertRow& r) { r.company_name = std::string(30, 'n'); },
     company_line(std::string(30, 'n') + " | Technology/Consumer Electronics | polygon")},
    {"31-character name cut", [](AlertRow& r) { r.company_name = std::string(31, 'n'); },
     company_line(std::string(27, 'n') + "... | Technology/Consumer Electronics | polygon")},
    {"sector alone", [](AlertRow& r) { r.industry.reset(); },
     company_line("Apple Inc. | Technology | polygon")},
    {"long industry alone is not cut",
     [](AlertRow& r) {
       r.sector.reset();
       r.industry = std::string(40, 'i');
     },
     company_line("Apple Inc. | " + std::string(40, 'i') + " | polygon")},
    {"35-character sector/industry kept",
     [](AlertRow& r) {
       r.sector = std::string(17, 's');
       r.industry = std::string(17, 'i');
     },
     company_line("Apple Inc. | " + kSectorIndustry35 + " | polygon")},
    {"36-character sector/industry cut",
     [](AlertRow& r) {
       r.sector = std::string(17, 's');
       r.industry = std::string(18, 'i');
     },
     company_line("Apple Inc. | " + std::string(17, 's') + "/" + std::string(14, 'i') + "... | polygon")},
    {"85-character text kept", [](AlertRow& r) { r.data_source = std::string(38, 'd'); },
     company_line("Apple Inc. | Technology/Consumer Electronics | " + std::string(38, 'd'))},
    {"86-character text cut", [](AlertRow& r) { r.data_source = std::string(39, 'd'); },
     company_line("Apple Inc. | Technology/Consumer Electronics | " + std::string(35, 'd') + "...")},
    {"headline", breaking("Halted"), news_line("93", "Halted")},
    {"no headline", breaking(std::nullopt), news_line("93", "Breaking news available")},
    {"82-character headline kept", breaking(k79 + "xyz"), news_line("93", k79 + "xyz")},
    {"83-character headline cut", breaking(k79 + "wxyz"), news_line("93", k79 + "...")},
    {"sentiment 0.7 is green", breaking("h", 0.7F), news_line("92", "h")},
    {"sentiment -0.7 is red", breaking("h", -0.7F), news_line("91", "h")},
    {"sentiment 0.69 is yellow", breaking("h", 0.69F), news_line("93", "h")},
    {"sentiment -0.69 is yellow", breaking("h", -0.69F), news_line("93", "h")},
};

TEST(AlertDisplayFrame, SecondLine) {
  for (const SecondLineCase& c : kSecondLineCases) {
    SCOPED_TRACE(c.name);
    Harness table(standard(1));
    AlertRow row = sample_row();
    c.change(row);
    RowColumns columns;
    if (row.has_breaking_news) columns.news = std::string(12, ' ');  // no keywords in these cases
    table.display.add_alert(std::move(row));
    EXPECT_EQ(table.frame(), frame(6, row_line(columns) + c.expected, 1, "standard"));
  }
}

TEST(AlertDisplayFrame, BottomBorderSplitsTheRoomAroundTheStatus) {
  struct Case {
    std::size_t status_length, left, right;
  };
  // Odd room: the extra rule goes right. Over 100 characters: no rules, a wider line.
  for (const Case& c : {Case{41, 29, 30}, Case{40, 30, 30}, Case{99, 0, 1}, Case{100, 0, 0}, Case{101, 0, 0},
                        Case{130, 0, 0}}) {
    SCOPED_TRACE(c.status_length);
    const std::string status(c.status_length, 's');
    std::string line;
    append_bottom_border(line, status);
    EXPECT_EQ(line, "\r\x1b[K\x1b[36m└" + rules(c.left) + "\x1b[2m" + status + "\x1b[36m" + rules(c.right) +
                        "┘\x1b[0m");
  }
}

TEST(AlertDisplay, TierFilterDropsWithoutAnyOutput) {
  struct Case {
    const char* min_tier;
    QualityTier tier;
    bool kept;
  };
  for (const Case& c :
       {Case{"A", QualityTier::A, true}, Case{"A", QualityTier::B, false}, Case{"a", QualityTier::B, false},
        Case{"b", QualityTier::B, true}, Case{"B", QualityTier::C, false}, Case{"C", QualityTier::C, true},
        Case{" A", QualityTier::C, true}, Case{"AB", QualityTier::C, true}}) {
    SCOPED_TRACE(std::string(c.min_tier) + " " + std::to_string(static_cast<int>(c.tier)));
    DisplayConfig config = compact(1);
    config.min_tier = c.min_tier;
    Harness table(config);
    AlertRow row = sample_row();
    row.tier = c.tier;
    table.display.add_alert(std::move(row));
    EXPECT_EQ(table.output.stdout_writes.size(), c.kept ? 1U : 0U);
    EXPECT_EQ(table.display.alerts().size(), c.kept ? 1U : 0U);
  }
}

TEST(AlertList, KeepsTheNewestFirstAcrossGrowthAndWrapAround) {
  for (const std::size_t capacity : {0U, 1U, 3U, 16U, 17U, 40U}) {
    SCOPED_TRACE(capacity);
    AlertList list(capacity);
    for (int n = 1; n <= 50; ++n) {
      list.push_front(std::make_unique<AlertRow>(sample_row("S" + std::to_string(n))));
      const std::size_t held = std::min<std::size_t>(static_cast<std::size_t>(n), capacity);
      ASSERT_EQ(list.size(), held);
      for (std::size_t i = 0; i < held; ++i) {
        ASSERT_EQ(list[i].symbol, "S" + std::to_string(n - static_cast<int>(i)));
      }
    }
  }
}

TEST(AlertList, FindsASymbolFromEveryStartAcrossGrowthAndWrapAround) {
  // Seven symbols over many rows: each is held several times, in runs of slots that wrap around.
  for (const std::size_t capacity : {1U, 3U, 16U, 17U, 40U, 100U}) {
    SCOPED_TRACE(capacity);
    AlertList list(capacity);
    for (int n = 1; n <= 250; ++n) {
      list.push_front(std::make_unique<AlertRow>(sample_row("S" + std::to_string(n % 7))));
      for (const std::string symbol : {"S0", "S3", "S6", "S7", "S"}) {
        for (std::size_t from = 0; from <= list.size(); ++from) {
          std::size_t expected = from;
          while (expected < list.size() && list[expected].symbol != symbol) ++expected;
          ASSERT_EQ(list.find_symbol(symbol, from), expected) << n << " " << symbol << " from " << from;
        }
      }
    }
  }
}

TEST(AlertDisplay, BellRingsForTierAWithAudioOn) {
  struct Case {
    bool audio;
    QualityTier tier;
    bool bell;
    Arrival arrival = Arrival::live;
  };
  // An alert of the past, read back at start, rings nothing and notifies nothing.
  for (const Case& c :
       {Case{true, QualityTier::A, true}, Case{true, QualityTier::B, false},
        Case{false, QualityTier::A, false}, Case{true, QualityTier::A, false, Arrival::history}}) {
    SCOPED_TRACE(std::to_string(c.audio) + " " + std::to_string(static_cast<int>(c.tier)));
    DisplayConfig config = compact(1);
    config.audio_alerts = c.audio;
    config.notify = display::NotifySequence::osc9;
    Harness table(config);
    AlertRow row = sample_row();
    row.tier = c.tier;
    std::size_t notified = 0;
    table.display.on_tier_a([&notified](const AlertRow&) { ++notified; });
    table.display.add_alert(std::move(row), c.arrival);
    EXPECT_EQ(notified, c.tier == QualityTier::A && c.arrival == Arrival::live ? 1U : 0U);
    // The bell goes out first, in the one write of the frame.
    ASSERT_EQ(table.output.stdout_writes.size(), 1U);
    EXPECT_EQ(table.output.stdout_writes.front().starts_with("\a\x1b"), c.bell);
    EXPECT_EQ(table.output.stdout_writes.front().find("\x1b]9;") != std::string::npos, notified == 1);
  }
}

TEST(AlertDisplay, AttachNewsUpdatesEveryRowOfTheSymbolAndRedrawsOnce) {
  Harness table(standard(3));
  table.display.add_alert(sample_row("AAPL"));
  table.display.add_alert(sample_row("MSFT"));
  table.display.add_alert(sample_row("AAPL"));
  table.output.stdout_writes.clear();

  table.display.attach_news("AAPL", "Apple wins", "2026-03-02T09:29:00-05:00", {"FDA", "MERGER"}, 0.8F);
  EXPECT_EQ(table.frame(), frame(10,
                                 row_line({.news = "FDA,MERGER  "}) + news_line("92", "Apple wins") +
                                     row_line({.symbol = "MSFT  "}) + company_line(kSampleCompany) +
                                     row_line({.news = "FDA,MERGER  "}) + news_line("92", "Apple wins"),
                                 3, "standard"));
  const AlertList& held = table.display.alerts();
  const AlertRow& updated = held.front();
  ASSERT_NE(held.news(0), nullptr);
  EXPECT_EQ(held.news(0)->time_text, "2026-03-02T09:29:00-05:00");
  EXPECT_EQ(held.news(0), held.news(2)) << "the rows of a symbol share one copy";
  EXPECT_EQ(held[1].has_breaking_news, false);
  EXPECT_EQ(held.news(1), nullptr);

  // Without a sentiment the rows keep theirs; the time text is replaced even by none.
  table.display.attach_news("AAPL", "Later", std::nullopt, {}, std::nullopt);
  EXPECT_EQ(table.output.stdout_writes.size(), 1U);
  EXPECT_EQ(updated.news_sentiment, 0.8F);
  EXPECT_EQ(held.news(0)->time_text, std::nullopt);
  EXPECT_EQ(held.news(0)->headline, "Later");
  EXPECT_TRUE(held.news(0)->keywords.empty());
}

// A row is formatted once: later frames copy its lines, news attached to it draws it afresh (the
// test above), and the row that leaves the table lets go of them.
TEST(AlertDisplay, RowsAreFormattedOnceAndLetGoOfTheirLinesWhenTheyLeaveTheTable) {
  Harness table(standard(2));
  for (const char* symbol : {"S1", "S2", "S3"}) {
    table.display.add_alert(sample_row(symbol));
    table.output.stdout_writes.clear();
  }
  table.display.render();
  const std::string s3 = row_line({.symbol = "S3    "}) + company_line(kSampleCompany);
  const std::string s2 = row_line({.symbol = "S2    "}) + company_line(kSampleCompany);
  EXPECT_EQ(table.frame(), frame(8, s3 + s2, 3, "standard"));
  const AlertList& held = table.display.alerts();
  EXPECT_EQ(held.drawn(0), s3);
  EXPECT_TRUE(held.drawn(2).empty()) << "S1 is below the table";

  // News for a row below the table: drawn when it comes back into view (never, here), and the
  // table itself is unchanged.
  table.display.attach_news("S1", "Old news", std::nullopt, {}, std::nullopt);
  EXPECT_EQ(table.frame(), frame(8, s3 + s2, 3, "standard"));
  EXPECT_TRUE(held.drawn(2).empty());
}

TEST(AlertDisplay, OneHugeNewsItemOnManyRowsIsHeldOnceAndDrawnAsCut) {
  Harness table(standard(3));
  for (int i = 0; i < 300; ++i) table.display.add_alert(sample_row("AAPL"));
  std::vector<std::string> keywords(150'000, "kw");
  keywords.front() = std::string(100'000, 'k');
  const std::string headline(200'000, 'h');
  table.output.stdout_writes.clear();
  table.display.attach_news("AAPL", headline, std::nullopt, keywords, 0.8F);
  const AlertList& held = table.display.alerts();
  for (std::size_t i = 1; i < held.size(); ++i) ASSERT_EQ(held.news(i), held.news(0));
  EXPECT_EQ(held.news(0)->keywords.size(), keywords.size());
  // The frame shows what the columns show, whatever the lengths.
  const std::string row = row_line({.news = "kkkkkkkkk..."}) + news_line("92", std::string(79, 'h') + "...");
  const std::string drawn = table.frame();
  EXPECT_NE(drawn.find(row + row + row + "\r\x1b[K\x1b[36m└"), std::string::npos) << drawn;
  EXPECT_LT(drawn.size(), 4096U);
}

TEST(AlertDisplay, AttachNewsForAnUnknownSymbolDoesNothing) {
  Harness table(standard(3));
  table.display.add_alert(sample_row("AAPL"));
  table.output.stdout_writes.clear();
  table.display.attach_news("AAP", "Headline", std::nullopt, {"FDA"}, 0.9F);
  EXPECT_TRUE(table.output.stdout_writes.empty());
  EXPECT_FALSE(table.display.alerts().front().has_breaking_news);
}

TEST(AlertDisplay, LegendGoesToStderrAndReservesTheTableArea) {
  const std::string legend =
      "\x1b[1mOrlenta\x1b[0m\n"
      "\x1b[2mMonitoring: vembrolix.alerts.evaluated\x1b[0m\n"
      "\n"
      "\x1b[2mAlert Types:\x1b[0m\n"
      "  \x1b[92mH\x1b[0m HOD Break  \x1b[91mL\x1b[0m LOD Break  \x1b[94mV\x1b[0m Vol Accel  "
      "\x1b[96mO\x1b[0m Open Mom  \x1b[95mT\x1b[0m Top Rev  \x1b[36mB\x1b[0m Bot Rev  "
      "\x1b[93mS\x1b[0m Squeeze  \x1b[93mM\x1b[0m \u03BCSqueeze  \x1b[91mF\x1b[0m Fade  "
      "\x1b[95mR\x1b[0m HOD Rev  \x1b[36mD\x1b[0m LOD Bnc\n"
      "\n"
      "\x1b[2mQuality Tiers:\x1b[0m\n"
      "  \x1b[92mA\x1b[0m High  \x1b[93mB\x1b[0m Medium  \x1b[2mC\x1b[0m Low\n"
      "\n"
      "\x1b[2mColumns:\x1b[0m\n"
      "  RS = Reverse Split Date (if recent)\n"
      "  NEWS = Breaking News Keywords\n"
      "\n";
  for (const auto& [config, height] : {std::pair{compact(10), 14U}, std::pair{standard(10), 24U}}) {
    SCOPED_TRACE(height);
    Harness table(config);
    EXPECT_EQ(table.display.table_height(), height);
    table.display.show_legend();
    EXPECT_EQ(table.output.stderr_text, legend);
    EXPECT_EQ(table.frame(), std::string(height, '\n'));
  }
}

TEST(AlertDisplay, FinishBlanksTheTableArea) {
  Harness table(compact(1));
  table.display.finish();
  EXPECT_EQ(table.frame(), "\x1b[5A\r\x1b[K\n\x1b[K\n\x1b[K\n\x1b[K\n\x1b[K\n\x1b[5A\r");
}

TEST(AlertDisplay, ControlCharactersFromTheServerAreDrawnAsReplacementCharacters) {
  Harness table(standard(2));
  AlertRow hostile = sample_row("AB\x1b[2J");
  hostile.alert_type_code = U'\x1b';
  table.display.add_alert(std::move(hostile));
  AlertRow plain = sample_row("MSFT");
  plain.country = "U\x7FS";
  plain.company_name =
      "Evil\xC2\x9B"
      "31m";                      // C1 CSI
  plain.data_source = "src\xFF";  // not UTF-8
  table.display.add_alert(std::move(plain));
  table.output.stdout_writes.clear();

  // The news symbol matches the row the way the row holds it.
  table.display.attach_news("AB\x1b[2J", "x\x7Fy\x1b]0;pwn\x07", std::nullopt, {"\x1b[5m", "\xC2\x9B"}, 0.9F);
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  EXPECT_EQ(table.frame(),
            frame(8,
                  row_line({.symbol = "MSFT  ", .country = "U" + r + "S"}) +
                      company_line("Evil" + r + "31m | Technology/Consumer Electronics | src" + r) +
                      row_line({.code = r, .symbol = "AB" + r + "[2J", .news = r + "[5m," + r + "      "}) +
                      news_line("92", "x" + r + "y" + r + "]0;pwn" + r),
                  2, "standard"));
}

// Standard output is non-blocking while the program runs: a frame larger than the pipe or terminal
// buffer waits for room without holding the caller, and still arrives whole, in order.
TEST(TerminalOutput, NonBlockingDescriptorReceivesEveryByte) {
  std::array<int, 2> fds{};
  ASSERT_EQ(::pipe(fds.data()), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  std::string sent;
  for (int i = 0; sent.size() < 1'000'000; ++i) sent += std::to_string(i) + ',';
  TerminalOutput output(fds[1], fds[1]);
  bool blocked = false;
  output.on_blocked([&blocked] { blocked = true; });
  // Nobody reads yet: the pipe's buffer fills and the rest waits.
  output.write_stdout(sent);
  EXPECT_TRUE(blocked);
  EXPECT_FALSE(output.takes_frames()) << "far more than the bound waits";
  std::string received;
  std::thread reader([&] {
    std::array<char, 997> chunk{};
    for (ssize_t n; (n = ::read(fds[0], chunk.data(), chunk.size())) != 0;) {
      if (n > 0) received.append(chunk.data(), static_cast<std::size_t>(n));
    }
  });
  output.drain_for(std::chrono::seconds(20));
  EXPECT_FALSE(output.behind());
  output.write_stderr("end");
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received, sent + "end");
}

// Writes in the order they were made, standard output and standard error together, as a shared
// terminal shows them.
class InterleavedOutput final : public DisplayOutput {
 public:
  void write_stdout(std::string_view bytes) override { writes.push_back("out:" + std::string(bytes)); }
  void write_stderr(std::string_view bytes) override { writes.push_back("err:" + std::string(bytes)); }
  std::vector<std::string> writes;
};

TEST(HeldOutput, KeepsFramesWhileHeldAndSendsThemInOneWriteInTheirOrder) {
  InterleavedOutput terminal;
  HeldOutput output(terminal);
  output.write_stdout("a");  // not held: at once
  output.hold();
  output.write_stdout("b");
  output.write_stdout("c");
  EXPECT_EQ(terminal.writes, (std::vector<std::string>{"out:a"}));
  output.release();
  EXPECT_EQ(terminal.writes, (std::vector<std::string>{"out:a", "out:bc"}));

  // Standard error sends what is kept first; 64 KiB kept go out without a release.
  terminal.writes.clear();
  output.hold();
  output.write_stdout("d");
  output.write_stderr("e");
  const std::string big(std::size_t{64} * 1024, 'f');
  output.write_stdout(big);
  EXPECT_EQ(terminal.writes, (std::vector<std::string>{"out:d", "err:e", "out:" + big}));
  output.write_stdout("g");
  output.release();
  output.release();  // nothing kept: nothing written
  EXPECT_EQ(terminal.writes.back(), "out:g");
  EXPECT_EQ(terminal.writes.size(), 4U);

  // A quit drops the frames kept: the table is blanked right after.
  output.hold();
  output.write_stdout("h");
  output.drop_kept();
  output.write_stdout("i");
  EXPECT_EQ(terminal.writes.back(), "out:i");
  EXPECT_EQ(terminal.writes.size(), 5U);
}

}  // namespace
}  // namespace orlenta::display
