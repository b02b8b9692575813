#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orlenta::app {

// What the main loop needs to know about a key press.
enum class KeyAction { quit, other };

// Turns the bytes that a terminal in raw mode sends into key presses. q, Q, Esc and Ctrl+C quit.
// A lone Esc looks like the start of another key's escape sequence, so an Esc with nothing after it
// is held until more bytes arrive or the caller decides that the pause was long enough.
class KeyDecoder {
 public:
  // Decodes the bytes, appending one action per complete key to `keys`.
  void feed(std::string_view bytes, std::vector<KeyAction>& keys);
  // True while an Esc (or an unfinished sequence) waits for its next byte.
  bool pending() const noexcept { return state_ != State::ground; }
  // The pause after a pending Esc is over: a lone Esc becomes a key press, an unfinished escape
  // sequence is dropped.
  void flush(std::vector<KeyAction>& keys);

 private:
  enum class State { ground, escape, csi, ss3, utf8 };
  State state_ = State::ground;
  int utf8_left_ = 0;
};

// The terminal the program draws on and reads keys from: standard input when it is a terminal,
// otherwise the process's controlling terminal.
class Terminal {
 public:
  Terminal() = default;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal();

  // Switches the input terminal to raw mode (as cfmakeraw). Returns the system's error text on failure.
  std::optional<std::string> enable_raw_mode();
  // Restores the terminal settings and the file status flags saved by enable_raw_mode.
  void disable_raw_mode() noexcept;
  // The descriptor keys are read from (valid after enable_raw_mode succeeded).
  int input_fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
  bool owns_fd_ = false;
};

// Restores the terminal from anywhere, fatal-signal handlers included (async-signal-safe).
void restore_terminal_now() noexcept;

// Installs the handlers for fatal internal failures (std::terminate and crash signals): they give
// the terminal back and then run the previous handler, so a failure never leaves a raw terminal.
void install_fatal_failure_handlers();

}  // namespace orlenta::app
