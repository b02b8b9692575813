// The interactive mode, checked on its screens: the display writes through ColourlessOutput, so each
// frame is plain text whose lines the tests write out as a reader sees them.
#include "orlenta/display/interactive.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "captured_output.hpp"
#include "display_rows.hpp"
#include "orlenta/display/display.hpp"
#include "orlenta/model/alert_text.hpp"

namespace orlenta::display {
namespace {

using model::AlertRow;
using model::AlertType;
using model::DateTime;
using model::QualityTier;
using orlenta::testing::CapturedOutput;
using Code = Key::Code;

constexpr std::int64_t kSecond = 1'000'000'000;
// 2026-03-02 09:30:05 in New York.
constexpr DateTime kStart{.unix_nanos = 1772461805 * kSecond, .offset_seconds = -5 * 3600};

AlertRow row_of(std::string symbol, QualityTier tier = QualityTier::B,
                AlertType type = AlertType::hod_break) {
  AlertRow row;
  row.timestamp = {.unix_nanos = 1772461867 * kSecond, .offset_seconds = -5 * 3600};
  row.symbol = std::move(symbol);
  row.alert_type = type;
  row.alert_type_code = model::kAlertTypeCodes[static_cast<std::size_t>(type)];
  row.price = 4.5;
  row.move_percent = 5.25;
  row.volume_display = "1.2M";
  row.volume_ratio = 3.456;
  row.tier = tier;
  row.tier_display = std::string(model::quality_tier_text(tier));
  row.country = "US";
  return row;
}

DisplayConfig interactive_config(std::uint64_t lines, std::uint64_t max_alerts = 1000) {
  DisplayConfig config;
  config.max_alerts = max_alerts;
  config.audio_alerts = false;
  config.display_lines = lines;
  config.display_mode = DisplayMode::compact;
  config.interactive = true;
  config.show_link = false;  // the link's state has tests of its own
  return config;
}

// A display in interactive mode whose frames are read as lines of plain text.
struct Screen {
  explicit Screen(const DisplayConfig& config)
      : plain(captured),
        display(
            config, plain, [this] { return now; }, "0.1.0 (test)") {}

  // The last frame's lines, without the cursor moves and erases that start them.
  std::vector<std::string> lines() const {
    if (captured.stdout_writes.empty()) return {};
    return orlenta::testing::frame_lines(captured.stdout_writes.back());
  }
  std::string status() const {
    const auto all = lines();
    return all.size() >= 3 ? all[all.size() - 3] : "";
  }
  std::string stats_line() const { return lines().at(lines().size() - 2); }
  std::string prompt_line() const { return lines().back(); }
  // The symbols of the rows drawn, top to bottom.
  std::vector<std::string> symbols() const {
    std::vector<std::string> result;
    for (const std::string& line : lines()) {
      if (line.find("(09:31:07)  ") == std::string::npos) continue;
      const std::size_t start = line.find(")  ") + 5;
      result.push_back(line.substr(start, line.find(' ', start) - start));
    }
    return result;
  }
  bool press(const Key& key) { return display.handle_key(key); }
  void type(std::string_view text) {
    for (const char c : text) press(Key::character(std::string(1, c)));
  }

  DateTime now = kStart;
  CapturedOutput captured;
  ColourlessOutput plain;
  AlertDisplay display;
};

Key text(char c) {
  return Key::character(std::string(1, c));
}

void add(Screen& screen, std::string_view prefix, int from, int to) {
  for (int i = from; i <= to; ++i) screen.display.add_alert(row_of(std::string(prefix) + std::to_string(i)));
}

TEST(InteractiveFilter, ParsesSymbolsTiersAndKinds) {
  struct Case {
    std::string_view text;
    std::vector<std::string> symbols;
    std::uint8_t tiers;
    std::uint16_t kinds;
  };
  const Case cases[] = {
      {"", {}, 0, 0},
      {"aapl", {"AAPL"}, 0, 0},
      {" AAPL,tsla,,MSFT  nvda ", {"AAPL", "TSLA", "MSFT", "NVDA"}, 0, 0},
      {"tier:A", {}, 0b001, 0},
      {"TIER:bc", {}, 0b110, 0},
      {"kind:HLV", {}, 0, 0b111},
      {"kind:d tier:a AMD", {"AMD"}, 0b001, 1U << 10},
  };
  for (const Case& c : cases) {
    auto parsed = parse_filter(c.text);
    ASSERT_TRUE(std::holds_alternative<AlertFilter>(parsed)) << c.text;
    const auto& filter = std::get<AlertFilter>(parsed);
    EXPECT_EQ(filter.symbols, c.symbols) << c.text;
    EXPECT_EQ(filter.tiers, c.tiers) << c.text;
    EXPECT_EQ(filter.kinds, c.kinds) << c.text;
    EXPECT_EQ(filter.active(), !c.text.empty()) << c.text;
  }
  const std::pair<std::string_view, std::string_view> errors[] = {
      {"tier:X", "unknown tier 'X' (A, B or C)"},
      {"tier:", "tier: takes letters, e.g. tier:AB"},
      {"kind:HZ", "unknown kind 'Z' (H L V O T B S M F R D)"},
      {"AAPL kind:", "kind: takes letters, e.g. kind:HLV"},
      {"tier:\xc3\xa9", "unknown tier '\uFFFD' (A, B or C)"},  // never half a character
  };
  for (const auto& [input, error] : errors) {
    auto parsed = parse_filter(input);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << input;
    EXPECT_EQ(std::get<std::string>(parsed), error);
  }
}

TEST(InteractiveFilter, EveryKindOfTermMustMatch) {
  const auto filter = std::get<AlertFilter>(parse_filter("AAPL,TSLA tier:AB kind:HL"));
  EXPECT_TRUE(filter.matches(row_of("AAPL", QualityTier::A, AlertType::hod_break)));
  EXPECT_TRUE(filter.matches(row_of("TSLA", QualityTier::B, AlertType::lod_break)));
  EXPECT_FALSE(filter.matches(row_of("AAPLX", QualityTier::A, AlertType::hod_break)));  // whole symbols
  EXPECT_FALSE(filter.matches(row_of("AAPL", QualityTier::C, AlertType::hod_break)));
  EXPECT_FALSE(filter.matches(row_of("AAPL", QualityTier::A, AlertType::squeeze)));
  EXPECT_FALSE(filter.matches(row_of("NVDA", QualityTier::A, AlertType::hod_break)));
}

TEST(InteractiveView, AFrozenViewKeepsItsRowsThroughAFloodAndCountsIt) {
  Screen screen(interactive_config(3));
  add(screen, "S", 1, 5);
  EXPECT_EQ(screen.symbols(), (std::vector<std::string>{"S5", "S4", "S3"}));
  EXPECT_EQ(screen.status(),
            "└───────────────────────────────── 09:30:05 - 5 alerts - ? help - q "
            "─────────────────────────────────┘");

  screen.press(text(' '));
  add(screen, "N", 1, 500);
  EXPECT_EQ(screen.symbols(), (std::vector<std::string>{"S5", "S4", "S3"}));
  EXPECT_EQ(screen.status(),
            "└──────────────── 09:30:05 - 505 alerts - PAUSED +500 - 501-503 of 505 - ? help - q "
            "─────────────────┘");

  screen.press(text('p'));  // p as well as Space: the newest again, nothing lost
  EXPECT_EQ(screen.symbols(), (std::vector<std::string>{"N500", "N499", "N498"}));
  EXPECT_EQ(screen.display.alerts().size(), 505U);
  EXPECT_EQ(screen.status(),
            "└──────────────────────────────── 09:30:05 - 505 alerts - ? help - q "
            "────────────────────────────────┘");
}

// A pause holds the rows it shows: the trimming of a full list keeps them apart until the view is
// live again.
TEST(InteractiveView, AFrozenPageHoldsItsRowsWhileAFullListTakesTheOldestAway) {
  Screen screen(interactive_config(3, 10));
  add(screen, "S", 1, 10);
  screen.press(Key::of(Code::end));  // scrolling freezes: the oldest page
  EXPECT_EQ(screen.symbols(), (std::vector<std::string>{"S3", "S2", "S1"}));
  add(screen, "N", 1, 200);  // each one would take the oldest away
  EXPECT_EQ(screen.symbols(), (std::vector<std::string>{"S3", "S2", "S1"}));
  EXPECT_EQ(screen.status(),
            "└──────────────── 09:30:05 - 210 alerts - PAUSED +200 - 208-210 of 210 - ? help - q "
            "─────────────────┘");
  screen.press(text(' '));  // live again: the list is as long as it may be
  EXPECT_EQ(screen.symbols(), (std::vector<std::string>{"N200", "N199", "N198"}));
  EXPECT_EQ(screen.display.alerts().size(), 10U);
  EXPECT_EQ(screen.status(),
            "└──────────────────────────────── 09:30:05 - 10 alerts - ? help - q "
            "─────────────────────────────────┘");
}

TEST(InteractiveView, ScrollKeysMoveThroughTheHeldRows) {
  Screen screen(interactive_config(3));
  add(screen, "S", 1, 10);
  struct Step {
    Key key;
    std::vector<std::string> rows;
  };
  const Step steps[] = {
      {Key::of(Code::down), {"S9", "S8", "S7"}},      {Key::of(Code::page_down), {"S6", "S5", "S4"}},
      {Key::of(Code::page_down), {"S3", "S2", "S1"}}, {Key::of(Code::down), {"S3", "S2", "S1"}},
      {Key::of(Code::up), {"S4", "S3", "S2"}},        {Key::of(Code::page_up), {"S7", "S6", "S5"}},
      {Key::of(Code::home), {"S10", "S9", "S8"}},     {Key::of(Code::page_up), {"S10", "S9", "S8"}},
      {Key::of(Code::end), {"S3", "S2", "S1"}},
  };
  for (const Step& step : steps) {
    screen.press(step.key);
    EXPECT_EQ(screen.symbols(), step.rows) << static_cast<int>(step.key.code);
  }
  EXPECT_EQ(screen.status(),
            "└──────────────────── 09:30:05 - 10 alerts - PAUSED +0 - 8-10 of 10 - ? help - q "
            "────────────────────┘");
}

// The rows of the table's first page keep their lines, as in the plain table; a row shown beyond it
// (scrolled to, frozen) is drawn afresh and keeps none, so a long list holds lines for one page.
TEST(InteractiveView, OnlyTheFirstPageKeepsTheLinesOfItsRows) {
  Screen screen(interactive_config(3));
  add(screen, "S", 1, 10);
  const AlertList& held = screen.display.alerts();
  EXPECT_FALSE(held.drawn(2).empty());
  EXPECT_TRUE(held.drawn(3).empty());
  screen.press(Key::of(Code::end));
  EXPECT_EQ(screen.symbols(), (std::vector<std::string>{"S3", "S2", "S1"}));
  for (std::size_t i = 3; i < held.size(); ++i) EXPECT_TRUE(held.drawn(i).empty()) << i;
  screen.press(Key::of(Code::home));
  add(screen, "N", 1, 1);  // the frozen page stays; S8 leaves the first page and lets its lines go
  EXPECT_EQ(screen.symbols(), (std::vector<std::string>{"S10", "S9", "S8"}));
  EXPECT_TRUE(held.drawn(3).empty());
}

TEST(InteractiveView, FilterPromptAppliesCancelsAndClears) {
  Screen screen(interactive_config(3));
  for (int i = 1; i <= 6; ++i) {
    screen.display.add_alert(row_of("S" + std::to_string(i), i % 2 == 0 ? QualityTier::A : QualityTier::C));
  }
  screen.press(text('f'));
  screen.type("tier:x");
  screen.press(Key::of(Code::enter));
  EXPECT_EQ(screen.prompt_line(), " Filter: tier:x_  unknown tier 'x' (A, B or C)");
  screen.press(Key::of(Code::backspace));
  screen.type("a");
  EXPECT_EQ(screen.prompt_line(),
            " Filter: tier:a_  symbols, tier:AB, kind:HLV - Enter applies, Esc cancels");
  screen.press(Key::of(Code::enter));
  EXPECT_EQ(screen.prompt_line(), "");
  EXPECT_EQ(screen.symbols(), (std::vector<std::string>{"S6", "S4", "S2"}));
  EXPECT_EQ(screen.status(),
            "└───────────────────────── 09:30:05 - 6 alerts - filter tier:a - ? help - q "
            "─────────────────────────┘");

  // Filtered out is still held: alerts keep counting, and clearing the filter shows them.
  screen.display.add_alert(row_of("S7", QualityTier::C));
  EXPECT_EQ(screen.symbols(), (std::vector<std::string>{"S6", "S4", "S2"}));
  screen.press(text('f'));
  EXPECT_EQ(screen.prompt_line(),
            " Filter: tier:a_  symbols, tier:AB, kind:HLV - Enter applies, Esc cancels");
  EXPECT_FALSE(screen.press(Key::of(Code::escape)));  // Esc closes the prompt, the filter stays
  EXPECT_EQ(screen.symbols(), (std::vector<std::string>{"S6", "S4", "S2"}));
  screen.press(text('F'));
  EXPECT_EQ(screen.symbols(), (std::vector<std::string>{"S7", "S6", "S5"}));
  EXPECT_TRUE(screen.press(Key::of(Code::escape)));  // nothing open: Esc quits
}

TEST(InteractiveView, SearchMarksRowsAndMovesBetweenMatches) {
  Screen screen(interactive_config(3));
  for (const char* symbol : {"AMD", "MSFT", "AMAT", "TSLA", "NVDA", "AMZN"})
    screen.display.add_alert(row_of(symbol));
  screen.press(text('n'));
  EXPECT_EQ(screen.prompt_line(), " No search: press / to search");
  screen.press(text('/'));
  screen.type("am");
  EXPECT_EQ(screen.prompt_line(), " Search: am_  Enter searches, Esc cancels");
  screen.press(Key::of(Code::enter));
  // The row of a match starts with a mark; the rest of its line is unchanged.
  const auto marked = screen.lines()[3];
  EXPECT_EQ(marked.substr(0, 14), "│*(09:31:07)") << marked;
  screen.press(text('n'));
  EXPECT_EQ(screen.lines()[3].substr(0, 14), "│>(09:31:07)");
  EXPECT_EQ(screen.symbols(), (std::vector<std::string>{"AMZN", "NVDA", "TSLA"}));
  screen.press(text('n'));  // the next one is off the page: the view moves to it
  EXPECT_EQ(screen.symbols(), (std::vector<std::string>{"AMAT", "MSFT", "AMD"}));
  EXPECT_EQ(screen.lines()[3].substr(0, 14), "│>(09:31:07)");
  EXPECT_EQ(screen.lines()[5].substr(0, 14), "│*(09:31:07)");
  screen.press(text('N'));  // back to the newer one, off the page again
  EXPECT_EQ(screen.symbols(), (std::vector<std::string>{"AMZN", "NVDA", "TSLA"}));
  EXPECT_EQ(screen.status(),
            "└───────────────────── 09:30:05 - 6 alerts - PAUSED +0 - 1-3 of 6 - ? help - q "
            "──────────────────────┘");
  screen.press(text('/'));
  screen.type("zzz");
  screen.press(Key::of(Code::enter));
  screen.press(text('n'));
  EXPECT_EQ(screen.prompt_line(), " No match for 'zzz'");
}

TEST(InteractiveView, HelpOverlayAndItsKeys) {
  Screen screen(interactive_config(10));
  add(screen, "S", 1, 2);
  screen.press(text('?'));
  const auto lines = screen.lines();
  // NOLINTBEGIN(bugprone-suspicious-missing-comma): each line is two literals, the right bar apart
  const std::vector<std::string> expected_help = {
      "│ Space p                     freeze the rows / show the newest                                      "
      "│",
      "│ Up Down PgUp PgDn Home End  scroll (freezes)                                                       "
      "│",
      "│ f                           filter: AAPL,TSLA tier:AB kind:HLV                                     "
      "│",
      "│ F                           clear the filter                                                       "
      "│",
      "│ /                           search symbols, news and headlines                                     "
      "│",
      "│ n N                         next / previous match                                                  "
      "│",
      "│ s                           stats line                                                             "
      "│",
      "│ ?                           this help                                                              "
      "│",
      "│ Esc                         close help or prompt, else quit                                        "
      "│",
      "│ q Ctrl+C                    quit                                                                   "
      "│",
  };
  // NOLINTEND(bugprone-suspicious-missing-comma)
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.begin() + 13), expected_help);
  EXPECT_FALSE(screen.press(Key::of(Code::escape)));  // closes the help only
  EXPECT_EQ(screen.symbols(), (std::vector<std::string>{"S2", "S1"}));
  screen.press(text('?'));
  EXPECT_TRUE(screen.press(text('q')));  // q quits whatever is open

  // On a short table the keys share lines.
  Screen small(interactive_config(2));
  small.press(text('?'));
  EXPECT_TRUE(small.lines()[3].starts_with("│ Space p: freeze the rows / show the newest | Up Down PgUp"));
  EXPECT_TRUE(small.lines()[5].starts_with("└"));
}

TEST(InteractiveView, CtrlCQuitsEvenFromThePromptWhereQIsText) {
  Screen screen(interactive_config(3));
  screen.press(text('f'));
  EXPECT_FALSE(screen.press(text('q')));
  EXPECT_EQ(screen.prompt_line().substr(0, 11), " Filter: q_");
  EXPECT_TRUE(screen.press(Key::of(Code::ctrl_c)));
}

TEST(InteractiveView, StatsLineAndTheStaleMark) {
  DisplayConfig config = interactive_config(3);
  config.stale_after_s = 30;
  Screen screen(config);
  screen.display.set_transport_name("WebSocket");
  screen.press(text('s'));
  EXPECT_EQ(screen.stats_line(),
            " 0.0/s (1 min) | A 0 B 0 C 0 | newest -- | WebSocket waiting | reconnects 0");
  screen.display.link_changed(SessionStats::Link::connected);
  for (int i = 0; i < 12; ++i) {
    screen.display.add_alert(row_of("S", i % 3 == 0 ? QualityTier::A : QualityTier::C));
    screen.now.unix_nanos += kSecond / 2;
  }
  EXPECT_EQ(screen.stats_line(),
            " 2.0/s (1 min) | A 4 B 0 C 8 | newest 0s ago | WebSocket connected | reconnects 0");
  screen.display.link_changed(SessionStats::Link::disconnected);
  EXPECT_EQ(screen.stats_line(),
            " 1.7/s (1 min) | A 4 B 0 C 8 | newest 0s ago | WebSocket disconnected | reconnects 0");
  screen.display.link_changed(SessionStats::Link::connected);
  screen.now.unix_nanos += 31 * kSecond;
  screen.display.render();
  EXPECT_EQ(screen.stats_line(),
            " 0.3/s (1 min) | A 4 B 0 C 8 | newest 31s ago | WebSocket connected STALE (silent 31s) | "
            "reconnects 1");
  EXPECT_EQ(screen.status(),
            "└──────────────────────────── 09:30:42 - 12 alerts - STALE - ? help - q "
            "─────────────────────────────┘");
  screen.now.unix_nanos += 60 * kSecond;  // a minute without alerts
  screen.display.render();
  EXPECT_EQ(screen.stats_line(),
            " 0.0/s (1 min) | A 4 B 0 C 8 | newest 91s ago | WebSocket connected STALE (silent 91s) | "
            "reconnects 1");
}

TEST(InteractiveView, TheTableAreaHasTwoMoreLines) {
  Screen screen(interactive_config(3));
  screen.display.render();
  EXPECT_EQ(screen.display.table_height(), 3U + 4U + 2U);
  EXPECT_EQ(screen.lines().size(), screen.display.table_height());
}

TEST(DefaultMode, KeysAndLinkEventsChangeNothing) {
  CapturedOutput output;
  DisplayConfig config = interactive_config(3);
  config.interactive = false;
  AlertDisplay display(config, output, [] { return kStart; });
  EXPECT_FALSE(display.handle_key(Key::character("?")));
  EXPECT_FALSE(display.handle_key(Key::of(Code::escape)));
  display.link_changed(SessionStats::Link::connected);
  EXPECT_TRUE(output.stdout_writes.empty());
  EXPECT_EQ(display.table_height(), 7U);
}

TEST(Notifications, TerminalSequencesGoFirstInTheFrameForTierAOnly) {
  for (const auto& [how, expected] :
       {std::pair{NotifySequence::osc9,
                  std::string_view("\x1b]9;Orlenta: AAPL HOD Break $4.50 +5.25% (tier A)\a")},
        std::pair{NotifySequence::osc777,
                  std::string_view("\x1b]777;notify;Orlenta;AAPL HOD Break $4.50 +5.25% (tier A)\a")}}) {
    CapturedOutput output;
    DisplayConfig config = interactive_config(3);
    config.interactive = false;
    config.notify = how;
    AlertDisplay display(config, output, [] { return kStart; });
    std::vector<std::string> told;
    display.on_tier_a([&told](const AlertRow& row) { told.push_back(row.symbol); });
    display.add_alert(row_of("TSLA", QualityTier::B));
    EXPECT_EQ(output.stdout_writes.back().find("\x1b]"), std::string::npos);
    display.add_alert(row_of("AAPL", QualityTier::A));
    EXPECT_EQ(output.stdout_writes.back().substr(0, expected.size()), expected);
    display.render();
    EXPECT_EQ(output.stdout_writes.back().find("\x1b]"), std::string::npos);
    EXPECT_EQ(told, std::vector<std::string>{"AAPL"});
  }
}

TEST(ColourlessOutput, DropsColourSequencesAndKeepsEverythingElse) {
  CapturedOutput captured;
  ColourlessOutput plain(captured);
  plain.write_stdout("\x1b[3A\r\x1b[K\x1b[36m│\x1b[0m \x1b[2;1mA\x1b[0;7m\x1b[93m>> x\x1b[0m\n\x1b[");
  EXPECT_EQ(captured.stdout_writes.back(), "\x1b[3A\r\x1b[K│ A>> x\n\x1b[");
  plain.write_stdout("no colour");
  EXPECT_EQ(captured.stdout_writes.back(), "no colour");
  plain.write_stderr("\x1b[1mOrlenta\x1b[0m\n");
  EXPECT_EQ(captured.stderr_text, "Orlenta\n");
}

}  // namespace
}  // namespace orlenta::display
