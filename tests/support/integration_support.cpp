/*
 * Gives the integration tests real operating system resources: directories, processes, a log file,
 * certificates and environment variables. The objects that hold them release or restore them in
 * their destructors. Waiting calls poll against a steady-clock deadline and report a time-out in
 * their return value, so the test decides what it means. A child's output goes from its pipe into
 * a buffer and leaves it line by line, while the log is read afresh from its file for each
 * question.
 */
#include "integration_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "vembrolix/common/log.hpp"

extern char** environ;

namespace orlenta::testing {

std::string source_dir() {
  return ORLENTA_SOURCE_DIR;
}
std::string feed_binary() {
  return ORLENTA_FEED_BINARY;
}

// ---- TempDir ----

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the six X's in place, so it needs a modifiable string.
  std::string pattern = "/tmp/orlenta-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error_code, a failed removal does not throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// ---- ChildProcess ----

ChildProcess::ChildProcess(std::vector<std::string> argv) {
  int to_child[2];
  int from_child[2];
  // O_CLOEXEC keeps these ends out of other children; an inherited write end would hold back end
  // of file. The dup2 copies made for this child lose the flag and stay open.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  // The extra element stays null and ends the argument list.
  std::vector<char*> args(argv.size() + 1, nullptr);
  std::transform(argv.begin(), argv.end(), args.begin(), [](std::string& arg) { return arg.data(); });
  // posix_spawn does not search PATH, so argv[0] must be a path to the program. The result is
  // checked after the child's pipe ends are closed here.
  const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  stdin_fd_ = to_child[1];
  stdout_fd_ = from_child[0];
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

ChildProcess::~ChildProcess() {
  ::close(stdin_fd_);
  ::close(stdout_fd_);
  // wait_exit has already reaped the child, and its pid may belong to another process by now.
  if (exited_) return;
  ::kill(pid_, SIGTERM);
  ::kill(pid_, SIGCONT);  // a stopped process acts on the SIGTERM only once it runs again
  // 200 tries, 10 ms apart, give the child about two seconds to act on SIGTERM before SIGKILL. A
  // successful waitpid also reaps it.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    ::usleep(10'000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One read can bring several lines. After "a\nb\nc" this call returns "a", the next takes "b"
    // from the buffer without reading, and "c" waits for its line break. Looking here before the
    // deadline returns a buffered line even with a zero timeout.
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return std::nullopt;
    pollfd wanted{stdout_fd_, POLLIN, 0};
    // A time-out and an interrupted poll both go round again, where the deadline decides.
    if (::poll(&wanted, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    const ssize_t got = ::read(stdout_fd_, chunk, sizeof chunk);
    // At end of file, text without a final line break stays in pending_ and is not returned.
    if (got <= 0) return std::nullopt;
    pending_.append(chunk, static_cast<std::size_t>(got));
  }
}

void ChildProcess::write_line(const std::string& line) {
  const std::string data = line + "\n";
  std::size_t done = 0;
  // A pipe may take just part of the data, so the rest is sent from where the last write stopped.
  while (done < data.size()) {
    const ssize_t wrote = ::write(stdin_fd_, data.data() + done, data.size() - done);
    if (wrote <= 0) throw std::runtime_error("child process is gone");
    done += static_cast<std::size_t>(wrote);
  }
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      // Exit status 3 gives 3; a child ended by a signal such as SIGKILL has no exit status and
      // gives -1.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::usleep(10'000);
  }
  return std::nullopt;
}

void ChildProcess::signal(int number) {
  if (!exited_) ::kill(pid_, number);
}

std::string field(const boost::json::object& answer, const char* name) {
  const auto* value = answer.if_contains(name);
  // An absent field differs from a JSON null, which comes out as "null".
  if (value == nullptr) return "(missing)";
  if (const auto* text = value->if_string()) return std::string(*text);
  return boost::json::serialize(*value);
}

// ---- LogCapture ----

LogCapture::LogCapture() : path_(dir_.file("orlenta.log")) {
  if (!vembrolix::common::log::install_file_logger(path_, false))
    throw std::runtime_error("cannot open the test log");
}

// This body runs before dir_ is destroyed, so the logger is uninstalled before its file is
// deleted.
LogCapture::~LogCapture() {
  vembrolix::common::log::uninstall();
}

std::string LogCapture::contents() const {
  std::ifstream in(path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t LogCapture::count(const std::string& text) const {
  const std::string all = contents();
  std::size_t found = 0;
  // Counts occurrences that do not overlap, so "aa" is found once in "aaa". `text` must not be
  // empty, since the search moves on by its length.
  for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++found;
  return found;
}

std::vector<std::string> LogCapture::lines_with(const std::string& text) const {
  std::istringstream all(contents());
  std::vector<std::string> lines;
  for (std::string line; std::getline(all, line);) {
    if (line.find(text) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

bool LogCapture::wait_for(const std::string& text, std::size_t times,
                          std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (count(text) < times) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// ---- TestPki ----

namespace {
void run_openssl(const std::string& arguments, const TempDir& dir) {
  // The shell changes directory first, so the relative file names in `arguments` and openssl's own
  // output land in `dir`.
  const std::string command = "cd '" + dir.path() + "' && openssl " + arguments + " >>openssl.out 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed: " + arguments);
}

void make_ca(const std::string& name, const TempDir& dir) {
  run_openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " + name +
                  ".key -out " + name + ".pem -subj '/CN=" + name +
                  "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
              dir);
}

void make_server_cert(const std::string& name, const std::string& alt_names, const TempDir& dir) {
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it. The names are supplied at signing because openssl x509 does not copy a
  // request's extensions by default.
  std::ofstream(dir.file(name + ".ext"))
      << "subjectAltName=" << alt_names << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  run_openssl("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name + ".key -out " +
                  name + ".csr -subj /CN=" + name,
              dir);
  run_openssl("x509 -req -in " + name + ".csr -CA test-ca.pem -CAkey test-ca.key -set_serial 0x" +
                  std::to_string(std::hash<std::string>{}(name) % 1000000) + " -days 2 -out " + name +
                  ".pem -extfile " + name + ".ext",
              dir);
}
}  // namespace

// test-ca must come first: make_server_cert signs with its key and certificate.
TestPki::TestPki(const TempDir& dir) {
  make_ca("test-ca", dir);
  make_ca("foreign-ca", dir);
  make_server_cert("server", "DNS:localhost,IP:127.0.0.1,IP:::1", dir);
  make_server_cert("other", "DNS:other.example", dir);
  ca_cert = dir.file("test-ca.pem");
  foreign_ca = dir.file("foreign-ca.pem");
  server_cert = dir.file("server.pem");
  server_key = dir.file("server.key");
  other_cert = dir.file("other.pem");
  other_key = dir.file("other.key");
}

// ---- ScopedEnv ----

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // The old value is copied because setenv may invalidate the pointer from getenv. An empty saved_
  // means the variable was unset, and the destructor then removes it again.
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// ---- messages ----

std::string alert_message(const std::string& symbol) {
  // The symbol is pasted in without JSON escaping, so it must not hold quotes or backslashes.
  return R"({"type":"Alert","data":{"timestamp":"2026-03-02T14:30:05.250Z","symbol":")" + symbol +
         R"(","alert_type":"hod_break","alert_type_code":"H","alert_type_display":"HOD Break","price":12.34,)"
         R"("move_amount":0.12,"move_percent":0.98,"volume":125000,"volume_display":"125K","volume_ratio":3.2,)"
         R"("tier":"A","tier_display":"A","details":"Lvl: $12.22","recommendation":"TAKE","confidence_score":0.82,)"
         R"("reasoning":["Volume 3x above average"]}})";
}

std::string news_message(const std::string& symbol) {
  return R"({"type":"NewsContext","data":{"symbol":")" + symbol +
         R"(","timestamp":"2026-03-02T14:30:05Z","has_breaking_news":true,"articles":[],"lookback_minutes":30,)"
         R"("keywords":["offering"]}})";
}

}  // namespace orlenta::testing
