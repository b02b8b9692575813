/*
 * Runs an external command for an alert and hands it the alert as one line of JSON on standard
 * input. CommandNotifier::notify() checks the limit and starts run_command() as a detached
 * coroutine, which spawns the process, feeds it, waits for its end or the time limit, then reaps
 * it and logs a failure. The notifier and its runs share one State through a shared_ptr, so a run
 * may outlast the notifier. State has no lock: notify(), stop() and the runs have to stay on one
 * thread.
 */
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
#include <set>

#include "orlenta/model/alert_text.hpp"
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
  std::size_t active = 0;   // runs started and not yet ended
  std::set<pid_t> running;  // the commands' processes, for stop()
  bool stopping = false;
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

// Starts the command with `input_fd` as its standard input and /dev/null for its output, in a process
// group of its own and with the signals this program ignores back at their defaults.
int spawn_command(const std::vector<std::string>& words, int input_fd, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child performs these actions in the order added: the pipe must be on 0 before everything
  // from 3 up is closed, and 1 must be open before 2 copies it.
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
  // Group 0 means a new group led by the child, so a Ctrl+C in the terminal, sent to the
  // foreground group, does not reach it.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  std::transform(words.begin(), words.end(), std::back_inserter(argv),
                 [](const std::string& word) { return const_cast<char*>(word.c_str()); });
  argv.push_back(nullptr);
  // Returns the error number itself, so the caller passes the result, not errno, to strerror.
  // words must not be empty, which notify() ensures.
  const int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

asio::awaitable<void> feed_and_wait(asio::posix::stream_descriptor& input,
                                    asio::posix::stream_descriptor& exit, const std::string& text) {
  // A command that does not read its input still runs: the write's failure is no failure of it.
  co_await asio::async_write(input, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  // Gives the command its end of input; one that reads to the end would otherwise wait until the
  // time limit.
  input.close();
  // A pidfd turns readable when its process ends; the exit status is still left for reap() to
  // collect.
  co_await exit.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
}

// Reaps the command; waits at most a second for one that was just killed.
asio::awaitable<std::optional<int>> reap(pid_t pid) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // WNOHANG returns 0 while the process runs, so this polls and leaves the thread free between
  // tries: 100 pauses of 10 ms make the second.
  for (int tries = 0; tries < 100; ++tries) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) co_return status;
    if (done < 0 && errno != EINTR) co_return std::nullopt;
    pause.expires_after(10ms);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return std::nullopt;
}

// The text is taken by value: the coroutine outlives its caller's copy.
// cppcheck-suppress passedByValue
asio::awaitable<void> run_command(std::shared_ptr<CommandNotifier::State> state, std::string text) {
  // Gives the slot back on early returns and exceptions too. The reference stays valid because the
  // state parameter is destroyed after the locals.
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
  const int error = spawn_command(state->words, pipe_fds[0], pid);
  ::close(pipe_fds[0]);
  if (error != 0) {
    ::close(pipe_fds[1]);
    log::warn("Notification command could not start: {}", std::strerror(error));
    co_return;
  }
  state->running.insert(pid);
  const auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor input(executor, pipe_fds[1]);
  bool timed_out = true;
  const int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pid_fd >= 0) {
    asio::posix::stream_descriptor exit(executor, pid_fd);
    asio::steady_timer deadline(executor, kRunLimit);
    // The first to finish cancels the other, and the group resumes only once both have ended, so
    // the references to input, exit and text hold throughout. order[0] is the index of the first:
    // 0 for the command's end, 1 for the deadline.
    auto [order, run_error, wait_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, feed_and_wait(input, exit, text), asio::deferred),
            deadline.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)run_error;
    (void)wait_error;
    timed_out = order[0] == 1;
  }
  if (timed_out) ::kill(pid, SIGKILL);
  // Needed after a kill too, since a dead child stays a zombie until waited for. The pid leaves
  // the set only afterwards, so stop() can still find it meanwhile.
  const std::optional<int> status = co_await reap(pid);
  state->running.erase(pid);
  if (timed_out && !state->stopping) {
    log::warn("Notification command killed after {}s", kRunLimit.count());
  } else if (!status) {
    log::warn("Notification command: its end could not be read");
  } else if (WIFEXITED(*status) && WEXITSTATUS(*status) != 0) {
    log::warn("Notification command failed: exit status {}", WEXITSTATUS(*status));
  } else if (WIFSIGNALED(*status) && !state->stopping) {
    log::warn("Notification command failed: killed by signal {}", WTERMSIG(*status));
  }
  co_return;
}

}  // namespace

CommandNotifier::CommandNotifier(asio::io_context& context, std::vector<std::string> words)
    : state_(std::make_shared<State>(State{
          .context = context, .words = std::move(words), .active = 0, .running = {}, .stopping = false})) {}

CommandNotifier::~CommandNotifier() {
  stop();
}

void CommandNotifier::notify(const model::AlertRow& row) {
  if (state_->stopping || state_->words.empty()) return;
  if (state_->active >= kMaxRunning) {
    log::warn("Notification skipped for {}: {} commands still running", row.symbol, kMaxRunning);
    return;
  }
  // Counted from here, before the run starts, so that a burst cannot start more than the limit.
  ++state_->active;
  // The JSON is built before the coroutine starts, so row need not outlive this call.
  asio::co_spawn(state_->context, run_command(state_, alert_json_line(row)), asio::detached);
}

// Signals the commands without waiting for them: the context has to keep running for the runs to
// reap their processes. The flag is set first and stays set, so no new run starts and deaths by
// signal are no longer logged.
void CommandNotifier::stop() {
  state_->stopping = true;
  for (const pid_t pid : state_->running) ::kill(pid, SIGKILL);
}

}  // namespace orlenta::app
