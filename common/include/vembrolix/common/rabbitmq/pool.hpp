#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "vembrolix/common/error.hpp"
#include "vembrolix/common/rabbitmq/async_rw_lock.hpp"
#include "vembrolix/common/rabbitmq/client.hpp"

namespace vembrolix::rabbitmq {

using common::CommonError;
using common::CommonResult;

namespace detail {
class Connection;
}
struct RabbitMQPoolTestAccess;

struct PoolConfig {
  std::string url;            // amqp:// or amqps://, with user, password, host, port and virtual host
  std::size_t pool_size = 1;  // channel slots; at least 1
  ClientTimeouts timeouts{};
  // Further nodes of a cluster, tried after `url` in this order: the first connect goes down the list
  // until a node answers, and each reconnect moves on to the next node (after the last, the first).
  std::vector<std::string> more_urls{};
};

// One shared broker connection and a fixed set of channel slots. Callers always get a freshly opened
// channel; the slot channels only serve as a health probe that is repaired in place. A dead
// connection is re-established on demand, once even when many tasks ask at the same time (on the next
// node of a cluster, when there are several). Locks are taken slot first, then connection.
class RabbitMQPool {
 public:
  // Connects and opens the slots' channels. A pool of 0 slots is refused before connecting.
  static boost::asio::awaitable<CommonResult<std::shared_ptr<RabbitMQPool>>> create(PoolConfig config);

  // A new channel, obtained through the next slot in turn (repairing a closed slot channel first).
  boost::asio::awaitable<CommonResult<Channel>> get_channel();
  // A new channel on the connection, reconnecting first when the connection is dead.
  boost::asio::awaitable<CommonResult<Channel>> create_channel();
  // Closes the connection (its channels with it), so that the next channel comes from the next node:
  // for a caller that this node cannot serve (a stream without a member on it). With a single node,
  // nothing: the connection would come back to the same one.
  boost::asio::awaitable<void> leave_node();

  const PoolConfig& config() const { return config_; }

  // Only `create` builds pools; public for make_shared.
  struct Slot {
    AsyncRwLock lock;
    Channel channel;
    explicit Slot(Channel opened) : channel(std::move(opened)) {}
  };
  RabbitMQPool(PoolConfig config, std::shared_ptr<detail::Connection> connection,
               std::vector<std::unique_ptr<Slot>> slots, std::size_t node);

 private:
  friend struct RabbitMQPoolTestAccess;  // lets tests break a slot's channel
  PoolConfig config_;
  std::vector<std::unique_ptr<Slot>> channels_;
  AsyncRwLock connection_lock_;
  std::shared_ptr<detail::Connection> connection_;
  std::size_t node_ = 0;  // the node of `connection_`: 0 is `url`, then `more_urls` in order
  bool leaving_ = false;  // `connection_` is closing on purpose (it may still read as connected)
  std::atomic<std::size_t> next_channel_{0};
};

}  // namespace vembrolix::rabbitmq
