#pragma once

// What the integration tests of every transport share: temporary directories, child processes (the
// peers, the feed), the log written to a file of the test's own, a test PKI made with the openssl tool,
// environment variables set for a while, and valid messages.

#include <sys/types.h>

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orlenta::testing {

using namespace std::chrono_literals;

// How long a test waits for something that should happen before it gives up. Generous: it only
// bounds a failing test, it measures nothing.
inline constexpr auto kPatience = 20s;

std::string source_dir();
// The orlenta-feed that the tests run as their peer.
std::string feed_binary();

// A fresh directory under /tmp, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A child process with pipes to its stdin and stdout; killed (by its pid) at destruction.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of its stdout, without the line break; nothing on end of file or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = kPatience);
  void write_line(const std::string& line);
  // Waits for the process to exit by itself; its exit status, or nothing on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = kPatience);
  // Sends a signal (SIGSTOP freezes a server without closing its socket, SIGKILL ends it at once).
  void signal(int number);

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;
  bool exited_ = false;
};

// A field of a peer's answer: a text as it is, any other value as JSON.
std::string field(const boost::json::object& answer, const char* name);

// The process-wide log, written to a file of this test while the object lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string contents() const;
  // Waits until a line containing `text` has been written `count` times in all.
  bool wait_for(const std::string& text, std::size_t count = 1,
                std::chrono::milliseconds timeout = kPatience) const;
  std::size_t count(const std::string& text) const;
  // The lines (without line breaks) that contain `text`.
  std::vector<std::string> lines_with(const std::string& text) const;

 private:
  TempDir dir_;
  std::string path_;
};

// A server certificate chain for TLS tests, made with the openssl tool.
struct TestPki {
  explicit TestPki(const TempDir& dir);
  std::string ca_cert;      // the test CA that signed both server certificates
  std::string server_cert;  // for localhost, 127.0.0.1 and ::1
  std::string server_key;
  std::string other_cert;  // for other.example only
  std::string other_key;
  std::string foreign_ca;  // a CA that signed neither
};

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// A valid Alert message for `symbol`, and a valid NewsContext.
std::string alert_message(const std::string& symbol);
std::string news_message(const std::string& symbol);

}  // namespace orlenta::testing
