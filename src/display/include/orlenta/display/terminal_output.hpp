#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace orlenta::display {

// Where the display's bytes go. Each call is one write of the whole text.
class DisplayOutput {
 public:
  DisplayOutput() = default;
  DisplayOutput(const DisplayOutput&) = delete;
  DisplayOutput& operator=(const DisplayOutput&) = delete;
  DisplayOutput(DisplayOutput&&) = delete;
  DisplayOutput& operator=(DisplayOutput&&) = delete;
  virtual ~DisplayOutput() = default;

  virtual void write_stdout(std::string_view bytes) = 0;
  virtual void write_stderr(std::string_view bytes) = 0;
  // The error number of a write to standard output that failed (a reader that went away: EPIPE),
  // or 0. Once it has failed, standard output is written no more.
  [[nodiscard]] virtual int stdout_error() const { return 0; }
  // False while a frame written now would only wait (the terminal is behind, or frames are paced):
  // the display then keeps its newest state and draws it once told that frames go out again.
  [[nodiscard]] virtual bool takes_frames() { return true; }
};

// Standard output and standard error (file descriptors 1 and 2 unless told otherwise), written with
// ::write. Partial writes are continued and EINTR is retried. A descriptor that is non-blocking (the
// program makes a terminal or pipe so, and a terminal shares its flags with standard input) is never
// waited on while the program runs: what it does not take at once waits here, `on_blocked` is told so
// that the program waits for room and then calls write_more, and frames are refused (takes_frames)
// while more than a bound waits, so a terminal that stops reading holds no one up and costs bounded
// memory. A blocking descriptor (a file) is written whole. Other errors drop the rest of the text; one
// on standard output is kept for the program to end on.
class TerminalOutput final : public DisplayOutput {
 public:
  explicit TerminalOutput(int stdout_fd = 1, int stderr_fd = 2)
      : stdout_fd_(stdout_fd), stderr_fd_(stderr_fd) {}

  void write_stdout(std::string_view bytes) override;
  // Waits at most a quarter of a second for a non-blocking standard error to take the text.
  void write_stderr(std::string_view bytes) override;
  [[nodiscard]] int stdout_error() const override { return stdout_error_; }
  [[nodiscard]] bool takes_frames() override { return waiting_.size() < kMaxWaiting; }

  // Told when bytes start to wait for the descriptor.
  void on_blocked(std::function<void()> callback) { on_blocked_ = std::move(callback); }
  // Writes what waits, as far as the descriptor takes it. True when nothing waits any more.
  bool write_more();
  [[nodiscard]] bool behind() const noexcept { return !waiting_.empty(); }
  // At the end: waits at most `limit` for what waits to go out, then drops the rest.
  void drain_for(std::chrono::milliseconds limit);

  // What may wait before frames are refused: a few frames of a large table.
  static constexpr std::size_t kMaxWaiting = std::size_t{64} * 1024;

 private:
  int stdout_fd_;
  int stderr_fd_;
  int stdout_error_ = 0;
  std::string waiting_;  // taken by no write yet, oldest first
  std::function<void()> on_blocked_;
};

// Another output's bytes without their colour and style sequences (SGR: ESC [ digits and ; m); every
// other byte, cursor moves and line erases included, passes unchanged, so the layout stays the same.
class ColourlessOutput final : public DisplayOutput {
 public:
  explicit ColourlessOutput(DisplayOutput& inner) : inner_(inner) {}

  void write_stdout(std::string_view bytes) override { inner_.write_stdout(strip(bytes)); }
  void write_stderr(std::string_view bytes) override { inner_.write_stderr(strip(bytes)); }
  [[nodiscard]] int stdout_error() const override { return inner_.stdout_error(); }
  [[nodiscard]] bool takes_frames() override { return inner_.takes_frames(); }

 private:
  std::string_view strip(std::string_view bytes);

  DisplayOutput& inner_;
  std::string stripped_;  // reused by every write
};

// Another output whose standard output, while held, is kept and goes out in one write when released
// (or once 64 KiB are kept, so that a slow terminal never holds the program up for long): the frames
// of a burst of alerts cost one system call together instead of one each, and the terminal receives
// the same bytes in the same order. A write to standard error first sends what is kept, so the two
// streams stay in order on a shared terminal.
class HeldOutput final : public DisplayOutput {
 public:
  explicit HeldOutput(DisplayOutput& inner) : inner_(inner) {}

  void hold() noexcept { held_ = true; }
  void release() {
    held_ = false;
    send_kept();
  }
  // Drops what is kept (whole frames only) and stops holding: on a quit, the table is blanked right
  // after, and a slow terminal should not make the quit wait for frames nobody will see.
  void drop_kept() noexcept {
    held_ = false;
    kept_.clear();
  }

  void write_stdout(std::string_view bytes) override;
  void write_stderr(std::string_view bytes) override {
    send_kept();
    inner_.write_stderr(bytes);
  }
  [[nodiscard]] int stdout_error() const override { return inner_.stdout_error(); }
  [[nodiscard]] bool takes_frames() override { return inner_.takes_frames(); }

 private:
  static constexpr std::size_t kMaxKept = std::size_t{64} * 1024;

  void send_kept();

  DisplayOutput& inner_;
  std::string kept_;  // reused: its capacity stays
  bool held_ = false;
};

// When the next frame may go out with at most `fps` frames a second: at once after a quiet spell,
// otherwise one period after the last. A plain clock-driven rule; PacedOutput applies it.
class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FramePacer(unsigned fps) : period_(std::chrono::nanoseconds(1'000'000'000 / fps)) {}

  [[nodiscard]] bool may_draw(Clock::time_point now) const noexcept { return !drawn_ || now >= next_; }
  void drawn(Clock::time_point now) noexcept {
    drawn_ = true;
    next_ = now + period_;
  }
  // When the frame that waits may go out.
  [[nodiscard]] Clock::time_point next() const noexcept { return next_; }

 private:
  Clock::duration period_;
  bool drawn_ = false;
  Clock::time_point next_{};
};

// Another output that takes at most a given number of frames a second. A frame refused now is drawn
// later by the display (its newest state), when the program, woken at `next_frame()`, asks again.
class PacedOutput final : public DisplayOutput {
 public:
  PacedOutput(DisplayOutput& inner, unsigned fps) : inner_(inner), pacer_(fps) {}

  void write_stdout(std::string_view bytes) override {
    pacer_.drawn(FramePacer::Clock::now());
    inner_.write_stdout(bytes);
  }
  void write_stderr(std::string_view bytes) override { inner_.write_stderr(bytes); }
  [[nodiscard]] int stdout_error() const override { return inner_.stdout_error(); }
  [[nodiscard]] bool takes_frames() override {
    return pacer_.may_draw(FramePacer::Clock::now()) && inner_.takes_frames();
  }
  [[nodiscard]] FramePacer::Clock::time_point next_frame() const noexcept { return pacer_.next(); }

 private:
  DisplayOutput& inner_;
  FramePacer pacer_;
};

}  // namespace orlenta::display
