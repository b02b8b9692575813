#pragma once

#include <string_view>

namespace orlenta::tui {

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
};

// Standard output and standard error (file descriptors 1 and 2 unless told otherwise), written with
// ::write. Partial writes are continued, EINTR is retried, and a descriptor left non-blocking (the
// terminal's flags are shared with standard input) is waited on until it takes the rest. Other errors
// drop the rest of the text: the display has nowhere to report them.
class TerminalOutput final : public DisplayOutput {
 public:
  explicit TerminalOutput(int stdout_fd = 1, int stderr_fd = 2)
      : stdout_fd_(stdout_fd), stderr_fd_(stderr_fd) {}

  void write_stdout(std::string_view bytes) override;
  void write_stderr(std::string_view bytes) override;

 private:
  int stdout_fd_;
  int stderr_fd_;
};

}  // namespace orlenta::tui
