#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "orlenta/runtime/events.hpp"
#include "orlenta/runtime/reconnect_loop.hpp"

namespace orlenta::ws {

// Reads the alert service's WebSocket stream (ws or wss), turns its messages into events and
// reconnects 5 seconds after every failure, until the shutdown flag is set.
class WebSocketConsumer {
 public:
  // Name lookup, TCP connect, TLS handshake and upgrade together must finish within this time.
  static constexpr std::chrono::seconds kConnectTimeout{10};

  // `url` is complete, including the api_key query parameter when there is a key.
  explicit WebSocketConsumer(std::string url,
                             std::chrono::steady_clock::duration connect_timeout = kConnectTimeout);

  // The consumer task's body. Run it on a strand: it returns once the shutdown flag is seen, within
  // moments in every state (connecting, connected or waiting to reconnect).
  boost::asio::awaitable<void> run(runtime::EventSender events, runtime::ShutdownReceiver shutdown);

  // Told of each text message received from now on (for a recording).
  void set_message_tap(runtime::MessageTap tap) { tap_ = std::move(tap); }

  // One connection, from connecting to its end: by the shutdown signal, or with the failure to log.
  boost::asio::awaitable<runtime::SessionEnd> run_session(runtime::EventSender& events,
                                                          const runtime::ShutdownReceiver& shutdown);

 private:
  std::string url_;
  std::chrono::steady_clock::duration connect_timeout_;
  runtime::MessageTap tap_;
};

}  // namespace orlenta::ws
