#include "consumers.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orlenta/core/quic_consumer.hpp"
#include "orlenta/core/ws_consumer.hpp"
#include "vembrolix/common/error.hpp"
#include "vembrolix/common/log.hpp"

namespace orlenta::tui {

namespace {

namespace asio = boost::asio;
namespace log = vembrolix::log;

asio::awaitable<void> run_quic(std::shared_ptr<core::QuicConsumer> consumer, core::EventSender events,
                               core::ShutdownReceiver shutdown) {
  co_await consumer->run(std::move(events), std::move(shutdown));
}

asio::awaitable<void> run_websocket(std::shared_ptr<core::WebSocketConsumer> consumer,
                                    core::EventSender events, core::ShutdownReceiver shutdown) {
  co_await consumer->run(std::move(events), std::move(shutdown));
}

}  // namespace

Result<core::ConsumerRun> create_consumer(const Config& config, const ConnectionSettings& connection) {
  switch (connection.transport) {
    case Transport::quic: {
      log::info("Using QUIC consumer ({})", connection.quic_url);
      auto consumer = std::make_shared<core::QuicConsumer>(connection.quic_url, connection.api_key);
      return core::ConsumerRun([consumer](core::EventSender events, core::ShutdownReceiver shutdown) {
        return run_quic(consumer, std::move(events), std::move(shutdown));
      });
    }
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
