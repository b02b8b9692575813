// The main loop with its real producers (the ticker, the key reader, a consumer's events) on the one
// thread the program runs, its standard output a pipe that nobody reads. Under ThreadSanitizer this
// also checks that the loop's sources, plain values, are only ever touched from that thread.
#include "orlenta/app/main_loop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include "orlenta/app/screen_output.hpp"
#include "orlenta/runtime/with_helper.hpp"

namespace orlenta::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(ends.data()), 0); }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    for (const int fd : ends) ::close(fd);
  }
  std::array<int, 2> ends{};
};

TEST(MainLoop, AQuitKeyEndsTheLoopWhileAFloodFillsAnOutputThatNobodyReads) {
  asio::io_context context(1);
  Pipe screen_pipe;
  Pipe keys;
  ASSERT_EQ(::fcntl(screen_pipe.ends[1], F_SETFL, O_NONBLOCK), 0);  // as the program makes a terminal
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ScreenOutput screen(context.get_executor(), false, std::nullopt, screen_pipe.ends[1], devnull);
  display::AlertDisplay display(display::DisplayConfig{.audio_alerts = false, .display_lines = 20},
                                screen.display_output());
  auto [sender, receiver] = runtime::EventChannel::create();
  auto sources = std::make_shared<LoopSources>();
  receiver.set_notifier(sources->notifier);
  screen.on_frames_go([sources] {
    sources->frames_go = true;
    sources->notifier->notify();
  });
  runtime::ShutdownSignal shutdown;
  bool loop_ended = false;
  auto loop = [&](runtime::EventReceiver events) -> asio::awaitable<void> {
    co_await runtime::with_helper(runtime::with_helper(main_loop(display, screen, events, *sources, shutdown),
                                                       run_ticker(1ms, sources)),
                                  read_keys(keys.ends[0], sources));
    loop_ended = true;
    EXPECT_TRUE(screen.terminal().behind()) << "the pipe took everything: nothing was stalled";
    screen.finish(0ms);  // as the program's end: the wait for room is cancelled
  };
  asio::co_spawn(context, loop(std::move(receiver)), asio::detached);
  std::size_t sent = 0;
  auto flood = [&sent](runtime::EventSender events) -> asio::awaitable<void> {
    for (;;) {
      auto row = std::make_unique<model::AlertRow>();
      row->symbol = "S" + std::to_string(sent);
      runtime::ConsumerEvent event = runtime::event::Row{std::move(row)};  // no temporary into the await
      const bool taken = co_await events.send(std::move(event));
      if (!taken) co_return;  // the loop has gone
      ++sent;
    }
  };
  asio::co_spawn(context, flood(std::move(sender)), asio::detached);
  asio::steady_timer press(context, 300ms);
  press.async_wait(
      [&keys](const boost::system::error_code&) { ASSERT_EQ(::write(keys.ends[1], "q", 1), 1); });
  context.run_for(10s);  // runs dry once the loop and the flood have ended
  ::close(devnull);

  EXPECT_TRUE(loop_ended);
  EXPECT_TRUE(context.stopped());
  EXPECT_TRUE(shutdown.is_set());
  EXPECT_GT(sent, 1000U) << "the flood went on while the output was full";
  EXPECT_EQ(screen.terminal().stdout_error(), 0);
}

}  // namespace
}  // namespace orlenta::app
