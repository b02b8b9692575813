#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "orlenta/display/terminal_output.hpp"

namespace orlenta::app {

// The display's way to standard output, which never holds the main loop: the writes (without
// colours when asked), the batching of a burst's frames into one write, the pacing of frames when
// asked, and, when the terminal is behind or a frame must wait for its turn, the wait for it on the
// loop's own executor, after which the loop is told that frames go out again.
//
// Standard output is made non-blocking (by the Terminal, which gives the flags back on every way
// out) rather than written from a thread of its own: a frame then costs one write on the loop's
// thread, as before, with no hand-over to another thread per frame.
class ScreenOutput {
 public:
  ScreenOutput(boost::asio::any_io_executor executor, bool no_color, std::optional<unsigned> max_fps,
               int stdout_fd = 1, int stderr_fd = 2);
  ScreenOutput(const ScreenOutput&) = delete;
  ScreenOutput& operator=(const ScreenOutput&) = delete;
  ~ScreenOutput();

  // What the display writes to.
  display::DisplayOutput& display_output() noexcept;
  display::HeldOutput& held() noexcept { return held_; }
  display::TerminalOutput& terminal() noexcept { return terminal_; }
  int size_fd() const noexcept { return stdout_fd_; }

  // Called once frames that were refused may go out again.
  void on_frames_go(std::function<void()> callback) { on_frames_go_ = std::move(callback); }
  // The display holds changes it could not draw: wakes the loop when the pacing or the terminal
  // lets the next frame go (once, however often it is asked meanwhile).
  void wake_when_frames_go();
  // At the end: what waits gets at most `limit` to go out; the waits are cancelled.
  void finish(std::chrono::milliseconds limit);

 private:
  void wait_for_room();
  void tell_frames_go();

  boost::asio::any_io_executor executor_;
  int stdout_fd_;
  display::TerminalOutput terminal_;
  std::optional<display::ColourlessOutput> colourless_;
  display::HeldOutput held_;
  std::optional<display::PacedOutput> paced_;
  std::optional<boost::asio::posix::stream_descriptor> room_;  // made on the first wait
  bool waiting_for_room_ = false;
  boost::asio::steady_timer turn_;
  bool waiting_for_turn_ = false;
  std::function<void()> on_frames_go_;
};

}  // namespace orlenta::app
