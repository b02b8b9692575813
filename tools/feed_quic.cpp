// orlenta-feed over QUIC: one UDP socket, one quic::ServerConnection per client (the protocol lives
// there), a timer per connection for its expiry, and a coroutine per client for its traffic: the
// same synthetic or replayed messages as over WebSocket, each on a stream of its own, after the
// client has authenticated.

#include "feed_quic.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>
#include <iostream>
#include <map>
#include <memory>
#include <optional>

#include "orlenta/runtime/events.hpp"
#include "quic_feed_server.hpp"

namespace orlenta::feed {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using udp = asio::ip::udp;
using quic::ServerConnection;

// Messages rendered ahead for --max: enough variety for a table that keeps changing.
constexpr std::size_t kPoolSize = 512;
// With --max, streams kept in flight: enough to fill the pipe, few enough to bound the memory.
constexpr std::size_t kStreamsInFlight = 256;

orlenta::quic::Timestamp now() {
  return static_cast<orlenta::quic::Timestamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                   std::chrono::steady_clock::now().time_since_epoch())
                                                   .count());
}

struct Client {
  Client(std::unique_ptr<ServerConnection> connection_, const asio::any_io_executor& executor)
      : connection(std::move(connection_)), expiry(executor) {}
  std::unique_ptr<ServerConnection> connection;
  asio::steady_timer expiry;
  runtime::Notifier room;  // told when streams were acknowledged (--max waits for room) or the client is gone
  bool serving = false;
};

class QuicFeed {
 public:
  QuicFeed(asio::io_context& io, const FeedOptions& options) : io_(io), options_(options), socket_(io) {
    auto credentials = quic::server_credentials(options.tls_cert, options.tls_key);
    if (auto* failure = std::get_if<vembrolix::common::Error>(&credentials)) {
      throw std::runtime_error(failure->text);
    }
    credentials_ = std::move(std::get<orlenta::quic::TlsCredentials>(credentials));
    settings_.credentials = credentials_.get();
    settings_.api_key = options.api_key;
    if (!options.replay.empty()) replay_ = load_replay(options.replay);
    if (options.max && !replay_) {
      Synthesizer synthesizer(options.seed);
      pool_ = make_pool(synthesizer, kPoolSize, std::chrono::system_clock::now());
    }
    if (!options.max) parse_rate(options.rate);  // a bad rate is reported before anything listens
    if (!options.stamp.empty()) stamper_.emplace(options.stamp);
    const auto [address, port] = parse_listen(options.listen);
    socket_.open(address.is_v6() ? udp::v6() : udp::v4());
    socket_.bind({address, port});
    socket_.non_blocking(true);
    local_ = socket_.local_endpoint();
  }

  const udp::endpoint& local() const { return local_; }

  asio::awaitable<void> receive() {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      udp::endpoint from;
      const auto [failure, size] = co_await socket_.async_receive_from(asio::buffer(buffer), from, use_tuple);
      if (failure == asio::error::operation_aborted) co_return;
      if (failure) continue;  // an ICMP error for a client that has gone
      const std::span<const std::uint8_t> datagram(buffer.data(), size);
      auto known = clients_.find(from);
      if (known == clients_.end()) {
        auto connection = ServerConnection::accept(settings_, datagram, local_, from, now());
        if (!connection) continue;
        known =
            clients_.emplace(from, std::make_shared<Client>(std::move(connection), socket_.get_executor()))
                .first;
      } else {
        known->second->connection->on_datagram(datagram, now());
      }
      after_input(from, known->second);
    }
  }

 private:
  // Sends what the connection has to say, starts the client's traffic once it is authenticated,
  // and keeps the expiry timer; forgets the client once its connection is over.
  void after_input(const udp::endpoint& remote, const std::shared_ptr<Client>& client) {
    ServerConnection& connection = *client->connection;
    for (auto datagram = connection.next_datagram(now()); !datagram.empty();
         datagram = connection.next_datagram(now())) {
      error_code dropped;  // a full send buffer loses the datagram; QUIC sends it again
      socket_.send_to(asio::buffer(datagram.data(), datagram.size()), remote, 0, dropped);
    }
    if (connection.finished()) {
      client->expiry.cancel();
      client->room.notify();
      clients_.erase(remote);
      return;
    }
    if (connection.authenticated() && !client->serving) {
      client->serving = true;
      asio::co_spawn(io_, serve(remote, client), asio::detached);
    }
    if (connection.streams_in_flight() < kStreamsInFlight / 2) client->room.notify();
    const auto expiry = connection.expiry();
    if (expiry == orlenta::quic::kNoExpiry) return;
    client->expiry.expires_at(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(expiry))));
    client->expiry.async_wait([this, remote, weak = std::weak_ptr<Client>(client)](error_code cancelled) {
      auto live = weak.lock();
      if (cancelled || !live) return;
      live->connection->on_expiry(now());
      after_input(remote, live);
    });
  }

  bool gone(const std::shared_ptr<Client>& client) const { return client->connection->finished(); }

  void send(const udp::endpoint& remote, const std::shared_ptr<Client>& client, const FeedMessage& message) {
    if (!stamper_ || !message.is_alert) {
      client->connection->send_message(message.text);
      after_input(remote, client);
      return;
    }
    // Recorded once the client has acknowledged the whole stream, with the time it was handed over:
    // an alert that a killed feed never got across is not counted as sent.
    const auto stamped = stamper_->stamp(message.text);
    const auto sent = std::chrono::steady_clock::now();
    client->connection->send_message(stamped.text,
                                     [this, seq = stamped.seq, sent] { stamper_->record(seq, sent); });
    after_input(remote, client);
  }

  asio::awaitable<void> serve(udp::endpoint remote, std::shared_ptr<Client> client) {
    std::uint64_t alerts = 0;
    if (options_.max) {
      const std::vector<FeedMessage>& messages = replay_ ? *replay_ : pool_;
      if (!replay_) send(remote, client, Synthesizer::status_connected());
      for (std::size_t next = 0; alerts < options_.count && !gone(client);) {
        if (next == messages.size()) {
          if (replay_) break;
          next = 0;
        }
        if (client->connection->streams_in_flight() >= kStreamsInFlight) {
          co_await client->room.wait();
          continue;
        }
        alerts += messages[next].is_alert ? 1 : 0;
        client->connection->send_message(messages[next++].text);
        if (next % 32 == 0) after_input(remote, client);
      }
      if (!gone(client)) after_input(remote, client);
    } else {
      Pacer pacer(co_await asio::this_coro::executor, parse_rate(options_.rate));
      if (replay_) {
        std::optional<RecordedPacer> recorded_pacer;
        if (!options_.speed.empty()) {
          recorded_pacer.emplace(co_await asio::this_coro::executor,
                                 *model::parse_replay_speed(options_.speed));
        }
        for (const auto& message : *replay_) {
          if (gone(client) || alerts >= options_.count) break;
          if (recorded_pacer && message.recorded_at) {
            co_await recorded_pacer->wait(*message.recorded_at);
          } else if (message.is_alert) {
            co_await pacer.wait();
          }
          send(remote, client, message);
          alerts += message.is_alert ? 1 : 0;
        }
      } else {
        send(remote, client, Synthesizer::status_connected());
        Synthesizer synthesizer(options_.seed + serial_++);
        while (!gone(client) && alerts < options_.count) {
          const FeedMessage message = synthesizer.next(std::chrono::system_clock::now());
          if (message.is_alert) co_await pacer.wait();
          if (gone(client)) break;
          send(remote, client, message);
          alerts += message.is_alert ? 1 : 0;
        }
      }
    }
    if (!options_.close_after) co_return;
    // Close once the client has everything.
    while (!gone(client) && client->connection->streams_in_flight() > 0) co_await client->room.wait();
    if (gone(client)) co_return;
    client->connection->close(0, "feed finished", now());
    after_input(remote, client);
  }

  asio::io_context& io_;
  const FeedOptions& options_;
  udp::socket socket_;
  udp::endpoint local_;
  orlenta::quic::TlsCredentials credentials_;
  quic::ServerSettings settings_;
  std::optional<std::vector<FeedMessage>> replay_;
  std::vector<FeedMessage> pool_;
  std::optional<Stamper> stamper_;
  std::map<udp::endpoint, std::shared_ptr<Client>> clients_;
  std::uint64_t serial_ = 0;  // gives each connection its own synthetic stream
};

}  // namespace

int serve_quic(const FeedOptions& options) {
  asio::io_context io;
  QuicFeed feed(io, options);
  const auto bound = feed.local();
  std::cout << "listening on " << bound.address().to_string() << ':' << bound.port() << std::endl;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](error_code, int) { io.stop(); });
  asio::co_spawn(io, feed.receive(), asio::detached);
  io.run();
  return 0;
}

}  // namespace orlenta::feed
