#pragma once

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

}  // namespace orlenta::display
