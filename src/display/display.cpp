#include "orlenta/display/display.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

#include "orlenta/display/number_text.hpp"
#include "orlenta/display/screen_text.hpp"
#include "orlenta/model/alert_text.hpp"
#include "orlenta/model/utf8.hpp"

namespace orlenta::display {
namespace {

using namespace std::string_view_literals;
using model::AlertRow;
using model::QualityTier;

void fetch_row_ahead(const AlertRow& row) noexcept {
  constexpr std::size_t kCacheLine = 64;
  const auto* bytes = reinterpret_cast<const char*>(&row);
  for (std::size_t offset = 0; offset < sizeof(AlertRow); offset += kCacheLine)
    __builtin_prefetch(bytes + offset);
}

// The heap blocks that freeing the row writes to (a short text lives inside the row itself).
void fetch_texts_ahead(const AlertRow& row) noexcept {
  const auto fetch = [](const std::string& text) { __builtin_prefetch(text.data(), 1); };
  for (const std::string* text :
       {&row.symbol, &row.alert_type_display, &row.volume_display, &row.tier_display, &row.details}) {
    fetch(*text);
  }
  for (const std::optional<std::string>* text :
       {&row.country, &row.float_display, &row.market_cap_display, &row.company_name, &row.sector,
        &row.industry, &row.data_source, &row.latest_news_ts, &row.news_headline, &row.subscription_type}) {
    if (*text) fetch(**text);
  }
  for (const std::vector<std::string>* texts :
       {&row.reasoning, &row.reversal_signals, &row.breaking_news_keywords}) {
    if (!texts->empty()) __builtin_prefetch(texts->data(), 1);
  }
}

// Four bytes per row keep the hashes of a thousand rows in a few kilobytes; a clash only costs a
// comparison of the symbols.
std::uint32_t symbol_hash(std::string_view symbol) noexcept {
  return static_cast<std::uint32_t>(std::hash<std::string_view>{}(symbol));
}

// The first index in [from, to) whose hash is `hash`, or `to`. Blocks of 16 are compared without a
// branch per hash, which the compiler turns into a few vector compares: news for a symbol looks at
// every row held, and a branch per row made the walk a few per cent of a flood's CPU.
std::size_t find_hash(const std::uint32_t* hashes, std::size_t from, std::size_t to, std::uint32_t hash) {
  constexpr std::size_t kBlock = 16;
  std::size_t i = from;
  for (; i + kBlock <= to; i += kBlock) {
    unsigned found = 0;
    for (std::size_t k = 0; k < kBlock; ++k) found |= static_cast<unsigned>(hashes[i + k] == hash);
    if (found != 0) break;
  }
  for (; i < to; ++i) {
    if (hashes[i] == hash) return i;
  }
  return to;
}

constexpr std::size_t kInnerWidth = 100;  // columns between the frame's vertical bars
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kFrameColour = "\x1b[36m";
// Raw mode does no output processing: each line starts with a carriage return and an erase-line.
constexpr std::string_view kLineStart = "\r\x1b[K";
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

std::size_t chars_since(const std::string& out, std::size_t start) {
  return char_count(std::string_view(out).substr(start));
}

// The text written since `start`, left-aligned: spaces after it up to `width` characters.
void align_left(std::string& out, std::size_t start, std::size_t width) {
  const std::size_t chars = chars_since(out, start);
  if (chars < width) out.append(width - chars, ' ');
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

const std::string& top_border() {
  static const std::string line = [] {
    std::string text = fmt::format("{}{}┌─ ALERTS ", kLineStart, kFrameColour);
    append_rules(text, 91);
    text += fmt::format("┐{}\n", kReset);
    return text;
  }();
  return line;
}

const std::string& empty_framed_line() {
  static const std::string line =
      fmt::format("{0}{1}{2}{3:{4}}{2}{5}\n", kLineStart, kFrameColour, kBar, "", kInnerWidth, kReset);
  return line;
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

std::size_t lines_per_alert(DisplayMode mode) {
  return mode == DisplayMode::standard ? 2 : 1;
}

// "A" gives A, "B" gives B (either case), any other text C.
QualityTier parse_min_tier(const std::string& text) {
  if (text == "A" || text == "a") return QualityTier::A;
  if (text == "B" || text == "b") return QualityTier::B;
  return QualityTier::C;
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
  std::size_t gap;
  std::string_view title;
  std::size_t width;
  Align align;
  bool exact_width;
  std::string_view (*colour)(const AlertRow& row);
  void (*draw)(std::string& out, const AlertRow& row, const AttachedNews* news);
  Cell (*text)(const AlertRow& row, NumberText& buffer);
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

void draw_time(std::string& out, const AlertRow& row, const AttachedNews* /*news*/) {
  out += '(';
  append_clock_time(out, row.timestamp);
  out += ')';
}

void draw_kind(std::string& out, const AlertRow& row, const AttachedNews* /*news*/) {
  model::utf8::append(out, row.alert_type_code);
}

void draw_symbol(std::string& out, const AlertRow& row, const AttachedNews* /*news*/) {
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

void draw_tier(std::string& out, const AlertRow& row, const AttachedNews* /*news*/) {
  out += row.tier_display;
}

void draw_bar_time(std::string& out, const AlertRow& row, const AttachedNews* /*news*/) {
  if (row.bar_timestamp) {
    append_clock_time(out, *row.bar_timestamp);
  } else {
    out += "--------";
  }
}

// The keywords joined by commas; 13 bytes or more are cut to 9 characters (36 bytes at most) and
// "...", so the joining stops there and a list of any length costs what the column shows.
void draw_news_keywords(std::string& out, const AlertRow& row, const AttachedNews* news) {
  const std::vector<std::string>& keywords = news ? news->keywords : row.breaking_news_keywords;
  if (!row.has_breaking_news || keywords.empty()) return;
  const std::size_t start = out.size();
  append_at_most(out, keywords.front(), 40);
  for (auto keyword = keywords.begin() + 1; keyword != keywords.end() && out.size() - start < 13; ++keyword) {
    out += ',';
    append_at_most(out, *keyword, 40);
  }
  if (out.size() - start >= 13) cut_with_ellipsis(out, start, 9);  // bytes, not characters
}

constexpr Column left(std::size_t gap, std::string_view title, std::size_t width, bool exact_width,
                      std::string_view (*colour)(const AlertRow&),
                      void (*draw)(std::string&, const AlertRow&, const AttachedNews*)) {
  return Column{gap, title, width, Align::left, exact_width, colour, draw, nullptr};
}
constexpr Column right(std::string_view title, std::size_t width,
                       Cell (*text)(const AlertRow&, NumberText&)) {
  return Column{1, title, width, Align::right, false, nullptr, nullptr, text};
}

constexpr std::array kColumns = {
    left(0, "(ALRT)", 10, true, dim_colour, draw_time),
    left(2, "T", 1, true, row_kind_colour, draw_kind),
    left(1, "SYMBOL", 6, false, row_tier_colour, draw_symbol),
    right("PRICE", 8, price_text),
    right("MOVE%", 8, move_text),
    right("VOLUME", 14, volume_text),
    right("CTY", 3, country_text),
    right("FLOAT", 11, float_text),
    right("RS", 5, reverse_split_text),
    left(1, "T", 1, true, row_tier_colour, draw_tier),
    // Right-aligned in the header; its values, a time or dashes, always fill it.
    Column{1, "BARTIME", 8, Align::right, true, dim_colour, draw_bar_time, nullptr},
    left(1, "NEWS", 12, false, nullptr, draw_news_keywords),
};

// One cell of a row. The column is a constant here, so that drawing a row costs what code written
// out column by column would (measured: a loop over the table at run time drew a frame 15% slower).
template <std::size_t I>
void draw_cell(std::string& out, const AlertRow& row, const AttachedNews* news) {
  constexpr Column column = kColumns[I];
  out.append(column.gap, ' ');
  if constexpr (column.colour != nullptr) out += column.colour(row);
  if constexpr (column.text != nullptr) {
    NumberText buffer;
    const Cell cell = column.text(row, buffer);
    const std::size_t chars = cell.chars != Cell::kCount ? cell.chars : char_count(cell.text);
    if (chars < column.width) out.append(column.width - chars, ' ');
    out += cell.text;
  } else if constexpr (column.exact_width) {
    column.draw(out, row, news);
  } else {
    const std::size_t start = out.size();
    column.draw(out, row, news);
    align_left(out, start, column.width);
  }
  if constexpr (column.colour != nullptr) out += kReset;
}

template <std::size_t... I>
void draw_cells(std::string& out, const AlertRow& row, const AttachedNews* news,
                std::index_sequence<I...> /*columns*/) {
  (draw_cell<I>(out, row, news), ...);
}

// The titles of the columns, dimmed, in the frame.
const std::string& header_line() {
  static const std::string line = [] {
    std::string text;
    open_framed_line(text);
    text += kDim;
    for (const Column& column : kColumns) {
      text.append(column.gap, ' ');
      if (column.align == Align::right) {
        append_right(text, column.title, column.width);
      } else {
        const std::size_t start = text.size();
        text += column.title;
        align_left(text, start, column.width);
      }
    }
    text += kReset;
    close_framed_line(text);
    return text;
  }();
  return line;
}

// The first line of a row that the search found: a mark in the space after the left bar ('>' for the
// match that n/N moved to, '*' for the others) and the row in reverse video up to the right bar.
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

// A line of text inside the frame, padded to its width (the text is at most 99 characters).
void append_framed_text(std::string& out, std::string_view text) {
  open_framed_line(out);
  const std::size_t start = out.size();
  out += text;
  align_left(out, start, kInnerWidth - 1);
  close_framed_line(out);
}

// The first `chars` characters of `text`.
std::string_view at_most_chars(std::string_view text, std::size_t chars) {
  return text.substr(0, model::utf8::prefix_bytes(text, chars));
}

// The lines below the bottom border in interactive mode: the stats line and the prompt's line.
constexpr std::size_t kInteractiveExtraLines = 2;

// Room for a frame of plain rows, so a frame of ordinary alerts needs no allocation after the first.
constexpr std::size_t kReservedBytesPerLine = 320;
constexpr std::size_t kReservedLinesAtMost = 1024;

}  // namespace

model::DateTime local_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return model::to_local(
      model::DateTime{.unix_nanos = static_cast<std::int64_t>(nanos), .offset_seconds = 0});
}

void append_bottom_border(std::string& out, std::string_view status_text) {
  const std::size_t length = char_count(status_text);
  const std::size_t room = length <= kInnerWidth ? kInnerWidth - length : 0;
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

// What only the interactive mode keeps.
struct AlertDisplay::Interactive {
  explicit Interactive(std::size_t page_rows) : view(page_rows) {}
  InteractiveView view;
  SessionStats stats;
  std::string transport = "feed";
  std::optional<std::uint64_t> stale_after_s;
  std::vector<std::size_t> rows;  // reused by every render
  std::string scratch;            // the lines of a row beyond the first page, drawn afresh
};

AlertDisplay::~AlertDisplay() = default;

AlertDisplay::AlertDisplay(const DisplayConfig& config, DisplayOutput& output, Clock clock,
                           std::string version)
    : output_(output),
      clock_(std::move(clock)),
      alerts_(config.max_alerts),
      display_lines_(config.display_lines),
      audio_alerts_(config.audio_alerts),
      display_mode_(config.display_mode),
      min_tier_(parse_min_tier(config.min_tier)),
      table_height_(display_lines_ * lines_per_alert(display_mode_) + 4 +
                    (config.interactive ? kInteractiveExtraLines : 0)),
      version_(std::move(version)),
      notify_(config.notify) {
  if (config.interactive) {
    interactive_ = std::make_unique<Interactive>(display_lines_);
    interactive_->stale_after_s = config.stale_after_s;
  }
  frame_.reserve(std::min(table_height_, kReservedLinesAtMost) * kReservedBytesPerLine);
  status_.reserve(kInnerWidth);
}

void AlertList::push_front(std::unique_ptr<model::AlertRow> row) {
  if (capacity_ == 0) return;
  if (size_ == slots_.size() && size_ < capacity_) {
    // Room for more: the rows move, oldest last, into slots twice as many (at most the capacity).
    const std::size_t slots = std::min(capacity_, std::max<std::size_t>(16, 2 * slots_.size()));
    std::vector<Slot> grown;
    std::vector<std::uint32_t> hashes;
    grown.reserve(slots);
    hashes.reserve(slots);
    for (std::size_t i = 0; i < size_; ++i) {
      const std::size_t at = (head_ + i) % slots_.size();
      grown.push_back(std::move(slots_[at]));
      hashes.push_back(symbol_hashes_[at]);
    }
    grown.resize(slots);
    hashes.resize(slots);
    slots_ = std::move(grown);
    symbol_hashes_ = std::move(hashes);
    head_ = 0;
  }
  // The slot before the newest: a free one, or, when the list is full, the oldest row's.
  head_ = (head_ + slots_.size() - 1) % slots_.size();
  symbol_hashes_[head_] = symbol_hash(row->symbol);
  slots_[head_].row = std::move(row);
  slots_[head_].news.reset();
  slots_[head_].drawn.clear();
  if (size_ < slots_.size()) ++size_;
  if (size_ == slots_.size() && size_ >= 3) {
    // Full: each push frees the oldest row, whose twenty-odd texts were written a thousand alerts ago
    // and have left the cache (a miss for each, a tenth of the time per alert). They are fetched ahead
    // instead, the row two pushes away first (its own lines) and then its texts, so that the misses
    // overlap with decoding and drawing the alerts between.
    const std::size_t n = slots_.size();
    fetch_texts_ahead(*slots_[(head_ + n - 1) % n].row);
    fetch_row_ahead(*slots_[(head_ + n - 2) % n].row);
  }
}

std::size_t AlertList::find_symbol(std::string_view symbol, std::size_t from) const {
  if (from >= size_) return size_;
  const std::uint32_t hash = symbol_hash(symbol);
  // The rows from `from` on lie in at most two runs of slots: up to the ring's end, and from its start.
  const std::size_t slots = slots_.size();
  const std::size_t start = (head_ + from) % slots;
  const std::size_t first_run = std::min(size_ - from, slots - start);
  struct Run {
    std::size_t begin;  // slots [begin, end) hold rows first_row, first_row + 1, ...
    std::size_t end;
    std::size_t first_row;
  };
  const std::uint32_t* hashes = symbol_hashes_.data();
  for (const Run run :
       {Run{start, start + first_run, from}, Run{0, size_ - from - first_run, from + first_run}}) {
    for (std::size_t at = find_hash(hashes, run.begin, run.end, hash); at < run.end;
         at = find_hash(hashes, at + 1, run.end, hash)) {
      if (slots_[at].row->symbol == symbol) return run.first_row + (at - run.begin);
    }
  }
  return size_;
}

void AlertList::attach(std::size_t i, std::shared_ptr<const AttachedNews> news,
                       std::optional<float> sentiment) {
  Slot& attached = slot(i);
  attached.row->has_breaking_news = true;
  if (sentiment) attached.row->news_sentiment = sentiment;
  attached.news = std::move(news);
  attached.drawn.clear();
}

void AlertDisplay::add_alert(std::unique_ptr<model::AlertRow> row, Arrival arrival) {
  if (row->tier > min_tier_) {  // a smaller tier is a better one
    if (interactive_) interactive_->stats.heard(clock_().unix_nanos);
    return;
  }
  // The bell leaves with the frame, in the same write; alerts of the past ring nothing.
  const QualityTier tier = row->tier;
  const bool ring = tier == QualityTier::A && arrival == Arrival::live;
  if (audio_alerts_ && ring) bell_pending_ = true;
  replace_control_chars(*row);
  if (ring) {
    if (notify_ != NotifySequence::none) append_notification(*row);
    if (on_tier_a_) on_tier_a_(*row);
  }
  if (!interactive_) {
    alerts_.push_front(std::move(row));
    render();
    return;
  }
  const model::DateTime now = clock_();  // one reading for the stats and the frame
  interactive_->stats.alert_received(tier, now.unix_nanos);
  interactive_->view.alert_arriving(alerts_);
  alerts_.push_front(std::move(row));
  interactive_->view.alert_added(alerts_);
  render_interactive(now);
}

void AlertDisplay::append_notification(const AlertRow& row) {
  // The texts are the row's own, control characters already replaced, so none can end the sequence.
  const std::string body =
      fmt::format("{} {} ${:.2f} {:+.2f}% (tier A)", row.symbol,
                  model::alert_type_display_name(row.alert_type), row.price, row.move_percent);
  if (notify_ == NotifySequence::osc9) {
    fmt::format_to(std::back_inserter(notifications_), "\x1b]9;Orlenta: {}\a", body);
  } else {
    fmt::format_to(std::back_inserter(notifications_), "\x1b]777;notify;Orlenta;{}\a", body);
  }
}

bool AlertDisplay::handle_key(const Key& key) {
  if (!interactive_) return false;
  switch (interactive_->view.handle_key(key, alerts_)) {
    case InteractiveView::Outcome::quit:
      return true;
    case InteractiveView::Outcome::redraw:
      render();
      break;
    case InteractiveView::Outcome::nothing:
      break;
  }
  return false;
}

void AlertDisplay::link_changed(SessionStats::Link link) {
  if (!interactive_) return;
  switch (link) {
    case SessionStats::Link::connected:
      interactive_->stats.connected(clock_().unix_nanos);
      break;
    case SessionStats::Link::disconnected:
      interactive_->stats.disconnected();
      break;
    case SessionStats::Link::failed:
      interactive_->stats.failed();
      break;
    case SessionStats::Link::waiting:
      break;
  }
  if (interactive_->view.stats_shown()) render();
}

void AlertDisplay::set_pause_handler(std::function<void()> handler) {
  if (interactive_) interactive_->view.set_pause_handler(std::move(handler));
}

void AlertDisplay::set_transport_name(std::string name) {
  if (interactive_) interactive_->transport = std::move(name);
}

void AlertDisplay::attach_news(std::string_view symbol, std::string_view headline,
                               const std::optional<std::string>& time_text,
                               const std::vector<std::string>& keywords, std::optional<float> sentiment) {
  // Rows hold their symbols with control characters replaced; match the news symbol the same way.
  if (interactive_) interactive_->stats.heard(clock_().unix_nanos);
  std::string wanted(symbol);
  replace_control_chars(wanted);
  std::shared_ptr<AttachedNews> news;
  for (std::size_t i = alerts_.find_symbol(wanted); i < alerts_.size();
       i = alerts_.find_symbol(wanted, i + 1)) {
    if (!news) {
      news = std::make_shared<AttachedNews>(AttachedNews{std::string(headline), time_text, keywords});
      replace_control_chars(news->headline);
      for (std::string& keyword : news->keywords) replace_control_chars(keyword);
    }
    alerts_.attach(i, news, sentiment);
  }
  if (news) render();
}

void AlertDisplay::render() {
  if (interactive_) {
    render_interactive(clock_());
    return;
  }
  std::string& out = frame_;
  out.clear();
  append_frame_start(out);

  const std::size_t drawn = std::min(alerts_.size(), display_lines_);
  for (std::size_t i = 0; i < drawn; ++i) out += lines_of(i);
  hand_on_lines_leaving_first_page();
  const std::size_t padding_lines = (display_lines_ - drawn) * lines_per_alert(display_mode_);
  for (std::size_t i = 0; i < padding_lines; ++i) out += empty_framed_line();

  status_ = ' ';
  append_clock_time(status_, clock_());
  const fmt::format_int held(alerts_.size());
  status_ += " - "sv;
  status_.append(held.data(), held.size());
  status_ += " alerts ("sv;
  status_ += display_mode_ == DisplayMode::standard ? "standard"sv : "compact"sv;
  status_ += ") - v"sv;
  status_ += version_;
  if (status_note_) status_ += status_note_();
  status_ += " - q "sv;
  append_bottom_border(out, status_);
  out += '\n';
  output_.write_stdout(out);
}

void AlertDisplay::append_frame_start(std::string& out) {
  if (bell_pending_) {
    out += '\a';
    bell_pending_ = false;
  }
  if (!notifications_.empty()) {
    out += notifications_;
    notifications_.clear();
  }
  fmt::format_to(std::back_inserter(out), FMT_COMPILE("\x1b[{}A"), table_height_);
  out += kLineStart;
  out += '\n';
  out += top_border();
  out += header_line();
}

void AlertDisplay::render_interactive(model::DateTime clock_time) {
  Interactive& state = *interactive_;
  const InteractiveView& view = state.view;
  const std::int64_t now = clock_time.unix_nanos;
  std::string& out = frame_;
  out.clear();
  append_frame_start(out);

  const std::size_t room = display_lines_ * lines_per_alert(display_mode_);
  std::size_t used = 0;
  state.rows.clear();
  if (view.help_open()) {
    for (const std::string& line : help_lines(room, kInnerWidth - 2)) {
      append_framed_text(out, at_most_chars(line, kInnerWidth - 2));
      ++used;
    }
  } else {
    view.select_rows(alerts_, state.rows);
    for (const std::size_t i : state.rows) {
      // The rows of the table's first page keep their lines, as in the plain table (the live view
      // shows them); any other row held may be shown here too (scrolled to, filtered, searched), and
      // is drawn afresh, so that a long list keeps no lines beyond a page.
      const std::string& lines = i < display_lines_ ? lines_of(i) : draw_lines(i, state.scratch);
      if (view.search_hit(alerts_, i)) {
        const std::size_t line_start = out.size();
        const std::size_t first_line_end = lines.find('\n') + 1;  // texts hold no line feed
        out.append(lines, 0, first_line_end);
        highlight_row_line(out, line_start, view.is_current_match(i));
        out.append(lines, first_line_end);
      } else {
        out += lines;
      }
      used += lines_per_alert(display_mode_);
    }
  }
  hand_on_lines_leaving_first_page();
  for (; used < room; ++used) out += empty_framed_line();

  status_ = ' ';
  append_clock_time(status_, clock_time);
  fmt::format_to(std::back_inserter(status_), " - {} alerts", alerts_.size());
  if (view.help_open()) view.select_rows(alerts_, state.rows);  // for the position
  status_ += view.status_parts(state.rows.size());
  if (state.stats.stale(now, state.stale_after_s)) status_ += " - STALE";
  if (status_note_) status_ += status_note_();
  status_ += " - ? help - q ";
  append_bottom_border(out, at_most_chars(status_, kInnerWidth));
  out += '\n';

  out += kLineStart;
  if (view.stats_shown()) {
    out += kDim;
    out += ' ';
    out += at_most_chars(state.stats.line(now, state.transport, state.stale_after_s), kInnerWidth);
    out += kReset;
  }
  out += '\n';

  out += kLineStart;
  if (const auto& prompt = view.prompt()) {
    // The end of a long text, so the cursor's place stays in sight.
    constexpr std::size_t kShownPromptChars = 40;
    const std::size_t chars = char_count(prompt->text);
    const std::string_view text =
        chars <= kShownPromptChars
            ? std::string_view(prompt->text)
            : std::string_view(prompt->text)
                  .substr(model::utf8::prefix_bytes(prompt->text, chars - kShownPromptChars));
    const bool filter = prompt->kind == Prompt::Kind::filter;
    fmt::format_to(std::back_inserter(out), " {}{}{}_{}", kBold, filter ? "Filter: " : "Search: ", text,
                   kReset);
    if (!prompt->error.empty()) {
      fmt::format_to(std::back_inserter(out), "  \x1b[91m{}{}", at_most_chars(prompt->error, 50), kReset);
    } else {
      out += kDim;
      out += filter ? "  symbols, tier:AB, kind:HLV - Enter applies, Esc cancels"
                    : "  Enter searches, Esc cancels";
      out += kReset;
    }
  } else if (!view.message().empty()) {
    out += ' ';
    out += at_most_chars(view.message(), kInnerWidth);
  }
  out += '\n';
  output_.write_stdout(out);
}

const std::string& AlertDisplay::lines_of(std::size_t i) {
  if (alerts_.drawn(i).empty()) {
    std::string lines;
    lines.swap(spare_lines_);
    lines.reserve(2 * kReservedBytesPerLine);
    alerts_.keep_drawn(i, std::move(draw_lines(i, lines)));
  }
  return alerts_.drawn(i);
}

std::string& AlertDisplay::draw_lines(std::size_t i, std::string& lines) const {
  lines.clear();
  append_row_line(lines, alerts_[i], alerts_.news(i));
  if (display_mode_ == DisplayMode::standard) append_second_line(lines, alerts_[i], alerts_.news(i));
  return lines;
}

void AlertDisplay::hand_on_lines_leaving_first_page() {
  // Every push is followed by a frame, so the row just past the first page is the one that has just
  // left it; it is not drawn from kept lines again, and its buffer serves the next new row (no
  // allocation per alert).
  if (alerts_.size() <= display_lines_) return;
  std::string lines = alerts_.take_drawn(display_lines_);
  if (lines.capacity() > spare_lines_.capacity()) spare_lines_ = std::move(lines);
}

void AlertDisplay::append_row_line(std::string& out, const AlertRow& row, const AttachedNews* news) const {
  open_framed_line(out);
  draw_cells(out, row, news, std::make_index_sequence<kColumns.size()>());
  close_framed_line(out);
}

void AlertDisplay::append_second_line(std::string& out, const AlertRow& row, const AttachedNews* news) const {
  open_framed_line(out);
  if (row.has_breaking_news) {
    out.append(14, ' ');
    // Compared as 32-bit floats: a sentiment sent as 0.7 is exactly 0.7F.
    std::string_view colour = "\x1b[93m";
    if (row.news_sentiment && *row.news_sentiment >= 0.7F) colour = "\x1b[92m";
    if (row.news_sentiment && *row.news_sentiment <= -0.7F) colour = "\x1b[91m";
    out += colour;
    out += ">> "sv;
    const std::size_t start = out.size();
    // 83 characters or more are cut to 79: a headline of any length costs what the line shows.
    const std::string_view headline = news                ? std::string_view(news->headline)
                                      : row.news_headline ? std::string_view(*row.news_headline)
                                                          : "Breaking news available";
    append_at_most(out, headline, std::size_t{84} * 4);  // 84 characters of up to 4 bytes
    cut_and_align_left(out, start, 83, 79, 82);
    out += kReset;
  } else {
    out += kDim;
    out.append(14, ' ');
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

    cut_and_align_left(out, start, 86, 82, 85);
    out += kReset;
  }
  close_framed_line(out);
}

void AlertDisplay::show_legend() {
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
  legend += "  RS = Reverse Split Date (if recent)\n";
  legend += "  NEWS = Breaking News Keywords\n\n";
  output_.write_stderr(legend);
  output_.write_stdout(std::string(table_height_, '\n'));
}

void AlertDisplay::finish() {
  std::string out = fmt::format("\x1b[{}A\r", table_height_);
  for (std::size_t i = 0; i < table_height_; ++i) out += "\x1b[K\n";
  fmt::format_to(std::back_inserter(out), "\x1b[{}A\r", table_height_);
  output_.write_stdout(out);
}

}  // namespace orlenta::display
