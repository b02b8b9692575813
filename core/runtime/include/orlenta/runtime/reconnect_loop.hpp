#pragma once

// The loop every consumer runs around its sessions: check the shutdown flag, run one session, log
// how it failed, report Disconnected, pause 5 seconds (or until the shutdown), say that it
// reconnects, and start over. The decisions are a state machine without I/O, so a test can walk every
// path in microseconds; run_reconnect_loop is the thin coroutine that carries them out.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orlenta/runtime/events.hpp"
#include "orlenta/runtime/log_line.hpp"

namespace orlenta::runtime {

// How one session ended.
struct SessionEnd {
  // What the loop logs, and the failure of the Error event it reports first (when there is one).
  struct Failure {
    LogLine log;
    std::optional<vembrolix::common::Error> error_event;
  };
  std::optional<Failure> failure;  // nothing: the session ended because of the shutdown signal

  static SessionEnd by_shutdown() { return {}; }
  static SessionEnd failed(LogLine log, std::optional<vembrolix::common::Error> error_event = std::nullopt) {
    return SessionEnd{Failure{std::move(log), std::move(error_event)}};
  }
  // The WebSocket and QUIC form: ERROR with the transport's prefix, no Error event.
  static SessionEnd error(std::string_view prefix, std::string_view text) {
    return failed(LogLine{vembrolix::common::log::Level::error, std::string(prefix).append(text)});
  }
};

// The texts a transport's loop logs.
struct ReconnectTexts {
  std::string_view stopping;      // INFO, when the flag is found set before a session starts
  std::string_view reconnecting;  // INFO, when the pause has passed
};

class ReconnectLoop {
 public:
  static constexpr std::chrono::seconds kPause{5};

  enum class State {
    checking,      // about to look at the shutdown flag
    stopping,      // logging that the flag was found set
    in_session,    // a session runs
    reporting,     // logging the failure and sending its events
    pausing,       // waiting out the pause or the shutdown signal
    reconnecting,  // logging that the pause has passed
    stopped,
  };

  // What the driver reports back for the previous action.
  struct Start {};
  struct Done {};  // a log line written or an event sent
  struct SessionEnded {
    SessionEnd end;
  };
  struct PauseEnded {
    bool signal_changed;  // false: the pause ran out
  };
  using Input = std::variant<Start, Done, SessionEnded, PauseEnded>;

  // What the driver does next.
  struct RunSession {};
  struct Log {
    LogLine line;
  };
  struct Send {
    ConsumerEvent event;
  };
  struct Pause {
    std::chrono::steady_clock::duration duration;
  };
  struct Stop {};
  using Action = std::variant<RunSession, Log, Send, Pause, Stop>;

  explicit ReconnectLoop(const ReconnectTexts& texts) : texts_(texts) {}

  // `shutdown_set` is the flag as it reads now.
  Action resume(Input input, bool shutdown_set);

  State state() const noexcept { return state_; }

 private:
  Action check(bool shutdown_set);
  Action report_next();

  ReconnectTexts texts_;
  State state_ = State::checking;
  enum class ReportStep { logging, error_sent, disconnected_sent };
  std::optional<SessionEnd::Failure> failure_;  // being reported
  ReportStep step_ = ReportStep::logging;
};

// Waits for the pause to run out or the shutdown signal, whichever comes first; true when the signal
// came first. The real one is the shutdown receiver's wait_for; tests pass a fake clock.
using PauseWait = std::function<boost::asio::awaitable<bool>(std::chrono::steady_clock::duration)>;

// One session of a transport, from connecting to its end.
using SessionRun = std::function<boost::asio::awaitable<SessionEnd>()>;

// Drives the loop until it stops. Run it on a strand.
boost::asio::awaitable<void> run_reconnect_loop(ReconnectTexts texts, SessionRun session, EventSender& events,
                                                const ShutdownReceiver& shutdown, PauseWait pause = {});

}  // namespace orlenta::runtime
