#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orlenta/display/display_config.hpp"
#include "orlenta/display/interactive.hpp"
#include "orlenta/display/key.hpp"
#include "orlenta/display/terminal_output.hpp"
#include "orlenta/model/alert_row.hpp"
#include "orlenta/model/date_time.hpp"
#include "orlenta/model/version.hpp"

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
// may set very high).
class AlertList {
 public:
  explicit AlertList(std::size_t capacity) : capacity_(capacity) {}

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  // i = 0 is the newest.
  // The row as it arrived; news attached later is in news(i).
  const model::AlertRow& operator[](std::size_t i) const { return *slot(i).row; }
  const model::AlertRow& front() const { return (*this)[0]; }
  const model::AlertRow& back() const { return (*this)[size_ - 1]; }
  // The breaking news attached to row i since it arrived, if any; it wins over the row's own.
  const AttachedNews* news(std::size_t i) const { return slot(i).news.get(); }
  // Marks row i as having breaking news, `news` its texts; without a sentiment the row keeps its own.
  void attach(std::size_t i, std::shared_ptr<const AttachedNews> news, std::optional<float> sentiment);

  // Row i's lines as the table drew them (empty until drawn; only the rows of the table's first page
  // keep them). A row does not change once it is in the list, except when news is attached (which
  // forgets them), so a frame formats only the rows it has not drawn before and copies the others.
  const std::string& drawn(std::size_t i) const { return slot(i).drawn; }
  void keep_drawn(std::size_t i, std::string lines) { slot(i).drawn = std::move(lines); }
  // Takes row i's lines away (a row that will not be drawn again).
  std::string take_drawn(std::size_t i) { return std::exchange(slot(i).drawn, std::string()); }

  // Puts the row first; when the list is full, the oldest row goes.
  void push_front(std::unique_ptr<model::AlertRow> row);
  // The first row from `from` on whose symbol is `symbol`, or size(). Rows are compared by a hash of
  // their symbols first, kept apart from the slots in one dense array: news for a symbol looks at
  // every row held, and reading each row's own symbol (or each slot) would take a cache miss per row.
  std::size_t find_symbol(std::string_view symbol, std::size_t from = 0) const;

 private:
  struct Slot {
    std::unique_ptr<model::AlertRow> row;
    std::shared_ptr<const AttachedNews> news;
    std::string drawn;
  };
  const Slot& slot(std::size_t i) const { return slots_[(head_ + i) % slots_.size()]; }
  Slot& slot(std::size_t i) { return slots_[(head_ + i) % slots_.size()]; }

  std::size_t capacity_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> symbol_hashes_;  // of the row in the slot of the same index
  std::size_t head_ = 0;                      // the newest row's slot
  std::size_t size_ = 0;
};

// The current time in the machine's local offset.
model::DateTime local_now();

// Where an alert comes from: the service as it happens, or a history of the past read at start.
enum class Arrival { live, history };

// The live alert table: the newest alerts framed on standard output, redrawn in place below the
// legend. Owned by the main loop alone.
class AlertDisplay {
 public:
  using Clock = std::function<model::DateTime()>;

  // `clock` gives the local time shown in the status line, `version` the program's version text there.
  AlertDisplay(const DisplayConfig& config, DisplayOutput& output, Clock clock = local_now,
               std::string version = std::string(model::version_text()));
  AlertDisplay(const AlertDisplay&) = delete;
  AlertDisplay& operator=(const AlertDisplay&) = delete;
  ~AlertDisplay();

  // Drops a row below the minimum tier; otherwise rings the bell for tier A (when audio alerts are
  // on; the bell goes out first, in the frame's write) and notifies, unless the row comes from the
  // history read at start; puts the row at the front, trims the oldest beyond `max_alerts` and redraws.
  void add_alert(std::unique_ptr<model::AlertRow> row, Arrival arrival = Arrival::live);
  void add_alert(model::AlertRow row, Arrival arrival = Arrival::live) {
    add_alert(std::make_unique<model::AlertRow>(std::move(row)), arrival);
  }
  // Attaches breaking news to every row of `symbol` (one shared copy) and redraws once when any row
  // matched. Without a sentiment a row keeps the one it had.
  void attach_news(std::string_view symbol, std::string_view headline,
                   const std::optional<std::string>& time_text, const std::vector<std::string>& keywords,
                   std::optional<float> sentiment);
  // Redraws the whole table area in place, in one write.
  void render();

  // Interactive mode (each does nothing otherwise). A key press: true when it asks to quit.
  bool handle_key(const Key& key);
  // The service's link for the stats line: connected, lost, failed.
  void link_changed(SessionStats::Link link);
  // "QUIC", "WebSocket", "RabbitMQ": named in the stats line.
  void set_transport_name(std::string name);

  // A note for the status line, read at every frame and put before its " - q " (a replay's state).
  void set_status_note(std::function<std::string()> note) { status_note_ = std::move(note); }
  // Interactive mode: Space and p call this instead of freezing the rows (a replay pauses itself).
  void set_pause_handler(std::function<void()> handler);

  // Called with each tier-A alert that is shown (after the tier filter), before its frame.
  void on_tier_a(std::function<void(const model::AlertRow&)> callback) { on_tier_a_ = std::move(callback); }
  // The legend on standard error, then line feeds on standard output that reserve the table area.
  void show_legend();
  // Blanks the table area and leaves the cursor at its top.
  void finish();

  // H: the lines of the table area (every render, the legend's reservation and finish use it).
  std::size_t table_height() const noexcept { return table_height_; }
  // The rows held (newest first), drawn or not.
  const AlertList& alerts() const noexcept { return alerts_; }
  // Non-zero (an error number) once the table could not be written: the reader has gone away.
  [[nodiscard]] int output_error() const { return output_.stdout_error(); }

 private:
  struct Interactive;

  // Row i's lines, drawn now unless an earlier frame drew them (rows of the first page only).
  const std::string& lines_of(std::size_t i);
  // Row i's lines drawn afresh into `lines`.
  std::string& draw_lines(std::size_t i, std::string& lines) const;
  // Lets go of the kept lines of the row that the last push moved off the first page.
  void hand_on_lines_leaving_first_page();
  void append_row_line(std::string& out, const model::AlertRow& row, const AttachedNews* news) const;
  void append_second_line(std::string& out, const model::AlertRow& row, const AttachedNews* news) const;
  void render_interactive(model::DateTime clock_time);
  // The bell and notifications that wait, the move to the table's top, the top border and the header.
  void append_frame_start(std::string& out);
  void append_notification(const model::AlertRow& row);

  DisplayOutput& output_;
  Clock clock_;
  AlertList alerts_;
  std::size_t display_lines_;
  bool audio_alerts_;
  DisplayMode display_mode_;
  model::QualityTier min_tier_;
  std::size_t table_height_;
  std::string version_;
  bool bell_pending_ = false;  // rung at the start of the next frame
  NotifySequence notify_;
  std::string notifications_;  // terminal notifications sent at the start of the next frame
  std::function<void(const model::AlertRow&)> on_tier_a_;
  std::function<std::string()> status_note_;
  std::unique_ptr<Interactive> interactive_;  // only in interactive mode
  std::string frame_;                         // reused by every render
  std::string status_;                        // reused by every render
  std::string spare_lines_;  // the lines of the row that last left the table, for the next new row
};

// The bottom border around `status_text`: the "─" rules split the room left of 100 columns, the odd
// one going right; a text of more than 100 characters gets no rules. No line feed.
void append_bottom_border(std::string& out, std::string_view status_text);

}  // namespace orlenta::display
