#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orlenta/display/key.hpp"
#include "vembrolix/common/error.hpp"

namespace orlenta::app {

using display::Key;

// What the main loop needs to know about a key press outside the interactive mode.
enum class KeyAction { quit, other };

// q, Q, Esc and Ctrl+C quit; every other key does nothing.
KeyAction quit_or_other(const Key& key);

// Turns the bytes that a terminal in raw mode sends into key presses: characters, Enter, Backspace,
// Esc, Ctrl+C, the arrows Up and Down, PgUp, PgDn, Home and End; any other key is `other`.
// A lone Esc looks like the start of another key's escape sequence, so an Esc with nothing after it
// is held until more bytes arrive or the caller decides that the pause was long enough.
class KeyDecoder {
 public:
  // Decodes the bytes, appending one key per complete key press to `keys`.
  void feed(std::string_view bytes, std::vector<Key>& keys);
  // True while an Esc (or an unfinished sequence) waits for its next byte.
  bool pending() const noexcept { return state_ != State::ground; }
  // The pause after a pending Esc is over: a lone Esc becomes a key press, an unfinished escape
  // sequence is dropped.
  void flush(std::vector<Key>& keys);

  // The same, each key told only as a quit or not.
  void feed(std::string_view bytes, std::vector<KeyAction>& actions);
  void flush(std::vector<KeyAction>& actions);

 private:
  static constexpr std::size_t kMaxParameterBytes = 16;
  enum class State { ground, escape, csi, ss3, utf8 };
  State state_ = State::ground;
  int utf8_left_ = 0;
  std::string utf8_;        // the character being read
  std::string parameters_;  // of the CSI sequence being read
};

// The terminal the program draws on and reads keys from: standard input when it is a terminal,
// otherwise the process's controlling terminal.
class Terminal {
 public:
  Terminal() = default;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal();

  // Switches the input terminal to raw mode (as cfmakeraw). Returns the system's failure, if any.
  std::optional<vembrolix::common::Error> enable_raw_mode();
  // Makes `fd` (standard output) non-blocking when it is a terminal, pipe or socket, so that a reader
  // that stops reading never holds the program; its flags are given back with the rest. True when it is.
  bool make_output_non_blocking(int fd) noexcept;
  // The terminal settings as they were, the file status flags still the program's (so that the last
  // writes cannot wait on a terminal that stopped reading).
  void leave_raw_mode() noexcept;
  // Restores the terminal settings and the file status flags saved by enable_raw_mode (and autowrap).
  void disable_raw_mode() noexcept;
  // The descriptor keys are read from (valid after enable_raw_mode succeeded).
  int input_fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
  bool owns_fd_ = false;
};

// Restores the terminal from anywhere, fatal-signal handlers included (async-signal-safe): settings,
// file status flags, and autowrap when the display turned it off.
void restore_terminal_now() noexcept;

// The display has drawn with autowrap off: every way out turns it on again.
void note_autowrap_turned_off() noexcept;

// Installs the handlers for fatal internal failures (std::terminate, crash signals and every other
// signal that would end the process): they give the terminal back and then run the previous handler
// or the default action, so nothing leaves a raw terminal. SIGTSTP gives the terminal back before the
// process stops and takes raw mode again when it is continued.
void install_fatal_failure_handlers();

}  // namespace orlenta::app
