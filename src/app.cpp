/*
 * Runs the terminal program from reading the settings to the goodbye line. A consumer task puts
 * alerts into an event channel, while a ticker and a key reader set atomics in a shared structure;
 * they wake the main loop through one notifier, and that loop alone updates and draws the table
 * while it runs. A quit key ends the loop directly, whereas a signal stops the consumer, whose
 * closed channel then ends the loop. Two threads serve the tasks, each of which has its own
 * strand. At the end the channel must be released before the consumer is waited for.
 */
#include "app.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "display.hpp"
#include "orlenta/core/evaluated_alert.hpp"
#include "orlenta/core/events.hpp"
#include "orlenta/core/ws_consumer.hpp"
#include "terminal.hpp"
#include "vembrolix/common/error.hpp"
#include "vembrolix/common/log.hpp"

namespace orlenta::tui {

namespace asio = boost::asio;
namespace log = vembrolix::log;
using namespace std::chrono_literals;

// ---- start-up settings ----

void apply_overrides(Config& config, const Args& args) {
  // Only options that were given replace the file's values. Connection settings are not touched
  // here; effective_connection merges those.
  if (args.rabbitmq_url) config.rabbitmq.url = *args.rabbitmq_url;
  if (args.tier) config.display.min_tier = *args.tier;
  if (args.lines) config.display.display_lines = *args.lines;
  // The option can only switch standard mode on; without it the mode from the file stays.
  if (args.standard) config.display.display_mode = DisplayMode::standard;
}

// A URL that already has a query gets "&api_key=", otherwise "?api_key=". The key "a&b c" is added
// as "a%26b%20c". An empty key counts as none.
std::string append_api_key(const std::string& url, const std::optional<std::string>& api_key) {
  if (!api_key || api_key->empty()) return url;
  std::string result = url + (url.find('?') != std::string::npos ? "&api_key=" : "?api_key=");
  // The key goes in as it is, except for the few characters that would end it early ("&", "#") or
  // break the request line (white space, control characters): those are percent-encoded, so the
  // server gets the whole key and no part of it can slip past the log's redaction.
  for (const char c : *api_key) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '&' || c == '#' || byte <= 0x20 || byte == 0x7F) {
      result += fmt::format("%{:02X}", byte);
    } else {
      result += c;
    }
  }
  return result;
}

// Precedence differs by setting: for the API key and the WebSocket URL the command line wins,
// while for the protocol and the QUIC URL the file wins and the arguments are the fallback.
ConnectionSettings effective_connection(const Config& config, const Args& args) {
  ConnectionSettings settings;
  settings.api_key = args.api_key ? args.api_key : config.connection.api_key;
  const auto& url = args.websocket_url ? args.websocket_url : config.connection.websocket_url;
  // From here on the URL contains the key, so it must not be printed or logged as it is.
  if (url) settings.websocket_url = append_api_key(*url, settings.api_key);
  settings.protocol = config.connection.protocol.value_or(args.protocol);
  settings.quic_url = config.connection.quic_url.value_or(args.quic_url);
  return settings;
}

std::string redact_broker_url(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_password()) return url;
  // The parse result is a view that cannot be edited, so it is copied into a URL of its own. The
  // user name and host stay, to show which broker is meant.
  boost::urls::url without_password = *parsed;
  without_password.remove_password();
  return std::string(without_password.buffer());
}

namespace {

bool is_quic(const ConnectionSettings& connection) {
  return connection.protocol == "quic";
}

}  // namespace

// The order of choice, QUIC, then WebSocket, then RabbitMQ, must match create_consumer, or the
// banner would name a transport that is not used.
std::string start_banner(const std::string& config_path, const ConnectionSettings& connection,
                         const std::string& broker_url) {
  std::string transport;
  if (is_quic(connection)) {
    transport = "Connection: QUIC (" + connection.quic_url + ")" + (connection.api_key ? " (with auth)" : "");
  } else if (connection.websocket_url) {
    if (connection.api_key) {
      const auto& url = *connection.websocket_url;
      // With a key set the whole query is cut off, not just the key's parameter; without a "?"
      // npos keeps the full URL.
      transport = "Connection: WebSocket (" + url.substr(0, url.find('?')) + ") (with auth)";
    } else {
      transport = "Connection: WebSocket (" + *connection.websocket_url + ")";
    }
  } else {
    transport = "Connection: RabbitMQ (" + redact_broker_url(broker_url) + ")";
  }
  return "Starting Orlenta\nConfig: " + config_path + "\n" + transport + "\n\n";
}

// ---- the program ----

namespace {

// The main loop's three sources besides the event channel's queue: redraw ticks, quit keys and the
// end of the consumer task. Producers bump them and wake the loop through the shared notifier.
struct LoopSources {
  // The event receiver gets the same notifier, so a single wait covers the queue as well as the
  // fields below.
  std::shared_ptr<core::Notifier> notifier = std::make_shared<core::Notifier>();
  // A count rather than a flag, so that ticks which pile up are each drawn.
  std::atomic<std::uint64_t> pending_ticks{0};
  std::atomic<bool> quit_pressed{false};
  // Read by the shutdown wait in main_task; the main loop notices a finished consumer by its
  // closed channel instead.
  std::atomic<bool> consumer_done{false};
};

asio::awaitable<void> run_ticker(std::chrono::milliseconds period, std::shared_ptr<LoopSources> sources) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();  // the first tick is due at once
  for (;;) {
    // An absolute time keeps the rhythm steady, however late one wake-up was.
    timer.expires_at(next);
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    // Counted before the notify, so that the woken loop finds the tick.
    sources->pending_ticks.fetch_add(1);
    sources->notifier->notify();
    next += period;  // a late loop gets the missed ticks in a burst
  }
}

asio::awaitable<void> read_keys(int terminal_fd, std::shared_ptr<LoopSources> sources) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  // The descriptor closes its handle when destroyed; a duplicate leaves the terminal's own one
  // open.
  asio::posix::stream_descriptor input(executor, ::dup(terminal_fd));
  asio::steady_timer escape_pause(executor);
  KeyDecoder decoder;
  std::vector<KeyAction> keys;
  char buffer[256];
  for (;;) {
    if (decoder.pending()) {
      // Wait briefly: more bytes mean an escape sequence, none means a lone Esc.
      escape_pause.expires_after(30ms);
      // The first wait to complete cancels the other: index 0 is input, index 1 the pause. With
      // as_tuple an error is a completion too, so it has to be looked at below.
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
    // Keys that came out of the flush are handled without a read, as no new input has arrived.
    if (keys.empty()) {
      const ssize_t got = ::read(input.native_handle(), buffer, sizeof buffer);
      if (got == 0) co_return;  // the input stream ended: nothing more to read
      if (got < 0) {
        // No data after all, or a signal came in between: go back to waiting.
        if (errno == EAGAIN || errno == EINTR) continue;
        co_return;  // an input error is ignored
      }
      decoder.feed(std::string_view(buffer, static_cast<std::size_t>(got)), keys);
    }
    for (const KeyAction key : keys) {
      if (key == KeyAction::quit) {
        // Set before the notify for the same reason as the tick count. No further keys are read
        // after this.
        sources->quit_pressed = true;
        sources->notifier->notify();
        co_return;
      }
    }
    // The vector outlives the round, and leftover keys would make the next one skip its read.
    keys.clear();
  }
}

asio::awaitable<void> listen_for_interrupt(core::ShutdownSignal shutdown) {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code error;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    signals.add(signal_number, error);
    // One failed registration gives up on the lot: the set is destroyed on return, which drops the
    // signals already added.
    if (error) {
      log::error("Failed to listen for Ctrl+C: {}", error.message());
      co_return;
    }
  }
  auto [wait_error, signal_number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (wait_error) co_return;
  log::info("Shutdown signal received");
  // The main loop does not watch this flag. It is the consumer that stops on it, which closes the
  // channel and so ends the loop.
  shutdown.set();
}

// Taking the shared pointer by value keeps the consumer alive in this coroutine's frame for as
// long as it runs.
asio::awaitable<void> run_websocket(std::shared_ptr<core::WebSocketConsumer> consumer,
                                    core::EventSender events, core::ShutdownReceiver shutdown) {
  co_await consumer->run(std::move(events), std::move(shutdown));
}

// Stands in for the QUIC consumer until this build has one: it reports the transport as down and
// retries every 5 seconds, like every consumer.
asio::awaitable<void> run_quic_unavailable(core::EventSender events, core::ShutdownReceiver shutdown) {
  for (;;) {
    if (shutdown.is_set()) {
      log::info("Shutdown requested, stopping QUIC alert consumer");
      co_return;
    }
    log::error("QUIC alert error: QUIC transport is not available in this build");
    co_await events.send(core::event::Disconnected{});
    // True means that shutdown came during the pause; otherwise the five seconds have passed and
    // the next round begins.
    if (co_await shutdown.wait_for(5s)) co_return;
    log::info("Reconnecting to QUIC alerts...");
  }
}

// Returns a function that has not been started. The caller passes in the event sender and the
// shutdown receiver and spawns the result.
Result<core::ConsumerRun> create_consumer(const Config& config, const ConnectionSettings& connection) {
  if (is_quic(connection)) {
    log::info("Using QUIC consumer ({})", connection.quic_url);
    return core::ConsumerRun(run_quic_unavailable);
  }
  if (connection.websocket_url) {
    log::info("Using WebSocket consumer");
    auto consumer = std::make_shared<core::WebSocketConsumer>(*connection.websocket_url);
    return core::ConsumerRun([consumer](core::EventSender events, core::ShutdownReceiver shutdown) {
      return run_websocket(consumer, std::move(events), std::move(shutdown));
    });
  }
  (void)config;
  const auto pool_error =
      vembrolix::common::CommonError::rabbitmq("AMQP transport is not available in this build");
  // Listed from the outermost failure to its cause.
  return ErrorChain(std::vector<std::string>{"Failed to create alert consumer",
                                             "Failed to create RabbitMQ pool", pool_error.display()});
}

}  // namespace

// Runs inside the main loop, so the display needs no lock. The event is used up: rows and alerts
// are moved out of it.
void apply_event(core::ConsumerEvent&& event, AlertDisplay& display) {
  if (auto* row = std::get_if<core::event::Row>(&event)) {
    display.add_alert(std::move(row->row));
  } else if (auto* evaluated = std::get_if<core::event::Evaluated>(&event)) {
    display.add_alert(core::from_evaluated_alert(std::move(evaluated->alert)));
  } else if (auto* news = std::get_if<core::event::News>(&event)) {
    const core::NewsContext& context = news->news;
    // News that is not marked as breaking is dropped here.
    if (!context.has_breaking_news) return;
    if (context.articles.empty()) {
      display.attach_news(context.symbol, "Breaking news available", std::nullopt, context.keywords,
                          context.news_sentiment);
    } else {
      // Only the first article is shown, with its time; without articles a fixed headline stands
      // in and the time is left out.
      const auto& first = context.articles.front();
      display.attach_news(context.symbol, first.headline, core::format_rfc3339(first.article_time),
                          context.keywords, context.news_sentiment);
    }
  }
  // Connected, Disconnected and Error change nothing on screen.
}

namespace {

// Waits for the first ready source, starting the poll at a random one each time so none starves.
// Returns when the loop should end.
asio::awaitable<void> main_loop(AlertDisplay& display, core::EventReceiver& events, LoopSources& sources,
                                core::ShutdownSignal& shutdown) {
  // Just spreads the starting points, so a small, quick generator is enough.
  std::minstd_rand random(static_cast<std::uint32_t>(std::random_device{}()));
  for (;;) {
    bool handled = false;
    // A start of 2 polls the quit key, then the ticks, then the events. The first source with work
    // ends the round, so one item is handled at a time.
    const auto start = static_cast<unsigned>(random() % 3);
    for (unsigned i = 0; i < 3 && !handled; ++i) {
      switch ((start + i) % 3) {
        case 0: {
          std::uint64_t ticks = sources.pending_ticks.load();
          // Takes one tick off unless there is none. A failed exchange reloads ticks, so an
          // addition by the ticker in between is not lost, and the count cannot wrap below 0.
          while (ticks > 0 && !sources.pending_ticks.compare_exchange_weak(ticks, ticks - 1)) {
          }
          if (ticks > 0) {
            display.render();
            handled = true;
          }
          break;
        }
        case 1: {
          auto received = events.try_receive();
          // An empty queue matches neither branch and leaves handled false, so the next source
          // gets its turn.
          if (auto* event = std::get_if<core::ConsumerEvent>(&received)) {
            apply_event(std::move(*event), display);
            handled = true;
          } else if (std::holds_alternative<core::EventReceiver::Closed>(received)) {
            co_return;  // the consumer has ended
          }
          break;
        }
        case 2:
          if (sources.quit_pressed.load()) {
            // Without this the consumer would run on, and main_task would wait for it without end.
            shutdown.set();
            co_return;
          }
          break;
      }
    }
    // Reached only when no source had work. This relies on the notifier remembering a notify that
    // comes between the poll and the wait.
    if (!handled) co_await sources.notifier->async_wait(asio::use_awaitable);
  }
}

// What run_program needs at the end: the exit status and, after a failure, the errors to print
// once the terminal is back to normal.
struct Outcome {
  int status = 0;
  std::optional<ErrorChain> failure;
};

asio::awaitable<Outcome> main_task(const Args& args, asio::io_context& context) {
  auto loaded = load_config(args.config);
  if (!loaded) {
    co_return Outcome{1, std::move(loaded).error().context("Failed to load config from " + args.config)};
  }
  Config config = std::move(loaded).value();
  // Has to come before the display is built, as that is given config.display.
  apply_overrides(config, args);

  const char* log_path = std::getenv("ORLENTA_LOG_FILE");
  const char* no_color = std::getenv("NO_COLOR");
  // An empty variable counts as unset in both cases: the default path is used, and the second
  // argument is false only for a non-empty NO_COLOR.
  log::install_file_logger(log_path != nullptr && *log_path != '\0' ? log_path : "/tmp/orlenta.log",
                           no_color == nullptr || *no_color == '\0');
  const ConnectionSettings connection = effective_connection(config, args);
  TerminalOutput output;
  output.write_stderr(start_banner(args.config, connection, config.rabbitmq.url));

  AlertDisplay display(config.display, output);
  display.show_legend();

  auto [sender, channel_receiver] = core::EventChannel::create();
  // Held in an optional so that shutdown can destroy it while this coroutine goes on.
  std::optional<core::EventReceiver> receiver(std::move(channel_receiver));
  auto sources = std::make_shared<LoopSources>();
  // Connected before the consumer starts, so that its first event can already wake the loop.
  receiver->set_notifier(sources->notifier);
  core::ShutdownSignal shutdown;
  asio::co_spawn(asio::make_strand(context), listen_for_interrupt(shutdown), asio::detached);

  auto consumer = create_consumer(config, connection);
  // Returns before raw mode is switched on, so the terminal has not been changed yet.
  if (!consumer) co_return Outcome{1, std::move(consumer).error()};
  if (!is_quic(connection) && !connection.websocket_url) {
    log::info("Consumer created for queue: orlenta-terminal");
  }
  // The sender moves into the consumer, so the channel closes once the consumer is gone. The
  // handler ignores the exception: a consumer that threw also counts as done, or the shutdown wait
  // would hang.
  asio::co_spawn(asio::make_strand(context), consumer.value()(std::move(sender), shutdown.subscribe()),
                 [sources](const std::exception_ptr&) {
                   sources->consumer_done = true;
                   sources->notifier->notify();
                 });

  // Installed first, so that the handlers are in place by the time raw mode is on.
  install_fatal_failure_handlers();
  Terminal terminal;
  if (auto error = terminal.enable_raw_mode()) {
    co_return Outcome{1, ErrorChain(std::vector<std::string>{"Failed to enable raw mode", *error})};
  }

  // At least 1 ms: with a period of 0 the ticker's due time would never move on and it would fire
  // without pause.
  const auto period =
      std::chrono::milliseconds(std::max<std::uint64_t>(config.display.update_interval_ms, 1));
  asio::co_spawn(asio::make_strand(context), run_ticker(period, sources), asio::detached);
  asio::co_spawn(asio::make_strand(context), read_keys(terminal.input_fd(), sources), asio::detached);

  co_await main_loop(display, *receiver, *sources, shutdown);

  // Shutdown: let go of the channel first, so that a consumer waiting for room in a full queue
  // gets its send refused and sees the shutdown flag instead of waiting for ever; then wait for
  // the consumer, give the terminal back, blank the table and say goodbye.
  receiver.reset();
  while (!sources->consumer_done.load()) co_await sources->notifier->async_wait(asio::use_awaitable);
  terminal.disable_raw_mode();
  display.finish();
  output.write_stderr("\nOrlenta stopped\n");
  co_return Outcome{0, std::nullopt};
}

}  // namespace

// The coroutine holds args and context by reference, which works because this function does not
// return before both run() calls have.
int run_program(const Args& args) {
  asio::io_context context;
  Outcome outcome{1, std::nullopt};
  asio::co_spawn(asio::make_strand(context), main_task(args, context),
                 [&context, &outcome](const std::exception_ptr& error, Outcome result) {
                   if (error) {
                     // An exception that escapes main_task ends up here and becomes status 1 with
                     // a general message.
                     outcome = Outcome{1, ErrorChain("internal failure")};
                   } else {
                     outcome = std::move(result);
                   }
                   context.stop();  // tasks still running (the interrupt listener) end with the runtime
                 });
  // Two threads run the same context, so different tasks may run at once, while a strand keeps
  // each task from running on both.
  std::thread worker([&context] { context.run(); });
  context.run();
  // The outcome may have been written on the worker thread; the join makes it readable here.
  worker.join();
  // Also covers the early returns of main_task, and comes before the report so that it prints on a
  // normal terminal.
  restore_terminal_now();
  if (outcome.failure) TerminalOutput().write_stderr(outcome.failure->report());
  return outcome.status;
}

}  // namespace orlenta::tui
