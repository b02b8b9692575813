#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "orlenta/app/screen_output.hpp"
#include "orlenta/display/display.hpp"
#include "orlenta/display/terminal_output.hpp"
#include "orlenta/runtime/events.hpp"

namespace orlenta::app {

// The main loop's reaction to one consumer event: rows (evaluated ones converted first) are added,
// breaking news is attached to the rows of its symbol, the link's changes go to the display (shown
// with show_link, and in the interactive mode's stats line).
void apply_event(runtime::ConsumerEvent&& event, display::AlertDisplay& display);

// The main loop's sources besides the event channel's queue: redraw ticks, keys and the terminal's
// changes. Producers bump them and wake the loop through the shared notifier. Every producer runs on
// the loop's own thread (the program has one), so the sources are plain values.
struct LoopSources {
  std::shared_ptr<runtime::Notifier> notifier = std::make_shared<runtime::Notifier>();
  std::uint64_t pending_ticks = 0;
  bool quit_pressed = false;
  // Interactive mode (set before the tasks start): every key goes to the display, which decides on
  // the quit.
  bool interactive = false;
  std::vector<display::Key> keys;  // oldest first
  bool resized = false;            // the terminal's size changed
  bool continued = false;          // the process was stopped and continued: the screen is not ours
  bool frames_go = false;          // frames refused earlier (terminal behind, pacing) go out again
};

// Counts redraw ticks: the first at once, then one per period; a late loop gets the missed ones in
// a burst.
boost::asio::awaitable<void> run_ticker(std::chrono::milliseconds period,
                                        std::shared_ptr<LoopSources> sources);

// Reads keys from the terminal until a quit key (q, Q, Esc, Ctrl+C) or the end of the input; in
// interactive mode hands every key to the main loop until the end of the input.
boost::asio::awaitable<void> read_keys(int terminal_fd, std::shared_ptr<LoopSources> sources);

// Tells the main loop of each resize of the terminal (SIGWINCH) and of each continue after a stop
// (SIGCONT).
boost::asio::awaitable<void> watch_terminal(std::shared_ptr<LoopSources> sources);

// The size of the terminal on `fd`, or an unknown size when it is none.
display::TerminalSize terminal_size(int fd);
// Whether `a` and `b` are the same terminal (standard output and standard error on one screen).
bool same_terminal(int a, int b) noexcept;

// SIGINT, SIGTERM and SIGHUP, caught from the return on: made before the program connects or logs
// that it does, so that a signal sent on seeing that line never finds the default action (which
// ends the process). Nothing (and an ERROR line) when they cannot be caught.
std::shared_ptr<boost::asio::signal_set> hear_interrupts(const boost::asio::any_io_executor& executor);
// Sets the shutdown flag when one of them comes (while the terminal is not in raw mode; a signal
// that came before this started is not missed).
boost::asio::awaitable<void> listen_for_interrupt(std::shared_ptr<boost::asio::signal_set> signals,
                                                  runtime::ShutdownSignal shutdown);

// Handles the first ready source, starting the poll at a random one each time so none starves, until
// a quit key or a failed write of the table (both set the shutdown flag) or the channel's close.
// The display writes through `screen`, whose batching the loop holds while it runs and releases
// whenever it pauses; frames the screen refused go out when it tells the loop (frames_go).
boost::asio::awaitable<void> main_loop(display::AlertDisplay& display, ScreenOutput& screen,
                                       runtime::EventReceiver& events, LoopSources& sources,
                                       runtime::ShutdownSignal& shutdown);

}  // namespace orlenta::app
