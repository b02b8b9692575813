#include "orlenta/app/main_loop.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <random>
#include <string_view>
#include <vector>

#include "orlenta/app/screen_output.hpp"
#include "orlenta/app/terminal.hpp"
#include "orlenta/model/evaluated_alert.hpp"
#include "vembrolix/common/log.hpp"

namespace orlenta::app {

namespace asio = boost::asio;
namespace log = vembrolix::common::log;
using namespace std::chrono_literals;

asio::awaitable<void> run_ticker(std::chrono::milliseconds period, std::shared_ptr<LoopSources> sources) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();  // the first tick is due at once
  for (;;) {
    timer.expires_at(next);
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    ++sources->pending_ticks;
    sources->notifier->notify();
    next += period;  // a late loop gets the missed ticks in a burst
  }
}

asio::awaitable<void> read_keys(int terminal_fd, std::shared_ptr<LoopSources> sources) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor input(executor, ::dup(terminal_fd));
  asio::steady_timer escape_pause(executor);
  KeyDecoder decoder;
  std::vector<Key> keys;
  char buffer[256];
  for (;;) {
    if (decoder.pending()) {
      // Wait briefly: more bytes mean an escape sequence, none means a lone Esc.
      escape_pause.expires_after(30ms);
      auto ready = co_await (
          input.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable)) ||
          escape_pause.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (ready.index() == 1) {
        decoder.flush(keys);
      } else if (std::get<0>(std::get<0>(ready))) {
        co_return;
      }
    } else {
      auto [error] = co_await input.async_wait(asio::posix::descriptor_base::wait_read,
                                               asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
    }
    if (keys.empty()) {
      const ssize_t got = ::read(input.native_handle(), buffer, sizeof buffer);
      if (got == 0) co_return;  // the input stream ended: nothing more to read
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        co_return;  // an input error is ignored
      }
      decoder.feed(std::string_view(buffer, static_cast<std::size_t>(got)), keys);
    }
    if (sources->interactive) {
      // A paste of thousands of characters is no keyboard: beyond this many waiting, keys are dropped.
      constexpr std::size_t kMaxWaitingKeys = 256;
      for (Key& key : keys) {
        if (sources->keys.size() < kMaxWaitingKeys) sources->keys.push_back(std::move(key));
      }
      if (!keys.empty()) sources->notifier->notify();
      keys.clear();
      continue;
    }
    for (const Key& key : keys) {
      if (quit_or_other(key) == KeyAction::quit) {
        sources->quit_pressed = true;
        sources->notifier->notify();
        co_return;
      }
    }
    keys.clear();
  }
}

asio::awaitable<void> watch_terminal(std::shared_ptr<LoopSources> sources) {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code error;
  signals.add(SIGWINCH, error);
  signals.add(SIGCONT, error);
  if (error) co_return;  // no redraw on resize, as before
  for (;;) {
    auto [wait_error, signal_number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (wait_error) co_return;
    (signal_number == SIGCONT ? sources->continued : sources->resized) = true;
    sources->notifier->notify();
  }
}

display::TerminalSize terminal_size(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return {};
  return display::TerminalSize{.columns = size.ws_col, .lines = size.ws_row};
}

bool same_terminal(int a, int b) noexcept {
  struct stat first {};
  struct stat second {};
  if (::fstat(a, &first) != 0 || ::fstat(b, &second) != 0) return false;
  return S_ISCHR(first.st_mode) && S_ISCHR(second.st_mode) && first.st_rdev == second.st_rdev &&
         ::isatty(a) != 0;
}

std::shared_ptr<asio::signal_set> hear_interrupts(const asio::any_io_executor& executor) {
  auto signals = std::make_shared<asio::signal_set>(executor);
  boost::system::error_code error;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    signals->add(signal_number, error);
    if (error) {
      log::error("Failed to listen for Ctrl+C: {}", error.message());
      return nullptr;
    }
  }
  return signals;
}

// cppcheck-suppress passedByValue ; a coroutine owns copies of its arguments
asio::awaitable<void> listen_for_interrupt(std::shared_ptr<asio::signal_set> signals,
                                           runtime::ShutdownSignal shutdown) {
  if (!signals) co_return;
  auto [wait_error, signal_number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  if (wait_error) co_return;
  log::info("Shutdown signal received");
  shutdown.set();
}

void apply_event(runtime::ConsumerEvent&& event, display::AlertDisplay& display) {
  if (auto* row = std::get_if<runtime::event::Row>(&event)) {
    display.add_alert(std::move(row->row));
  } else if (auto* evaluated = std::get_if<runtime::event::Evaluated>(&event)) {
    display.add_alert(model::from_evaluated_alert(std::move(*evaluated->alert)),
                      evaluated->from_history ? display::Arrival::history : display::Arrival::live);
  } else if (auto* news = std::get_if<runtime::event::News>(&event)) {
    const model::NewsContext& context = news->news;
    if (!context.has_breaking_news) return;
    if (context.articles.empty()) {
      display.attach_news(context.symbol, "Breaking news available", std::nullopt, context.keywords,
                          context.news_sentiment);
    } else {
      const auto& first = context.articles.front();
      display.attach_news(context.symbol, first.headline, model::format_rfc3339(first.article_time),
                          context.keywords, context.news_sentiment);
    }
  } else if (auto* connected = std::get_if<runtime::event::Connected>(&event)) {
    if (connected->by_server) {
      display.server_status(true);
    } else {
      display.link_changed(display::SessionStats::Link::connected);
    }
  } else if (auto* lost = std::get_if<runtime::event::Disconnected>(&event)) {
    if (lost->by_server) {
      display.server_status(false);
    } else {
      display.link_changed(display::SessionStats::Link::disconnected, lost->reason);
    }
  } else if (auto* error = std::get_if<runtime::event::Error>(&event)) {
    display.link_changed(display::SessionStats::Link::failed, error->text);
  }
}

namespace {

// The keys pressed since the last look (interactive mode), all of them before one frame. True when a
// key quits.
bool handle_interactive_keys(display::AlertDisplay& display, LoopSources& sources, bool& handled) {
  if (sources.keys.empty()) return false;
  std::vector<Key> keys;
  keys.swap(sources.keys);
  handled = true;
  return display.handle_keys(keys);
}

// The terminal's own changes: its size, a continue after a stop, frames that may go out again.
bool handle_terminal(display::AlertDisplay& display, LoopSources& sources, int size_fd) {
  if (std::exchange(sources.continued, false)) {
    display.take_screen_again(terminal_size(size_fd));
    return true;
  }
  if (std::exchange(sources.resized, false)) {
    display.set_terminal_size(terminal_size(size_fd));
    return true;
  }
  if (std::exchange(sources.frames_go, false)) {
    if (display.undrawn()) display.render();
    return true;
  }
  return false;
}

}  // namespace

asio::awaitable<void> main_loop(display::AlertDisplay& display, ScreenOutput& screen,
                                runtime::EventReceiver& events, LoopSources& sources,
                                runtime::ShutdownSignal& shutdown) {
  display::HeldOutput& output = screen.held();
  std::minstd_rand random(static_cast<std::uint32_t>(std::random_device{}()));
  // The program runs on one thread: while events keep coming the loop would never let the key
  // reader, the ticker or the consumer run, so it steps aside every 64 sources handled or every
  // millisecond, whichever comes first (a frame of many rows on a slow terminal takes long).
  constexpr unsigned kYieldEvery = 64;
  constexpr auto kYieldAfter = std::chrono::milliseconds(1);
  unsigned since_yield = 0;
  auto last_yield = std::chrono::steady_clock::now();
  // The frames drawn between two pauses of the loop go out in one write: a burst of alerts costs a
  // system call per 64 frames (or per millisecond) instead of one per frame, and a lone alert's frame
  // goes out as soon as the loop finds nothing more to do. Whatever is kept goes out when it ends.
  struct SendKeptAtEnd {
    explicit SendKeptAtEnd(display::HeldOutput& held) : output(held) {}
    SendKeptAtEnd(const SendKeptAtEnd&) = delete;
    SendKeptAtEnd& operator=(const SendKeptAtEnd&) = delete;
    ~SendKeptAtEnd() { output.release(); }
    display::HeldOutput& output;
  } send_kept_at_end(output);
  for (;;) {
    if (display.output_error() != 0) {  // nobody reads the table any more: end as on a quit
      shutdown.set();
      co_return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (++since_yield == kYieldEvery || now - last_yield >= kYieldAfter) {
      output.release();
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      since_yield = 0;
      last_yield = std::chrono::steady_clock::now();
    }
    output.hold();
    bool handled = false;
    constexpr unsigned kSources = 4;
    const auto start = static_cast<unsigned>(random() % kSources);
    for (unsigned i = 0; i < kSources && !handled; ++i) {
      switch ((start + i) % kSources) {
        case 0:
          if (sources.pending_ticks > 0) {
            --sources.pending_ticks;
            display.render();
            handled = true;
          }
          break;
        case 1: {
          auto received = events.try_receive();
          if (auto* event = std::get_if<runtime::ConsumerEvent>(&received)) {
            apply_event(std::move(*event), display);
            handled = true;
          } else if (std::holds_alternative<runtime::EventReceiver::Closed>(received)) {
            co_return;  // the consumer has ended
          }
          break;
        }
        case 2:
          if (sources.quit_pressed ||
              (sources.interactive && handle_interactive_keys(display, sources, handled))) {
            output.drop_kept();
            shutdown.set();
            co_return;
          }
          break;
        case 3:
          handled = handle_terminal(display, sources, screen.size_fd());
          break;
      }
    }
    // Changes the display could not draw yet go out as soon as the terminal or the pacing lets them.
    if (display.undrawn()) screen.wake_when_frames_go();
    if (!handled) {
      output.release();
      co_await sources.notifier->wait();
      since_yield = 0;
      last_yield = std::chrono::steady_clock::now();
    }
  }
}

}  // namespace orlenta::app
