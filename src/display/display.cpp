#include "orlenta/display/display.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

#include "orlenta/display/screen_text.hpp"
#include "orlenta/model/alert_text.hpp"
#include "orlenta/model/utf8.hpp"

namespace orlenta::display {
namespace {

using namespace std::string_view_literals;
using model::AlertRow;
using model::QualityTier;
using model::utf8::char_count;

// "A" gives A, "B" gives B (either case), any other text C.
QualityTier parse_min_tier(const std::string& text) {
  if (text == "A" || text == "a") return QualityTier::A;
  if (text == "B" || text == "b") return QualityTier::B;
  return QualityTier::C;
}

// Room for a frame of plain rows, so a frame of ordinary alerts needs no allocation after the first.
constexpr std::size_t kReservedBytesPerLine = 320;
constexpr std::size_t kReservedLinesAtMost = 1024;

// Terminal notifications waiting for a frame, at most: a terminal that does not read for long gets
// the first ones, not an ever longer text.
constexpr std::size_t kMaxWaitingNotifications = std::size_t{16} * 1024;

}  // namespace

model::DateTime local_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return model::to_local(
      model::DateTime{.unix_nanos = static_cast<std::int64_t>(nanos), .offset_seconds = 0});
}

// What only the interactive mode keeps.
struct AlertDisplay::Interactive {
  explicit Interactive(std::size_t page_rows) : view(page_rows) {}
  InteractiveView view;
  SessionStats stats;
  std::string transport = "feed";
  std::optional<std::uint64_t> stale_after_s;
  std::vector<std::size_t> rows;     // reused by every render
  std::vector<std::string> scratch;  // the lines of the rows beyond the first page, drawn afresh
  // The frame's texts besides the rows, reused by every render.
  std::vector<std::string> help;
  std::string view_parts;
  std::string stats_text;
  InteractiveLines lines;
};

AlertDisplay::~AlertDisplay() = default;

AlertDisplay::AlertDisplay(const DisplayConfig& config, DisplayOutput& output, Clock clock,
                           std::string version)
    : output_(output),
      clock_(std::move(clock)),
      alerts_(config.max_alerts),
      display_lines_(config.display_lines),
      rows_shown_(display_lines_),
      audio_alerts_(config.audio_alerts),
      display_mode_(config.display_mode),
      min_tier_(parse_min_tier(config.min_tier)),
      table_height_(table_area_lines(display_lines_, display_mode_, config.interactive)),
      drawn_height_(table_height_),
      fit_(config.fit.value_or(config.interactive)),
      show_link_(config.show_link.value_or(config.interactive)),
      version_(std::move(version)),
      notify_(config.notify) {
  if (config.interactive) {
    interactive_ = std::make_unique<Interactive>(display_lines_);
    interactive_->stale_after_s = config.stale_after_s;
  }
  frame_.reserve(std::min(table_height_, kReservedLinesAtMost) * kReservedBytesPerLine);
  shown_rows_.reserve(display_lines_);
  status_.reserve(100);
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
  undrawn_ = !output_.takes_frames();
  if (!undrawn_) write_frame(now);
}

void AlertDisplay::append_notification(const AlertRow& row) {
  if (notifications_.size() >= kMaxWaitingNotifications) return;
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

void AlertDisplay::keep_paused_rows() {
  const bool frozen = interactive_->view.frozen();
  alerts_.keep_leaving_rows(frozen);
  interactive_->view.rows_changed(alerts_);
}

bool AlertDisplay::handle_key(const Key& key) {
  if (!interactive_) return false;
  const bool was_frozen = interactive_->view.frozen();
  const InteractiveView::Outcome outcome = interactive_->view.handle_key(key, alerts_);
  if (interactive_->view.frozen() != was_frozen) keep_paused_rows();
  switch (outcome) {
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

bool AlertDisplay::handle_keys(const std::vector<Key>& keys) {
  if (!interactive_) return false;
  bool redraw = false;
  for (const Key& key : keys) {
    const bool was_frozen = interactive_->view.frozen();
    const InteractiveView::Outcome outcome = interactive_->view.handle_key(key, alerts_);
    if (interactive_->view.frozen() != was_frozen) keep_paused_rows();
    if (outcome == InteractiveView::Outcome::quit) return true;
    redraw = redraw || outcome == InteractiveView::Outcome::redraw;
  }
  if (redraw) render();
  return false;
}

void AlertDisplay::link_changed(SessionStats::Link link, std::string_view text) {
  const std::int64_t now = clock_().unix_nanos;
  switch (link) {
    case SessionStats::Link::connected:
      link_.connected();
      break;
    case SessionStats::Link::disconnected:
      link_.lost(now, text);
      break;
    case SessionStats::Link::failed:
      link_.failed(now, text);
      break;
    case SessionStats::Link::waiting:
      break;
  }
  if (interactive_) {
    if (link == SessionStats::Link::connected) interactive_->stats.heard(now);
    if (interactive_->view.stats_shown() || show_link_) render();
  } else if (show_link_) {
    render();
  }
}

void AlertDisplay::server_status(bool connected) {
  const std::int64_t now = clock_().unix_nanos;
  link_.server_says(connected, now);
  if (interactive_) interactive_->stats.heard(now);
  if (show_link_) render();
}

void AlertDisplay::set_pause_handler(std::function<void()> handler) {
  if (interactive_) interactive_->view.set_pause_handler(std::move(handler));
}

void AlertDisplay::set_transport_name(std::string name) {
  if (interactive_) interactive_->transport = std::move(name);
}

void AlertDisplay::fit_to_terminal() {
  const Layout layout = fit_ && size_.known() ? Layout::fitted(size_.columns) : Layout::full();
  if (!(layout == layout_)) {
    layout_ = layout;
    alerts_.forget_drawn(rows_shown_);
  }
  std::size_t rows = display_lines_;
  if (size_.known()) {
    // The area and the line the cursor rests on below it must fit, or the move up to the area's
    // top stops at the screen's top and the newest rows are off screen.
    const std::size_t fixed = table_area_lines(0, display_mode_, interactive_ != nullptr) + 1;
    const std::size_t room = size_.lines > fixed ? size_.lines - fixed : 0;
    rows = std::min(rows, room / lines_per_row(display_mode_));
  }
  if (rows != rows_shown_) {
    alerts_.forget_drawn(std::max(rows, rows_shown_));
    rows_shown_ = rows;
    if (interactive_) interactive_->view.set_page_rows(rows);
  }
}

void AlertDisplay::set_terminal_size(TerminalSize size) {
  // A resized terminal moves what it holds: a narrower one may wrap the lines anew (tmux does), a
  // shorter one pushes lines into its history and a taller one pulls them back. The table's place
  // above the cursor is then unknown, and the next frame starts on a cleared screen.
  if (size.known() && size_.known() && !(size == size_)) clear_next_ = true;
  size_ = size;
  fit_to_terminal();
  render();
}

void AlertDisplay::size_at_start(TerminalSize size) {
  size_ = size;
  fit_to_terminal();
  drawn_height_ = table_area_lines(rows_shown_, display_mode_, interactive_ != nullptr);
}

void AlertDisplay::take_screen_again(TerminalSize size) {
  clear_next_ = true;
  size_ = size;
  fit_to_terminal();
  render();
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
  if (!output_.takes_frames()) {
    undrawn_ = true;  // drawn, with the newest state, once the output takes frames again
    return;
  }
  undrawn_ = false;
  write_frame(clock_());
}

std::string_view AlertDisplay::link_text(std::int64_t now) {
  if (!show_link_) return {};
  link_status_ = link_.status_text(now);
  return link_status_;
}

void AlertDisplay::write_frame(model::DateTime clock_time) {
  FrameContent content{.bell = bell_pending_,
                       .notifications = notifications_,
                       .move_up = drawn_height_,
                       .clear_screen = clear_next_,
                       .legend = legend_on_screen_,
                       .mode = display_mode_,
                       .page_rows = rows_shown_,
                       .rows = {},
                       .help = nullptr,
                       .interactive = nullptr};
  if (interactive_) {
    interactive_content(content, clock_time);
  } else {
    content.rows = first_rows(std::min(alerts_.size(), rows_shown_));
    build_status(status_,
                 StatusParts{.clock = clock_time,
                             .held = alerts_.size(),
                             .mode = display_mode_ == DisplayMode::standard ? "standard"sv : "compact"sv,
                             .version = version_,
                             .view = {},
                             .stale = false,
                             .link = link_text(clock_time.unix_nanos),
                             .note = status_note_ ? status_note_() : std::string(),
                             .keys = " - q "sv,
                             .width = layout_.is_full() ? 0 : layout_.inner_width()});
  }

  frame_.clear();
  const DrawnFrame drawn = draw_frame(frame_, content, layout_, size_, status_);
  hand_on_lines_leaving_first_page();
  bell_pending_ = false;
  notifications_.clear();
  clear_next_ = false;
  drawn_height_ = drawn.lines;
  if (drawn.cut && !autowrap_told_ && on_autowrap_off_) on_autowrap_off_();
  autowrap_told_ = autowrap_told_ || drawn.cut;
  output_.write_stdout(frame_);
}

void AlertDisplay::interactive_content(FrameContent& content, model::DateTime clock_time) {
  Interactive& state = *interactive_;
  const InteractiveView& view = state.view;
  const std::int64_t now = clock_time.unix_nanos;
  view.select_rows(alerts_, state.rows);
  if (view.help_open()) {
    state.help = help_lines(rows_shown_ * lines_per_row(display_mode_), layout_.inner_width() - 2);
    content.help = &state.help;
  } else {
    content.rows = interactive_rows();
  }
  state.view_parts = view.status_parts(state.rows.size());
  build_status(status_, StatusParts{.clock = clock_time,
                                    .held = alerts_.size(),
                                    .mode = {},
                                    .version = {},
                                    .view = state.view_parts,
                                    .stale = state.stats.stale(now, link_, state.stale_after_s),
                                    .link = link_text(now),
                                    .note = status_note_ ? status_note_() : std::string(),
                                    .keys = " - ? help - q "sv});
  state.stats_text.clear();
  if (view.stats_shown()) {
    state.stats_text =
        state.stats.line(now, state.transport, link_, state.stale_after_s, show_link_, layout_.inner_width());
  }
  state.lines = InteractiveLines{.stats = state.stats_text,
                                 .prompt = view.prompt() ? &*view.prompt() : nullptr,
                                 .prompt_full = view.prompt_full(),
                                 .message = view.message()};
  content.interactive = &state.lines;
}

std::span<const ShownRow> AlertDisplay::interactive_rows() {
  Interactive& state = *interactive_;
  const InteractiveView& view = state.view;
  const std::size_t count = state.rows.size();
  if (shown_rows_.size() < count) shown_rows_.resize(count);
  if (state.scratch.size() < count) state.scratch.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = state.rows[k];
    ShownRow& shown = shown_rows_[k];
    // The rows of the table's first page keep their lines, as in the plain table (the live view
    // shows them); any other row held may be shown here too (scrolled to, filtered, searched), and
    // is drawn afresh, so that a long list keeps no lines beyond a page.
    if (i < rows_shown_) {
      AlertList::DrawnLines kept = alerts_.drawn_lines(i);
      if (kept.lines.empty()) kept = keep_lines_of(i);
      shown.lines = kept.lines;
      shown.width = kept.width;
    } else {
      shown.width = draw_lines(i, state.scratch[k]);
      shown.lines = state.scratch[k];
    }
    shown.mark = RowMark::none;
    if (view.search_hit(alerts_, i)) {
      shown.mark = view.is_current_match(i) ? RowMark::current_match : RowMark::match;
    }
  }
  return {shown_rows_.data(), count};
}

std::span<const ShownRow> AlertDisplay::first_rows(std::size_t count) {
  // Every frame shows these, so the loop is kept to one look-up of each slot, with the fields written
  // in place into a list that only grows: a row built apart and copied in, or returned through
  // memory by a call per row, made a frame of 20 rows 20-50 % slower (its stores could not be
  // forwarded to the wider loads of the copy), and emptying and refilling the list cost 5 %.
  if (shown_rows_.size() < count) shown_rows_.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    AlertList::DrawnLines kept = alerts_.drawn_lines(i);
    if (kept.lines.empty()) kept = keep_lines_of(i);
    ShownRow& shown = shown_rows_[i];
    shown.lines = kept.lines;
    shown.width = kept.width;
    shown.mark = RowMark::none;
  }
  return {shown_rows_.data(), count};
}

AlertList::DrawnLines AlertDisplay::keep_lines_of(std::size_t i) {
  std::string lines;
  lines.swap(spare_lines_);
  lines.reserve(2 * kReservedBytesPerLine);
  lines.clear();
  const std::size_t width = append_row_lines(lines, alerts_, i, display_mode_, layout_);
  alerts_.keep_drawn(i, std::move(lines), width);
  return alerts_.drawn_lines(i);
}

std::size_t AlertDisplay::draw_lines(std::size_t i, std::string& lines) const {
  lines.clear();
  return append_row_lines(lines, alerts_, i, display_mode_, layout_);
}

void AlertDisplay::hand_on_lines_leaving_first_page() {
  // Every push is followed by a frame, so the row just past the first page is the one that has just
  // left it; it is not drawn from kept lines again, and its buffer serves the next new row (no
  // allocation per alert).
  if (alerts_.size() <= rows_shown_) return;
  std::string lines = alerts_.take_drawn(rows_shown_);
  if (lines.capacity() > spare_lines_.capacity()) spare_lines_ = std::move(lines);
}

void AlertDisplay::show_legend() {
  output_.write_stderr(legend_text(layout_));
  output_.write_stdout(std::string(drawn_height_, '\n'));
}

void AlertDisplay::finish() {
  const std::size_t height = drawn_height_;
  std::string out = fmt::format("\x1b[{}A\r", height);
  for (std::size_t i = 0; i < height; ++i) out += "\x1b[K\n";
  fmt::format_to(std::back_inserter(out), "\x1b[{}A\r", height);
  output_.write_stdout(out);
}

}  // namespace orlenta::display
