#include "orlenta/app/program.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "orlenta/app/config.hpp"
#include "orlenta/app/consumers.hpp"
#include "orlenta/app/error_chain.hpp"
#include "orlenta/app/main_loop.hpp"
#include "orlenta/app/notify_command.hpp"
#include "orlenta/app/recorder.hpp"
#include "orlenta/app/replay.hpp"
#include "orlenta/app/screen_output.hpp"
#include "orlenta/app/settings.hpp"
#include "orlenta/app/terminal.hpp"
#include "orlenta/display/display.hpp"
#include "orlenta/runtime/with_helper.hpp"
#include "vembrolix/common/log.hpp"

namespace orlenta::app {

namespace {

namespace asio = boost::asio;
namespace log = vembrolix::common::log;
using namespace std::chrono_literals;

// How long the runtime may take to run dry once the main task has ended.
constexpr std::chrono::milliseconds kDrainLimit = 1000ms;
// How long the table's last bytes and its blanking may wait for a terminal that is behind.
constexpr std::chrono::milliseconds kLastFrameLimit = 300ms;

std::string transport_name(Transport transport) {
  switch (transport) {
    case Transport::quic:
      return "QUIC";
    case Transport::websocket:
      return "WebSocket";
    case Transport::amqp:
      return "RabbitMQ";
  }
  return "feed";
}

// The transport's name in a recording.
std::string transport_code(Transport transport) {
  switch (transport) {
    case Transport::quic:
      return "quic";
    case Transport::websocket:
      return "ws";
    case Transport::amqp:
      return "amqp";
  }
  return "ws";
}

struct Outcome {
  int status = 0;
  std::optional<ErrorChain> failure;
};

// Where the alerts come from besides the configured transport: a recording to replay instead, or a
// recorder told of every message received.
struct Source {
  std::shared_ptr<ReplayState> replay;
  std::shared_ptr<ReplayFile> replay_file;
  runtime::MessageTap tap;
};

// The terminal's part of the program: the consumer, raw mode, the main loop with the ticker and the
// key reader beside it, then the orderly end.
asio::awaitable<Outcome> run_terminal(asio::io_context& context, const Config& config,
                                      const ConnectionSettings& connection, const Source& source,
                                      display::AlertDisplay& display, ScreenOutput& screen,
                                      runtime::ShutdownSignal& shutdown) {
  std::optional<Result<Consumer>> created;
  if (source.replay) {
    Consumer replaying;
    replaying.run = [replay = source.replay, file = source.replay_file](runtime::EventSender events,
                                                                        runtime::ShutdownReceiver signal) {
      return replay_recording(file, replay, std::move(events), std::move(signal));
    };
    created.emplace(std::move(replaying));
  } else {
    created.emplace(co_await create_consumer(config, connection, shutdown.subscribe(), source.tap));
  }
  if (!*created) co_return Outcome{1, std::move(*created).error()};
  const Consumer& consumer = created->value();

  install_fatal_failure_handlers();
  Terminal terminal;
  if (auto error = terminal.enable_raw_mode()) {
    co_return Outcome{1, ErrorChain(std::vector<std::string>{"Failed to enable raw mode", error->text})};
  }
  terminal.make_output_non_blocking(screen.size_fd());

  auto [sender, receiver] = runtime::EventChannel::create();
  auto sources = std::make_shared<LoopSources>();
  sources->interactive = config.display.interactive;
  receiver.set_notifier(sources->notifier);
  screen.on_frames_go([sources] {
    sources->frames_go = true;
    sources->notifier->notify();
  });
  const auto period =
      std::chrono::milliseconds(std::max<std::uint64_t>(config.display.update_interval_ms, 1));
  // The consumer (on a strand of its own) and the main loop run side by side until both have ended:
  // the loop ends on a quit (the consumer sees the shutdown flag) or on the channel's close (the
  // consumer gave up). The loop lets go of the channel once it is done, so that a consumer waiting
  // for room in a full queue gets its send refused and sees the shutdown flag.
  auto terminal_tasks = [&](runtime::EventReceiver events) -> asio::awaitable<void> {
    co_await runtime::with_helper(
        runtime::with_helper(runtime::with_helper(main_loop(display, screen, events, *sources, shutdown),
                                                  run_ticker(period, sources)),
                             read_keys(terminal.input_fd(), sources)),
        watch_terminal(sources));
  };
  const auto executor = co_await asio::this_coro::executor;
  auto [order, consumer_failure, screen_failure] =
      co_await asio::experimental::make_parallel_group(
          // cppcheck-suppress accessMoved ; moved once, into the group
          asio::co_spawn(asio::make_strand(context), consumer.run(std::move(sender), shutdown.subscribe()),
                         asio::deferred),
          // cppcheck-suppress accessMoved ; moved once, into the group
          asio::co_spawn(executor, terminal_tasks(std::move(receiver)), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (consumer_failure) std::rethrow_exception(consumer_failure);
  if (screen_failure) std::rethrow_exception(screen_failure);

  // Give the terminal back, blank the table and say goodbye. The flags stay the program's until the
  // last write, so that a terminal that stopped reading cannot hold the end up.
  terminal.leave_raw_mode();
  display.finish();
  screen.finish(kLastFrameLimit);
  screen.held().write_stderr("\nOrlenta stopped\n");
  terminal.disable_raw_mode();
  if (const int error = screen.held().stdout_error(); error != 0) {
    co_return Outcome{
        1, ErrorChain(std::vector<std::string>{"Failed to write to standard output", std::strerror(error)})};
  }
  // A consumer that gave up by itself ends the program like a quit, and then with its reason.
  if (*consumer.gave_up) co_return Outcome{1, std::move(**consumer.gave_up)};
  co_return Outcome{0, std::nullopt};
}

asio::awaitable<Outcome> main_task(const Args& args, asio::io_context& context) {
  auto loaded = load_config(args.config);
  if (!loaded) {
    co_return Outcome{1, std::move(loaded).error().context("Failed to load config from " + args.config)};
  }
  Config config = std::move(loaded).value();
  apply_overrides(config, args);
  spread_broker_nodes(config.rabbitmq, std::random_device{}());

  const char* log_path = std::getenv("ORLENTA_LOG_FILE");
  const char* no_color = std::getenv("NO_COLOR");
  log::install_file_logger(log_path != nullptr && *log_path != '\0' ? log_path : "/tmp/orlenta.log",
                           no_color == nullptr || *no_color == '\0');
  // Caught from here on: the start, the legend and the broker's connection included.
  auto interrupts = hear_interrupts(co_await asio::this_coro::executor);
  const ConnectionSettings connection = effective_connection(config, args);
  Source source;
  std::unique_ptr<Recorder> recorder;  // outlives the consumer: it ends with this task
  if (args.replay) {
    auto opened = open_replay(*args.replay);
    if (auto* error = std::get_if<vembrolix::common::Error>(&opened)) {
      co_return Outcome{1, ErrorChain(std::vector<std::string>{"Failed to open the recording " + *args.replay,
                                                               error->text})};
    }
    source.replay_file = std::make_shared<ReplayFile>(std::get<ReplayFile>(std::move(opened)));
    source.replay = std::make_shared<ReplayState>();
    source.replay->speed = model::parse_replay_speed(args.speed).value_or(model::ReplaySpeed{});
  } else if (const auto& path = args.record ? args.record : config.record_file) {
    auto opened = Recorder::open(*path, transport_code(connection.transport));
    if (auto* error = std::get_if<vembrolix::common::Error>(&opened)) {
      co_return Outcome{
          1, ErrorChain(std::vector<std::string>{"Failed to open the recording " + *path, error->text})};
    }
    recorder = std::move(std::get<std::unique_ptr<Recorder>>(opened));
    source.tap = recorder->tap();
    log::info("Recording every message to {}", *path);
  }
  std::optional<unsigned> max_fps;
  if (config.display.max_fps) {
    max_fps = static_cast<unsigned>(*config.display.max_fps);
  } else if (config.display.interactive) {
    max_fps = static_cast<unsigned>(display::kInteractiveFramesPerSecond);
  }
  ScreenOutput screen(co_await asio::this_coro::executor, args.no_color, max_fps);
  display::HeldOutput& output = screen.held();
  if (source.replay) {
    output.write_stderr("Starting Orlenta\nConfig: " + args.config + "\nReplay: " + source.replay_file->path +
                        "\n\n");
  } else {
    output.write_stderr(
        start_banner(args.config, connection, config.rabbitmq.url, config.rabbitmq.more_urls.size()));
  }

  display::AlertDisplay::Clock clock = display::local_now;
  if (source.replay) {
    // The status line shows the recording's time (the current one until its first message).
    clock = [replay = source.replay] {
      const std::int64_t recorded = replay->recorded_now.load();
      return recorded == 0 ? display::local_now()
                           : model::to_local(model::DateTime{.unix_nanos = recorded, .offset_seconds = 0});
    };
  }
  display::DisplayConfig display_config = config.display;
  if (source.replay) display_config.show_link = false;  // a recording has no link to show
  display::AlertDisplay display(display_config, screen.display_output(), clock);
  display.size_at_start(terminal_size(screen.size_fd()));
  display.set_legend_on_screen(same_terminal(STDOUT_FILENO, STDERR_FILENO));
  display.on_autowrap_off(note_autowrap_turned_off);
  display.set_transport_name(source.replay ? "Replay" : transport_name(connection.transport));
  if (source.replay) {
    display.set_status_note([replay = source.replay] { return replay->status_note(); });
    display.set_pause_handler([replay = source.replay] { replay->toggle_pause(); });
  }
  std::optional<CommandNotifier> notifier;
  if (args.notify && args.notify->rfind("exec:", 0) == 0) {
    notifier.emplace(context, notify_command_words(std::string_view(*args.notify).substr(5)),
                     known_secrets(config.rabbitmq, connection));
    display.on_tier_a([&notifier](const model::AlertRow& row) { notifier->notify(row); });
  }
  display.show_legend();

  // Ctrl+C, SIGTERM and SIGHUP set the flag from here on, also while the broker connects.
  runtime::ShutdownSignal shutdown;
  Outcome outcome = co_await runtime::with_helper(
      run_terminal(context, config, connection, source, display, screen, shutdown),
      listen_for_interrupt(std::move(interrupts), shutdown));
  if (notifier) notifier->stop();
  co_return outcome;
}

}  // namespace

int run_program(const Args& args) {
  // One thread runs every task: the consumer hands each event to the main loop on the same thread
  // (measured: a quarter less CPU per alert and a third more alerts per second than with two threads,
  // which woke each other for every event). Work that blocks has threads of its own (name lookup, the
  // broker connection), and nothing on this one waits without a time limit.
  asio::io_context context(1);
  std::optional<Outcome> outcome;
  asio::co_spawn(asio::make_strand(context), main_task(args, context),
                 [&outcome](const std::exception_ptr& error, Outcome result) {
                   outcome = error ? Outcome{1, ErrorChain("internal failure")} : std::move(result);
                 });
  // Every task ends with the main task (cancelled or done), so the runtime runs dry by itself right
  // after it. The bound only guards the quit against a fault in that: what would still run then is
  // dropped with the runtime.
  while (!outcome && context.run_one() > 0) {
  }
  context.run_for(kDrainLimit);
  if (!context.stopped()) log::error("Tasks still running {} ms after the end", kDrainLimit.count());
  restore_terminal_now();
  log::flush_left_out();  // the count of lines a flood left out in its last second
  if (!outcome) outcome = Outcome{1, ErrorChain("internal failure")};
  if (outcome->failure) display::TerminalOutput().write_stderr(outcome->failure->report());
  return outcome->status;
}

}  // namespace orlenta::app
