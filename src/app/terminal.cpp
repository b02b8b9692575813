#include "orlenta/app/terminal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>

namespace orlenta::app {

// ---- key decoding ----

void KeyDecoder::feed(std::string_view bytes, std::vector<KeyAction>& keys) {
  for (const char ch : bytes) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (state_) {
      case State::ground:
        if (byte == 0x1B) {
          state_ = State::escape;
        } else if (byte == 'q' || byte == 'Q' || byte == 0x03) {
          keys.push_back(KeyAction::quit);
        } else if (byte >= 0xC0 && byte < 0xF8) {
          // The first byte of a multi-byte character: the whole character is one key.
          utf8_left_ = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : 1;
          state_ = State::utf8;
        } else {
          keys.push_back(KeyAction::other);
        }
        break;
      case State::escape:
        if (byte == '[') {
          state_ = State::csi;
        } else if (byte == 'O') {
          state_ = State::ss3;
        } else if (byte == 0x1B) {
          keys.push_back(KeyAction::quit);  // Esc pressed twice: the first one stands alone
        } else {
          // Alt together with a key: the key counts as itself.
          state_ = State::ground;
          keys.push_back(byte == 'q' || byte == 'Q' || byte == 0x03 ? KeyAction::quit : KeyAction::other);
        }
        break;
      case State::csi:
        if (byte >= 0x40 && byte <= 0x7E) {
          state_ = State::ground;
          keys.push_back(KeyAction::other);
        }
        break;
      case State::ss3:
        state_ = State::ground;
        keys.push_back(KeyAction::other);
        break;
      case State::utf8:
        if ((byte & 0xC0) != 0x80 || --utf8_left_ == 0) {
          state_ = State::ground;
          keys.push_back(KeyAction::other);
        }
        break;
    }
  }
}

void KeyDecoder::flush(std::vector<KeyAction>& keys) {
  if (state_ == State::escape) keys.push_back(KeyAction::quit);
  state_ = State::ground;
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

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

}  // namespace

void restore_terminal_now() noexcept {
  if (!raw_mode_on.exchange(false)) return;
  ::tcsetattr(saved.fd, TCSAFLUSH, &saved.settings);
  ::fcntl(saved.fd, F_SETFL, saved.file_flags);
}

Terminal::~Terminal() {
  disable_raw_mode();
  if (owns_fd_) ::close(fd_);
}

std::optional<std::string> Terminal::enable_raw_mode() {
  if (fd_ < 0) {
    if (::isatty(STDIN_FILENO) != 0) {
      fd_ = STDIN_FILENO;
    } else {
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
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

extern "C" void crash_signal_handler(int signal_number) {
  restore_terminal_now();
  std::raise(signal_number);  // SA_RESETHAND has put the default action back
}

}  // namespace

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
