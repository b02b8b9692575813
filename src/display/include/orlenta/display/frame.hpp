#pragma once

// The frame as plain functions of what it shows: the columns and how the table lays them out for a
// terminal, a row's lines, the borders, the header, the legend, the status line, and the whole frame
// made of them for either mode.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orlenta/display/alert_list.hpp"
#include "orlenta/display/display_config.hpp"
#include "orlenta/model/alert_row.hpp"
#include "orlenta/model/date_time.hpp"

namespace orlenta::display {

// The terminal's size in character cells; 0 when it is not known (not a terminal).
struct TerminalSize {
  std::size_t columns = 0;
  std::size_t lines = 0;
  bool known() const noexcept { return columns > 0 && lines > 0; }
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

// The columns of a row line, in the order they are drawn.
enum class ColumnId : std::uint8_t {
  time,
  kind,
  symbol,
  price,
  move,
  volume,
  country,
  floating,
  split,
  tier,
  bar_time,
  news
};
inline constexpr std::size_t kColumnCount = 12;

// Which columns the table shows and how wide they are. The full layout is the table as designed:
// every column, 100 columns inside the frame.
class Layout {
 public:
  static Layout full();
  // The columns that fit a terminal `columns` wide, by priority: time, kind, symbol, price, move and
  // tier always, then volume, news, float, country, bar time and reverse split while they fit; the
  // news column (and the second line) take what is left. The full layout when it fits.
  static Layout fitted(std::size_t columns);

  bool is_full() const noexcept { return full_; }
  bool shows(ColumnId column) const noexcept { return (shown_ & (1U << static_cast<unsigned>(column))) != 0; }
  std::size_t news_width() const noexcept { return news_width_; }
  // Columns between the frame's vertical bars (a space, then the row's content).
  std::size_t inner_width() const noexcept { return inner_width_; }
  // Where the second line's text starts (under the symbol) and how wide it is.
  std::size_t second_line_indent() const noexcept { return indent_; }
  std::size_t second_line_width() const noexcept { return inner_width_ - 1 - indent_; }
  friend bool operator==(const Layout&, const Layout&) = default;

 private:
  bool full_ = true;
  std::uint16_t shown_ = 0;
  std::size_t news_width_ = 0;
  std::size_t inner_width_ = 0;
  std::size_t indent_ = 0;
};

// Row i of `alerts` as the table draws it: its row line and, in standard mode, its second line, at
// the end of `lines`. Returns the columns of the widest line drawn (a long symbol widens its line).
std::size_t append_row_lines(std::string& lines, const AlertList& alerts, std::size_t i, DisplayMode mode,
                             const Layout& layout);

// The bottom border around `status_text`: the "─" rules split the room left of `inner_width`
// columns, the odd one going right; a longer text gets no rules. No line feed.
void append_bottom_border(std::string& out, std::string_view status_text, std::size_t inner_width = 100);

// The parts of the status line, the same for both modes: each given part appears, in this order.
struct StatusParts {
  model::DateTime clock;
  std::size_t held = 0;
  std::string_view mode = {};     // "standard" or "compact", shown in brackets after the count
  std::string_view version = {};  // shown as " - v" and the version
  std::string_view view = {};     // the interactive view's parts (" - PAUSED +3 - ...")
  bool stale = false;
  std::string_view link = {};  // the link's state while it is down ("DISCONNECTED 12s - retrying")
  std::string_view note = {};  // a replay's state, as given (" - REPLAY ENDED")
  std::string_view keys = {};  // " - q " or " - ? help - q "
  // The columns a table fitted to the terminal has for it (0: any): a longer text leaves the version
  // out, so that the link's state is not the part the frame cuts.
  std::size_t width = 0;
};
void build_status(std::string& out, const StatusParts& parts);

// The legend written once at start, for the columns the layout shows.
std::string legend_text(const Layout& layout);

// The lines a row takes: its row line, and in standard mode the second line below it.
std::size_t lines_per_row(DisplayMode mode) noexcept;
// The lines of a table area of `rows` rows: the blank line, the top border, the header, the rows'
// lines and the bottom border; the interactive mode adds the stats line and the prompt's line.
std::size_t table_area_lines(std::size_t rows, DisplayMode mode, bool interactive) noexcept;

struct Prompt;

// How the search marks a row that it found.
enum class RowMark : std::uint8_t { none, match, current_match };

// A row the frame shows: its lines as append_row_lines drew them (kept from an earlier frame or drawn
// afresh), the columns of its widest line, and the search's mark on its first line.
struct ShownRow {
  std::string_view lines = {};
  std::size_t width = 0;
  RowMark mark = RowMark::none;
};

// The interactive mode's two lines below the bottom border.
struct InteractiveLines {
  std::string_view stats = {};     // the stats line; empty while it is not shown
  const Prompt* prompt = nullptr;  // the prompt being typed, if any
  bool prompt_full = false;        // its text has reached its limit
  std::string_view message = {};   // a note where no prompt is open ("No match for ...")
};

// What a frame shows, and where on the screen it starts.
struct FrameContent {
  // What goes out before the table: the bell and terminal notifications.
  bool bell = false;
  std::string_view notifications = {};
  // Where the table starts: `move_up` lines above the cursor (the top of the area as the last frame,
  // or the legend's reservation, left it), or with `clear_screen` the top of a cleared screen, the
  // legend drawn above the table with `legend`.
  std::size_t move_up = 0;
  bool clear_screen = false;
  bool legend = false;
  DisplayMode mode = DisplayMode::standard;
  // The rows that fit the table; what the rows or the help leave of their lines is padded.
  std::size_t page_rows = 0;
  std::span<const ShownRow> rows = {};  // newest first, at most page_rows
  // The help overlay's lines, drawn in place of the rows.
  const std::vector<std::string>* help = nullptr;
  // The interactive mode's lines below the table; none in the default mode.
  const InteractiveLines* interactive = nullptr;
};

// What a drawn frame left on the screen.
struct DrawnFrame {
  std::size_t lines = 0;  // of the table area: where the next frame's move up starts
  bool cut = false;       // wider than the terminal: drawn with autowrap off, its lines cut at the edge
};

// The whole frame at the end of `out`, in one text for one write: the bell and notifications, the
// move to the table's top (or a cleared screen, with the legend), the top border, the header, the
// rows' lines (or the help), empty lines for the rest of the page, the bottom border around `status`
// (build_status's text; cut to the frame's width unless the table is the full layout's of the default
// mode) and a line feed, then the interactive mode's stats and prompt lines. A frame wider than the
// terminal goes out with autowrap off and on again around it, so the terminal cuts its lines rather
// than wrapping them and the next frame's move up lands on the area's top. Allocates nothing once
// `out` has room, except for the legend on a cleared screen and the search's marks.
DrawnFrame draw_frame(std::string& out, const FrameContent& content, const Layout& layout,
                      TerminalSize terminal, std::string_view status);

}  // namespace orlenta::display
