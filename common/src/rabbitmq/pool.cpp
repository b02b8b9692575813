#include "vembrolix/common/rabbitmq/pool.hpp"

#include <fmt/format.h>

#include "connection.hpp"
#include "vembrolix/common/log.hpp"
#include "vembrolix/common/rabbitmq/rules.hpp"

namespace vembrolix::rabbitmq {

namespace asio = boost::asio;

namespace log = vembrolix::common::log;

namespace {
detail::ConnectSettings connect_settings(const PoolConfig& config, const std::string& url) {
  return detail::ConnectSettings{url, config.timeouts, {}};
}

// The nodes of a cluster: 0 is `url`, then `more_urls` in order.
std::size_t node_count(const PoolConfig& config) {
  return 1 + config.more_urls.size();
}
// `node` is below node_count.
const std::string& node_url(const PoolConfig& config, std::size_t node) {
  return node == 0 ? config.url : config.more_urls[node - 1];
}

// A wait for a slot or the connection that a quit cancelled: a caller tells it by its code.
CommonError cancelled() {
  return CommonError::rabbitmq(std::string(kCancelledText), Errc::cancelled);
}

// The client's failure under the pool's words; its code stays for the callers to decide on.
CommonError failed(std::string_view context, const Error& failure) {
  return CommonError::rabbitmq(std::string(context) + failure.text, failure.code);
}
}  // namespace

// Takes channels that are already open; `slots` must not be empty, because `get_channel` divides
// by its size.
RabbitMQPool::RabbitMQPool(PoolConfig config, std::shared_ptr<detail::Connection> connection,
                           std::vector<std::unique_ptr<Slot>> slots, std::size_t node)
    : config_(std::move(config)),
      channels_(std::move(slots)),
      connection_(std::move(connection)),
      node_(node) {}

asio::awaitable<CommonResult<std::shared_ptr<RabbitMQPool>>> RabbitMQPool::create(PoolConfig config) {
  if (config.pool_size == 0) {
    co_return CommonError::rabbitmq("Invalid pool size 0: a pool needs at least one channel slot");
  }
  // The nodes in the given order, until one answers; the last one's failure is the pool's.
  std::shared_ptr<detail::Connection> connection;
  std::size_t node = 0;
  for (;; ++node) {
    const std::string& url = node_url(config, node);
    log::info("Connecting to RabbitMQ: {}", redact_url_password(url));
    auto connected = co_await detail::Connection::open(connect_settings(config, url));
    if (auto* opened = std::get_if<std::shared_ptr<detail::Connection>>(&connected)) {
      connection = std::move(*opened);
      break;
    }
    const Error& failure = std::get<Error>(connected);
    if (node + 1 == node_count(config) || failure.code == Errc::cancelled) {
      co_return failed("Failed to connect: ", failure);
    }
    log::warn("Failed to connect to RabbitMQ node {}: {}", redact_url_password(url), failure.text);
  }
  log::info("Connected to RabbitMQ");

  std::vector<std::unique_ptr<Slot>> slots;
  slots.reserve(config.pool_size);
  for (std::size_t i = 0; i < config.pool_size; ++i) {
    auto opened = co_await detail::Connection::open_channel(connection);
    if (auto* failure = std::get_if<Error>(&opened)) {
      co_return failed(fmt::format("Failed to create channel {}: ", i), *failure);
    }
    log::debug("Created channel {}", i);
    slots.push_back(std::make_unique<Slot>(std::get<Channel>(std::move(opened))));
  }
  co_return std::make_shared<RabbitMQPool>(std::move(config), std::move(connection), std::move(slots), node);
}

asio::awaitable<CommonResult<Channel>> RabbitMQPool::get_channel() {
  const std::size_t index = next_channel_.fetch_add(1) % channels_.size();
  Slot& slot = *channels_[index];
  {
    auto reading = co_await slot.lock.read();
    if (!reading) co_return cancelled();
    const bool healthy = slot.channel.is_connected();
    if (healthy) {
      auto channel = co_await create_channel();
      co_return channel;
    }
  }
  auto writing = co_await slot.lock.write();
  if (!writing) co_return cancelled();
  // Another task may have repaired the slot while this one waited.
  const bool repaired = slot.channel.is_connected();
  if (repaired) {
    auto channel = co_await create_channel();
    co_return channel;
  }
  auto replacement = co_await create_channel();
  if (auto* failure = std::get_if<CommonError>(&replacement)) {
    co_return CommonError::rabbitmq(
        fmt::format("Failed to create replacement channel for slot {}: {}", index, failure->display()),
        failure->error().code);
  }
  log::warn("Replaced closed channel in pool slot {} with new channel", index);
  slot.channel = std::get<Channel>(std::move(replacement));
  auto channel = co_await create_channel();
  co_return channel;
}

asio::awaitable<CommonResult<Channel>> RabbitMQPool::create_channel() {
  bool connected = false;
  {
    auto reading = co_await connection_lock_.read();
    if (!reading) co_return cancelled();
    connected = !leaving_ && connection_->is_connected();
  }
  if (!connected) {
    auto writing = co_await connection_lock_.write();
    if (!writing) co_return cancelled();
    // Double-checked: the task that held the lock before may have reconnected already.
    const bool reconnected_meanwhile = !leaving_ && connection_->is_connected();
    if (!reconnected_meanwhile) {
      log::warn("RabbitMQ connection is dead, attempting to reconnect...");
      // A lost node is left for the next one; with a single node this is the same one.
      if (node_count(config_) > 1) {
        node_ = (node_ + 1) % node_count(config_);
        log::info("Reconnecting to RabbitMQ node: {}", redact_url_password(node_url(config_, node_)));
      }
      auto reconnected =
          co_await detail::Connection::open(connect_settings(config_, node_url(config_, node_)));
      if (auto* failure = std::get_if<Error>(&reconnected)) {
        co_return failed("Failed to reconnect to RabbitMQ: ", *failure);
      }
      connection_ = std::get<std::shared_ptr<detail::Connection>>(std::move(reconnected));
      leaving_ = false;
      log::info("Successfully reconnected to RabbitMQ!");
    }
  }
  auto reading = co_await connection_lock_.read();
  if (!reading) co_return cancelled();
  auto opened = co_await detail::Connection::open_channel(connection_);
  if (auto* failure = std::get_if<Error>(&opened)) {
    co_return failed("Failed to create channel: ", *failure);
  }
  co_return std::get<Channel>(std::move(opened));
}

asio::awaitable<void> RabbitMQPool::leave_node() {
  if (node_count(config_) < 2) co_return;
  auto writing = co_await connection_lock_.write();
  // cppcheck-suppress missingReturn ; a coroutine of awaitable<void> ends without co_return
  if (!writing) co_return;
  leaving_ = true;
  connection_->core().request_stop();
}

}  // namespace vembrolix::rabbitmq
