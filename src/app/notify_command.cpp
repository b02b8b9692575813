#include "orlenta/app/notify_command.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iterator>
#include <optional>
#include <set>

#include "orlenta/model/alert_text.hpp"
#include "orlenta/runtime/events.hpp"
#include "orlenta/runtime/interruptible.hpp"
#include "vembrolix/common/log.hpp"

extern char** environ;

namespace orlenta::app {

namespace asio = boost::asio;
namespace log = vembrolix::common::log;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxRunning = 2;
constexpr auto kRunLimit = 5s;

}  // namespace

struct CommandNotifier::State {
  asio::io_context& context;
  std::vector<std::string> words;
  std::vector<std::string> environment;  // the commands' own: ours without the secrets
  std::size_t active = 0;                // runs started and not yet ended
  std::set<pid_t> running;          // the commands' process groups, for stop(); each led by an unreaped child
  std::vector<pid_t> lingering;     // killed, but not ended within a second: reaped when they end
  runtime::ShutdownSignal stopped;  // the program ends: every run kills its group and ends at once
  bool stopping = false;

  State(asio::io_context& io, std::vector<std::string> command, std::vector<std::string> variables)
      : context(io), words(std::move(command)), environment(std::move(variables)) {}

  // Reaps the lingering children that have ended since.
  void reap_lingering() {
    std::erase_if(lingering, [](pid_t pid) {
      int status = 0;
      return ::waitpid(pid, &status, WNOHANG) != 0;
    });
  }
};

// Splits at spaces only: quotes are ordinary characters, and repeated spaces give no empty words.
// "a  bc" gives "a" from 0 to 1, then "bc" from 3 to 5, where the size stands in for the missing
// space. A blank spec gives an empty list, on which notify() does nothing.
std::vector<std::string> notify_command_words(std::string_view spec) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < spec.size()) {
    const std::size_t start = spec.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(spec.find(' ', start), spec.size());
    words.emplace_back(spec.substr(start, end - start));
    at = end;
  }
  return words;
}

std::string alert_json_line(const model::AlertRow& row) {
  boost::json::object alert;
  alert["timestamp"] = model::format_rfc3339(row.timestamp);
  alert["symbol"] = row.symbol;
  alert["alert_type"] = model::alert_type_name(row.alert_type);
  alert["alert_type_display"] = model::alert_type_display_name(row.alert_type);
  alert["tier"] = model::quality_tier_text(row.tier);
  alert["price"] = row.price;
  alert["move_percent"] = row.move_percent;
  alert["volume"] = row.volume;
  alert["volume_ratio"] = row.volume_ratio;
  if (row.company_name) alert["company_name"] = *row.company_name;
  if (row.news_headline) alert["news_headline"] = *row.news_headline;
  // Serialising escapes line breaks inside strings, so the one added here is the only one and
  // reading a single line gets the whole alert.
  return boost::json::serialize(alert) + "\n";
}

namespace {

// Our environment without what would give a secret away: the variables that carry them, and any
// variable whose value holds one.
std::vector<std::string> notify_environment(const char* const* environment,
                                            const std::vector<std::string>& secrets) {
  constexpr std::string_view kSecretNames[] = {"API_KEY=", "RABBITMQ_URL=", "WEBSOCKET_URL=", "QUIC_URL="};
  std::vector<std::string> kept;
  for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const bool named = std::any_of(std::begin(kSecretNames), std::end(kSecretNames),
                                   [variable](std::string_view name) { return variable.starts_with(name); });
    const std::string_view value = variable.substr(std::min(variable.find('='), variable.size()));
    const bool holds_secret = std::any_of(secrets.begin(), secrets.end(), [value](const std::string& secret) {
      return !secret.empty() && value.find(secret) != std::string_view::npos;
    });
    if (!named && !holds_secret) kept.emplace_back(variable);
  }
  return kept;
}

// Starts the command with `input_fd` as its standard input and /dev/null for its output, in a process
// group of its own and with the signals this program ignores back at their defaults.
int spawn_command(const std::vector<std::string>& words, const std::vector<std::string>& environment,
                  int input_fd, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input_fd, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // no socket of ours leaks into it
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGWINCH})
    sigaddset(&defaults, signal_number);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  std::transform(words.begin(), words.end(), std::back_inserter(argv),
                 [](const std::string& word) { return const_cast<char*>(word.c_str()); });
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  std::transform(environment.begin(), environment.end(), std::back_inserter(envp),
                 [](const std::string& variable) { return const_cast<char*>(variable.c_str()); });
  envp.push_back(nullptr);
  const int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

// Feeds the command its input, then waits for its end; true once it has ended.
asio::awaitable<bool> feed_and_wait(asio::posix::stream_descriptor& input,
                                    asio::posix::stream_descriptor& exit, const std::string& text) {
  // A command that does not read its input still runs: the write's failure is no failure of it.
  co_await asio::async_write(input, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  input.close();
  co_await exit.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return true;
}

asio::awaitable<bool> ended(asio::posix::stream_descriptor& exit) {
  co_await exit.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return true;
}

// The text is taken by value: the coroutine outlives its caller's copy.
// cppcheck-suppress passedByValue
asio::awaitable<void> run_command(std::shared_ptr<CommandNotifier::State> state, std::string text) {
  struct EndOfRun {
    CommandNotifier::State& state;
    ~EndOfRun() { --state.active; }
  } end_of_run{*state};
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    log::warn("Notification command could not start: {}", std::strerror(errno));
    co_return;
  }
  pid_t pid = 0;
  const int error = spawn_command(state->words, state->environment, pipe_fds[0], pid);
  ::close(pipe_fds[0]);
  if (error != 0) {
    ::close(pipe_fds[1]);
    log::warn("Notification command could not start: {}", std::strerror(error));
    co_return;
  }
  // The command leads a process group of its own (its id is the command's), which stays ours while
  // the command is not reaped: signalled whole, it takes the command's own children along.
  state->running.insert(pid);
  const auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor input(executor, pipe_fds[1]);
  std::optional<asio::posix::stream_descriptor> exit;
  if (const int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); pid_fd >= 0) {
    exit.emplace(executor, pid_fd);
  }
  bool exited = false;
  bool timed_out = exit.has_value();
  if (exit) {
    const auto fed = co_await runtime::unless_shutdown(
        runtime::within(kRunLimit, feed_and_wait(input, *exit, text)), state->stopped.subscribe());
    exited = fed && *fed;
    timed_out = fed && !*fed;
  }
  // Whatever the command started ends with it: its group is killed while the command, alive or not
  // yet reaped, still holds the group's id (a group id freed could be another's by now).
  ::kill(-pid, SIGKILL);
  state->running.erase(pid);
  // Killed, it ends at once; a process the kernel holds (a disk that does not answer) is not waited
  // for longer than a second.
  if (exit && !exited) {
    const auto ended_in_time = co_await runtime::within(std::chrono::seconds(1), ended(*exit));
    (void)ended_in_time;
  }
  int status = 0;
  const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
  if (reaped != pid) {
    log::warn("Notification command: not ended once killed; reaped when it ends");
    state->lingering.push_back(pid);
  } else if (timed_out && !state->stopping) {
    log::warn("Notification command killed after {}s", kRunLimit.count());
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    log::warn("Notification command failed: exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status) && !state->stopping) {
    log::warn("Notification command failed: killed by signal {}", WTERMSIG(status));
  }
  co_return;
}

}  // namespace

CommandNotifier::CommandNotifier(asio::io_context& context, std::vector<std::string> words,
                                 const std::vector<std::string>& secrets)
    : state_(std::make_shared<State>(context, std::move(words), notify_environment(environ, secrets))) {}

CommandNotifier::~CommandNotifier() {
  stop();
  state_->reap_lingering();
}

void CommandNotifier::notify(const model::AlertRow& row) {
  if (state_->stopping || state_->words.empty()) return;
  state_->reap_lingering();
  if (state_->active >= kMaxRunning) {
    log::warn("Notification skipped for {}: {} commands still running", row.symbol, kMaxRunning);
    return;
  }
  // Counted from here, before the run starts, so that a burst cannot start more than the limit.
  ++state_->active;
  asio::co_spawn(state_->context, run_command(state_, alert_json_line(row)), asio::detached);
}

void CommandNotifier::stop() {
  state_->stopping = true;
  for (const pid_t pid : state_->running) ::kill(-pid, SIGKILL);
  state_->stopped.set();
  state_->reap_lingering();
}

}  // namespace orlenta::app
