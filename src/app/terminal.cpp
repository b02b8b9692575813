#include "orlenta/app/terminal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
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

// The saved state lives in plain globals so that the signal handlers can restore it.
struct SavedTerminal {
  int fd = -1;
  termios settings{};
  termios raw{};
  int file_flags = 0;
  int output_fd = -1;  // standard output, when the program made it non-blocking
  int output_flags = 0;
};
SavedTerminal saved;
std::atomic<bool> raw_mode_on{false};
std::atomic<bool> output_flags_changed{false};
std::atomic<bool> autowrap_turned_off{false};

// Autowrap on again, without waiting for a terminal that does not read (async-signal-safe).
void turn_autowrap_back_on() noexcept {
  if (!autowrap_turned_off.exchange(false) || saved.output_fd < 0) return;
  constexpr char kAutowrapOn[] = "\x1b[?7h";
  const int flags = ::fcntl(saved.output_fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(saved.output_fd, F_SETFL, flags | O_NONBLOCK);
  (void)!::write(saved.output_fd, kAutowrapOn, sizeof kAutowrapOn - 1);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(saved.output_fd, F_SETFL, flags);
}

// The settings as they were before raw mode, without waiting for output to drain (a terminal that
// stopped reading never drains); keys typed meanwhile are dropped rather than left to the shell.
void restore_settings() noexcept {
  ::tcflush(saved.fd, TCIFLUSH);
  ::tcsetattr(saved.fd, TCSANOW, &saved.settings);
}

void restore_flags() noexcept {
  if (output_flags_changed.exchange(false)) {
    turn_autowrap_back_on();
    ::fcntl(saved.output_fd, F_SETFL, saved.output_flags);
  }
  ::fcntl(saved.fd, F_SETFL, saved.file_flags);
}

}  // namespace

void restore_terminal_now() noexcept {
  if (!raw_mode_on.exchange(false)) return;
  turn_autowrap_back_on();
  restore_settings();
  restore_flags();
}

void note_autowrap_turned_off() noexcept {
  autowrap_turned_off = true;
}

Terminal::~Terminal() {
  // Restoring comes before closing because it needs the descriptor still open.
  disable_raw_mode();
  if (owns_fd_) ::close(fd_);
}

std::optional<vembrolix::common::Error> Terminal::enable_raw_mode() {
  // The program's message for a system failure, with the system's code.
  const auto failed = [] {
    const int error_number = errno;
    return vembrolix::common::Error{vembrolix::common::os_error_text(error_number),
                                    std::error_code(error_number, std::system_category())};
  };
  if (fd_ < 0) {
    if (::isatty(STDIN_FILENO) != 0) {
      fd_ = STDIN_FILENO;
    } else {
      fd_ = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
      if (fd_ < 0) return failed();
      owns_fd_ = true;
    }
  }
  termios settings{};
  if (::tcgetattr(fd_, &settings) != 0) return failed();
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return failed();
  termios raw = settings;
  ::cfmakeraw(&raw);
  saved = SavedTerminal{fd_, settings, raw, flags, -1, 0};
  if (::tcsetattr(fd_, TCSANOW, &raw) != 0) return failed();
  raw_mode_on = true;
  return std::nullopt;
}

bool Terminal::make_output_non_blocking(int fd) noexcept {
  struct stat status {};
  if (!raw_mode_on || ::fstat(fd, &status) != 0) return false;
  // A file or /dev/null takes every write at once; a terminal, pipe or socket may stop reading.
  if (S_ISREG(status.st_mode) || (S_ISCHR(status.st_mode) && ::isatty(fd) == 0)) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  saved.output_fd = fd;
  saved.output_flags = flags;
  output_flags_changed = true;
  return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void Terminal::leave_raw_mode() noexcept {
  if (raw_mode_on) restore_settings();
}

void Terminal::disable_raw_mode() noexcept {
  restore_terminal_now();
}

// ---- signals ----

namespace {

std::terminate_handler previous_terminate = nullptr;

void terminate_with_terminal_restored() {
  restore_terminal_now();
  // If the previous handler returns, abort still ends the process; its SIGABRT finds the flag
  // cleared and restores nothing twice.
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

extern "C" void fatal_signal_handler(int signal_number) {
  restore_terminal_now();
  std::raise(signal_number);  // SA_RESETHAND has put the default action back
}

extern "C" void stop_signal_handler(int signal_number);

void install_stop_handler() noexcept {
  struct sigaction action {};
  action.sa_handler = stop_signal_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTSTP, &action, nullptr);
}

// The terminal goes back to the shell as it was, the process stops, and once continued it takes
// raw mode again (the main loop, told of SIGCONT, redraws).
extern "C" void stop_signal_handler(int signal_number) {
  const int saved_errno = errno;
  const bool raw = raw_mode_on.load();
  const int input_flags = raw ? ::fcntl(saved.fd, F_GETFL) : -1;
  const bool output_changed = output_flags_changed.load();
  const int output_flags = output_changed ? ::fcntl(saved.output_fd, F_GETFL) : -1;
  if (raw) {
    turn_autowrap_back_on();
    restore_settings();
    ::fcntl(saved.fd, F_SETFL, saved.file_flags);
    if (output_changed) ::fcntl(saved.output_fd, F_SETFL, saved.output_flags);
  }
  ::signal(signal_number, SIG_DFL);
  sigset_t stop{};
  sigemptyset(&stop);
  sigaddset(&stop, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  ::raise(signal_number);  // stops here until SIGCONT
  install_stop_handler();
  if (raw && raw_mode_on.load()) {
    ::tcsetattr(saved.fd, TCSANOW, &saved.raw);
    if (input_flags >= 0) ::fcntl(saved.fd, F_SETFL, input_flags);
    if (output_flags >= 0) ::fcntl(saved.output_fd, F_SETFL, output_flags);
  }
  errno = saved_errno;
}

// Every signal whose default action ends the process, besides those the main loop hears (SIGINT,
// SIGTERM, SIGHUP) and those that cannot be caught.
constexpr std::array kFatalSignals = {SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,    SIGABRT, SIGQUIT, SIGUSR1,
                                      SIGUSR2, SIGALRM, SIGTRAP, SIGSYS,    SIGXCPU, SIGXFSZ, SIGVTALRM,
                                      SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT, SIGPIPE};

}  // namespace

void install_fatal_failure_handlers() {
  previous_terminate = std::set_terminate(terminate_with_terminal_restored);
  auto catch_if_default = [](int signal_number) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction action {};
    action.sa_handler = fatal_signal_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(signal_number, &action, nullptr);
  };
  for (const int signal_number : kFatalSignals) catch_if_default(signal_number);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
    catch_if_default(signal_number);
  install_stop_handler();
}

}  // namespace orlenta::app
