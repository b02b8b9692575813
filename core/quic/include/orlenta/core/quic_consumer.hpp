#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "orlenta/core/events.hpp"
#include "orlenta/core/quic_session.hpp"
#include "orlenta/core/reconnect_loop.hpp"

namespace orlenta::core {

// Receives the alert service's messages over QUIC (quic://host:port), turns them into events and
// reconnects 5 seconds after every failure, until the shutdown flag is set. The protocol lives in
// quic::Session; this class only moves its datagrams and keeps its timer.
class QuicConsumer {
 public:
  // With no key the authentication line carries an empty one.
  QuicConsumer(std::string url, std::optional<std::string> api_key, quic::Timeouts timeouts = {});

  // The consumer task's body. Run it on a strand: it returns once the shutdown flag is seen, within
  // moments in every state.
  asio::awaitable<void> run(EventSender events, ShutdownReceiver shutdown);

  // One connection, from the URL's resolution to its end: by the shutdown signal, or with the failure
  // to log.
  asio::awaitable<SessionEnd> run_session(EventSender& events, const ShutdownReceiver& shutdown);

 private:
  std::string url_;
  std::optional<std::string> api_key_;
  quic::Timeouts timeouts_;
};

}  // namespace orlenta::core
