// The channel operations: each builds its AMQP method on the owner thread and awaits the reply.

#include <amqp.h>
#include <amqp_framing.h>

#include <boost/asio/associated_executor.hpp>
#include <vector>

#include "connection.hpp"
#include "delivery_queue.hpp"
#include "vembrolix/common/rabbitmq/client.hpp"

namespace vembrolix::rabbitmq {

namespace asio = boost::asio;

namespace {

using common::await_completion;
using common::CompletionPtr;
using detail::ChannelBook;
using detail::Wire;

// Past this many bytes of bodies waiting for the socket, a publisher waits for its own message.
constexpr std::size_t kPublishBacklogLimit = std::size_t{4} * 1024 * 1024;

amqp_bytes_t bytes_of(const std::string& text) {
  return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

// An amqp_table_t that points into a FieldTable; lives no longer than that table.
class TableView {
 public:
  explicit TableView(const FieldTable& fields) {
    entries_.reserve(fields.size());
    for (const auto& [key, value] : fields) {
      amqp_table_entry_t entry{};
      entry.key = bytes_of(key);
      if (const auto* number = std::get_if<std::int64_t>(&value)) {
        entry.value.kind = AMQP_FIELD_KIND_I64;
        entry.value.value.i64 = *number;
      } else if (const auto* text = std::get_if<std::string>(&value)) {
        entry.value.kind = AMQP_FIELD_KIND_UTF8;
        entry.value.value.bytes = bytes_of(*text);
      } else {
        entry.value.kind = AMQP_FIELD_KIND_TIMESTAMP;
        entry.value.value.u64 = static_cast<std::uint64_t>(std::get<FieldTimestamp>(value).seconds);
      }
      entries_.push_back(entry);
    }
  }
  amqp_table_t table() { return amqp_table_t{static_cast<int>(entries_.size()), entries_.data()}; }

 private:
  std::vector<amqp_table_entry_t> entries_;
};

// A request that was cancelled before its reply came: the reply may still come, so the channel goes.
template <typename Value>
common::OnCancel<Result<Value>> abandoning(const std::shared_ptr<detail::ChannelState>& channel) {
  return {Error{std::string(kCancelledText), Errc::cancelled},
          [channel] { channel->abandon(std::string(kCancelledText)); }};
}

// Sends a request on the channel and turns its reply into a result with `on_reply`.
template <typename Value, typename OnReply>
asio::awaitable<Result<Value>> request(const std::shared_ptr<detail::ChannelState>& channel,
                                       ChannelBook::Send send, amqp_method_number_t reply, OnReply on_reply) {
  auto start = [&](const CompletionPtr<Result<Value>>& done) {
    channel->call(std::move(send), {reply}, [done, on_reply](const ChannelBook::Outcome& outcome) {
      if (const auto* failure = std::get_if<Error>(&outcome)) {
        done->complete(*failure);
      } else {
        done->complete(on_reply(*std::get<const amqp_method_t*>(outcome)));
      }
    });
  };
  // Named: g++ 12 destroys an aggregate temporary in an awaited call twice.
  const auto on_cancel = abandoning<Value>(channel);
  co_return co_await await_completion<Result<Value>>(start, on_cancel);
}

const auto no_content = [](const amqp_method_t&) { return Result<Ok>(Ok{}); };

}  // namespace

bool Channel::is_connected() const {
  return state_->is_connected();
}

std::uint16_t Channel::number() const {
  return state_->number();
}

asio::awaitable<Result<Ok>> Channel::declare_exchange(std::string name, std::string type,
                                                      ExchangeOptions options) {
  auto send = [name = std::move(name), type = std::move(type), options](Wire& wire, std::uint16_t channel) {
    amqp_exchange_declare_t method{};
    method.exchange = bytes_of(name);
    method.type = bytes_of(type);
    method.passive = options.passive ? 1 : 0;
    method.durable = options.durable ? 1 : 0;
    method.auto_delete = options.auto_delete ? 1 : 0;
    method.internal = options.internal ? 1 : 0;
    method.arguments = amqp_empty_table;
    return wire.send_method(channel, AMQP_EXCHANGE_DECLARE_METHOD, &method);
  };
  co_return co_await request<Ok>(state_, send, AMQP_EXCHANGE_DECLARE_OK_METHOD, no_content);
}

asio::awaitable<Result<Ok>> Channel::delete_exchange(std::string name, bool if_unused) {
  auto send = [name = std::move(name), if_unused](Wire& wire, std::uint16_t channel) {
    amqp_exchange_delete_t method{};
    method.exchange = bytes_of(name);
    method.if_unused = if_unused ? 1 : 0;
    return wire.send_method(channel, AMQP_EXCHANGE_DELETE_METHOD, &method);
  };
  co_return co_await request<Ok>(state_, send, AMQP_EXCHANGE_DELETE_OK_METHOD, no_content);
}

asio::awaitable<Result<QueueCounts>> Channel::declare_queue(std::string name, QueueOptions options,
                                                            FieldTable arguments) {
  auto send = [name = std::move(name), options, arguments = std::move(arguments)](Wire& wire,
                                                                                  std::uint16_t channel) {
    TableView table(arguments);
    amqp_queue_declare_t method{};
    method.queue = bytes_of(name);
    method.passive = options.passive ? 1 : 0;
    method.durable = options.durable ? 1 : 0;
    method.exclusive = options.exclusive ? 1 : 0;
    method.auto_delete = options.auto_delete ? 1 : 0;
    method.arguments = table.table();
    return wire.send_method(channel, AMQP_QUEUE_DECLARE_METHOD, &method);
  };
  co_return co_await request<QueueCounts>(
      state_, send, AMQP_QUEUE_DECLARE_OK_METHOD, [](const amqp_method_t& reply) {
        const auto& ok = *static_cast<const amqp_queue_declare_ok_t*>(reply.decoded);
        return Result<QueueCounts>(QueueCounts{ok.message_count, ok.consumer_count});
      });
}

asio::awaitable<Result<std::uint32_t>> Channel::delete_queue(std::string name, bool if_unused,
                                                             bool if_empty) {
  auto send = [name = std::move(name), if_unused, if_empty](Wire& wire, std::uint16_t channel) {
    amqp_queue_delete_t method{};
    method.queue = bytes_of(name);
    method.if_unused = if_unused ? 1 : 0;
    method.if_empty = if_empty ? 1 : 0;
    return wire.send_method(channel, AMQP_QUEUE_DELETE_METHOD, &method);
  };
  co_return co_await request<std::uint32_t>(
      state_, send, AMQP_QUEUE_DELETE_OK_METHOD, [](const amqp_method_t& reply) {
        return Result<std::uint32_t>(
            static_cast<const amqp_queue_delete_ok_t*>(reply.decoded)->message_count);
      });
}

asio::awaitable<Result<Ok>> Channel::bind_queue(std::string queue, std::string exchange,
                                                std::string routing_key) {
  auto send = [queue = std::move(queue), exchange = std::move(exchange),
               routing_key = std::move(routing_key)](Wire& wire, std::uint16_t channel) {
    amqp_queue_bind_t method{};
    method.queue = bytes_of(queue);
    method.exchange = bytes_of(exchange);
    method.routing_key = bytes_of(routing_key);
    method.arguments = amqp_empty_table;
    return wire.send_method(channel, AMQP_QUEUE_BIND_METHOD, &method);
  };
  co_return co_await request<Ok>(state_, send, AMQP_QUEUE_BIND_OK_METHOD, no_content);
}

asio::awaitable<Result<Ok>> Channel::qos(std::uint16_t prefetch_count, bool global) {
  auto send = [prefetch_count, global](Wire& wire, std::uint16_t channel) {
    amqp_basic_qos_t method{};
    method.prefetch_count = prefetch_count;
    method.global = global ? 1 : 0;
    return wire.send_method(channel, AMQP_BASIC_QOS_METHOD, &method);
  };
  co_return co_await request<Ok>(state_, send, AMQP_BASIC_QOS_OK_METHOD, no_content);
}

asio::awaitable<Result<DeliveryStream>> Channel::consume(std::string queue, std::string consumer_tag,
                                                         ConsumeOptions options, FieldTable arguments) {
  auto deliveries = std::make_shared<detail::DeliveryQueue>();
  auto send = [queue = std::move(queue), consumer_tag = std::move(consumer_tag), options,
               arguments = std::move(arguments)](Wire& wire, std::uint16_t channel) {
    TableView table(arguments);
    amqp_basic_consume_t method{};
    method.queue = bytes_of(queue);
    method.consumer_tag = bytes_of(consumer_tag);
    method.no_local = options.no_local ? 1 : 0;
    method.no_ack = options.no_ack ? 1 : 0;
    method.exclusive = options.exclusive ? 1 : 0;
    method.arguments = table.table();
    return wire.send_method(channel, AMQP_BASIC_CONSUME_METHOD, &method);
  };
  auto start = [&](const CompletionPtr<Result<Ok>>& done) {
    state_->call(
        send, {AMQP_BASIC_CONSUME_OK_METHOD},
        [done](const ChannelBook::Outcome& outcome) {
          if (const auto* failure = std::get_if<Error>(&outcome)) {
            done->complete(*failure);
          } else {
            done->complete(Ok{});
          }
        },
        deliveries);
  };
  const auto on_cancel = abandoning<Ok>(state_);
  auto started = co_await await_completion<Result<Ok>>(start, on_cancel);
  if (auto* failure = std::get_if<Error>(&started)) co_return std::move(*failure);
  co_return DeliveryStream(state_, std::move(deliveries));
}

asio::awaitable<Result<Ok>> Channel::publish(std::string exchange, std::string routing_key,
                                             std::string body) {
  const std::size_t size = body.size();
  detail::ConnectionCore& core = state_->core();
  core.has_published.store(true);
  const bool wait = core.publish_backlog.fetch_add(size) + size > kPublishBacklogLimit;
  std::optional<Error> failed;
  auto write = [ticket = state_->ticket(), exchange = std::move(exchange),
                routing_key = std::move(routing_key), body = std::move(body),
                core = &core](detail::Engine& engine) {
    engine.publish(ticket, exchange, routing_key, body);
    core->publish_backlog.fetch_sub(body.size());
  };
  if (!wait) {
    state_->run(write, [&](const std::string& reason) { failed = Error{reason}; });
    if (failed) {
      core.publish_backlog.fetch_sub(size);
      co_return std::move(*failed);
    }
    co_return Ok{};
  }
  auto start = [&](const CompletionPtr<Result<Ok>>& done) {
    state_->run(
        [write, done](detail::Engine& engine) {
          write(engine);
          done->complete(Ok{});
        },
        [&](const std::string& reason) { failed = Error{reason}; });
    if (failed) done->complete(*failed);
  };
  // A cancelled wait leaves the message queued: it is written all the same.
  const common::OnCancel<Result<Ok>> on_cancel{Error{std::string(kCancelledText), Errc::cancelled}};
  auto written = co_await await_completion<Result<Ok>>(start, on_cancel);
  if (failed) core.publish_backlog.fetch_sub(size);
  co_return written;
}

asio::awaitable<StreamItem> DeliveryStream::next() {
  auto start = [queue = queue_.get()](const CompletionPtr<StreamItem>& done) { queue->next(done); };
  // A cancelled wait ends as Cancelled; a delivery that comes after it waits for the next call.
  const common::OnCancel<StreamItem> on_cancel{stream::Cancelled{},
                                               [queue = queue_] { queue->drop_waiter(); }};
  co_return co_await await_completion<StreamItem>(start, on_cancel);
}

asio::awaitable<Result<Ok>> DeliveryStream::ack(std::uint64_t delivery_tag, bool multiple) {
  std::optional<Error> failed;
  channel_->run([ticket = channel_->ticket(), delivery_tag,
                 multiple](detail::Engine& engine) { engine.ack(ticket, delivery_tag, multiple); },
                [&](const std::string& reason) { failed = Error{reason}; });
  if (failed) co_return std::move(*failed);
  co_return Ok{};
}

asio::awaitable<Result<Ok>> DeliveryStream::nack(std::uint64_t delivery_tag, bool requeue) {
  std::optional<Error> failed;
  channel_->run([ticket = channel_->ticket(), delivery_tag,
                 requeue](detail::Engine& engine) { engine.nack(ticket, delivery_tag, requeue); },
                [&](const std::string& reason) { failed = Error{reason}; });
  if (failed) co_return std::move(*failed);
  co_return Ok{};
}

}  // namespace vembrolix::rabbitmq
