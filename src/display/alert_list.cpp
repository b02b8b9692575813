#include "orlenta/display/alert_list.hpp"

#include <algorithm>
#include <functional>

namespace orlenta::display {
namespace {

using model::AlertRow;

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

}  // namespace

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
  if (keeping_ && size_ == slots_.size()) {
    // A pause looks at the rows: the oldest one goes behind the others instead of away.
    kept_.push_front(std::move(slots_[head_]));
    if (kept_.size() > kept_capacity()) kept_.pop_back();
  }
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
  if (from >= size_) {
    for (std::size_t i = from - size_; i < kept_.size(); ++i) {
      if (kept_[i].row->symbol == symbol) return size_ + i;
    }
    return size();
  }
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
  return find_symbol(symbol, size_);
}

void AlertList::forget_drawn(std::size_t rows) {
  for (std::size_t i = 0; i < std::min(rows, size()); ++i) slot(i).drawn.clear();
}

void AlertList::keep_leaving_rows(bool keep) {
  keeping_ = keep;
  if (!keep) kept_.clear();
}

void AlertList::attach(std::size_t i, std::shared_ptr<const AttachedNews> news,
                       std::optional<float> sentiment) {
  Slot& attached = slot(i);
  attached.row->has_breaking_news = true;
  if (sentiment) attached.row->news_sentiment = sentiment;
  attached.news = std::move(news);
  attached.drawn.clear();
}

}  // namespace orlenta::display
