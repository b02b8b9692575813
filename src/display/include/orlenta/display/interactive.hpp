#pragma once

// The interactive mode's state: a frozen view that can scroll, a filter, a search, the stats line,
// the help overlay and the one-line prompt. Plain state driven by keys; the display draws it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orlenta/display/key.hpp"
#include "orlenta/display/link_state.hpp"
#include "orlenta/model/alert_row.hpp"

namespace orlenta::display {

class AlertList;

// Which alerts the view shows: symbols (any of them), tiers (any of them) and kinds (any of them);
// every kind of term that is given must match.
struct AlertFilter {
  std::vector<std::string> symbols;  // upper case
  std::uint8_t tiers = 0;            // one bit per QualityTier; 0 takes any
  std::uint16_t kinds = 0;           // one bit per AlertType; 0 takes any
  std::string text;                  // as typed, for the status line and the next edit

  bool active() const noexcept { return !symbols.empty() || tiers != 0 || kinds != 0; }
  bool matches(const model::AlertRow& row) const noexcept;
};

// "AAPL,TSLA tier:AB kind:HLV" (terms separated by spaces, symbols also by commas, letters in either
// case). An empty text is no filter. A bad term gives its error text.
std::variant<AlertFilter, std::string> parse_filter(std::string_view text);

// True when `text` contains `part`, ASCII letters compared in either case.
bool contains_ignoring_case(std::string_view text, std::string_view part) noexcept;

// The figures of the stats line, kept as events come. Times are Unix nanoseconds.
class SessionStats {
 public:
  using Link = LinkState::Link;

  void alert_received(model::QualityTier tier, std::int64_t now);
  // Anything heard from the service: an alert, news, a (re)connection.
  void heard(std::int64_t now);

  // Over the last minute, or since the first event when that is less.
  double alerts_per_second(std::int64_t now) const;
  // Connected, and nothing heard for longer than `stale_after_s` seconds (never without it).
  bool stale(std::int64_t now, const LinkState& link, std::optional<std::uint64_t> stale_after_s) const;
  // "12.5/s (1 min) | A 3 B 12 C 40 | newest 2s ago | WebSocket connected | reconnects 0", and with
  // `show_error` the link's last error after it. A line longer than `width` characters is shortened
  // step by step: "12.5/s", then "newest 2s", "STALE 31s" and "error: ...", then without the counts
  // per tier (what is still longer, the frame cuts).
  std::string line(std::int64_t now, std::string_view transport, const LinkState& link,
                   std::optional<std::uint64_t> stale_after_s, bool show_error, std::size_t width) const;

 private:
  static constexpr std::size_t kSeconds = 60;
  std::array<std::uint32_t, kSeconds> per_second_{};
  std::array<std::int64_t, kSeconds> bucket_second_{};  // the second each bucket counts
  std::optional<std::int64_t> started_;
  std::array<std::uint64_t, 3> per_tier_{};
  std::optional<std::int64_t> newest_alert_;
  std::optional<std::int64_t> last_heard_;
};

// The one-line prompt under the table.
struct Prompt {
  enum class Kind { filter, search };
  Kind kind = Kind::filter;
  std::string text;
  std::string error;  // of the last Enter, shown after the text
};

// The lines of the help overlay, laid out for `lines` lines of at most `width` characters.
std::vector<std::string> help_lines(std::size_t lines, std::size_t width);

// The view over the held alerts (index 0 the newest), `page_rows` alerts at a time.
class InteractiveView {
 public:
  enum class Outcome { nothing, redraw, quit };

  explicit InteractiveView(std::size_t page_rows) : page_rows_(page_rows) {}
  // The terminal's height changed: this many rows fit a page.
  void set_page_rows(std::size_t rows) { page_rows_ = rows; }

  Outcome handle_key(const Key& key, const AlertList& alerts);
  // Space and p call this instead of freezing (a replay pauses itself).
  void set_pause_handler(std::function<void()> handler) { pause_handler_ = std::move(handler); }
  // The rows held changed otherwise (a pause's kept rows let go): counts them again.
  void rows_changed(const AlertList& alerts) { recount(alerts); }
  // Before a new alert goes in (the oldest goes when the list is full), and after it took index 0:
  // a frozen view stays on its rows. Constant time unless a full list eats into the frozen page.
  void alert_arriving(const AlertList& alerts);
  void alert_added(const AlertList& alerts);

  // The indexes of the rows to draw, newest first.
  void select_rows(const AlertList& alerts, std::vector<std::size_t>& rows) const;
  // Whether row i holds the searched text, and whether it is the match n/N moved to.
  bool search_hit(const AlertList& alerts, std::size_t i) const;
  bool is_current_match(std::size_t i) const noexcept { return current_match_ == i; }
  // " - PAUSED +37 - 41-60 of 1000 - filter AAPL" (empty parts left out), with `rows_drawn` rows.
  std::string status_parts(std::size_t rows_drawn) const;

  bool frozen() const noexcept { return frozen_; }
  std::uint64_t held_since_freeze() const noexcept { return held_since_freeze_; }
  bool help_open() const noexcept { return help_; }
  bool stats_shown() const noexcept { return stats_; }
  const std::optional<Prompt>& prompt() const noexcept { return prompt_; }
  // The prompt's text has reached its limit.
  bool prompt_full() const noexcept;
  // A short note for the prompt's line ("No match for ..."), until the next key.
  const std::string& message() const noexcept { return message_; }
  const AlertFilter& filter() const noexcept { return filter_; }

 private:
  Outcome apply_key(const Key& key, const AlertList& alerts);
  Outcome prompt_key(const Key& key, const AlertList& alerts);
  void freeze(const AlertList& alerts);
  void unfreeze();
  bool shown(const AlertList& alerts, std::size_t i) const;
  std::optional<std::size_t> next_shown(const AlertList& alerts, std::size_t from) const;
  std::optional<std::size_t> previous_shown(const AlertList& alerts, std::size_t before) const;
  // The first row of the last page.
  std::size_t last_top(const AlertList& alerts) const;
  void scroll(const Key& key, const AlertList& alerts);
  void move_to_match(bool older, const AlertList& alerts);
  // Counts the rows the filter shows, and those of them above the view's top.
  void recount(const AlertList& alerts);

  std::size_t page_rows_;
  bool frozen_ = false;
  std::uint64_t held_since_freeze_ = 0;
  std::size_t top_ = 0;  // while frozen: where the view starts
  AlertFilter filter_;
  std::string search_;
  std::optional<std::size_t> current_match_;
  std::optional<Prompt> prompt_;
  std::string message_;
  bool help_ = false;
  bool stats_ = false;
  std::function<void()> pause_handler_;
  // Kept as alerts come, so that a frame's position costs no count of the whole list.
  std::size_t shown_total_ = 0;
  std::size_t shown_above_top_ = 0;
  bool evicting_ = false;
  bool evicted_shown_ = false;
};

}  // namespace orlenta::display
