#include "consumers.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orlenta/core/reconnect_loop.hpp"
#include "orlenta/core/ws_consumer.hpp"
#include "vembrolix/common/error.hpp"
#include "vembrolix/common/log.hpp"

namespace orlenta::tui {

namespace {

namespace asio = boost::asio;
namespace log = vembrolix::log;

constexpr core::ReconnectTexts kQuicTexts{
    .stopping = "Shutdown requested, stopping QUIC alert consumer",
    .reconnecting = "Reconnecting to QUIC alerts...",
};

// Stands in for the QUIC session until this build has one: every attempt fails, and the shared
// loop reports the transport as down and retries every 5 seconds.
asio::awaitable<core::SessionEnd> quic_unavailable_session() {
  co_return core::SessionEnd::error("QUIC alert error: ", "QUIC transport is not available in this build");
}

asio::awaitable<void> run_quic_unavailable(core::EventSender events, core::ShutdownReceiver shutdown) {
  co_await core::run_reconnect_loop(kQuicTexts, quic_unavailable_session, events, shutdown);
}

asio::awaitable<void> run_websocket(std::shared_ptr<core::WebSocketConsumer> consumer,
                                    core::EventSender events, core::ShutdownReceiver shutdown) {
  co_await consumer->run(std::move(events), std::move(shutdown));
}

}  // namespace

Result<core::ConsumerRun> create_consumer(const Config& config, const ConnectionSettings& connection) {
  switch (connection.transport) {
    case Transport::quic:
      log::info("Using QUIC consumer ({})", connection.quic_url);
      return core::ConsumerRun(run_quic_unavailable);
    case Transport::websocket: {
      log::info("Using WebSocket consumer");
      auto consumer = std::make_shared<core::WebSocketConsumer>(*connection.websocket_url);
      return core::ConsumerRun([consumer](core::EventSender events, core::ShutdownReceiver shutdown) {
        return run_websocket(consumer, std::move(events), std::move(shutdown));
      });
    }
    case Transport::amqp:
      break;
  }
  (void)config;
  const auto pool_error =
      vembrolix::common::CommonError::rabbitmq("AMQP transport is not available in this build");
  return ErrorChain(std::vector<std::string>{"Failed to create alert consumer",
                                             "Failed to create RabbitMQ pool", pool_error.display()});
}

}  // namespace orlenta::tui
