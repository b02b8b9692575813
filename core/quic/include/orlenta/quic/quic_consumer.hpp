#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "orlenta/quic/quic_session.hpp"
#include "orlenta/runtime/events.hpp"
#include "orlenta/runtime/reconnect_loop.hpp"

namespace orlenta::quic {

// Receives the alert service's messages over QUIC (quic://host:port), turns them into events and
// reconnects 5 seconds after every failure, until the shutdown flag is set. The protocol lives in
// quic::Session; this class only moves its datagrams and keeps its timer.
class QuicConsumer {
 public:
  // With no key the authentication line carries an empty one.
  QuicConsumer(std::string url, std::optional<std::string> api_key, quic::Timeouts timeouts = {});

  // The consumer task's body. Run it on a strand: it returns once the shutdown flag is seen, within
  // moments in every state.
  boost::asio::awaitable<void> run(runtime::EventSender events, runtime::ShutdownReceiver shutdown);

  // Told of each message received from now on (for a recording).
  void set_message_tap(runtime::MessageTap tap) { tap_ = std::move(tap); }

  // One connection, from the URL's resolution to its end: by the shutdown signal, or with the failure
  // to log.
  boost::asio::awaitable<runtime::SessionEnd> run_session(runtime::EventSender& events,
                                                          const runtime::ShutdownReceiver& shutdown);

 private:
  std::string url_;
  std::optional<std::string> api_key_;
  quic::Timeouts timeouts_;
  runtime::MessageTap tap_;
};

}  // namespace orlenta::quic
