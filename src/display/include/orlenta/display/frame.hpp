#pragma once

// The pieces of a frame as plain functions of what they show: the columns and how the table lays
// them out for a terminal, a row's lines, the borders, the header, the legend and the status line.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// Fixed lines of the frame, each ending with a line feed.
void append_top_border(std::string& out, const Layout& layout);
void append_header_line(std::string& out, const Layout& layout);
void append_empty_line(std::string& out, const Layout& layout);
// A line of text inside the frame, padded to its width (the text fits inside).
void append_framed_text(std::string& out, std::string_view text, const Layout& layout);

// The bottom border around `status_text`: the "─" rules split the room left of `inner_width`
// columns, the odd one going right; a longer text gets no rules. No line feed.
void append_bottom_border(std::string& out, std::string_view status_text, std::size_t inner_width = 100);

// The parts of the status line, the same for both modes: each given part appears, in this order.
struct StatusParts {
  model::DateTime clock;
  std::size_t held = 0;
  std::string_view mode;     // "standard" or "compact", shown in brackets after the count
  std::string_view version;  // shown as " - v" and the version
  std::string_view view;     // the interactive view's parts (" - PAUSED +3 - ...")
  bool stale = false;
  std::string_view link;  // the link's state while it is down ("DISCONNECTED 12s - retrying")
  std::string_view note;  // a replay's state, as given (" - REPLAY ENDED")
  std::string_view keys;  // " - q " or " - ? help - q "
};
void build_status(std::string& out, const StatusParts& parts);

// The legend written once at start, for the columns the layout shows.
std::string legend_text(const Layout& layout);

// HH:MM:SS of the value in its own offset.
void append_clock_time(std::string& out, model::DateTime value);

// The first `chars` characters of `text`.
std::string_view at_most_chars(std::string_view text, std::size_t chars);

// The first line of a row that the search found, drawn at `line_start` of `out` as its last line: a
// mark in the space after the left bar ('>' for the match that n/N moved to, '*' for the others) and
// the row in reverse video up to the right bar.
void highlight_row_line(std::string& out, std::size_t line_start, bool current);

// Escape sequences the frame uses around its lines.
inline constexpr std::string_view kReset = "\x1b[0m";
inline constexpr std::string_view kBold = "\x1b[1m";
inline constexpr std::string_view kDim = "\x1b[2m";
// Raw mode does no output processing: each line starts with a carriage return and an erase-line.
inline constexpr std::string_view kLineStart = "\r\x1b[K";

}  // namespace orlenta::display
