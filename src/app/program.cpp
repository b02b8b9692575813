#include "program.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "config.hpp"
#include "consumers.hpp"
#include "display.hpp"
#include "error_chain.hpp"
#include "main_loop.hpp"
#include "settings.hpp"
#include "terminal.hpp"
#include "vembrolix/common/log.hpp"

namespace orlenta::tui {

namespace {

namespace asio = boost::asio;
namespace log = vembrolix::log;

struct Outcome {
  int status = 0;
  std::optional<ErrorChain> failure;
  std::function<bool()> broker_work_pending;  // see Consumer
};

asio::awaitable<Outcome> main_task(const Args& args, asio::io_context& context) {
  auto loaded = load_config(args.config);
  if (!loaded) {
    co_return Outcome{1, std::move(loaded).error().context("Failed to load config from " + args.config), {}};
  }
  Config config = std::move(loaded).value();
  apply_overrides(config, args);

  const char* log_path = std::getenv("ORLENTA_LOG_FILE");
  const char* no_color = std::getenv("NO_COLOR");
  log::install_file_logger(log_path != nullptr && *log_path != '\0' ? log_path : "/tmp/orlenta.log",
                           no_color == nullptr || *no_color == '\0');
  const ConnectionSettings connection = effective_connection(config, args);
  TerminalOutput output;
  output.write_stderr(start_banner(args.config, connection, config.rabbitmq.url));

  AlertDisplay display(config.display, output);
  display.show_legend();

  auto [sender, channel_receiver] = core::EventChannel::create();
  std::optional<core::EventReceiver> receiver(std::move(channel_receiver));
  auto sources = std::make_shared<LoopSources>();
  receiver->set_notifier(sources->notifier);
  core::ShutdownSignal shutdown;
  asio::co_spawn(asio::make_strand(context), listen_for_interrupt(shutdown), asio::detached);

  auto created = co_await create_consumer(config, connection, shutdown.subscribe());
  if (!created) co_return Outcome{1, std::move(created).error(), {}};
  const Consumer& consumer = created.value();
  asio::co_spawn(asio::make_strand(context), consumer.run(std::move(sender), shutdown.subscribe()),
                 [sources](const std::exception_ptr&) {
                   sources->consumer_done = true;
                   sources->notifier->notify();
                 });

  install_fatal_failure_handlers();
  Terminal terminal;
  if (auto error = terminal.enable_raw_mode()) {
    co_return Outcome{1, ErrorChain(std::vector<std::string>{"Failed to enable raw mode", *error}),
                      consumer.broker_work_pending};
  }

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
  if (const int error = output.stdout_error(); error != 0) {
    co_return Outcome{
        1, ErrorChain(std::vector<std::string>{"Failed to write to standard output", std::strerror(error)}),
        consumer.broker_work_pending};
  }
  // A consumer that gave up by itself ends the program like a quit, and then with its reason.
  if (*consumer.gave_up) co_return Outcome{1, std::move(**consumer.gave_up), consumer.broker_work_pending};
  co_return Outcome{0, std::nullopt, consumer.broker_work_pending};
}

}  // namespace

int run_program(const Args& args) {
  // One thread runs every task: the consumer hands each event to the main loop on the same thread
  // (measured: a quarter less CPU per alert and a third more alerts per second than with two threads,
  // which woke each other for every event). Work that blocks has threads of its own (name lookup, the
  // broker connection), and nothing on this one waits without a time limit.
  asio::io_context context(1);
  Outcome outcome{1, std::nullopt, {}};
  asio::co_spawn(asio::make_strand(context), main_task(args, context),
                 [&context, &outcome](const std::exception_ptr& error, Outcome result) {
                   if (error) {
                     outcome = Outcome{1, ErrorChain("internal failure"), {}};
                   } else {
                     outcome = std::move(result);
                   }
                   context.stop();  // tasks still running (the interrupt listener) end with the runtime
                 });
  context.run();
  restore_terminal_now();
  if (outcome.failure) TerminalOutput().write_stderr(outcome.failure->report());
  if (outcome.broker_work_pending && outcome.broker_work_pending()) {
    // A broker request that the quit walked away from would still complete into the runtime, which
    // must not be torn down under it: the process ends here instead, its tasks with it.
    std::_Exit(outcome.status);
  }
  return outcome.status;
}

}  // namespace orlenta::tui
