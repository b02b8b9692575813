#pragma once

// The WebSocket integration tests' own pieces: the Python peer and a WebSocketConsumer running on a
// two-thread io_context.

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

#include "consumer_task.hpp"
#include "integration_support.hpp"
#include "orlenta/runtime/events.hpp"
#include "orlenta/ws/ws_consumer.hpp"

namespace orlenta::testing {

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

// A WebSocketConsumer on a strand of a two-thread io_context, with a real channel and shutdown flag.
class ConsumerRun : public ConsumerTask {
 public:
  explicit ConsumerRun(std::string url, std::chrono::steady_clock::duration connect_timeout =
                                            ws::WebSocketConsumer::kConnectTimeout);
};

}  // namespace orlenta::testing
