#pragma once

#include <cstddef>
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
};

// Standard output and standard error (file descriptors 1 and 2 unless told otherwise), written with
// ::write. Partial writes are continued, EINTR is retried, and a descriptor left non-blocking (the
// terminal's flags are shared with standard input) is waited on until it takes the rest. Other errors
// drop the rest of the text; one on standard output is kept for the program to end on.
class TerminalOutput final : public DisplayOutput {
 public:
  explicit TerminalOutput(int stdout_fd = 1, int stderr_fd = 2)
      : stdout_fd_(stdout_fd), stderr_fd_(stderr_fd) {}

  void write_stdout(std::string_view bytes) override;
  void write_stderr(std::string_view bytes) override;
  [[nodiscard]] int stdout_error() const override { return stdout_error_; }

 private:
  int stdout_fd_;
  int stderr_fd_;
  int stdout_error_ = 0;
};

// Another output's bytes without their colour and style sequences (SGR: ESC [ digits and ; m); every
// other byte, cursor moves and line erases included, passes unchanged, so the layout stays the same.
class ColourlessOutput final : public DisplayOutput {
 public:
  explicit ColourlessOutput(DisplayOutput& inner) : inner_(inner) {}

  void write_stdout(std::string_view bytes) override { inner_.write_stdout(strip(bytes)); }
  void write_stderr(std::string_view bytes) override { inner_.write_stderr(strip(bytes)); }
  [[nodiscard]] int stdout_error() const override { return inner_.stdout_error(); }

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

 private:
  static constexpr std::size_t kMaxKept = std::size_t{64} * 1024;

  void send_kept();

  DisplayOutput& inner_;
  std::string kept_;  // reused: its capacity stays
  bool held_ = false;
};

}  // namespace orlenta::display
