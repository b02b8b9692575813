#include "orlenta/display/frame.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "orlenta/display/interactive.hpp"
#include "orlenta/display/number_text.hpp"
#include "orlenta/model/alert_text.hpp"
#include "orlenta/model/utf8.hpp"

namespace orlenta::display {
namespace {

using namespace std::string_view_literals;
using model::AlertRow;
using model::QualityTier;

constexpr std::size_t kInnerWidth = 100;  // columns between the frame's vertical bars
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
// Raw mode does no output processing: each line starts with a carriage return and an erase-line.
constexpr std::string_view kLineStart = "\r\x1b[K";
constexpr std::string_view kFrameColour = "\x1b[36m";
constexpr std::string_view kBar = "│";
constexpr std::string_view kRule = "─";
constexpr std::string_view kEllipsis = "...";

// Indexed by AlertType.
constexpr std::array<std::string_view, model::kAlertTypeCount> kKindColour = {
    "\x1b[92m",  // hod_break
    "\x1b[91m",  // lod_break
    "\x1b[94m",  // volume_acceleration
    "\x1b[95m",  // top_reversal
    "\x1b[36m",  // bottom_reversal
    "\x1b[93m",  // squeeze
    "\x1b[93m",  // micro_squeeze
    "\x1b[96m",  // open_momentum
    "\x1b[91m",  // fade_entry
    "\x1b[95m",  // hod_reversal
    "\x1b[36m",  // lod_bounce
};
// Indexed by QualityTier.
constexpr std::array<std::string_view, 3> kTierColour = {"\x1b[92m", "\x1b[93m", "\x1b[2m"};

std::string_view kind_colour(model::AlertType type) {
  return kKindColour.at(static_cast<std::size_t>(type));
}
std::string_view tier_colour(QualityTier tier) {
  return kTierColour.at(static_cast<std::size_t>(tier));
}

using model::utf8::char_count;

void append_clock_time(std::string& out, model::DateTime value);

// The first `chars` characters of `text`.
std::string_view at_most_chars(std::string_view text, std::size_t chars) {
  return text.substr(0, model::utf8::prefix_bytes(text, chars));
}

std::size_t chars_since(const std::string& out, std::size_t start) {
  return char_count(std::string_view(out).substr(start));
}

// The text written since `start`, left-aligned: spaces after it up to `width` characters. Returns
// the characters it had.
std::size_t align_left(std::string& out, std::size_t start, std::size_t width) {
  const std::size_t chars = chars_since(out, start);
  if (chars < width) out.append(width - chars, ' ');
  return chars;
}

// `text` right-aligned: spaces before it up to `width` characters.
void append_right(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t chars = char_count(text);
  if (chars < width) out.append(width - chars, ' ');
  out += text;
}

// Room for any number a column shows (a double with two decimals takes at most 314 characters with
// its sign and unit), so formatting one never touches the heap.
using NumberText = fmt::basic_memory_buffer<char, 320>;

std::string_view view(const NumberText& text) {
  return {text.data(), text.size()};
}

// "{:.Nf}" of `value` (with `plus`, "{:+.Nf}") at the end of `out`.
void append_fixed(NumberText& out, double value, int decimals, bool plus = false) {
  std::array<char, kFixedTextRoom> text;  // written before it is read
  out.append(text.data(), text.data() + format_fixed(text.data(), value, decimals, plus));
}

// Appends the first `bytes` bytes of `text`: enough for what a column shows of a longer text, which is
// cut anyway, so that drawing it does not cost its whole length. The cut may split a character; the
// column's own cut, at fewer characters, removes that part.
void append_at_most(std::string& out, std::string_view text, std::size_t bytes) {
  out.append(text.substr(0, bytes));
}

// Cuts the text written since `start` to its first `keep` characters followed by "...".
void cut_with_ellipsis(std::string& out, std::size_t start, std::size_t keep) {
  out.resize(start + model::utf8::prefix_bytes(std::string_view(out).substr(start), keep));
  out += kEllipsis;
}

// The text written since `start`: cut to `keep` characters and "..." when it has `limit` characters or
// more, then left-aligned in `width`.
void cut_and_align_left(std::string& out, std::size_t start, std::size_t limit, std::size_t keep,
                        std::size_t width) {
  std::size_t chars = chars_since(out, start);
  if (chars >= limit) {
    cut_with_ellipsis(out, start, keep);
    chars = keep + kEllipsis.size();
  }
  if (chars < width) out.append(width - chars, ' ');
}

// ---- Fixed pieces of the frame ----

// `count` "─" characters, at most the frame's inner width.
void append_rules(std::string& out, std::size_t count) {
  static const std::string rules = [] {
    std::string text;
    for (std::size_t i = 0; i < kInnerWidth; ++i) text += kRule;
    return text;
  }();
  out.append(rules, 0, count * kRule.size());
}

void open_framed_line(std::string& out) {
  out += kLineStart;
  out += kFrameColour;
  out += kBar;
  out += kReset;
  out += ' ';
}

void close_framed_line(std::string& out) {
  out += kFrameColour;
  out += kBar;
  out += kReset;
  out += '\n';
}

// ---- The first line of a row: one table of columns draws it and the header ----

enum class Align { left, right };

// A right-aligned value and its width in characters, when known without counting (numbers are ASCII).
struct Cell {
  static constexpr std::size_t kCount = static_cast<std::size_t>(-1);
  std::string_view text;
  std::size_t chars = kCount;
};

Cell ascii(std::string_view text) {
  return Cell{text, text.size()};
}

// A column of the table: the spaces before it, its title, its width (a value is padded to it and,
// unless it is cut, a longer one widens the line), how the title and the values align, whether every
// value has exactly that width (then nothing is counted), the colour a value is drawn in (none
// without `colour`), and how a value is drawn: appended by `draw` (left-aligned columns), or given
// by `text` (right-aligned ones; numbers are formatted into the buffer it is handed), so that the
// padding goes in front without moving the value and without counting what is known.
struct Column {
  ColumnId id;
  std::size_t gap;
  std::string_view title;
  std::size_t width;
  Align align;
  bool exact_width;
  std::string_view (*colour)(const AlertRow& row);
  void (*draw)(std::string& out, const AlertRow& row, const AttachedNews* news, std::size_t width);
  Cell (*text)(const AlertRow& row, NumberText& buffer);
  std::string_view legend = {};  // what the legend says of the column, if anything
};

std::string_view dim_colour(const AlertRow& /*row*/) {
  return kDim;
}
std::string_view row_kind_colour(const AlertRow& row) {
  return kind_colour(row.alert_type);
}
std::string_view row_tier_colour(const AlertRow& row) {
  return tier_colour(row.tier);
}

void draw_time(std::string& out, const AlertRow& row, const AttachedNews* /*news*/, std::size_t /*width*/) {
  out += '(';
  append_clock_time(out, row.timestamp);
  out += ')';
}

void draw_kind(std::string& out, const AlertRow& row, const AttachedNews* /*news*/, std::size_t /*width*/) {
  model::utf8::append(out, row.alert_type_code);
}

void draw_symbol(std::string& out, const AlertRow& row, const AttachedNews* /*news*/, std::size_t /*width*/) {
  out += row.symbol;  // a longer symbol is not cut: it widens the line
}

Cell price_text(const AlertRow& row, NumberText& buffer) {
  buffer.push_back('$');
  append_fixed(buffer, row.price, 2);
  return ascii(view(buffer));
}

Cell move_text(const AlertRow& row, NumberText& buffer) {
  append_fixed(buffer, row.move_percent, 2, /*plus=*/true);
  buffer.push_back('%');
  return ascii(view(buffer));
}

// The short volume right-aligned in 6 and the ratio in 5: "  1.2M(  3.4x)".
Cell volume_text(const AlertRow& row, NumberText& buffer) {
  NumberText ratio;
  if (row.volume_ratio >= 999.95) {
    fmt::format_to(std::back_inserter(ratio), FMT_COMPILE(">999"));
  } else {
    append_fixed(ratio, row.volume_ratio, 1);
  }
  constexpr std::string_view kSpaces = "      ";
  const std::size_t volume_chars = char_count(row.volume_display);
  if (volume_chars < 6) buffer.append(kSpaces.substr(0, 6 - volume_chars));
  buffer.append(row.volume_display);
  buffer.push_back('(');
  if (ratio.size() < 5) buffer.append(kSpaces.substr(0, 5 - ratio.size()));
  buffer.append(view(ratio));
  buffer.append(std::string_view("x)"));
  return Cell{view(buffer),
              std::max<std::size_t>(volume_chars, 6) + 1 + std::max<std::size_t>(ratio.size(), 5) + 2};
}

Cell country_text(const AlertRow& row, NumberText& /*buffer*/) {
  return row.country ? Cell{*row.country} : ascii("---");
}

Cell float_text(const AlertRow& row, NumberText& /*buffer*/) {
  return row.float_display ? Cell{*row.float_display} : ascii("--");
}

Cell reverse_split_text(const AlertRow& row, NumberText& buffer) {
  if (!row.reverse_split_date) return ascii({});
  const model::CivilTime date = model::civil_time(*row.reverse_split_date);
  fmt::format_to(std::back_inserter(buffer), FMT_COMPILE("{:02}/{:02}"), date.month, date.day);
  return ascii(view(buffer));
}

void draw_tier(std::string& out, const AlertRow& row, const AttachedNews* /*news*/, std::size_t /*width*/) {
  out += row.tier_display;
}

void draw_bar_time(std::string& out, const AlertRow& row, const AttachedNews* /*news*/,
                   std::size_t /*width*/) {
  if (row.bar_timestamp) {
    append_clock_time(out, *row.bar_timestamp);
  } else {
    out += "--------";
  }
}

// The keywords joined by commas; more bytes than the column is wide (12) are cut to three characters
// fewer and "...", so the joining stops there and a list of any length costs what the column shows.
void draw_news_keywords(std::string& out, const AlertRow& row, const AttachedNews* news, std::size_t width) {
  const std::vector<std::string>& keywords = news ? news->keywords : row.breaking_news_keywords;
  if (!row.has_breaking_news || keywords.empty()) return;
  const std::size_t start = out.size();
  const std::size_t most = width + 1;        // bytes (13 for the column as designed)
  const std::size_t room = (width + 1) * 4;  // bytes enough for what is kept of one keyword
  append_at_most(out, keywords.front(), room);
  for (auto keyword = keywords.begin() + 1; keyword != keywords.end() && out.size() - start < most;
       ++keyword) {
    out += ',';
    append_at_most(out, *keyword, room);
  }
  if (out.size() - start >= most) cut_with_ellipsis(out, start, width - std::min<std::size_t>(width, 3));
}

constexpr Column left(ColumnId id, std::size_t gap, std::string_view title, std::size_t width,
                      bool exact_width, std::string_view (*colour)(const AlertRow&),
                      void (*draw)(std::string&, const AlertRow&, const AttachedNews*, std::size_t),
                      std::string_view legend = {}) {
  return Column{id, gap, title, width, Align::left, exact_width, colour, draw, nullptr, legend};
}
constexpr Column right(ColumnId id, std::string_view title, std::size_t width,
                       Cell (*text)(const AlertRow&, NumberText&), std::string_view legend = {}) {
  return Column{id, 1, title, width, Align::right, false, nullptr, nullptr, text, legend};
}

constexpr std::array kColumns = {
    left(ColumnId::time, 0, "(ALRT)", 10, true, dim_colour, draw_time),
    left(ColumnId::kind, 2, "T", 1, true, row_kind_colour, draw_kind),
    left(ColumnId::symbol, 1, "SYMBOL", 6, false, row_tier_colour, draw_symbol),
    right(ColumnId::price, "PRICE", 8, price_text),
    right(ColumnId::move, "MOVE%", 8, move_text),
    right(ColumnId::volume, "VOLUME", 14, volume_text),
    right(ColumnId::country, "CTY", 3, country_text),
    right(ColumnId::floating, "FLOAT", 11, float_text),
    right(ColumnId::split, "RS", 5, reverse_split_text, "Reverse Split Date (if recent)"),
    left(ColumnId::tier, 1, "T", 1, true, row_tier_colour, draw_tier),
    // Right-aligned in the header; its values, a time or dashes, always fill it.
    Column{ColumnId::bar_time, 1, "BARTIME", 8, Align::right, true, dim_colour, draw_bar_time, nullptr},
    left(ColumnId::news, 1, "NEWS", 12, false, nullptr, draw_news_keywords, "Breaking News Keywords"),
};
static_assert(kColumns.size() == kColumnCount);
// The table lists the columns in the order of their ids, so that an id finds its column.
constexpr bool columns_in_order() {
  std::size_t next = 0;
  for (const Column& column : kColumns) {
    if (static_cast<std::size_t>(column.id) != next++) return false;
  }
  return true;
}
static_assert(columns_in_order());

// The columns of the full layout's row content (99).
constexpr std::size_t content_width(std::uint16_t shown, std::size_t news_width) {
  std::size_t width = 0;
  for (const Column& column : kColumns) {
    if ((shown & (1U << static_cast<unsigned>(column.id))) == 0) continue;
    width += column.gap + (column.id == ColumnId::news ? news_width : column.width);
  }
  return width;
}

constexpr std::uint16_t bit(ColumnId column) {
  return static_cast<std::uint16_t>(1U << static_cast<unsigned>(column));
}
constexpr std::uint16_t kAllColumns = (1U << kColumnCount) - 1;
static_assert(content_width(kAllColumns, 12) + 1 == kInnerWidth);

// One cell of a row. The column is a constant here, so that drawing a row costs what code written
// out column by column would (measured: a loop over the table at run time drew a frame 15% slower);
// the full layout (kFull) needs no look at which columns are shown. Adds to `overflow` the columns by
// which a value wider than its column widens the line.
template <std::size_t I, bool kFull>
void draw_cell(std::string& out, const AlertRow& row, const AttachedNews* news, const Layout& layout,
               std::size_t& overflow) {
  constexpr Column column = kColumns[I];
  if constexpr (!kFull) {
    if (!layout.shows(column.id)) return;
  }
  std::size_t width = column.width;
  if constexpr (!kFull && column.id == ColumnId::news) width = layout.news_width();
  out.append(column.gap, ' ');
  if constexpr (column.colour != nullptr) out += column.colour(row);
  if constexpr (column.text != nullptr) {
    NumberText buffer;
    const Cell cell = column.text(row, buffer);
    const std::size_t chars = cell.chars != Cell::kCount ? cell.chars : char_count(cell.text);
    if (chars < width) {
      out.append(width - chars, ' ');
    } else {
      overflow += chars - width;
    }
    out += cell.text;
  } else if constexpr (column.exact_width) {
    column.draw(out, row, news, width);
  } else {
    const std::size_t start = out.size();
    column.draw(out, row, news, width);
    const std::size_t chars = align_left(out, start, width);
    if (chars > width) overflow += chars - width;
  }
  if constexpr (column.colour != nullptr) out += kReset;
}

template <bool kFull, std::size_t... I>
std::size_t draw_cells(std::string& out, const AlertRow& row, const AttachedNews* news, const Layout& layout,
                       std::index_sequence<I...> /*columns*/) {
  std::size_t overflow = 0;
  (draw_cell<I, kFull>(out, row, news, layout, overflow), ...);
  return overflow;
}

// The titles of the columns the layout shows, dimmed, in the frame.
void draw_header_line(std::string& text, const Layout& layout) {
  open_framed_line(text);
  text += kDim;
  for (const Column& column : kColumns) {
    if (!layout.shows(column.id)) continue;
    const std::size_t width = column.id == ColumnId::news ? layout.news_width() : column.width;
    text.append(column.gap, ' ');
    if (column.align == Align::right) {
      append_right(text, column.title, width);
    } else {
      const std::size_t start = text.size();
      text += column.title;
      align_left(text, start, width);
    }
  }
  text += kReset;
  close_framed_line(text);
}

void append_second_line(std::string& out, const AlertRow& row, const AttachedNews* news,
                        const Layout& layout) {
  // The text starts under the symbol and fills the row's width: the company line in all of it, the
  // headline after its ">> " (85 and 82 columns in the full layout).
  const std::size_t indent = layout.second_line_indent();
  const std::size_t width = std::max<std::size_t>(layout.second_line_width(), 8);
  open_framed_line(out);
  if (row.has_breaking_news) {
    out.append(indent, ' ');
    // Compared as 32-bit floats: a sentiment sent as 0.7 is exactly 0.7F.
    std::string_view colour = "\x1b[93m";
    if (row.news_sentiment && *row.news_sentiment >= 0.7F) colour = "\x1b[92m";
    if (row.news_sentiment && *row.news_sentiment <= -0.7F) colour = "\x1b[91m";
    out += colour;
    out += ">> "sv;
    const std::size_t start = out.size();
    const std::size_t shown = width - 3;
    // Longer headlines are cut to three characters fewer and "...": a headline of any length costs
    // what the line shows.
    const std::string_view headline = news                ? std::string_view(news->headline)
                                      : row.news_headline ? std::string_view(*row.news_headline)
                                                          : "Breaking news available";
    append_at_most(out, headline, (shown + 2) * 4);  // characters of up to 4 bytes
    cut_and_align_left(out, start, shown + 1, shown - 3, shown);
    out += kReset;
  } else {
    out += kDim;
    out.append(indent, ' ');
    const std::size_t start = out.size();

    out += row.company_name ? std::string_view(*row.company_name) : "--";
    if (chars_since(out, start) > 30) cut_with_ellipsis(out, start, 27);

    out += " | "sv;
    if (row.sector && row.industry) {
      const std::size_t sector_start = out.size();
      out += *row.sector;
      out += '/';
      out += *row.industry;
      if (chars_since(out, sector_start) >= 36) cut_with_ellipsis(out, sector_start, 32);
    } else if (row.sector || row.industry) {
      out += row.sector ? *row.sector : *row.industry;
    } else {
      out += "--"sv;
    }

    out += " | "sv;
    out += row.data_source ? std::string_view(*row.data_source) : "--";

    cut_and_align_left(out, start, width + 1, width - 3, width);
    out += kReset;
  }
  close_framed_line(out);
}

std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  return value % divisor < 0 ? quotient - 1 : quotient;
}

// HH:MM:SS of the value in its own offset. Drawn several times per frame, so worked out directly
// rather than through the full calendar date.
void append_clock_time(std::string& out, model::DateTime value) {
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  constexpr std::int64_t kSecondsPerDay = 86'400;
  const std::int64_t seconds = floor_div(value.unix_nanos, kNanosPerSecond) + value.offset_seconds;
  const auto of_day = static_cast<int>(seconds - floor_div(seconds, kSecondsPerDay) * kSecondsPerDay);
  const auto digit = [](int n) { return static_cast<char>('0' + n); };
  const int hour = of_day / 3600;
  const int minute = of_day / 60 % 60;
  const int second = of_day % 60;
  const std::array<char, 8> text = {digit(hour / 10),   digit(hour % 10),   ':',
                                    digit(minute / 10), digit(minute % 10), ':',
                                    digit(second / 10), digit(second % 10)};
  out.append(text.data(), text.size());
}

}  // namespace

Layout Layout::full() {
  Layout layout;
  layout.full_ = true;
  layout.shown_ = kAllColumns;
  layout.news_width_ = 12;
  layout.inner_width_ = kInnerWidth;
  layout.indent_ = 14;
  return layout;
}

Layout Layout::fitted(std::size_t columns) {
  constexpr std::size_t kFrameColumns = 3;  // the two bars and the space after the left one
  if (columns >= kInnerWidth + 2) return full();
  const std::size_t room = columns > kFrameColumns ? columns - kFrameColumns : 0;
  std::uint16_t shown = bit(ColumnId::time) | bit(ColumnId::kind) | bit(ColumnId::symbol) |
                        bit(ColumnId::price) | bit(ColumnId::move) | bit(ColumnId::tier);
  constexpr std::size_t kNarrowestNews = 12;
  for (const ColumnId next : {ColumnId::volume, ColumnId::news, ColumnId::floating, ColumnId::country,
                              ColumnId::bar_time, ColumnId::split}) {
    const auto with = static_cast<std::uint16_t>(shown | bit(next));
    if (content_width(with, kNarrowestNews) <= room) shown = with;
  }
  Layout layout;
  layout.full_ = false;
  layout.shown_ = shown;
  layout.news_width_ = kNarrowestNews;
  const std::size_t used = content_width(shown, kNarrowestNews);
  if ((shown & bit(ColumnId::news)) != 0 && room > used) layout.news_width_ += room - used;
  layout.inner_width_ = content_width(shown, layout.news_width_) + 1;
  layout.indent_ = content_width(shown & (bit(ColumnId::time) | bit(ColumnId::kind)), 0) + 1;
  return layout;
}

std::size_t append_row_lines(std::string& lines, const AlertList& alerts, std::size_t i, DisplayMode mode,
                             const Layout& layout) {
  const AlertRow& row = alerts[i];
  const AttachedNews* news = alerts.news(i);
  open_framed_line(lines);
  constexpr auto kCells = std::make_index_sequence<kColumns.size()>();
  const std::size_t overflow = layout.is_full() ? draw_cells<true>(lines, row, news, layout, kCells)
                                                : draw_cells<false>(lines, row, news, layout, kCells);
  close_framed_line(lines);
  if (mode == DisplayMode::standard) append_second_line(lines, row, news, layout);
  return layout.inner_width() + 2 + overflow;
}

namespace {

void draw_top_border(std::string& out, const Layout& layout) {
  out += kLineStart;
  out += kFrameColour;
  out += "┌"sv;
  constexpr std::string_view kTitle = "─ ALERTS ";
  const std::size_t title = std::min(layout.inner_width(), char_count(kTitle));
  out += at_most_chars(kTitle, title);
  append_rules(out, layout.inner_width() - title);
  out += "┐"sv;
  out += kReset;
  out += '\n';
}

void draw_empty_line(std::string& out, const Layout& layout) {
  out += kLineStart;
  out += kFrameColour;
  out += kBar;
  out.append(layout.inner_width(), ' ');
  out += kBar;
  out += kReset;
  out += '\n';
}

// A fixed line of the frame: the full layout's drawn once and copied, others drawn each time.
template <void (*Draw)(std::string&, const Layout&)>
void append_fixed_line(std::string& out, const Layout& layout) {
  if (!layout.is_full()) {
    Draw(out, layout);
    return;
  }
  static const std::string line = [] {
    std::string text;
    Draw(text, Layout::full());
    return text;
  }();
  out += line;
}

void append_top_border(std::string& out, const Layout& layout) {
  append_fixed_line<draw_top_border>(out, layout);
}

void append_header_line(std::string& out, const Layout& layout) {
  append_fixed_line<draw_header_line>(out, layout);
}

void append_empty_line(std::string& out, const Layout& layout) {
  append_fixed_line<draw_empty_line>(out, layout);
}

// A line of text inside the frame, padded to its width (the text fits inside).
void append_framed_text(std::string& out, std::string_view text, const Layout& layout) {
  open_framed_line(out);
  const std::size_t start = out.size();
  out += text;
  align_left(out, start, layout.inner_width() - 1);
  close_framed_line(out);
}

// The first line of a row that the search found, drawn at `line_start` of `out` as its last line: a
// mark in the space after the left bar ('>' for the match that n/N moved to, '*' for the others) and
// the row in reverse video up to the right bar.
void highlight_row_line(std::string& out, std::size_t line_start, bool current) {
  const std::size_t mark = line_start + kLineStart.size() + kFrameColour.size() + kBar.size() + kReset.size();
  const std::size_t close_size = kFrameColour.size() + kBar.size() + kReset.size() + 1;
  std::string cells = out.substr(mark + 1, out.size() - close_size - (mark + 1));
  for (std::size_t at = cells.find(kReset); at != std::string::npos; at = cells.find(kReset, at)) {
    cells.replace(at, kReset.size(), "\x1b[0;7m");
    at += 6;
  }
  out.resize(mark);
  out += kBold;
  out += current ? '>' : '*';
  out += "\x1b[0;7m";
  out += cells;
  out += kReset;
  close_framed_line(out);
}

// Where the frame starts: the bell and notifications that wait, the move to the table's top (or a
// cleared screen with the legend), then the blank line, the top border and the header.
void append_frame_start(std::string& out, const FrameContent& content, const Layout& layout) {
  if (content.bell) out += '\a';
  if (!content.notifications.empty()) out += content.notifications;
  if (content.clear_screen) {
    out += "\x1b[H\x1b[2J"sv;  // the table starts again at the screen's top
    if (content.legend) {
      // Raw mode does no output processing: each of the legend's lines starts with a carriage return.
      for (const char ch : legend_text(layout)) {
        out += ch;
        if (ch == '\n') out += '\r';
      }
    }
  } else {
    fmt::format_to(std::back_inserter(out), FMT_COMPILE("\x1b[{}A"), content.move_up);
  }
  out += kLineStart;
  out += '\n';
  append_top_border(out, layout);
  append_header_line(out, layout);
}

// A row's lines with the search's mark on its first line.
void append_marked_row(std::string& out, const ShownRow& row) {
  const std::size_t line_start = out.size();
  const std::size_t first_line_end = row.lines.find('\n') + 1;  // texts hold no line feed
  out += row.lines.substr(0, first_line_end);
  highlight_row_line(out, line_start, row.mark == RowMark::current_match);
  out += row.lines.substr(first_line_end);
}

// The rows' lines; returns the columns of the widest. Flattened so that each row's copy is the
// string's own inlined append, as it was when the display drew the rows itself (a call to append per
// row made a frame of 20 rows about 8 % slower).
[[gnu::flatten]] std::size_t append_rows(std::string& out, std::span<const ShownRow> rows) {
  std::size_t width = 0;
  for (const ShownRow& row : rows) {
    if (row.mark == RowMark::none) {
      out.append(row.lines);
    } else {
      append_marked_row(out, row);
    }
    width = std::max(width, row.width);
  }
  return width;
}

// The rows' lines, or the help in their place, then empty lines for the rest of the page. Returns the
// columns of the widest row.
std::size_t append_body(std::string& out, const FrameContent& content, const Layout& layout) {
  const std::size_t inner = layout.inner_width();
  const std::size_t room = content.page_rows * lines_per_row(content.mode);
  std::size_t used = 0;
  std::size_t width = 0;
  if (content.help != nullptr) {
    for (const std::string& line : *content.help) {
      append_framed_text(out, at_most_chars(line, inner - 2), layout);
      ++used;
    }
  } else {
    width = append_rows(out, content.rows);
    used = content.rows.size() * lines_per_row(content.mode);
  }
  for (; used < room; ++used) append_empty_line(out, layout);
  return width;
}

// The stats line (blank while it is not shown) and the prompt's line, each ending with a line feed.
// Returns the columns of the wider: the prompt's line, with its hint, may be wider than the frame.
std::size_t append_interactive_lines(std::string& out, const InteractiveLines& lines, std::size_t inner) {
  out += kLineStart;
  std::size_t width = 0;
  if (!lines.stats.empty()) {
    const std::string_view stats = at_most_chars(lines.stats, inner);
    out += kDim;
    out += ' ';
    out += stats;
    out += kReset;
    width = 1 + char_count(stats);
  }
  out += '\n';

  out += kLineStart;
  if (lines.prompt != nullptr) {
    const Prompt& prompt = *lines.prompt;
    // The end of a long text, so the cursor's place stays in sight.
    constexpr std::size_t kShownPromptChars = 40;
    const std::size_t chars = char_count(prompt.text);
    const std::string_view text =
        chars <= kShownPromptChars
            ? std::string_view(prompt.text)
            : std::string_view(prompt.text)
                  .substr(model::utf8::prefix_bytes(prompt.text, chars - kShownPromptChars));
    const bool filter = prompt.kind == Prompt::Kind::filter;
    const std::string_view label = filter ? "Filter: " : "Search: ";
    fmt::format_to(std::back_inserter(out), " {}{}{}_{}", kBold, label, text, kReset);
    std::string_view after;
    if (!prompt.error.empty()) {
      after = at_most_chars(prompt.error, 50);
      out += "  \x1b[91m"sv;
      out += after;
      out += kReset;
    } else if (lines.prompt_full) {
      after = "the text is at its limit (4 KiB)"sv;
      out += "  \x1b[91m"sv;
      out += after;
      out += kReset;
    } else {
      after = filter ? "symbols, tier:AB, kind:HLV - Enter applies, Esc cancels"sv
                     : "Enter searches, Esc cancels"sv;
      out += kDim;
      out += "  "sv;
      out += after;
      out += kReset;
    }
    width = std::max(width, 1 + label.size() + char_count(text) + 1 + 2 + char_count(after));
  } else if (!lines.message.empty()) {
    const std::string_view message = at_most_chars(lines.message, inner);
    out += ' ';
    out += message;
    width = std::max(width, 1 + char_count(message));
  }
  out += '\n';
  return width;
}

constexpr std::string_view kAutowrapOff = "\x1b[?7l";
constexpr std::string_view kAutowrapOn = "\x1b[?7h";

// The lines of the table area besides the rows: the blank line, the top border, the header and the
// bottom border; the interactive mode adds the stats line and the prompt's line below.
constexpr std::size_t kFixedLines = 4;
constexpr std::size_t kInteractiveExtraLines = 2;

}  // namespace

void append_bottom_border(std::string& out, std::string_view status_text, std::size_t inner_width) {
  const std::size_t length = char_count(status_text);
  const std::size_t room = length <= inner_width ? inner_width - length : 0;
  out += kLineStart;
  out += kFrameColour;
  out += "└"sv;
  append_rules(out, room / 2);
  out += kDim;
  out += status_text;
  out += kFrameColour;
  append_rules(out, room - room / 2);
  out += "┘"sv;
  out += kReset;
}

void build_status(std::string& out, const StatusParts& parts) {
  out = ' ';
  append_clock_time(out, parts.clock);
  const fmt::format_int held(parts.held);
  out += " - "sv;
  out.append(held.data(), held.size());
  out += " alerts"sv;
  if (!parts.mode.empty()) {
    out += " ("sv;
    out += parts.mode;
    out += ')';
  }
  if (!parts.version.empty()) {
    out += " - v"sv;
    out += parts.version;
  }
  out += parts.view;
  if (parts.stale) out += " - STALE"sv;
  if (!parts.link.empty()) {
    out += " - "sv;
    out += parts.link;
  }
  out += parts.note;
  out += parts.keys;
  if (parts.width > 0 && !parts.version.empty() && char_count(out) > parts.width) {
    StatusParts without_version = parts;
    without_version.version = {};
    build_status(out, without_version);
  }
}

std::string legend_text(const Layout& layout) {
  using model::AlertType;
  struct LegendKey {
    AlertType type;
    std::string_view code, label;
  };
  // Open momentum comes fourth here, unlike the kind order.
  static constexpr std::array<LegendKey, model::kAlertTypeCount> kKeys = {{
      {AlertType::hod_break, "H", " HOD Break  "},
      {AlertType::lod_break, "L", " LOD Break  "},
      {AlertType::volume_acceleration, "V", " Vol Accel  "},
      {AlertType::open_momentum, "O", " Open Mom  "},
      {AlertType::top_reversal, "T", " Top Rev  "},
      {AlertType::bottom_reversal, "B", " Bot Rev  "},
      {AlertType::squeeze, "S", " Squeeze  "},
      {AlertType::micro_squeeze, "M", " \u03BCSqueeze  "},
      {AlertType::fade_entry, "F", " Fade  "},
      {AlertType::hod_reversal, "R", " HOD Rev  "},
      {AlertType::lod_bounce, "D", " LOD Bnc"},
  }};
  std::string legend;
  const auto to_legend = std::back_inserter(legend);
  fmt::format_to(to_legend, "{1}Orlenta{0}\n", kReset, kBold);
  fmt::format_to(to_legend, "{1}Monitoring: vembrolix.alerts.evaluated{0}\n\n", kReset, kDim);
  fmt::format_to(to_legend, "{1}Alert Types:{0}\n  ", kReset, kDim);
  for (const LegendKey& key : kKeys) {
    fmt::format_to(to_legend, "{}{}{}{}", kind_colour(key.type), key.code, kReset, key.label);
  }
  fmt::format_to(to_legend, "\n\n{1}Quality Tiers:{0}\n", kReset, kDim);
  fmt::format_to(to_legend, "  {1}A{0} High  {2}B{0} Medium  {3}C{0} Low\n\n", kReset,
                 tier_colour(QualityTier::A), tier_colour(QualityTier::B), tier_colour(QualityTier::C));
  fmt::format_to(to_legend, "{1}Columns:{0}\n", kReset, kDim);
  for (const Column& column : kColumns) {
    if (!column.legend.empty() && layout.shows(column.id)) {
      fmt::format_to(to_legend, "  {} = {}\n", column.title, column.legend);
    }
  }
  legend += '\n';
  return legend;
}

std::size_t lines_per_row(DisplayMode mode) noexcept {
  return mode == DisplayMode::standard ? 2 : 1;
}

std::size_t table_area_lines(std::size_t rows, DisplayMode mode, bool interactive) noexcept {
  return rows * lines_per_row(mode) + kFixedLines + (interactive ? kInteractiveExtraLines : 0);
}

DrawnFrame draw_frame(std::string& out, const FrameContent& content, const Layout& layout,
                      TerminalSize terminal, std::string_view status) {
  const std::size_t inner = layout.inner_width();
  // The table as designed keeps its whole status line (a longer one widens the bottom border); a
  // layout fitted to the terminal, and the interactive mode's, keep it within the frame.
  const bool whole_status = layout.is_full() && content.interactive == nullptr;
  const std::string_view shown_status = whole_status ? status : at_most_chars(status, inner);

  const std::size_t start = out.size();
  append_frame_start(out, content, layout);
  const std::size_t rows_width = append_body(out, content, layout);
  append_bottom_border(out, shown_status, inner);
  out += '\n';
  const std::size_t below_width =
      content.interactive != nullptr ? append_interactive_lines(out, *content.interactive, inner) : 0;

  // Lines wider than the terminal are cut at its edge rather than wrapped, so that the move up at
  // the next frame's start lands on the area's top.
  const std::size_t width = std::max({inner + 2, rows_width, char_count(shown_status) + 2, below_width});
  const bool cut = terminal.known() && width > terminal.columns;
  if (cut) {
    out.insert(start, kAutowrapOff);
    out += kAutowrapOn;
  }
  return DrawnFrame{
      .lines = table_area_lines(content.page_rows, content.mode, content.interactive != nullptr), .cut = cut};
}

}  // namespace orlenta::display
