#include "orlenta/app/consumers.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orlenta/amqp/amqp_consumer.hpp"
#include "orlenta/quic/quic_consumer.hpp"
#include "orlenta/runtime/interruptible.hpp"
#include "orlenta/ws/ws_consumer.hpp"
#include "vembrolix/common/log.hpp"

namespace orlenta::app {

namespace {

namespace asio = boost::asio;
namespace log = vembrolix::common::log;
namespace rabbitmq = vembrolix::rabbitmq;

asio::awaitable<void> run_quic(std::shared_ptr<quic::QuicConsumer> consumer, runtime::EventSender events,
                               runtime::ShutdownReceiver shutdown) {
  co_await consumer->run(std::move(events), std::move(shutdown));
}

asio::awaitable<void> run_websocket(std::shared_ptr<ws::WebSocketConsumer> consumer,
                                    runtime::EventSender events, runtime::ShutdownReceiver shutdown) {
  co_await consumer->run(std::move(events), std::move(shutdown));
}

// The step that failed, the error's display text, and the error's own cause when it has one.
ErrorChain chain_of(std::string_view step, const vembrolix::common::CommonError& failure) {
  std::vector<std::string> messages{std::string(step), failure.display()};
  if (auto cause = failure.cause()) messages.push_back(std::move(*cause));
  return ErrorChain(std::move(messages));
}

// A failed set-up (of the queue, or of the stream source: `set_up`) ends the task: the failure is
// logged and kept for the program to report.
// cppcheck-suppress passedByValue ; a coroutine owns copies of its arguments
asio::awaitable<void> run_amqp(std::shared_ptr<amqp::AlertConsumer> consumer, std::string_view set_up,
                               std::shared_ptr<std::optional<ErrorChain>> gave_up,
                               runtime::EventSender events, runtime::ShutdownReceiver shutdown) {
  auto failure = co_await consumer->run(std::move(events), std::move(shutdown));
  if (!failure) co_return;
  log::error("{}: {}", set_up, failure->display());
  *gave_up = chain_of(set_up, *failure);
}

// The consumer task when a quit came during the connection to the broker.
asio::awaitable<void> end_at_once(runtime::EventSender, runtime::ShutdownReceiver) {
  co_return;
}

asio::awaitable<Result<Consumer>> create_amqp_consumer(const RabbitMQConfig& settings,
                                                       runtime::ShutdownReceiver shutdown,
                                                       runtime::MessageTap tap) {
  rabbitmq::ClientTimeouts timeouts;
  timeouts.heartbeat = std::chrono::seconds(settings.heartbeat_s);
  auto created = co_await runtime::unless_shutdown(
      amqp::AlertConsumer::create(settings.url, settings.alerts_exchange, "terminal", settings.prefetch_count,
                                  timeouts, settings.more_urls),
      shutdown);
  if (!created) {
    Consumer stopping;
    stopping.run = end_at_once;
    co_return stopping;
  }
  if (auto* failure = std::get_if<vembrolix::common::CommonError>(&*created)) {
    co_return chain_of("Failed to create RabbitMQ pool", *failure).context("Failed to create alert consumer");
  }
  auto consumer = std::make_shared<amqp::AlertConsumer>(std::get<amqp::AlertConsumer>(std::move(*created)));
  // The file's reader has checked the name.
  consumer->set_queue_kind(
      rabbitmq::queue_kind_named(settings.queue_type).value_or(rabbitmq::QueueKind::classic));
  if (tap) consumer->set_message_tap(std::move(tap));
  if (settings.backfill) consumer->set_backfill(amqp::Backfill{*settings.backfill, settings.history_max_age});
  if (settings.source == "stream") {
    // The file's reader has checked the age.
    const auto resume_max_age =
        rabbitmq::parse_stream_age(settings.resume_max_age).value_or(std::chrono::seconds(60));
    consumer->set_stream_source(amqp::StreamSource{resume_max_age, settings.history_max_age});
  }
  // The stream source consumes from no queue of its own: its line names the stream it reads.
  log::info("Consumer created for queue: {}", settings.source == "stream"
                                                  ? amqp::history_name(settings.alerts_exchange)
                                                  : consumer->queue_name());
  Consumer started;
  const std::string_view set_up = settings.source == "stream" ? "Failed to set up the stream source"
                                                              : "Failed to setup fanout consumer queue";
  started.run = [consumer, set_up, gave_up = started.gave_up](runtime::EventSender events,
                                                              runtime::ShutdownReceiver signal) {
    return run_amqp(consumer, set_up, gave_up, std::move(events), std::move(signal));
  };
  co_return started;
}

}  // namespace

asio::awaitable<Result<Consumer>> create_consumer(const Config& config, const ConnectionSettings& connection,
                                                  runtime::ShutdownReceiver shutdown,
                                                  runtime::MessageTap tap) {
  Consumer consumer;
  switch (connection.transport) {
    case Transport::quic: {
      log::info("Using QUIC consumer ({})", connection.quic_url);
      auto quic = std::make_shared<quic::QuicConsumer>(connection.quic_url, connection.api_key);
      if (tap) quic->set_message_tap(std::move(tap));
      consumer.run = [quic](runtime::EventSender events, runtime::ShutdownReceiver signal) {
        return run_quic(quic, std::move(events), std::move(signal));
      };
      co_return consumer;
    }
    case Transport::websocket: {
      log::info("Using WebSocket consumer");
      auto websocket = std::make_shared<ws::WebSocketConsumer>(*connection.websocket_url);
      if (tap) websocket->set_message_tap(std::move(tap));
      consumer.run = [websocket](runtime::EventSender events, runtime::ShutdownReceiver signal) {
        return run_websocket(websocket, std::move(events), std::move(signal));
      };
      co_return consumer;
    }
    case Transport::amqp:
      break;
  }
  // cppcheck-suppress accessMoved ; the other transports' cases moved it and returned
  co_return co_await create_amqp_consumer(config.rabbitmq, std::move(shutdown), std::move(tap));
}

}  // namespace orlenta::app
