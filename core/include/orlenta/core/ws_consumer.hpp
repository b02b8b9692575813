#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "orlenta/core/events.hpp"

namespace orlenta::core {

// Reads the alert service's WebSocket stream (ws or wss), turns its messages into events and
// reconnects 5 seconds after every failure, until the shutdown flag is set.
class WebSocketConsumer {
 public:
  // `url` is complete, including the api_key query parameter when there is a key.
  explicit WebSocketConsumer(std::string url);

  // The consumer task's body. Run it on a strand: it returns once the shutdown flag is seen, within
  // moments in every state (connecting, connected or waiting to reconnect).
  asio::awaitable<void> run(EventSender events, ShutdownReceiver shutdown);

 private:
  std::string url_;
};

}  // namespace orlenta::core
