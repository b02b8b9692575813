// The display facing a real terminal: its size (rows that fit, lines cut, columns chosen), an output
// that refuses frames for a while, the link's state, and the pieces these rest on (the layout, the
// pacer, the link state, the pause's kept rows). Frames are read as plain text through the colourless
// output, line by line as a terminal shows them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "captured_output.hpp"
#include "display_rows.hpp"
#include "orlenta/display/display.hpp"
#include "orlenta/display/screen_text.hpp"
#include "orlenta/model/alert_text.hpp"
#include "orlenta/model/utf8.hpp"
#include "terminal_screen.hpp"

namespace orlenta::display {
namespace {

using model::AlertRow;
using model::DateTime;
using orlenta::testing::CapturedOutput;
using orlenta::testing::screen;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr DateTime kNow{.unix_nanos = 1772461805 * kSecond, .offset_seconds = 0};  // 14:30:05 UTC

AlertRow row_of(std::string symbol) {
  return orlenta::testing::sample_row(std::move(symbol));
}

// An output that can refuse frames, as a terminal that is behind does.
class GatedOutput final : public DisplayOutput {
 public:
  void write_stdout(std::string_view bytes) override { writes.emplace_back(bytes); }
  void write_stderr(std::string_view /*bytes*/) override {}
  bool takes_frames() override { return open; }
  std::vector<std::string> writes;
  bool open = true;
};

struct Table {
  explicit Table(const DisplayConfig& config)
      : plain(captured),
        display(
            config, plain, [this] { return now; }, "0.1.0 (test)") {}

  std::string last() const { return captured.stdout_writes.empty() ? "" : captured.stdout_writes.back(); }
  // The last frame's lines as plain text, without the moves and erases that start them.
  std::vector<std::string> lines() const { return orlenta::testing::frame_lines(last()); }
  // The last frame as a terminal of `columns` shows it, drawn over the area the one before left.
  std::string screen(std::size_t columns = 110) const {
    const std::size_t area = display.table_height();
    orlenta::testing::TerminalScreen terminal(columns, area + 1);
    terminal.put_cursor_on_line(area);
    terminal.write(last());
    return terminal.text();
  }

  DateTime now = kNow;
  CapturedOutput captured;
  ColourlessOutput plain;
  AlertDisplay display;
};

DisplayConfig compact(std::uint64_t lines) {
  return {.audio_alerts = false, .display_lines = lines, .display_mode = DisplayMode::compact};
}

const std::string kFullTop =
    "┌─ ALERTS ───────────────────────────────────────────────────────────────────────────────────────────┐";
const std::string kRowText =
    "│ (09:31:07)  H %-6s    $4.50   +5.25%   1.2M(  3.5x)  US       12.5M       A 09:31:00             │";

std::string full_row(const std::string& symbol) {
  std::string line = kRowText;
  const std::string padded = symbol + std::string(6 - symbol.size(), ' ');
  line.replace(line.find("%-6s"), 4, padded);
  return line;
}

TEST(TerminalSize, AShortTerminalShowsTheNewestRowsThatFitAndALargeOneTheTableAsDesigned) {
  struct Case {
    TerminalSize size;
    std::size_t rows;  // drawn of the five asked for
    bool cut;          // autowrap off around the frame
  };
  // Five rows need 5 + 4 lines and the cursor's line below them.
  for (const Case& c :
       {Case{{}, 5, false}, Case{{.columns = 102, .lines = 10}, 5, false},
        Case{{.columns = 200, .lines = 9}, 4, false}, Case{{.columns = 101, .lines = 7}, 2, true},
        Case{{.columns = 80, .lines = 4}, 0, true}}) {
    SCOPED_TRACE(std::to_string(c.size.columns) + "x" + std::to_string(c.size.lines));
    Table table(compact(5));
    table.display.size_at_start(c.size);
    for (int i = 1; i <= 6; ++i) table.display.add_alert(row_of("S" + std::to_string(i)));
    const std::vector<std::string> lines = table.lines();
    ASSERT_EQ(lines.size(), c.rows + 4) << table.last();
    EXPECT_EQ(lines[1], kFullTop);
    for (std::size_t i = 0; i < c.rows; ++i) EXPECT_EQ(lines[3 + i], full_row("S" + std::to_string(6 - i)));
    EXPECT_EQ(table.last().starts_with("\x1b[?7l"), c.cut);
    EXPECT_EQ(table.last().ends_with("\x1b[?7h"), c.cut);
    EXPECT_NE(table.last().find("\x1b[" + std::to_string(c.rows + 4) + "A"), std::string::npos)
        << "the move up is the area's height as drawn";
  }
}

TEST(TerminalSize, AResizeOrAContinueStartsTheNextFrameOnAClearedScreen) {
  Table table(compact(5));
  table.display.size_at_start({.columns = 120, .lines = 30});
  table.display.add_alert(row_of("S1"));
  EXPECT_TRUE(table.last().starts_with("\x1b[9A")) << table.last();
  table.display.set_terminal_size({.columns = 120, .lines = 30});  // the same size: in place
  EXPECT_TRUE(table.last().starts_with("\x1b[9A"));
  table.display.set_terminal_size({.columns = 120, .lines = 7});
  EXPECT_TRUE(table.last().starts_with("\x1b[H\x1b[2J")) << table.last();
  EXPECT_EQ(table.lines().size(), 6U);
  table.display.render();
  EXPECT_TRUE(table.last().starts_with("\x1b[6A"));
  EXPECT_FALSE(table.last().ends_with("\x1b[J"));
  // A stop and continue: the screen is not as the table left it.
  table.display.take_screen_again({.columns = 120, .lines = 7});
  EXPECT_TRUE(table.last().starts_with("\x1b[H\x1b[2J"));
}

TEST(Layout, FitsTheColumnsByPriorityAndGivesWhatIsLeftToTheNews) {
  struct Case {
    std::size_t columns;
    std::size_t width;          // of every line of the frame
    std::string columns_shown;  // the header's titles
  };
  const Case cases[] = {
      {250, 102,
       "(ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY       FLOAT    RS T  BARTIME NEWS        "},
      {102, 102,
       "(ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY       FLOAT    RS T  BARTIME NEWS        "},
      {101, 101,
       "(ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY       FLOAT T  BARTIME NEWS             "},
      {80, 80, "(ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY T NEWS             "},
      {60, 58, "(ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME T"},
      {20, 43, "(ALRT)      T SYMBOL    PRICE    MOVE% T"},  // the least it shows, cut by the terminal
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    DisplayConfig config = compact(1);
    config.fit = true;
    Table table(config);
    table.display.size_at_start({.columns = c.columns, .lines = 30});
    table.display.add_alert(row_of("AAPL"));
    const auto lines = table.lines();
    EXPECT_EQ(lines[2], "│ " + c.columns_shown + "│");
    for (std::size_t i = 1; i < lines.size(); ++i)
      EXPECT_EQ(model::utf8::char_count(lines[i]), c.width) << lines[i];
  }
  EXPECT_TRUE(Layout::fitted(102) == Layout::full());
  const Layout narrow = Layout::fitted(80);
  EXPECT_EQ(narrow.inner_width(), 78U);
  EXPECT_EQ(narrow.news_width(), 17U);
  EXPECT_EQ(narrow.second_line_indent(), 14U);
  EXPECT_EQ(narrow.second_line_width(), 63U);
}

TEST(Layout, TheSecondLineFillsTheFittedRow) {
  DisplayConfig config = compact(1);
  config.display_mode = DisplayMode::standard;
  config.fit = true;
  Table table(config);
  table.display.size_at_start({.columns = 60, .lines = 30});
  table.display.add_alert(row_of("MSFT"));
  EXPECT_EQ(table.lines()[4], "│ " + std::string(14, ' ') + "Apple Inc. | Technology/Consumer Elect...│");
  AlertRow row = row_of("AAPL");
  row.has_breaking_news = true;
  row.news_headline = std::string(60, 'h');
  table.display.add_alert(std::move(row));
  // 58 columns: the frame's bar and space, 14 under the time and kind, ">> " and 38 for the headline.
  EXPECT_EQ(table.lines()[4], "│ " + std::string(14, ' ') + ">> " + std::string(35, 'h') + "...│");
}

TEST(OutputGate, ChangesWhileTheOutputRefusesFramesAreDrawnOnceItTakesThemWithTheBellKept) {
  GatedOutput output;
  DisplayConfig config = compact(3);
  config.audio_alerts = true;
  AlertDisplay display(
      config, output, [] { return kNow; }, "0.1.0 (test)");
  display.add_alert(row_of("S1"));
  ASSERT_EQ(output.writes.size(), 1U);
  output.open = false;
  display.add_alert(row_of("S2"));
  display.add_alert(row_of("S3"));
  display.render();
  EXPECT_EQ(output.writes.size(), 1U);
  EXPECT_TRUE(display.undrawn());
  output.open = true;
  display.render();
  ASSERT_EQ(output.writes.size(), 2U);
  EXPECT_FALSE(display.undrawn());
  EXPECT_TRUE(output.writes.back().starts_with("\a\x1b[7A")) << "one bell for the alerts not drawn";
  EXPECT_NE(output.writes.back().find("S3"), std::string::npos);
}

TEST(FramePacer, AFrameAfterAQuietSpellGoesAtOnceTheNextOnePeriodLater) {
  using Clock = FramePacer::Clock;
  FramePacer pacer(50);  // 20 ms
  const Clock::time_point start{};
  EXPECT_TRUE(pacer.may_draw(start));
  pacer.drawn(start);
  EXPECT_FALSE(pacer.may_draw(start + std::chrono::milliseconds(19)));
  EXPECT_EQ(pacer.next(), start + std::chrono::milliseconds(20));
  EXPECT_TRUE(pacer.may_draw(start + std::chrono::milliseconds(20)));
  pacer.drawn(start + std::chrono::seconds(5));
  EXPECT_TRUE(pacer.may_draw(start + std::chrono::seconds(5) + std::chrono::milliseconds(20)));
}

TEST(LinkOnScreen, TheStatusLineSaysWhileTheLinkIsDown) {
  DisplayConfig config = compact(1);
  config.show_link = true;
  Table table(config);
  const auto status = [&table] { return table.lines().back(); };
  table.display.render();
  EXPECT_EQ(table.screen(), screen(R"(

┌─ ALERTS ───────────────────────────────────────────────────────────────────────────────────────────┐
│ (ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY       FLOAT    RS T  BARTIME NEWS        │
│                                                                                                    │
└────────────────── 14:30:05 - 0 alerts (compact) - v0.1.0 (test) - CONNECTING - q ──────────────────┘

)"));
  table.display.link_changed(SessionStats::Link::connected);
  EXPECT_EQ(status(),
            "└────────────────────────"
            " 14:30:05 - 0 alerts (compact) - v0.1.0 (test) - q ─────────────────────────┘");
  table.display.link_changed(SessionStats::Link::disconnected, "WebSocket error: Connection refused");
  table.now.unix_nanos += 12 * kSecond;
  table.display.render();
  const std::string down =
      "└───────── 14:30:17 - 0 alerts (compact) - v0.1.0 (test) - DISCONNECTED 12s - retrying - q "
      "──────────┘";
  EXPECT_EQ(status(), down);
  table.display.link_changed(SessionStats::Link::disconnected, "again");  // the outage goes on
  EXPECT_EQ(status(), down);
  table.display.link_changed(SessionStats::Link::connected);
  EXPECT_EQ(status(),
            "└────────────────────────"
            " 14:30:17 - 0 alerts (compact) - v0.1.0 (test) - q ─────────────────────────┘");
  table.display.server_status(false);
  EXPECT_EQ(status(),
            "└──────────── 14:30:17 - 0 alerts (compact) - v0.1.0 (test) - SERVER DISCONNECTED 0s - q "
            "────────────┘");

  // A table fitted to 80 columns leaves the version out while the link's state needs the room.
  config.fit = true;
  Table fitted(config);
  fitted.display.size_at_start({.columns = 80, .lines = 24});
  fitted.display.render();
  EXPECT_EQ(fitted.lines().back(),
            "└─────── 14:30:05 - 0 alerts (compact) - v0.1.0 (test) - CONNECTING - q ───────┘");
  fitted.display.link_changed(SessionStats::Link::disconnected, "WebSocket error: Connection refused");
  fitted.now.unix_nanos += 12 * kSecond;
  fitted.display.render();
  EXPECT_EQ(fitted.lines().back(),
            "└────── 14:30:17 - 0 alerts (compact) - DISCONNECTED 12s - retrying - q ───────┘");

  // Without the option the status line stays as it is, whatever the link does.
  Table plain(compact(1));
  plain.display.link_changed(SessionStats::Link::disconnected, "gone");
  EXPECT_TRUE(plain.captured.stdout_writes.empty());
}

TEST(LinkState, CountsConnectionsMadeAndKeepsTheLastErrorOnOneLine) {
  LinkState link;
  EXPECT_EQ(link.status_text(0), "CONNECTING");
  link.lost(0, "QUIC error: handshake\ntimed out \x1b[2J");
  EXPECT_EQ(link.last_error(), "QUIC error: handshake\uFFFDtimed out \uFFFD[2J");
  link.connected();
  for (int i = 0; i < 8; ++i) link.server_says(true, 0);  // Status messages are no connections
  EXPECT_EQ(link.connections(), 1U);
  link.lost(5 * kSecond, "");
  EXPECT_EQ(link.last_error(), "QUIC error: handshake\uFFFDtimed out \uFFFD[2J") << "kept when none is told";
  EXPECT_EQ(link.status_text(130 * kSecond), "DISCONNECTED 2m - retrying");
  link.connected();
  EXPECT_EQ(link.connections(), 2U);
  EXPECT_EQ(link.status_text(0), "");
}

TEST(InteractiveStats, TheStatsLineShowsTheLastErrorWithTheLinkShown) {
  DisplayConfig config = compact(1);
  config.interactive = true;
  Table table(config);
  table.display.set_transport_name("QUIC");
  table.display.handle_key(Key::character("s"));
  table.display.link_changed(SessionStats::Link::connected);
  table.display.server_status(true);
  table.display.link_changed(SessionStats::Link::failed, "broker said\tno");
  EXPECT_EQ(table.screen(), screen(R"(

┌─ ALERTS ───────────────────────────────────────────────────────────────────────────────────────────┐
│ (ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY       FLOAT    RS T  BARTIME NEWS        │
│                                                                                                    │
└────────────────── 14:30:05 - 0 alerts - DISCONNECTED 0s - retrying - ? help - q ───────────────────┘
 0.0/s (1 min) | A 0 B 0 C 0 | newest -- | QUIC error | reconnects 0 | last error: broker said�no


)"));
}

// Every line of an interactive frame counts for its width, so that none wraps in a terminal as wide
// as the fitted table: the prompt's line with its hint, and a row beyond the first page (drawn
// afresh) that a long symbol widens. Every frame goes to one terminal, as it would on screen.
TEST(InteractiveOnANarrowTerminal, NoLineWrapsSoTheTableStaysInPlace) {
  DisplayConfig config = compact(3);
  config.interactive = true;
  config.show_link = false;
  Table table(config);
  table.display.size_at_start({.columns = 80, .lines = 12});
  for (int i = 1; i <= 6; ++i) {
    table.display.add_alert(row_of(i == 1 ? "LONGSYMBOL" : "S" + std::to_string(i)));
  }
  table.display.handle_key(Key::of(Key::Code::end));  // the oldest page: drawn afresh
  table.display.handle_key(Key::character("f"));
  for (const char c : std::string("AAPL,TSLA,MSFT,NVDA")) table.display.handle_key(Key::character({c}));

  orlenta::testing::TerminalScreen terminal(80, 12);
  terminal.put_cursor_on_line(table.display.table_height());
  for (const std::string& frame : table.captured.stdout_writes) terminal.write(frame);
  EXPECT_EQ(terminal.text(), screen(R"(

┌─ ALERTS ─────────────────────────────────────────────────────────────────────┐
│ (ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY T NEWS             │
│ (09:31:07)  H S3        $4.50   +5.25%   1.2M(  3.5x)  US A                  │
│ (09:31:07)  H S2        $4.50   +5.25%   1.2M(  3.5x)  US A                  │
│ (09:31:07)  H LONGSYMBOL    $4.50   +5.25%   1.2M(  3.5x)  US A              │
└────────── 14:30:05 - 6 alerts - PAUSED +0 - 4-6 of 6 - ? help - q ───────────┘

 Filter: AAPL,TSLA,MSFT,NVDA_  symbols, tier:AB, kind:HLV - Enter applies, Esc s



)"));
  EXPECT_EQ(terminal.scrolled(), 0U);
}

TEST(InteractiveStats, ALineLongerThanTheFrameIsShortenedStepByStepBeforeItIsCut) {
  SessionStats stats;
  const std::int64_t start = kNow.unix_nanos;
  for (int i = 0; i < 3; ++i) stats.alert_received(model::QualityTier::A, start);
  for (int i = 0; i < 12; ++i) stats.alert_received(model::QualityTier::B, start);
  for (int i = 0; i < 40; ++i) stats.alert_received(model::QualityTier::C, start);
  LinkState link;
  link.connected();
  link.lost(start, "WebSocket error: Connection refused");
  link.connected();
  link.connected();
  const std::int64_t later = start + 2 * kSecond;
  struct Case {
    std::size_t width;
    std::optional<std::uint64_t> stale_after_s;
    bool show_error;
    std::string expected;
  };
  const Case cases[] = {
      {100, {}, false, "18.3/s (1 min) | A 3 B 12 C 40 | newest 2s ago | WebSocket connected | reconnects 2"},
      {78, {}, false, "18.3/s | A 3 B 12 C 40 | newest 2s ago | WebSocket connected | reconnects 2"},
      {74, {}, false, "18.3/s | A 3 B 12 C 40 | newest 2s | WebSocket connected | reconnects 2"},
      {70, {}, false, "18.3/s | newest 2s | WebSocket connected | reconnects 2"},
      {78, 1, false, "18.3/s | newest 2s | WebSocket connected STALE 2s | reconnects 2"},
      {100, 1, false,
       "18.3/s | A 3 B 12 C 40 | newest 2s ago | WebSocket connected STALE (silent 2s) | reconnects 2"},
      // The last error is the line's end: what is left of it after the other parts, the frame cuts.
      {78,
       {},
       true,
       "18.3/s | newest 2s | WebSocket connected | reconnects 2 | error: WebSocket error: Connection "
       "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(stats.line(later, "WebSocket", link, c.stale_after_s, c.show_error, c.width), c.expected);
  }

  // The display shortens it for the frame's width.
  DisplayConfig config = compact(1);
  config.interactive = true;
  Table table(config);
  table.display.size_at_start({.columns = 80, .lines = 24});
  table.display.set_transport_name("QUIC");
  table.display.link_changed(SessionStats::Link::connected);
  table.display.link_changed(SessionStats::Link::disconnected, "QUIC error: handshake timed out");
  table.display.handle_key(Key::character("s"));
  EXPECT_EQ(table.lines().at(table.lines().size() - 2),
            " 0.0/s | newest -- | QUIC disconnected | reconnects 0 | error: QUIC error: hand");
}

TEST(InteractiveKeys, OneReadOfKeysMakesOneFrameAndThePromptSaysWhenItIsFull) {
  DisplayConfig config = compact(3);
  config.interactive = true;
  config.show_link = false;
  Table table(config);
  table.display.render();
  std::vector<Key> paste{Key::character("f")};
  for (int i = 0; i < 5000; ++i) paste.push_back(Key::character("A"));
  const std::size_t before = table.captured.stdout_writes.size();
  EXPECT_FALSE(table.display.handle_keys(paste));
  EXPECT_EQ(table.captured.stdout_writes.size(), before + 1);
  EXPECT_EQ(table.lines().back(), " Filter: " + std::string(40, 'A') + "_  the text is at its limit (4 KiB)");
  EXPECT_TRUE(
      table.display.handle_keys({Key::character("x"), Key::of(Key::Code::ctrl_c), Key::character("y")}));
}

TEST(ScreenText, BidirectionalControlsAreReplacedLikeControlCharacters) {
  for (const char32_t control : {U'\u061C', U'\u200E', U'\u200F', U'\u202A', U'\u202B', U'\u202C', U'\u202D',
                                 U'\u202E', U'\u2066', U'\u2067', U'\u2068', U'\u2069'}) {
    std::string text = "AB";
    model::utf8::append(text, control);
    text += "CD";
    replace_control_chars(text);
    EXPECT_EQ(text, "AB\uFFFDCD") << static_cast<std::uint32_t>(control);
  }
  // Their neighbours are text: Arabic letters, the zero-width joiner, the em dash, the next isolate.
  for (const std::string_view kept : {"\u0627\u061B", "\u200D", "\u2014", "\u2070", "\u202F"}) {
    std::string text(kept);
    replace_control_chars(text);
    EXPECT_EQ(text, kept);
  }
}

TEST(AlertList, RowsTheTrimmingTakesWhilePausedAreKeptBehindTheOthersUntilLetGo) {
  AlertList list(3);
  for (int i = 1; i <= 3; ++i) list.push_front(std::make_unique<AlertRow>(row_of("S" + std::to_string(i))));
  list.keep_leaving_rows(true);
  for (int i = 4; i <= 6; ++i) list.push_front(std::make_unique<AlertRow>(row_of("S" + std::to_string(i))));
  ASSERT_EQ(list.size(), 6U);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(list[i].symbol, "S" + std::to_string(6 - i));
  EXPECT_EQ(list.find_symbol("S2"), 4U);
  EXPECT_EQ(list.find_symbol("S2", 5), 6U);
  list.keep_leaving_rows(false);
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(list.back().symbol, "S4");
}

}  // namespace
}  // namespace orlenta::display
