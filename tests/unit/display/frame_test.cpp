// The frame as a function of what it shows, the layout, the terminal's size and the status, read
// as whole screens: each frame is written into a terminal of a given size and what that terminal
// shows is compared with a literal. Colours are checked apart, where they carry meaning.
#include "orlenta/display/frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "display_rows.hpp"
#include "orlenta/display/interactive.hpp"
#include "orlenta/display/link_state.hpp"
#include "terminal_screen.hpp"

namespace orlenta::display {
namespace {

using model::AlertRow;
using model::DateTime;
using orlenta::testing::sample_row;
using orlenta::testing::screen;
using orlenta::testing::TerminalScreen;

constexpr std::int64_t kSecond = 1'000'000'000;
// 2026-03-02 09:30:05 in New York: the status line's clock.
constexpr DateTime kNow{.unix_nanos = 1772461805 * kSecond, .offset_seconds = -5 * 3600};

// Rows held (newest first) and drawn for a layout, as the display keeps them.
struct Rows {
  Rows(const std::vector<AlertRow>& newest_first, DisplayMode mode, const Layout& layout)
      : list(100), lines(newest_first.size()) {
    for (auto row = newest_first.rbegin(); row != newest_first.rend(); ++row) {
      list.push_front(std::make_unique<AlertRow>(*row));
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::size_t width = append_row_lines(lines[i], list, i, mode, layout);
      shown.push_back(ShownRow{.lines = lines[i], .width = width});
    }
  }
  AlertList list;
  std::vector<std::string> lines;
  std::vector<ShownRow> shown;
};

std::string default_status(std::size_t held, std::string_view mode, std::string_view link = {}) {
  std::string status;
  build_status(status, StatusParts{.clock = kNow,
                                   .held = held,
                                   .mode = mode,
                                   .version = "0.1.0 (test)",
                                   .link = link,
                                   .keys = " - q "});
  return status;
}

AlertRow with_news(AlertRow row, std::string headline, float sentiment) {
  row.has_breaking_news = true;
  row.news_headline = std::move(headline);
  row.breaking_news_keywords = {"FDA", "MERGER"};
  row.news_sentiment = sentiment;
  return row;
}

// A terminal `size` big whose cursor rests below a table area of `area` lines, as the legend's
// reservation or the last frame left it, after `frames` writes of the frame.
TerminalScreen shown_on(TerminalSize size, std::size_t area, std::string_view frame, int frames = 1) {
  TerminalScreen terminal(size.columns, size.lines);
  terminal.put_cursor_on_line(area);
  for (int i = 0; i < frames; ++i) terminal.write(frame);
  return terminal;
}

TEST(DrawFrame, TheDefaultModeAtFullWidthRedrawsItselfInPlace) {
  const Layout layout = Layout::full();
  const Rows rows(
      {with_news(sample_row("MRNA"), "Moderna wins approval for its RSV vaccine", 0.8F), sample_row("AAPL")},
      DisplayMode::standard, layout);
  const FrameContent content{
      .move_up = 10, .mode = DisplayMode::standard, .page_rows = 3, .rows = rows.shown};
  std::string frame;
  const DrawnFrame drawn =
      draw_frame(frame, content, layout, {.columns = 110, .lines = 11}, default_status(2, "standard"));
  EXPECT_EQ(drawn.lines, 10U);
  EXPECT_FALSE(drawn.cut);
  EXPECT_TRUE(frame.starts_with("\x1b[10A\r\x1b[K\n")) << "from the area's top, a blank first line";
  EXPECT_EQ(frame.find("\x1b[?7"), std::string::npos) << "a frame that fits leaves autowrap alone";

  const TerminalScreen terminal = shown_on({.columns = 110, .lines = 11}, 10, frame, 3);
  EXPECT_EQ(terminal.text(), screen(R"(

┌─ ALERTS ───────────────────────────────────────────────────────────────────────────────────────────┐
│ (ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY       FLOAT    RS T  BARTIME NEWS        │
│ (09:31:07)  H MRNA      $4.50   +5.25%   1.2M(  3.5x)  US       12.5M       A 09:31:00 FDA,MERGER  │
│               >> Moderna wins approval for its RSV vaccine                                         │
│ (09:31:07)  H AAPL      $4.50   +5.25%   1.2M(  3.5x)  US       12.5M       A 09:31:00             │
│               Apple Inc. | Technology/Consumer Electronics | polygon                               │
│                                                                                                    │
│                                                                                                    │
└──────────────────────── 09:30:05 - 2 alerts (standard) - v0.1.0 (test) - q ────────────────────────┘

)"));
  EXPECT_EQ(terminal.scrolled(), 0U) << "three frames, one table";
  EXPECT_EQ(terminal.cursor_line(), 10U);
}

TEST(DrawFrame, ANarrowTerminalCutsTheLinesAtItsEdge) {
  const Layout layout = Layout::full();
  const Rows rows({sample_row("S5"), sample_row("S4")}, DisplayMode::compact, layout);
  const FrameContent content{.move_up = 6, .mode = DisplayMode::compact, .page_rows = 2, .rows = rows.shown};
  std::string frame;
  const DrawnFrame drawn =
      draw_frame(frame, content, layout, {.columns = 80, .lines = 7}, default_status(5, "compact"));
  EXPECT_TRUE(drawn.cut);
  EXPECT_TRUE(frame.starts_with("\x1b[?7l\x1b[6A"));
  EXPECT_TRUE(frame.ends_with("\n\x1b[?7h"));

  // Each line keeps its first 79 columns; its last character takes the last column.
  const TerminalScreen terminal = shown_on({.columns = 80, .lines = 7}, 6, frame, 2);
  EXPECT_EQ(terminal.text(), screen(R"(

┌─ ALERTS ─────────────────────────────────────────────────────────────────────┐
│ (ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY       FLOAT    RS T│
│ (09:31:07)  H S5        $4.50   +5.25%   1.2M(  3.5x)  US       12.5M       A│
│ (09:31:07)  H S4        $4.50   +5.25%   1.2M(  3.5x)  US       12.5M       A│
└──────────────────────── 09:30:05 - 5 alerts (compact) - v0.1.0 (test) - q ───┘

)"));
  EXPECT_EQ(terminal.scrolled(), 0U);
  EXPECT_TRUE(terminal.autowrap()) << "on again after the frame";
}

// The rows that fit a short terminal are the display's to choose (the newest); the frame draws the
// page it is given and pads it, and counts all the rows held.
TEST(DrawFrame, AShortTerminalGetsAShorterPage) {
  const Layout layout = Layout::full();
  const Rows rows({sample_row("S5"), sample_row("S4")}, DisplayMode::compact, layout);
  for (const std::size_t page : {2U, 3U}) {
    SCOPED_TRACE(page);
    const FrameContent content{
        .move_up = page + 4, .mode = DisplayMode::compact, .page_rows = page, .rows = rows.shown};
    std::string frame;
    const DrawnFrame drawn =
        draw_frame(frame, content, layout, {.columns = 102, .lines = page + 5}, default_status(5, "compact"));
    EXPECT_EQ(drawn.lines, page + 4);
    const std::string padding = page == 3 ? "│" + std::string(100, ' ') + "│\n" : "";
    EXPECT_EQ(shown_on({.columns = 102, .lines = page + 5}, page + 4, frame, 2).text(), screen(R"(

┌─ ALERTS ───────────────────────────────────────────────────────────────────────────────────────────┐
│ (ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY       FLOAT    RS T  BARTIME NEWS        │
│ (09:31:07)  H S5        $4.50   +5.25%   1.2M(  3.5x)  US       12.5M       A 09:31:00             │
│ (09:31:07)  H S4        $4.50   +5.25%   1.2M(  3.5x)  US       12.5M       A 09:31:00             │
)") + padding + screen(R"(
└──────────────────────── 09:30:05 - 5 alerts (compact) - v0.1.0 (test) - q ─────────────────────────┘

)"));
  }
}

TEST(DrawFrame, FitAt80ColumnsChoosesTheColumnsAndGivesTheRestToTheNews) {
  const Layout layout = Layout::fitted(80);
  const Rows rows(
      {with_news(sample_row("MRNA"),
                 "Moderna wins approval for its RSV vaccine in adults over 60, shares jump", -0.8F),
       sample_row("AAPL")},
      DisplayMode::standard, layout);
  const FrameContent content{.move_up = 8, .mode = DisplayMode::standard, .page_rows = 2, .rows = rows.shown};
  std::string frame;
  const DrawnFrame drawn =
      draw_frame(frame, content, layout, {.columns = 80, .lines = 9}, default_status(2, "standard"));
  EXPECT_FALSE(drawn.cut) << "exactly as wide as the terminal";
  const TerminalScreen terminal = shown_on({.columns = 80, .lines = 9}, 8, frame, 2);
  EXPECT_EQ(terminal.text(), screen(R"(

┌─ ALERTS ─────────────────────────────────────────────────────────────────────┐
│ (ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY T NEWS             │
│ (09:31:07)  H MRNA      $4.50   +5.25%   1.2M(  3.5x)  US A FDA,MERGER       │
│               >> Moderna wins approval for its RSV vaccine in adults over ...│
│ (09:31:07)  H AAPL      $4.50   +5.25%   1.2M(  3.5x)  US A                  │
│               Apple Inc. | Technology/Consumer Electronics | polygon         │
└───────────── 09:30:05 - 2 alerts (standard) - v0.1.0 (test) - q ─────────────┘

)"));
  EXPECT_EQ(terminal.scrolled(), 0U) << "a line as wide as the terminal does not wrap";
}

TEST(DrawFrame, TheInteractiveModeAddsTheStatsLineAndThePrompt) {
  const Layout layout = Layout::fitted(80);
  const Rows rows({sample_row("TSLA"), sample_row("AAPL")}, DisplayMode::compact, layout);
  const Prompt prompt{.kind = Prompt::Kind::filter, .text = "AAPL,TSLA", .error = ""};
  const InteractiveLines lines{
      .stats = "12.5/s (1 min) | A 3 B 12 C 40 | newest 2s ago | WebSocket connected", .prompt = &prompt};
  std::string status;
  build_status(
      status,
      StatusParts{.clock = kNow, .held = 9, .view = " - PAUSED +3 - 4-5 of 9", .keys = " - ? help - q "});
  const FrameContent content{
      .move_up = 9, .mode = DisplayMode::compact, .page_rows = 3, .rows = rows.shown, .interactive = &lines};
  std::string frame;
  const DrawnFrame drawn = draw_frame(frame, content, layout, {.columns = 80, .lines = 10}, status);
  EXPECT_EQ(drawn.lines, 9U);
  const TerminalScreen terminal = shown_on({.columns = 80, .lines = 10}, 9, frame, 2);
  EXPECT_EQ(terminal.text(), screen(R"(

┌─ ALERTS ─────────────────────────────────────────────────────────────────────┐
│ (ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY T NEWS             │
│ (09:31:07)  H TSLA      $4.50   +5.25%   1.2M(  3.5x)  US A                  │
│ (09:31:07)  H AAPL      $4.50   +5.25%   1.2M(  3.5x)  US A                  │
│                                                                              │
└────────── 09:30:05 - 9 alerts - PAUSED +3 - 4-5 of 9 - ? help - q ───────────┘
 12.5/s (1 min) | A 3 B 12 C 40 | newest 2s ago | WebSocket connected
 Filter: AAPL,TSLA_  symbols, tier:AB, kind:HLV - Enter applies, Esc cancels

)"));
  EXPECT_EQ(terminal.scrolled(), 0U);

  // Without the stats line, its line stays blank; a note takes the prompt's place.
  const InteractiveLines note{.message = "No match for 'zzz'"};
  const FrameContent with_note{
      .move_up = 9, .mode = DisplayMode::compact, .page_rows = 3, .rows = rows.shown, .interactive = &note};
  frame.clear();
  draw_frame(frame, with_note, layout, {.columns = 80, .lines = 10}, status);
  EXPECT_TRUE(shown_on({.columns = 80, .lines = 10}, 9, frame)
                  .text()
                  .ends_with("? help - q ───────────┘\n\n No match for 'zzz'\n\n"));
}

TEST(DrawFrame, TheStatusLineTellsTheLinksStateWhileItIsDown) {
  LinkState link;
  link.connected();
  link.lost(kNow.unix_nanos, "WebSocket error: Connection refused");
  const std::string state = link.status_text(kNow.unix_nanos + 12 * kSecond);
  const FrameContent content{.move_up = 5, .mode = DisplayMode::compact, .page_rows = 1};
  std::string frame;
  draw_frame(frame, content, Layout::full(), {.columns = 110, .lines = 6},
             default_status(0, "compact", state));
  EXPECT_EQ(shown_on({.columns = 110, .lines = 6}, 5, frame).text(), screen(R"(

┌─ ALERTS ───────────────────────────────────────────────────────────────────────────────────────────┐
│ (ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY       FLOAT    RS T  BARTIME NEWS        │
│                                                                                                    │
└───────── 09:30:05 - 0 alerts (compact) - v0.1.0 (test) - DISCONNECTED 12s - retrying - q ──────────┘

)"));

  // A table fitted to a narrower terminal leaves the version out before it cuts the link's state.
  for (const std::size_t columns : {80U, 60U}) {
    SCOPED_TRACE(columns);
    const Layout fitted = Layout::fitted(columns);
    std::string fitted_status;
    build_status(fitted_status, StatusParts{.clock = kNow,
                                            .held = 0,
                                            .mode = "compact",
                                            .version = "0.1.0 (test)",
                                            .link = state,
                                            .keys = " - q ",
                                            .width = fitted.inner_width()});
    frame.clear();
    draw_frame(frame, content, fitted, {.columns = columns, .lines = 6}, fitted_status);
    const std::string text = shown_on({.columns = columns, .lines = 6}, 5, frame).text();
    EXPECT_EQ(text.substr(text.find("└")),
              columns == 80
                  ? "└────── 09:30:05 - 0 alerts (compact) - DISCONNECTED 12s - retrying - q ───────┘\n\n"
                  : "└ 09:30:05 - 0 alerts (compact) - DISCONNECTED 12s - retr┘\n\n");
  }

  // The interactive mode's status line in 80 columns.
  std::string status;
  build_status(status, StatusParts{.clock = kNow, .held = 0, .link = state, .keys = " - ? help - q "});
  const InteractiveLines below;
  const FrameContent interactive{
      .move_up = 7, .mode = DisplayMode::compact, .page_rows = 1, .interactive = &below};
  frame.clear();
  draw_frame(frame, interactive, Layout::fitted(80), {.columns = 80, .lines = 8}, status);
  EXPECT_EQ(shown_on({.columns = 80, .lines = 8}, 7, frame).text(), screen(R"(

┌─ ALERTS ─────────────────────────────────────────────────────────────────────┐
│ (ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY T NEWS             │
│                                                                              │
└─────── 09:30:05 - 0 alerts - DISCONNECTED 12s - retrying - ? help - q ───────┘



)"));
}

// After a resize or a continue the screen is not as the table left it: the frame clears it and starts
// at its top, with the legend above the table when standard error shows on the same terminal.
TEST(DrawFrame, OnAClearedScreenTheTableStartsAtTheTopBelowTheLegend) {
  const Layout layout = Layout::full();
  const Rows rows({sample_row("AAPL")}, DisplayMode::compact, layout);
  const FrameContent content{
      .clear_screen = true, .legend = true, .mode = DisplayMode::compact, .page_rows = 1, .rows = rows.shown};
  std::string frame;
  const DrawnFrame drawn =
      draw_frame(frame, content, layout, {.columns = 130, .lines = 20}, default_status(1, "compact"));
  EXPECT_EQ(drawn.lines, 5U) << "the next frame moves up over the table only";
  TerminalScreen terminal(130, 20);
  terminal.write("what the terminal held before\r\n\r\nits prompt $ ");
  terminal.write(frame);
  EXPECT_EQ(terminal.text(), screen(R"(
Orlenta
Monitoring: vembrolix.alerts.evaluated

Alert Types:
  H HOD Break  L LOD Break  V Vol Accel  O Open Mom  T Top Rev  B Bot Rev  S Squeeze  M μSqueeze  F Fade  R HOD Rev  D LOD Bnc

Quality Tiers:
  A High  B Medium  C Low

Columns:
  RS = Reverse Split Date (if recent)
  NEWS = Breaking News Keywords


┌─ ALERTS ───────────────────────────────────────────────────────────────────────────────────────────┐
│ (ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY       FLOAT    RS T  BARTIME NEWS        │
│ (09:31:07)  H AAPL      $4.50   +5.25%   1.2M(  3.5x)  US       12.5M       A 09:31:00             │
└──────────────────────── 09:30:05 - 1 alerts (compact) - v0.1.0 (test) - q ─────────────────────────┘


)"));
}

// The colours the frame gives its pieces, byte for byte: the frame's, the dim header, status and
// stats line, the kind's and the tier's on a row, the news sentiment's on its headline, the prompt's
// and the search's marks.
TEST(DrawFrame, ColoursOfTheFrameTheRowsTheNewsAndThePrompt) {
  const Layout layout = Layout::full();
  AlertRow tier_b = sample_row("AMD");
  tier_b.tier = model::QualityTier::B;
  tier_b.tier_display = "B";
  tier_b.alert_type = model::AlertType::lod_break;
  tier_b.alert_type_code = U'L';
  AlertRow no_sentiment = with_news(sample_row("NEUT"), "Neutral", 0.0F);
  no_sentiment.news_sentiment.reset();
  const Rows rows({with_news(sample_row("UP"), "Good", 0.7F), with_news(sample_row("DOWN"), "Bad", -0.7F),
                   with_news(sample_row("MID"), "Mixed", 0.69F), no_sentiment, tier_b},
                  DisplayMode::standard, layout);
  std::vector<ShownRow> shown = rows.shown;
  shown[0].mark = RowMark::current_match;
  shown[1].mark = RowMark::match;
  const Prompt prompt{.kind = Prompt::Kind::search, .text = "UP", .error = ""};
  const InteractiveLines lines{.stats = "0.0/s", .prompt = &prompt};
  const FrameContent content{
      .move_up = 18, .mode = DisplayMode::standard, .page_rows = 6, .rows = shown, .interactive = &lines};
  std::string frame;
  draw_frame(frame, content, layout, {}, "status");

  std::string rules;
  for (int i = 0; i < 47; ++i) rules += "─";  // each side of the 6 characters of "status"
  std::string bottom_border = "\r\x1b[K\x1b[36m└";
  bottom_border.append(rules).append("\x1b[2mstatus\x1b[36m").append(rules).append("┘\x1b[0m\n");
  // The stats line, then the prompt with its hint.
  const std::string_view below_the_border =
      "┘\x1b[0m\n\r\x1b[K\x1b[2m 0.0/s\x1b[0m\n\r\x1b[K \x1b[1mSearch: UP_\x1b[0m\x1b[2m  Enter searches, "
      "Esc cancels"
      "\x1b[0m\n";
  const std::string_view current_match =
      "\x1b[36m│\x1b[0m\x1b[1m>\x1b[0;7m\x1b[2m(09:31:07)\x1b[0;7m  \x1b[92mH\x1b[0;7m \x1b[92mUP    "
      "\x1b[0;7m";
  for (const std::string& piece : std::vector<std::string>{
           "\r\x1b[K\x1b[36m┌─ ALERTS ─",
           "─┐\x1b[0m\n\r\x1b[K\x1b[36m│\x1b[0m \x1b[2m(ALRT)      T SYMBOL ",
           " NEWS        \x1b[0m\x1b[36m│\x1b[0m\n",
           "\r\x1b[K\x1b[36m│" + std::string(100, ' ') + "│\x1b[0m\n",
           bottom_border,
           std::string(below_the_border),
           // A match: a mark, then the row in reverse video; the match n/N moved to is marked '>'.
           std::string(current_match),
           "\x1b[36m│\x1b[0m\x1b[1m*\x1b[0;7m\x1b[2m(09:31:07)",
           // Sentiment: 0.7 or more green, -0.7 or less red, between or none yellow.
           "              \x1b[92m>> Good ",
           "              \x1b[91m>> Bad ",
           "              \x1b[93m>> Mixed ",
           "              \x1b[93m>> Neutral ",
           // The kind's colour on its code, the tier's on the symbol and the tier; the time dim.
           "\x1b[36m│\x1b[0m \x1b[2m(09:31:07)\x1b[0m  \x1b[91mL\x1b[0m \x1b[93mAMD   \x1b[0m ",
           "  US       12.5M       \x1b[93mB\x1b[0m \x1b[2m09:31:00\x1b[0m ",
           "\x1b[36m│\x1b[0m \x1b[2m              Apple Inc. | Technology/Consumer Electronics | polygon",
       }) {
    EXPECT_NE(frame.find(piece), std::string::npos) << piece;
  }
  EXPECT_EQ(frame.find("\x1b[?7"), std::string::npos) << "a terminal of unknown size cuts nothing";
}

}  // namespace
}  // namespace orlenta::display
