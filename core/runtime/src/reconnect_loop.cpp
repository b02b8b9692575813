#include "orlenta/runtime/reconnect_loop.hpp"

#include <stdexcept>
#include <utility>

namespace orlenta::runtime {

namespace asio = boost::asio;

using vembrolix::common::log::Level;

ReconnectLoop::Action ReconnectLoop::resume(Input input, bool shutdown_set) {
  switch (state_) {
    case State::checking:
      if (!std::holds_alternative<Start>(input)) break;
      return check(shutdown_set);

    case State::stopping:
      if (!std::holds_alternative<Done>(input)) break;
      state_ = State::stopped;
      return Stop{};

    case State::in_session: {
      auto* ended = std::get_if<SessionEnded>(&input);
      if (ended == nullptr) break;
      if (!ended->end.failure) {
        state_ = State::stopped;  // the session saw the shutdown: no word, no event
        return Stop{};
      }
      failure_ = std::move(ended->end.failure);
      step_ = ReportStep::logging;
      state_ = State::reporting;
      return Log{failure_->log};
    }

    case State::reporting:
      if (!std::holds_alternative<Done>(input)) break;
      return report_next();

    case State::pausing: {
      const auto* ended = std::get_if<PauseEnded>(&input);
      if (ended == nullptr) break;
      if (!ended->signal_changed) {
        state_ = State::reconnecting;
        return Log{LogLine{Level::info, std::string(texts_.reconnecting)}};
      }
      if (shutdown_set) {
        state_ = State::stopped;
        return Stop{};
      }
      return check(shutdown_set);  // the signal changed without being set: connect again at once
    }

    case State::reconnecting:
      if (!std::holds_alternative<Done>(input)) break;
      return check(shutdown_set);

    case State::stopped:
      return Stop{};
  }
  throw std::logic_error("reconnect loop: input does not fit the state");
}

ReconnectLoop::Action ReconnectLoop::check(bool shutdown_set) {
  if (shutdown_set) {
    state_ = State::stopping;
    return Log{LogLine{Level::info, std::string(texts_.stopping)}};
  }
  state_ = State::in_session;
  return RunSession{};
}

// After the failure's log line: its Error event when it has one, then Disconnected, then the pause.
ReconnectLoop::Action ReconnectLoop::report_next() {
  switch (step_) {
    case ReportStep::logging:
      if (failure_->error_event) {
        step_ = ReportStep::error_sent;
        return Send{event::Error(*failure_->error_event)};
      }
      [[fallthrough]];
    case ReportStep::error_sent:
      step_ = ReportStep::disconnected_sent;
      return Send{event::Disconnected{.by_server = false, .reason = failure_->log.text}};
    case ReportStep::disconnected_sent:
      break;
  }
  failure_.reset();
  state_ = State::pausing;
  return Pause{kPause};
}

asio::awaitable<void> run_reconnect_loop(ReconnectTexts texts, SessionRun session, EventSender& events,
                                         const ShutdownReceiver& shutdown, PauseWait pause) {
  if (!pause) {
    pause = [&shutdown](std::chrono::steady_clock::duration duration) { return shutdown.wait_for(duration); };
  }
  ReconnectLoop loop(texts);
  ReconnectLoop::Input input = ReconnectLoop::Start{};
  for (;;) {
    ReconnectLoop::Action action = loop.resume(std::move(input), shutdown.is_set());
    if (std::holds_alternative<ReconnectLoop::Stop>(action)) co_return;
    if (auto* log = std::get_if<ReconnectLoop::Log>(&action)) {
      write_log(log->line);
      input = ReconnectLoop::Done{};
    } else if (auto* send = std::get_if<ReconnectLoop::Send>(&action)) {
      // A closed channel (the main loop has gone) is no reason to stop: the flag says when.
      const bool sent = co_await events.send(std::move(send->event));
      (void)sent;
      input = ReconnectLoop::Done{};
    } else if (auto* wait = std::get_if<ReconnectLoop::Pause>(&action)) {
      const bool signal_changed = co_await pause(wait->duration);
      input = ReconnectLoop::PauseEnded{signal_changed};
    } else {
      SessionEnd end = co_await session();
      input = ReconnectLoop::SessionEnded{std::move(end)};
    }
  }
}

}  // namespace orlenta::runtime
