/*
 * Decodes terminal input into keys and switches the terminal into raw mode and back. The decoder
 * is a state machine that keeps its state between feeds, so a sequence split over two reads still
 * becomes one key; flush settles what is pending once no more bytes are expected. Raw mode saves
 * the old settings in globals shared by the normal way out, the terminate handler and the
 * fatal-signal handlers, and an atomic flag lets just one of them restore the terminal.
 */
#include "orlenta/app/terminal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <iterator>

namespace orlenta::app {

// ---- key decoding ----

namespace {

using Code = Key::Code;

// The key of a CSI sequence's final byte: ESC [ 5 ~ is PgUp, ESC [ 1 ; 5 A (Ctrl+Up) is still Up.
Code csi_key(char final_byte, std::string_view parameters) {
  switch (final_byte) {
    case 'A':
      return Code::up;
    case 'B':
      return Code::down;
    case 'H':
      return Code::home;
    case 'F':
      return Code::end;
    case '~': {
      // Modifiers after the semicolon are ignored: "5;5" gives "5" and so page_up. Without a
      // semicolon find returns npos and the whole text is compared.
      const std::string_view first = parameters.substr(0, parameters.find(';'));
      if (first == "5") return Code::page_up;
      if (first == "6") return Code::page_down;
      if (first == "1" || first == "7") return Code::home;
      if (first == "4" || first == "8") return Code::end;
      return Code::other;
    }
    default:
      return Code::other;
  }
}

}  // namespace

KeyAction quit_or_other(const Key& key) {
  const bool quit = key.code == Code::escape || key.code == Code::ctrl_c || key.is('q') || key.is('Q');
  return quit ? KeyAction::quit : KeyAction::other;
}

void KeyDecoder::feed(std::string_view bytes, std::vector<Key>& keys) {
  for (const char ch : bytes) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (state_) {
      case State::escape:
        if (byte == '[') {
          state_ = State::csi;
          parameters_.clear();
          break;
        }
        if (byte == 'O') {
          state_ = State::ss3;
          break;
        }
        // The state stays escape, so the second Esc can still open a sequence: ESC ESC [ A gives
        // escape, then up.
        if (byte == 0x1B) {
          keys.push_back(Key::of(Code::escape));  // Esc pressed twice: the first one stands alone
          break;
        }
        // Alt together with a key: the key counts as itself.
        state_ = State::ground;
        // Ground is set before falling through because the code below may choose another state,
        // such as utf8 for Alt with a multi-byte character.
        [[fallthrough]];
      case State::ground:
        if (byte == 0x1B) {
          state_ = State::escape;
        } else if (byte == 0x03) {
          // cfmakeraw turns signal keys off, so Ctrl+C arrives as this byte and raises no SIGINT.
          keys.push_back(Key::of(Code::ctrl_c));
        } else if (byte == '\r' || byte == '\n') {
          keys.push_back(Key::of(Code::enter));
        } else if (byte == 0x7F || byte == 0x08) {
          keys.push_back(Key::of(Code::backspace));
        } else if (byte >= 0x20 && byte < 0x7F) {
          keys.push_back(Key::character(std::string(1, ch)));
        } else if (byte >= 0xC0 && byte < 0xF8) {
          // The first byte of a multi-byte character: the whole character is one key.
          utf8_left_ = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : 1;
          // utf8_left_ counts the continuation bytes still due: 0xE2 starts a three-byte
          // character, so two more must follow before the key is emitted.
          utf8_.assign(1, ch);
          state_ = State::utf8;
        } else {
          keys.push_back(Key::of(Code::other));
        }
        break;
      case State::csi:
        if (byte >= 0x40 && byte <= 0x7E) {
          state_ = State::ground;
          keys.push_back(Key::of(csi_key(ch, parameters_)));
        } else if (parameters_.size() < kMaxParameterBytes) {
          parameters_ += ch;  // a longer sequence is no key we know; its final byte still ends it
        } else {
          // The question mark stays in front of whatever follows, so an overlong sequence ending
          // in '~' matches no number and gives other.
          parameters_ = "?";
        }
        break;
      case State::ss3:
        state_ = State::ground;
        // SS3 carries no parameters: the byte after ESC O ends it, and only these four letters are
        // looked up.
        keys.push_back(Key::of(byte == 'A' || byte == 'B' || byte == 'H' || byte == 'F' ? csi_key(ch, {})
                                                                                        : Code::other));
        break;
      case State::utf8:
        if ((byte & 0xC0) != 0x80) {
          state_ = State::ground;
          keys.push_back(Key::of(Code::other));
        } else {
          utf8_ += ch;
          if (--utf8_left_ == 0) {
            state_ = State::ground;
            keys.push_back(Key::character(utf8_));
          }
        }
        break;
    }
  }
}

// A lone Esc looks like the start of a sequence until this call reports it. Other unfinished
// sequences are dropped without a key.
void KeyDecoder::flush(std::vector<Key>& keys) {
  if (state_ == State::escape) keys.push_back(Key::of(Code::escape));
  state_ = State::ground;
}

// Runs the same decoder and state as the Key overload, then maps each key to one action.
void KeyDecoder::feed(std::string_view bytes, std::vector<KeyAction>& actions) {
  std::vector<Key> keys;
  feed(bytes, keys);
  std::transform(keys.begin(), keys.end(), std::back_inserter(actions), quit_or_other);
}

void KeyDecoder::flush(std::vector<KeyAction>& actions) {
  std::vector<Key> keys;
  flush(keys);
  std::transform(keys.begin(), keys.end(), std::back_inserter(actions), quit_or_other);
}

// ---- raw mode ----

namespace {

// The saved state lives in plain globals so that the fatal-signal handlers can restore it.
struct SavedTerminal {
  int fd = -1;
  termios settings{};
  int file_flags = 0;
};
SavedTerminal saved;
std::atomic<bool> raw_mode_on{false};

// Error 2 reads "No such file or directory (os error 2)" in the C locale.
std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

}  // namespace

void restore_terminal_now() noexcept {
  // The exchange lets one caller through; later calls, or calls before raw mode, do nothing.
  // TCSAFLUSH also discards unread input, so leftover keystrokes do not reach the shell.
  if (!raw_mode_on.exchange(false)) return;
  ::tcsetattr(saved.fd, TCSAFLUSH, &saved.settings);
  ::fcntl(saved.fd, F_SETFL, saved.file_flags);
}

Terminal::~Terminal() {
  // Restoring comes before closing because it needs the descriptor still open.
  disable_raw_mode();
  if (owns_fd_) ::close(fd_);
}

// Returns nullopt on success, otherwise the error text. The descriptor is kept after raw mode
// ends, so enabling again reuses it.
std::optional<std::string> Terminal::enable_raw_mode() {
  if (fd_ < 0) {
    if (::isatty(STDIN_FILENO) != 0) {
      fd_ = STDIN_FILENO;
    } else {
      // With standard input redirected, keys come from the controlling terminal instead. Only this
      // descriptor is owned and closed by the destructor.
      fd_ = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
      if (fd_ < 0) return os_error_text(errno);
      owns_fd_ = true;
    }
  }
  termios settings{};
  if (::tcgetattr(fd_, &settings) != 0) return os_error_text(errno);
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return os_error_text(errno);
  saved = SavedTerminal{fd_, settings, flags};
  termios raw = settings;
  ::cfmakeraw(&raw);
  if (::tcsetattr(fd_, TCSANOW, &raw) != 0) return os_error_text(errno);
  // Set after the state is saved and raw mode is on, so a handler that sees true finds complete
  // values to restore.
  raw_mode_on = true;
  return std::nullopt;
}

void Terminal::disable_raw_mode() noexcept {
  restore_terminal_now();
}

// ---- fatal failures ----

namespace {

std::terminate_handler previous_terminate = nullptr;

void terminate_with_terminal_restored() {
  restore_terminal_now();
  // If the previous handler returns, abort still ends the process; its SIGABRT finds the flag
  // cleared and restores nothing twice.
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

extern "C" void crash_signal_handler(int signal_number) {
  restore_terminal_now();
  // The signal is blocked while its handler runs, so the raised one is delivered on return and
  // ends the process with the original signal.
  std::raise(signal_number);  // SA_RESETHAND has put the default action back
}

}  // namespace

// Call once: a second call would record this terminate handler as its own predecessor, and it
// would then call itself without end.
void install_fatal_failure_handlers() {
  previous_terminate = std::set_terminate(terminate_with_terminal_restored);
  for (int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction action {};
    action.sa_handler = crash_signal_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace orlenta::app
