/*
 * Starts the Python server as a child process, drives it with one JSON line per command and one
 * per answer, and wraps a WebSocketConsumer as a coroutine for ConsumerTask. The constructor reads
 * the port line before anything else, because url() is built from it. Answers are paired with
 * commands by order alone, so each start() needs its answer() before the next command.
 */
#include "ws_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <stdexcept>

#include "orlenta/ws/ws_consumer.hpp"

namespace orlenta::testing {

namespace asio = boost::asio;
namespace json = boost::json;

// ---- PythonWsPeer ----

namespace {
std::vector<std::string> peer_command_line(std::vector<std::string> options) {
  std::vector<std::string> argv{"/usr/bin/python3", source_dir() + "/tests/peers/ws_server.py"};
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}
}  // namespace

PythonWsPeer::PythonWsPeer(std::vector<std::string> options)
    : process_(peer_command_line(std::move(options))) {
  const auto line = process_.read_line();
  if (!line) throw std::runtime_error("the WebSocket peer did not start");
  port_ = static_cast<unsigned short>(json::parse(*line).as_object().at("port").as_int64());
}

std::string PythonWsPeer::url(const std::string& path_and_query) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + path_and_query;
}

void PythonWsPeer::start(const json::object& command) {
  process_.write_line(json::serialize(command));
}

json::object PythonWsPeer::answer() {
  const auto line = process_.read_line(kPatience + 5s);
  // Silence becomes an answer with an event field, so event_of() returns "no answer" for the test
  // to compare instead of throwing.
  if (!line) return {{"event", "no answer"}};
  return json::parse(*line).as_object();
}

json::object PythonWsPeer::command(const json::object& command) {
  start(command);
  return answer();
}

std::string PythonWsPeer::event_of(const json::object& command) {
  // The parameter hides the method of the same name, hence this->.
  return std::string(this->command(command).at("event").as_string());
}

// ---- ConsumerRun ----

namespace {
// Taking the shared_ptr by value keeps the consumer alive in the coroutine frame, whatever happens
// to the lambda that captured it.
asio::awaitable<void> run_websocket(std::shared_ptr<ws::WebSocketConsumer> consumer,
                                    runtime::EventSender events, runtime::ShutdownReceiver shutdown) {
  co_await consumer->run(std::move(events), std::move(shutdown));
}
}  // namespace

ConsumerRun::ConsumerRun(std::string url, std::chrono::steady_clock::duration connect_timeout)
    : ConsumerTask([consumer = std::make_shared<ws::WebSocketConsumer>(std::move(url), connect_timeout)](
                       runtime::EventSender events, runtime::ShutdownReceiver shutdown) {
        return run_websocket(consumer, std::move(events), std::move(shutdown));
      }) {}

}  // namespace orlenta::testing
