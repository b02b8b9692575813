#include "orlenta/runtime/reconnect_loop.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orlenta::runtime {

namespace asio = boost::asio;
namespace {

using namespace std::chrono_literals;
using vembrolix::common::log::Level;
using Loop = ReconnectLoop;

constexpr ReconnectTexts kTexts{.stopping = "stopping", .reconnecting = "reconnecting"};

std::string level_name(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
  }
  return "?";
}

std::string event_name(const ConsumerEvent& event) {
  if (std::holds_alternative<event::Disconnected>(event)) return "Disconnected";
  if (const auto* error = std::get_if<event::Error>(&event)) return "Error(" + error->text + ")";
  return "other";
}

// One action as a line of text, so a whole walk compares as a list.
std::string describe(const Loop::Action& action) {
  if (std::holds_alternative<Loop::RunSession>(action)) return "run session";
  if (const auto* log = std::get_if<Loop::Log>(&action))
    return level_name(log->line.level) + " " + log->line.text;
  if (const auto* send = std::get_if<Loop::Send>(&action)) return "send " + event_name(send->event);
  if (const auto* pause = std::get_if<Loop::Pause>(&action)) {
    return "pause " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(pause->duration).count()) +
           " ms";
  }
  return "stop";
}

const SessionEnd kWebSocketFailure = SessionEnd::error("WebSocket error: ", "refused");

TEST(ReconnectLoopWalk, EveryStateAndEveryWayOut) {
  struct Step {
    Loop::Input input;
    bool shutdown_set;
    std::string expected;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Loop::Done done;
  const std::vector<Case> cases = {
      {"flag set before the first session: the stopping line, nothing else",
       {{Loop::Start{}, true, "INFO stopping"}, {done, true, "stop"}}},
      {"a session that saw the shutdown ends the loop without a word",
       {{Loop::Start{}, false, "run session"},
        {Loop::SessionEnded{SessionEnd::by_shutdown()}, true, "stop"}}},
      {"a failure is logged, Disconnected sent, 5 s paused, the reconnect announced, and a session run again",
       {{Loop::Start{}, false, "run session"},
        {Loop::SessionEnded{kWebSocketFailure}, false, "ERROR WebSocket error: refused"},
        {done, false, "send Disconnected"},
        {done, false, "pause 5000 ms"},
        {Loop::PauseEnded{false}, false, "INFO reconnecting"},
        {done, false, "run session"}}},
      {"a failure with an error event sends it before Disconnected",
       {{Loop::Start{}, false, "run session"},
        {Loop::SessionEnded{
             SessionEnd::failed({Level::error, "Consumer error: gone"}, vembrolix::common::Error{"gone"})},
         false, "ERROR Consumer error: gone"},
        {done, false, "send Error(gone)"},
        {done, false, "send Disconnected"},
        {done, false, "pause 5000 ms"}}},
      {"a failure that is only a warning",
       {{Loop::Start{}, false, "run session"},
        {Loop::SessionEnded{SessionEnd::failed({Level::warn, "Consumer stream ended"})}, false,
         "WARN Consumer stream ended"},
        {done, false, "send Disconnected"}}},
      {"the shutdown during the pause ends the loop without the reconnect line",
       {{Loop::Start{}, false, "run session"},
        {Loop::SessionEnded{kWebSocketFailure}, false, "ERROR WebSocket error: refused"},
        {done, false, "send Disconnected"},
        {done, false, "pause 5000 ms"},
        {Loop::PauseEnded{true}, true, "stop"}}},
      {"a signal change that leaves the flag clear connects again at once",
       {{Loop::Start{}, false, "run session"},
        {Loop::SessionEnded{kWebSocketFailure}, false, "ERROR WebSocket error: refused"},
        {done, false, "send Disconnected"},
        {done, false, "pause 5000 ms"},
        {Loop::PauseEnded{true}, false, "run session"}}},
      {"the flag set while the reconnect line is written: the stopping line before a new session",
       {{Loop::Start{}, false, "run session"},
        {Loop::SessionEnded{kWebSocketFailure}, false, "ERROR WebSocket error: refused"},
        {done, false, "send Disconnected"},
        {done, false, "pause 5000 ms"},
        {Loop::PauseEnded{false}, false, "INFO reconnecting"},
        {done, true, "INFO stopping"},
        {done, true, "stop"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop(kTexts);
    for (const Step& step : c.steps)
      EXPECT_EQ(describe(loop.resume(step.input, step.shutdown_set)), step.expected);
  }
}

TEST(ReconnectLoopWalk, AnInputThatDoesNotFitTheStateIsAProgrammingError) {
  Loop loop(kTexts);
  EXPECT_THROW(loop.resume(Loop::Done{}, false), std::logic_error);
  Loop running(kTexts);
  running.resume(Loop::Start{}, false);
  EXPECT_THROW(running.resume(Loop::PauseEnded{false}, false), std::logic_error);
}

// The coroutine that carries the loop out, with sessions and pauses faked and a fake clock: a whole
// day of outages runs in microseconds.
class ReconnectLoopDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("orlenta-reconnect-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ASSERT_TRUE(vembrolix::common::log::install_file_logger((dir_ / "log").string(), false));
  }
  void TearDown() override {
    vembrolix::common::log::uninstall();
    std::filesystem::remove_all(dir_);
  }

  // Runs the loop until it stops; `sessions` are the outcomes in turn (the flag is set after the last).
  void run(std::deque<SessionEnd> sessions, bool shutdown_during_pause_number_n = false, int n = 0) {
    auto [sender, receiver] = EventChannel::create();
    ShutdownSignal shutdown;
    const ShutdownReceiver flag = shutdown.subscribe();
    int pauses = 0;
    SessionRun session = [&]() -> asio::awaitable<SessionEnd> {
      ++sessions_run_;
      if (sessions.empty()) {
        shutdown.set();
        co_return SessionEnd::by_shutdown();
      }
      // cppcheck-suppress containerOutOfBounds ; the empty case returned above
      SessionEnd end = std::move(sessions.front());
      sessions.pop_front();
      co_return end;
    };
    PauseWait pause = [&](std::chrono::steady_clock::duration duration) -> asio::awaitable<bool> {
      ++pauses;
      if (shutdown_during_pause_number_n && pauses == n) {
        fake_clock_ += duration / 2;
        shutdown.set();
        co_return true;
      }
      fake_clock_ += duration;
      co_return false;
    };
    asio::io_context context;
    std::exception_ptr failure;
    asio::co_spawn(asio::make_strand(context), run_reconnect_loop(kTexts, session, sender, flag, pause),
                   [&](const std::exception_ptr& error) { failure = error; });
    context.run();
    ASSERT_FALSE(failure);
    for (;;) {
      auto received = receiver.try_receive();
      auto* event = std::get_if<ConsumerEvent>(&received);
      if (event == nullptr) break;
      events_.push_back(event_name(*event));
    }
  }

  std::vector<std::string> log_messages() const {
    std::ifstream file(dir_ / "log");
    std::vector<std::string> messages;
    std::string line;
    while (std::getline(file, line)) messages.push_back(line.substr(line.find(' ') + 1));
    return messages;
  }

  std::filesystem::path dir_;
  std::chrono::steady_clock::duration fake_clock_{};
  int sessions_run_ = 0;
  std::vector<std::string> events_;
};

TEST_F(ReconnectLoopDriver, ThreeOutagesCostThreePausesOfFiveSeconds) {
  run({kWebSocketFailure,
       SessionEnd::failed({Level::error, "Consumer error: x"}, vembrolix::common::Error{"x"}),
       kWebSocketFailure});
  EXPECT_EQ(sessions_run_, 4);
  EXPECT_EQ(fake_clock_, 15s);
  EXPECT_EQ(events_, (std::vector<std::string>{"Disconnected", "Error(x)", "Disconnected", "Disconnected"}));
  EXPECT_EQ(log_messages(),
            (std::vector<std::string>{"ERROR WebSocket error: refused", " INFO reconnecting",
                                      "ERROR Consumer error: x", " INFO reconnecting",
                                      "ERROR WebSocket error: refused", " INFO reconnecting"}));
}

TEST_F(ReconnectLoopDriver, ShutdownDuringThePauseStopsAtOnce) {
  run({kWebSocketFailure, kWebSocketFailure}, true, 2);
  EXPECT_EQ(sessions_run_, 2);
  EXPECT_EQ(fake_clock_, 7500ms);
  EXPECT_EQ(events_, (std::vector<std::string>{"Disconnected", "Disconnected"}));
  EXPECT_EQ(log_messages(), (std::vector<std::string>{"ERROR WebSocket error: refused", " INFO reconnecting",
                                                      "ERROR WebSocket error: refused"}));
}

}  // namespace
}  // namespace orlenta::runtime
