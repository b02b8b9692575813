#pragma once

// Shared pieces of the WebSocket integration tests: child processes (the Python peer, the feed),
// a temporary log file, and a WebSocketConsumer running on a two-thread io_context.

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orlenta/core/events.hpp"
#include "orlenta/core/ws_consumer.hpp"

namespace orlenta::testing {

using namespace std::chrono_literals;

// How long a test waits for something that should happen before it gives up. Generous: it only
// bounds a failing test, it measures nothing.
inline constexpr auto kPatience = 20s;

std::string source_dir();
std::string binary_dir();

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

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;
  bool exited_ = false;
};

// tests/peers/ws_server.py: driven by one JSON command per line (see the script for the commands).
class PythonWsPeer {
 public:
  explicit PythonWsPeer(std::vector<std::string> options = {});
  unsigned short port() const { return port_; }
  std::string url(const std::string& path_and_query = "/alerts") const;
  // Runs one command and returns its answer ({"event": "timeout"} when the peer gave up waiting).
  boost::json::object command(const boost::json::object& command);
  // The same in two steps, for commands whose answer comes after the test has done something.
  void start(const boost::json::object& command);
  boost::json::object answer();
  std::string event_of(const boost::json::object& command);

 private:
  ChildProcess process_;
  unsigned short port_ = 0;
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

// A WebSocketConsumer on a strand of a two-thread io_context, with a real channel and shutdown flag.
class ConsumerRun {
 public:
  explicit ConsumerRun(std::string url, std::chrono::steady_clock::duration connect_timeout =
                                            core::WebSocketConsumer::kConnectTimeout);
  ~ConsumerRun();

  // The next event, waiting up to `timeout`.
  std::optional<core::ConsumerEvent> next_event(std::chrono::milliseconds timeout = kPatience);
  // Skips events until one of type T comes; returns it.
  template <typename T>
  std::optional<T> next_event_of(std::chrono::milliseconds timeout = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto event = next_event(left);
      if (!event) return std::nullopt;
      if (auto* wanted = std::get_if<T>(&*event)) return std::move(*wanted);
    }
  }
  // Every event queued now, without waiting.
  std::vector<core::ConsumerEvent> drain();

  void shutdown() { signal_.set(); }
  // True once the consumer task has returned.
  bool wait_finished(std::chrono::milliseconds timeout = kPatience);

 private:
  std::unique_ptr<core::WebSocketConsumer> consumer_;  // outlives the io_context that runs it
  boost::asio::io_context io_;
  core::ShutdownSignal signal_;
  std::optional<core::EventReceiver> receiver_;
  std::promise<void> finished_;
  std::future<void> finished_future_;
  std::vector<std::thread> threads_;
};

// A server certificate chain for wss tests, made with the openssl tool.
struct TestPki {
  explicit TestPki(const TempDir& dir);
  std::string ca_cert;      // the test CA that signed both server certificates
  std::string server_cert;  // for localhost and 127.0.0.1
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
