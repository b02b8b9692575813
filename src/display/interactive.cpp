#include "orlenta/display/interactive.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "orlenta/display/display.hpp"
#include "orlenta/display/screen_text.hpp"
#include "orlenta/model/alert_text.hpp"
#include "orlenta/model/utf8.hpp"

namespace orlenta::display {
namespace {

using Code = Key::Code;
using model::QualityTier;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// A prompt longer than this is no filter or search anybody types (a long list of symbols fits).
constexpr std::size_t kMaxPromptBytes = 4096;

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string upper(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), [](char c) { return upper(c); });
  return result;
}

// A letter of a term for an error text: a byte of a longer character would break the text on screen.
std::string shown_letter(char letter) {
  return static_cast<unsigned char>(letter) < 0x80 ? std::string(1, letter) : std::string("\uFFFD");
}

std::optional<std::string> parse_tiers(std::string_view letters, AlertFilter& filter) {
  if (letters.empty()) return "tier: takes letters, e.g. tier:AB";
  for (const char letter : letters) {
    const auto found = std::find(model::kQualityTierNames.begin(), model::kQualityTierNames.end(),
                                 std::string_view(std::string(1, upper(letter))));
    if (found == model::kQualityTierNames.end())
      return fmt::format("unknown tier '{}' (A, B or C)", shown_letter(letter));
    filter.tiers |= static_cast<std::uint8_t>(1U << (found - model::kQualityTierNames.begin()));
  }
  return std::nullopt;
}

std::optional<std::string> parse_kinds(std::string_view letters, AlertFilter& filter) {
  if (letters.empty()) return "kind: takes letters, e.g. kind:HLV";
  for (const char letter : letters) {
    const auto found =
        std::find(model::kAlertTypeCodes.begin(), model::kAlertTypeCodes.end(), char32_t(upper(letter)));
    if (found == model::kAlertTypeCodes.end()) {
      return fmt::format("unknown kind '{}' (H L V O T B S M F R D)", shown_letter(letter));
    }
    filter.kinds |= static_cast<std::uint16_t>(1U << (found - model::kAlertTypeCodes.begin()));
  }
  return std::nullopt;
}

// The previous UTF-8 character's start before `end`.
std::size_t previous_character(std::string_view text, std::size_t end) {
  std::size_t i = end;
  while (i > 0) {
    --i;
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) break;
  }
  return i;
}

}  // namespace

// ---- filter and search ----

bool AlertFilter::matches(const model::AlertRow& row) const noexcept {
  if (tiers != 0 && (tiers & (1U << static_cast<unsigned>(row.tier))) == 0) return false;
  if (kinds != 0 && (kinds & (1U << static_cast<unsigned>(row.alert_type))) == 0) return false;
  if (symbols.empty()) return true;
  return std::any_of(symbols.begin(), symbols.end(), [&row](const std::string& symbol) {
    return std::equal(row.symbol.begin(), row.symbol.end(), symbol.begin(), symbol.end(),
                      [](char a, char b) { return upper(a) == upper(b); });
  });
}

std::variant<AlertFilter, std::string> parse_filter(std::string_view text) {
  AlertFilter filter;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = text.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(text.find(' ', start), text.size());
    const std::string_view term = text.substr(start, end - start);
    at = end;
    const std::string head = upper(term.substr(0, 5));
    if (head == "TIER:") {
      if (auto error = parse_tiers(term.substr(5), filter)) return *error;
    } else if (head == "KIND:") {
      if (auto error = parse_kinds(term.substr(5), filter)) return *error;
    } else {
      std::size_t piece = 0;
      while (piece <= term.size()) {
        const std::size_t comma = std::min(term.find(',', piece), term.size());
        if (comma > piece) filter.symbols.push_back(upper(term.substr(piece, comma - piece)));
        piece = comma + 1;
      }
    }
  }
  const std::size_t first = text.find_first_not_of(' ');
  if (first != std::string_view::npos) {
    filter.text = std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
  }
  return filter;
}

bool contains_ignoring_case(std::string_view text, std::string_view part) noexcept {
  if (part.empty()) return true;
  if (part.size() > text.size()) return false;
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    std::size_t j = 0;
    while (j < part.size() && upper(text[i + j]) == upper(part[j])) ++j;
    if (j == part.size()) return true;
  }
  return false;
}

// ---- stats ----

void SessionStats::heard(std::int64_t now) {
  if (!started_) started_ = now;
  last_heard_ = now;
}

void SessionStats::alert_received(QualityTier tier, std::int64_t now) {
  heard(now);
  newest_alert_ = now;
  ++per_tier_.at(static_cast<std::size_t>(tier));
  const std::int64_t second = now / kNanosPerSecond;
  const auto slot = static_cast<std::size_t>(second % static_cast<std::int64_t>(kSeconds));
  if (bucket_second_[slot] != second) {
    bucket_second_[slot] = second;
    per_second_[slot] = 0;
  }
  ++per_second_[slot];
}

double SessionStats::alerts_per_second(std::int64_t now) const {
  if (!started_) return 0;
  const std::int64_t second = now / kNanosPerSecond;
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < kSeconds; ++i) {
    if (bucket_second_[i] > second - static_cast<std::int64_t>(kSeconds) && bucket_second_[i] <= second) {
      count += per_second_[i];
    }
  }
  const std::int64_t span = std::clamp<std::int64_t>(second - *started_ / kNanosPerSecond + 1, 1,
                                                     static_cast<std::int64_t>(kSeconds));
  return static_cast<double>(count) / static_cast<double>(span);
}

bool SessionStats::stale(std::int64_t now, const LinkState& link,
                         std::optional<std::uint64_t> stale_after_s) const {
  if (!stale_after_s || link.link() != Link::connected || !last_heard_) return false;
  return now - *last_heard_ > static_cast<std::int64_t>(*stale_after_s) * kNanosPerSecond;
}

std::string SessionStats::line(std::int64_t now, std::string_view transport, const LinkState& link,
                               std::optional<std::uint64_t> stale_after_s, bool show_error,
                               std::size_t width) const {
  std::string_view state = "waiting";
  switch (link.link()) {
    case Link::waiting:
      break;
    case Link::connected:
      state = "connected";
      break;
    case Link::disconnected:
      state = "disconnected";
      break;
    case Link::failed:
      state = "error";
      break;
  }
  const double rate = alerts_per_second(now);
  const std::string newest = newest_alert_ ? age_text(now - *newest_alert_) : std::string();
  const std::string silent = stale(now, link, stale_after_s) ? age_text(now - *last_heard_) : std::string();
  const std::uint64_t reconnects = link.connections() > 0 ? link.connections() - 1 : 0;
  const std::string_view error = show_error ? std::string_view(link.last_error()) : std::string_view();

  // The whole line while it fits; then, one step after the other, the rate without its window,
  // shorter labels, and no count per tier, so that the link and the reconnects stay in sight.
  constexpr int kWhole = 0;
  constexpr int kShortRate = 1;
  constexpr int kShortLabels = 2;
  constexpr int kNoTiers = 3;
  std::string text;
  for (int step = kWhole; step <= kNoTiers; ++step) {
    text = fmt::format("{:.1f}/s", rate);
    if (step < kShortRate) text += " (1 min)";
    if (step < kNoTiers)
      fmt::format_to(std::back_inserter(text), " | A {} B {} C {}", per_tier_[0], per_tier_[1], per_tier_[2]);
    const bool short_labels = step >= kShortLabels;
    if (newest.empty()) {
      text += " | newest --";
    } else {
      fmt::format_to(std::back_inserter(text), " | newest {}{}", newest, short_labels ? "" : " ago");
    }
    fmt::format_to(std::back_inserter(text), " | {} {}", transport, state);
    if (!silent.empty()) {
      text += short_labels ? " STALE " : " STALE (silent ";
      text += silent;
      if (!short_labels) text += ')';
    }
    fmt::format_to(std::back_inserter(text), " | reconnects {}", reconnects);
    if (!error.empty())
      fmt::format_to(std::back_inserter(text), " | {}{}", short_labels ? "error: " : "last error: ", error);
    if (model::utf8::char_count(text) <= width) break;
  }
  return text;
}

// ---- help ----

std::vector<std::string> help_lines(std::size_t lines, std::size_t width) {
  struct Entry {
    std::string_view keys, what;
  };
  static constexpr std::array<Entry, 10> kEntries = {{
      {"Space p", "freeze the rows / show the newest"},
      {"Up Down PgUp PgDn Home End", "scroll (freezes)"},
      {"f", "filter: AAPL,TSLA tier:AB kind:HLV"},
      {"F", "clear the filter"},
      {"/", "search symbols, news and headlines"},
      {"n N", "next / previous match"},
      {"s", "stats line"},
      {"?", "this help"},
      {"Esc", "close help or prompt, else quit"},
      {"q Ctrl+C", "quit"},
  }};
  std::vector<std::string> result;
  if (lines >= kEntries.size()) {
    std::transform(kEntries.begin(), kEntries.end(), std::back_inserter(result),
                   [](const Entry& entry) { return fmt::format("{:<27} {}", entry.keys, entry.what); });
    return result;
  }
  // Too few lines for one key each: as many as fit on each line.
  for (const Entry& entry : kEntries) {
    const std::string item = fmt::format("{}: {}", entry.keys, entry.what);
    if (!result.empty() && result.back().size() + 3 + item.size() <= width) {
      result.back() += " | " + item;
    } else if (result.size() < lines) {
      result.push_back(item);
    } else {
      break;
    }
  }
  return result;
}

// ---- the view ----

bool InteractiveView::shown(const AlertList& alerts, std::size_t i) const {
  return filter_.matches(alerts[i]);
}

std::optional<std::size_t> InteractiveView::next_shown(const AlertList& alerts, std::size_t from) const {
  for (std::size_t i = from; i < alerts.size(); ++i) {
    if (shown(alerts, i)) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> InteractiveView::previous_shown(const AlertList& alerts,
                                                           std::size_t before) const {
  for (std::size_t i = std::min(before, alerts.size()); i > 0; --i) {
    if (shown(alerts, i - 1)) return i - 1;
  }
  return std::nullopt;
}

std::size_t InteractiveView::last_top(const AlertList& alerts) const {
  std::size_t counted = 0;
  std::size_t top = 0;
  for (std::size_t i = alerts.size(); i > 0 && counted < page_rows_; --i) {
    if (shown(alerts, i - 1)) {
      top = i - 1;
      ++counted;
    }
  }
  return top;
}

void InteractiveView::select_rows(const AlertList& alerts, std::vector<std::size_t>& rows) const {
  rows.clear();
  for (std::size_t i = frozen_ ? top_ : 0; i < alerts.size() && rows.size() < page_rows_; ++i) {
    if (shown(alerts, i)) rows.push_back(i);
  }
}

bool InteractiveView::search_hit(const AlertList& alerts, std::size_t i) const {
  if (search_.empty()) return false;
  const model::AlertRow& row = alerts[i];
  if (contains_ignoring_case(row.symbol, search_)) return true;
  const AttachedNews* news = alerts.news(i);
  const std::vector<std::string>& keywords = news ? news->keywords : row.breaking_news_keywords;
  if (row.has_breaking_news &&
      std::any_of(keywords.begin(), keywords.end(),
                  [this](const std::string& keyword) { return contains_ignoring_case(keyword, search_); })) {
    return true;
  }
  if (news) return contains_ignoring_case(news->headline, search_);
  return row.news_headline && contains_ignoring_case(*row.news_headline, search_);
}

void InteractiveView::alert_arriving(const AlertList& alerts) {
  evicting_ = !alerts.empty() && alerts.size() == alerts.capacity();
  evicted_shown_ = evicting_ && shown(alerts, alerts.size() - 1);
}

void InteractiveView::alert_added(const AlertList& alerts) {
  if (evicted_shown_) --shown_total_;
  const bool new_shown = shown(alerts, 0);
  if (new_shown) ++shown_total_;
  if (!frozen_) return;
  ++held_since_freeze_;
  ++top_;
  if (new_shown) ++shown_above_top_;
  if (current_match_) ++*current_match_;
  if (current_match_ && *current_match_ >= alerts.size()) current_match_.reset();
  // A full list loses its oldest row with each new one: a page at its end stays full, moving up.
  if (evicting_ && shown_total_ - shown_above_top_ < page_rows_) {
    top_ = std::min(top_, last_top(alerts));
    shown_above_top_ = shown_total_ - std::min(page_rows_, shown_total_);
  }
}

void InteractiveView::recount(const AlertList& alerts) {
  shown_total_ = 0;
  shown_above_top_ = 0;
  for (std::size_t i = 0; i < alerts.size(); ++i) {
    if (!shown(alerts, i)) continue;
    ++shown_total_;
    if (frozen_ && i < top_) ++shown_above_top_;
  }
}

void InteractiveView::freeze(const AlertList& alerts) {
  if (frozen_) return;
  frozen_ = true;
  held_since_freeze_ = 0;
  top_ = next_shown(alerts, 0).value_or(0);
}

void InteractiveView::unfreeze() {
  frozen_ = false;
  held_since_freeze_ = 0;
  top_ = 0;
  current_match_.reset();
}

void InteractiveView::scroll(const Key& key, const AlertList& alerts) {
  freeze(alerts);
  const std::size_t bottom = last_top(alerts);
  switch (key.code) {
    case Code::up:
      top_ = previous_shown(alerts, top_).value_or(top_);
      break;
    case Code::down:
      if (top_ < bottom) {
        const std::size_t first = next_shown(alerts, top_).value_or(top_);
        top_ = std::min(next_shown(alerts, first + 1).value_or(first), bottom);
      }
      break;
    case Code::page_up:
      for (std::size_t n = 0; n < page_rows_; ++n) {
        const auto previous = previous_shown(alerts, top_);
        if (!previous) break;
        top_ = *previous;
      }
      break;
    case Code::page_down: {
      if (top_ >= bottom) break;
      std::size_t counted = 0;
      std::size_t i = top_;
      for (; i < alerts.size() && counted < page_rows_; ++i) counted += shown(alerts, i) ? 1 : 0;
      top_ = std::min(next_shown(alerts, i).value_or(bottom), bottom);
      break;
    }
    case Code::home:
      top_ = next_shown(alerts, 0).value_or(0);
      break;
    case Code::end:
      top_ = std::max(top_, bottom);
      break;
    default:
      break;
  }
}

void InteractiveView::move_to_match(bool older, const AlertList& alerts) {
  if (search_.empty()) {
    message_ = "No search: press / to search";
    return;
  }
  const std::size_t count = alerts.size();
  if (count == 0) {
    message_ = fmt::format("No match for '{}'", search_);
    return;
  }
  // From the current match (or the view's top) on, round the ends; only a match freezes the view.
  const std::size_t origin = current_match_.value_or(older ? (top_ + count - 1) % count : top_);
  for (std::size_t step = 1; step <= count; ++step) {
    const std::size_t i = older ? (origin + step) % count : (origin + count - step) % count;
    if (!shown(alerts, i) || !search_hit(alerts, i)) continue;
    freeze(alerts);
    current_match_ = i;
    std::vector<std::size_t> rows;
    select_rows(alerts, rows);
    if (std::find(rows.begin(), rows.end(), i) == rows.end()) top_ = std::min(i, last_top(alerts));
    return;
  }
  message_ = fmt::format("No match for '{}'", search_);
}

InteractiveView::Outcome InteractiveView::prompt_key(const Key& key, const AlertList& alerts) {
  Prompt& open_prompt = *prompt_;
  switch (key.code) {
    case Code::ctrl_c:
      return Outcome::quit;
    case Code::escape:
      prompt_.reset();
      return Outcome::redraw;
    case Code::text:
      if (open_prompt.text.size() + key.text.size() <= kMaxPromptBytes) {
        const std::size_t start = open_prompt.text.size();
        open_prompt.text += key.text;
        std::string typed = open_prompt.text.substr(start);
        replace_control_chars(typed);  // a C1 control typed as UTF-8 must not reach the screen
        open_prompt.text.replace(start, std::string::npos, typed);
      }
      open_prompt.error.clear();
      return Outcome::redraw;
    case Code::backspace:
      open_prompt.text.resize(previous_character(open_prompt.text, open_prompt.text.size()));
      open_prompt.error.clear();
      return Outcome::redraw;
    case Code::enter:
      if (open_prompt.kind == Prompt::Kind::search) {
        search_ = open_prompt.text;
        current_match_.reset();
        prompt_.reset();
        return Outcome::redraw;
      }
      {
        auto parsed = parse_filter(open_prompt.text);
        if (auto* error = std::get_if<std::string>(&parsed)) {
          open_prompt.error = std::move(*error);
          return Outcome::redraw;
        }
        filter_ = std::get<AlertFilter>(std::move(parsed));
      }
      prompt_.reset();
      if (frozen_) top_ = next_shown(alerts, top_).value_or(last_top(alerts));
      if (current_match_ && !shown(alerts, *current_match_)) current_match_.reset();
      return Outcome::redraw;
    default:
      return Outcome::nothing;
  }
}

InteractiveView::Outcome InteractiveView::handle_key(const Key& key, const AlertList& alerts) {
  const Outcome outcome = apply_key(key, alerts);
  recount(alerts);  // a key may move the view or change the filter; keys are few
  return outcome;
}

InteractiveView::Outcome InteractiveView::apply_key(const Key& key, const AlertList& alerts) {
  message_.clear();
  if (prompt_) return prompt_key(key, alerts);
  if (key.code == Code::ctrl_c || key.is('q') || key.is('Q')) return Outcome::quit;
  if (help_) {
    help_ = false;  // any key closes the help; Esc only that
    if (key.code == Code::escape || key.is('?')) return Outcome::redraw;
  }
  switch (key.code) {
    case Code::escape:
      return Outcome::quit;  // nothing was open
    case Code::up:
    case Code::down:
    case Code::page_up:
    case Code::page_down:
    case Code::home:
    case Code::end:
      scroll(key, alerts);
      return Outcome::redraw;
    case Code::text:
      break;
    default:
      return Outcome::redraw;
  }
  if ((key.is(' ') || key.is('p')) && pause_handler_) {
    pause_handler_();
  } else if (key.is(' ') || key.is('p')) {
    if (frozen_) {
      unfreeze();
    } else {
      freeze(alerts);
    }
  } else if (key.is('f')) {
    prompt_ = Prompt{.kind = Prompt::Kind::filter, .text = filter_.text, .error = {}};
  } else if (key.is('F')) {
    filter_ = AlertFilter{};
  } else if (key.is('/')) {
    prompt_ = Prompt{.kind = Prompt::Kind::search, .text = {}, .error = {}};
  } else if (key.is('n') || key.is('N')) {
    move_to_match(key.is('n'), alerts);
  } else if (key.is('s')) {
    stats_ = !stats_;
  } else if (key.is('?')) {
    help_ = true;
  }
  return Outcome::redraw;
}

bool InteractiveView::prompt_full() const noexcept {
  return prompt_ && prompt_->text.size() + 1 > kMaxPromptBytes;
}

std::string InteractiveView::status_parts(std::size_t rows_drawn) const {
  std::string parts;
  if (frozen_) {
    parts += fmt::format(" - PAUSED +{}", held_since_freeze_);
    if (rows_drawn > 0) {
      parts +=
          fmt::format(" - {}-{} of {}", shown_above_top_ + 1, shown_above_top_ + rows_drawn, shown_total_);
    }
  }
  if (filter_.active()) {
    // A long filter is cut so that the status line keeps within the frame.
    constexpr std::size_t kShownFilterChars = 24;
    std::string text = filter_.text;
    if (model::utf8::char_count(text) > kShownFilterChars) {
      text.resize(model::utf8::prefix_bytes(text, kShownFilterChars - 3));
      text += "...";
    }
    parts += " - filter " + text;
  }
  return parts;
}

}  // namespace orlenta::display
