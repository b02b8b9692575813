#pragma once

// The alert store: the rows held, newest first, with the news attached to them and the lines the
// table last drew for them.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orlenta/model/alert_row.hpp"

namespace orlenta::display {

// Breaking news attached to the rows of its symbol, its texts already cleaned for the screen: one
// immutable copy that all those rows share, so memory grows with the news, not with the rows.
struct AttachedNews {
  std::string headline;
  std::optional<std::string> time_text;
  std::vector<std::string> keywords;
};

// The alerts held, newest first, at most `capacity` of them: a ring of slots that takes over each row
// as the consumer allocated it (a row is never copied or moved field by field), the oldest row going
// when the list is full. The slots grow with the list up to the capacity (which the configuration
// may set very high). While a paused view looks at the rows, those the trimming takes are kept apart
// behind the others instead (see keep_leaving_rows), so that the pause holds what it shows.
class AlertList {
 public:
  // Rows kept apart while paused, at least: a pause of a small list holds through a long burst.
  static constexpr std::size_t kMinKeptWhilePaused = 10000;

  explicit AlertList(std::size_t capacity) : capacity_(capacity) {}

  // The rows held, those kept apart for a pause included.
  std::size_t size() const noexcept { return size_ + kept_.size(); }
  // How many rows may be held before each new one takes the oldest away.
  std::size_t capacity() const noexcept { return capacity_ + kept_capacity(); }
  bool empty() const noexcept { return size() == 0; }
  // i = 0 is the newest.
  // The row as it arrived; news attached later is in news(i).
  const model::AlertRow& operator[](std::size_t i) const { return *slot(i).row; }
  const model::AlertRow& front() const { return (*this)[0]; }
  const model::AlertRow& back() const { return (*this)[size() - 1]; }
  // The breaking news attached to row i since it arrived, if any; it wins over the row's own.
  const AttachedNews* news(std::size_t i) const { return slot(i).news.get(); }
  // Marks row i as having breaking news, `news` its texts; without a sentiment the row keeps its own.
  void attach(std::size_t i, std::shared_ptr<const AttachedNews> news, std::optional<float> sentiment);

  // Row i's lines as the table drew them (empty until drawn; only the rows of the table's first page
  // keep them) and the columns of its widest line. A row does not change once it is in the list,
  // except when news is attached (which forgets them), so a frame formats only the rows it has not
  // drawn before and copies the others.
  const std::string& drawn(std::size_t i) const { return slot(i).drawn; }
  std::size_t drawn_width(std::size_t i) const { return slot(i).drawn_width; }
  // Both at once, for a frame's every row: one look-up of the slot.
  struct DrawnLines {
    std::string_view lines;
    std::size_t width = 0;
  };
  DrawnLines drawn_lines(std::size_t i) const {
    const Slot& kept = slot(i);
    return {kept.drawn, kept.drawn_width};
  }
  void keep_drawn(std::size_t i, std::string lines, std::size_t width) {
    Slot& kept = slot(i);
    kept.drawn = std::move(lines);
    kept.drawn_width = static_cast<std::uint32_t>(width);
  }
  // Takes row i's lines away (a row that will not be drawn again).
  std::string take_drawn(std::size_t i) { return std::exchange(slot(i).drawn, std::string()); }
  // Forgets the lines of the first `rows` rows (the table's layout changed).
  void forget_drawn(std::size_t rows);

  // Puts the row first; when the list is full, the oldest row goes.
  void push_front(std::unique_ptr<model::AlertRow> row);
  // The first row from `from` on whose symbol is `symbol`, or size(). Rows are compared by a hash of
  // their symbols first, kept apart from the slots in one dense array: news for a symbol looks at
  // every row held, and reading each row's own symbol (or each slot) would take a cache miss per row.
  std::size_t find_symbol(std::string_view symbol, std::size_t from = 0) const;

  // While true, the rows the trimming takes are kept behind the others (at most as many as the list
  // holds, and at least kMinKeptWhilePaused, the oldest going beyond); false lets go of them.
  void keep_leaving_rows(bool keep);

 private:
  struct Slot {
    std::unique_ptr<model::AlertRow> row;
    std::shared_ptr<const AttachedNews> news;
    std::string drawn;
    std::uint32_t drawn_width = 0;
  };
  const Slot& slot(std::size_t i) const {
    return i < size_ ? slots_[(head_ + i) % slots_.size()] : kept_[i - size_];
  }
  Slot& slot(std::size_t i) { return i < size_ ? slots_[(head_ + i) % slots_.size()] : kept_[i - size_]; }
  std::size_t kept_capacity() const noexcept {
    return keeping_ ? std::max(capacity_, kMinKeptWhilePaused) : 0;
  }

  std::size_t capacity_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> symbol_hashes_;  // of the row in the slot of the same index
  std::size_t head_ = 0;                      // the newest row's slot
  std::size_t size_ = 0;
  bool keeping_ = false;
  std::deque<Slot> kept_;  // rows the trimming took while paused, newest first
};

}  // namespace orlenta::display
