#pragma once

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

}  // namespace orlenta::display
