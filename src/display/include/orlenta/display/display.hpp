#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orlenta/display/alert_list.hpp"
#include "orlenta/display/display_config.hpp"
#include "orlenta/display/frame.hpp"
#include "orlenta/display/interactive.hpp"
#include "orlenta/display/key.hpp"
#include "orlenta/display/terminal_output.hpp"
#include "orlenta/model/alert_row.hpp"
#include "orlenta/model/date_time.hpp"
#include "orlenta/model/version.hpp"

namespace orlenta::display {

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
  // The keys of one read of the terminal, then one frame: true when one of them asks to quit.
  bool handle_keys(const std::vector<Key>& keys);

  // The service's link as the consumer tells it: connected (a connection made), lost (with the
  // failure's text), failed (an error text). Shown on the status line with show_link, and in the
  // interactive mode's stats line.
  void link_changed(SessionStats::Link link, std::string_view text = {});
  // The service's own Status message.
  void server_status(bool connected);
  // "QUIC", "WebSocket", "RabbitMQ": named in the stats line.
  void set_transport_name(std::string name);

  // The terminal's size at start, before the legend reserves the table area: no frame yet.
  void size_at_start(TerminalSize size);
  // The terminal's size after each resize: the rows that fit its height, and with
  // fit the columns that fit its width; a narrower terminal than the frame cuts its lines. Redraws.
  void set_terminal_size(TerminalSize size);
  // After a stop and continue: the screen is not as the table left it. Redraws it afresh.
  void take_screen_again(TerminalSize size);
  // Standard error is the table's terminal too: a frame that starts on a cleared screen draws the
  // legend above the table again, as the start left it.
  void set_legend_on_screen(bool on) noexcept { legend_on_screen_ = on; }
  // True when changes wait for a frame that the output refused (behind, or paced).
  bool undrawn() const noexcept { return undrawn_; }
  // Called once, when a frame first goes out with autowrap off (every way out must turn it on).
  void on_autowrap_off(std::function<void()> callback) { on_autowrap_off_ = std::move(callback); }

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

  // H: the lines of the table area as configured (the legend's reservation and finish use the
  // area as drawn, fewer lines when the terminal is not tall enough).
  std::size_t table_height() const noexcept { return table_height_; }
  // The rows held (newest first), drawn or not.
  const AlertList& alerts() const noexcept { return alerts_; }
  // Non-zero (an error number) once the table could not be written: the reader has gone away.
  [[nodiscard]] int output_error() const { return output_.stdout_error(); }

 private:
  struct Interactive;

  // What the interactive mode's frame shows, and its status line.
  void interactive_content(FrameContent& content, model::DateTime clock_time);
  // The first `count` rows as the frame shows them: their kept lines, drawn now unless an earlier
  // frame drew them.
  std::span<const ShownRow> first_rows(std::size_t count);
  // The interactive view's rows as the frame shows them, with the search's marks: the first page's
  // kept lines, the others drawn afresh.
  std::span<const ShownRow> interactive_rows();
  // Row i's lines drawn now and kept for later frames.
  AlertList::DrawnLines keep_lines_of(std::size_t i);
  // Row i's lines drawn afresh into `lines`; returns the columns of the widest.
  std::size_t draw_lines(std::size_t i, std::string& lines) const;
  // Lets go of the kept lines of the row that the last push moved off the first page.
  void hand_on_lines_leaving_first_page();
  // The frame of the state as it is, at `clock_time`, in one write.
  void write_frame(model::DateTime clock_time);
  // The link's state for the status line while it is down (with show_link; empty otherwise).
  std::string_view link_text(std::int64_t now);
  void append_notification(const model::AlertRow& row);
  // The rows the table shows and its layout, for the terminal's size.
  void fit_to_terminal();
  // A pause keeps the rows it shows apart from the trimming.
  void keep_paused_rows();

  DisplayOutput& output_;
  Clock clock_;
  AlertList alerts_;
  std::size_t display_lines_;
  std::size_t rows_shown_;  // display_lines_, or fewer when the terminal is not that tall
  bool audio_alerts_;
  DisplayMode display_mode_;
  model::QualityTier min_tier_;
  std::size_t table_height_;
  std::size_t drawn_height_;  // the lines of the table area as the last frame (or the legend) left it
  bool fit_;
  bool show_link_;
  TerminalSize size_;
  Layout layout_ = Layout::full();
  bool clear_next_ = false;  // the next frame starts on a cleared screen
  bool legend_on_screen_ = false;
  bool undrawn_ = false;
  bool autowrap_told_ = false;
  std::function<void()> on_autowrap_off_;
  LinkState link_;
  std::string link_status_;  // reused by every render
  std::string version_;
  bool bell_pending_ = false;  // rung at the start of the next frame
  NotifySequence notify_;
  std::string notifications_;  // terminal notifications sent at the start of the next frame
  std::function<void(const model::AlertRow&)> on_tier_a_;
  std::function<std::string()> status_note_;
  std::unique_ptr<Interactive> interactive_;  // only in interactive mode
  std::string frame_;                         // reused by every render
  std::string status_;                        // reused by every render
  std::vector<ShownRow> shown_rows_;          // reused by every render; only grows
  std::string spare_lines_;  // the lines of the row that last left the table, for the next new row
};

}  // namespace orlenta::display
