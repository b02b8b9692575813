// The QUIC consumer's I/O: resolving the URL off the strand, one UDP socket, one timer for the
// session's expiry, and the shutdown signal, which cancels whatever the session waits for. Everything
// else is decided by quic::Session.

#include "orlenta/quic/quic_consumer.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <span>
#include <utility>
#include <variant>

#include "orlenta/quic/quic_url.hpp"
#include "orlenta/runtime/interruptible.hpp"
#include "orlenta/runtime/name_lookup.hpp"

namespace orlenta::quic {

namespace asio = boost::asio;

namespace {

using boost::system::error_code;
using udp = asio::ip::udp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Datagrams taken off the socket before the session's outputs are carried out and its answers sent.
constexpr std::size_t kDatagramsPerTurn = 32;
// Room for the largest UDP payload: a peer may send up to what our transport parameters allow, and a
// datagram cut short would be lost.
constexpr std::size_t kDatagramRoom = 65536;

constexpr runtime::ReconnectTexts kReconnectTexts{
    .stopping = "Shutdown requested, stopping QUIC alert consumer",
    .reconnecting = "Reconnecting to QUIC alerts...",
};

runtime::SessionEnd failed(std::string_view text) {
  return runtime::SessionEnd::error("QUIC alert error: ", text);
}

quic::Timestamp now() {
  return static_cast<quic::Timestamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::chrono::steady_clock::time_point to_time_point(quic::Timestamp at) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(at)));
}

// The URL with its host looked up, or why not.
using ParsedUrl = vembrolix::common::Result<quic::QuicTarget>;

// Binds the unspecified address of the server address's family and connects to the server, so that
// only its datagrams arrive and an unreachable port is reported.
error_code open_socket(udp::socket& socket, const udp::endpoint& server) {
  error_code failure;
  const udp protocol = server.protocol();
  socket.open(protocol, failure);
  if (!failure) socket.bind(udp::endpoint(protocol, 0), failure);
  if (!failure) socket.connect(server, failure);
  if (!failure) socket.non_blocking(true, failure);
  return failure;
}

// Room for a turn's datagrams, taken off the socket with one system call (recvmmsg): a datagram per
// call made the system calls a seventh of a flood's CPU. The room is reserved, not touched: only the
// pages that datagrams fill become resident.
class DatagramBatch {
 public:
  DatagramBatch() : room_(std::make_unique_for_overwrite<std::uint8_t[]>(kDatagramsPerTurn * kDatagramRoom)) {
    for (std::size_t i = 0; i < kDatagramsPerTurn; ++i) {
      slices_[i] = {room_.get() + i * kDatagramRoom, kDatagramRoom};
      headers_[i].msg_hdr.msg_iov = &slices_[i];
      headers_[i].msg_hdr.msg_iovlen = 1;
    }
  }
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // The number of datagrams received, or the failure; would_block when there are none.
  std::variant<std::size_t, error_code> receive(int socket) {
    for (;;) {
      const int received =
          ::recvmmsg(socket, headers_.data(), static_cast<unsigned>(headers_.size()), MSG_DONTWAIT, nullptr);
      if (received >= 0) return static_cast<std::size_t>(received);
      if (errno != EINTR) return error_code(errno, boost::system::system_category());
    }
  }

  std::span<const std::uint8_t> datagram(std::size_t index) const {
    return {room_.get() + index * kDatagramRoom, headers_[index].msg_len};
  }

 private:
  std::unique_ptr<std::uint8_t[]> room_;
  std::array<iovec, kDatagramsPerTurn> slices_{};
  std::array<mmsghdr, kDatagramsPerTurn> headers_{};
};

// Moves one session's datagrams and keeps its timer, turn by turn: its outputs carried out, its
// datagrams sent, then a wait for the socket or the session's expiry, whichever comes first.
class Driver {
 public:
  Driver(udp::socket& socket, quic::Session& session)
      : socket_(socket), expiry_(socket.get_executor()), session_(session) {}

  // Until the session ends by itself (with its failure), or its awaiter cancels it (the quit): then
  // it returns at the wait it is in, leaving the session as it was for close_for_shutdown.
  asio::awaitable<runtime::SessionEnd> run(runtime::EventSender& events) {
    // A cancelled wait returns here, to be seen below, instead of throwing at the next one.
    co_await asio::this_coro::throw_if_cancelled(false);
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    const auto cancelled = [&cancellation] {
      return cancellation.cancelled() != asio::cancellation_type::none;
    };
    DatagramBatch batch;
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
      const bool main_loop_idle = events.drained();
      const bool delivered = co_await carry_out_outputs(events);
      // An alert that reaches an idle main loop is drawn before the acknowledgements and the timer
      // go out: those system calls would otherwise stand between its arrival and its frame. A busy
      // main loop is not waited for (its frames go out together).
      if (delivered && main_loop_idle) co_await asio::post(executor, asio::use_awaitable);
      if (cancelled()) co_return runtime::SessionEnd::by_shutdown();
      send_datagrams();
      if (session_.state() == quic::Session::State::ended) {
        co_await carry_out_outputs(events);  // a send that failed has just ended the session
        if (const auto& failure = session_.failure()) co_return failed(failure->text);
        co_return runtime::SessionEnd::by_shutdown();
      }
      const quic::Timestamp expiry = session_.expiry();
      if (expiry <= now()) {
        session_.on_expiry(now());
        continue;
      }
      co_await wait_for_datagrams(expiry);
      // The quit is looked at before the connection.
      if (cancelled()) co_return runtime::SessionEnd::by_shutdown();
      receive_datagrams(batch);
    }
  }

  // The quit, once `run` has returned: the connection is closed with the shutdown's code and reason,
  // and what the session still has to say is said without waiting (the main loop is going).
  void close_for_shutdown(runtime::EventSender& events) {
    session_.on_shutdown(now());
    send_datagrams();
    while (auto output = session_.next_output()) {
      if (auto* line = std::get_if<runtime::LogLine>(&*output)) {
        runtime::write_log(*line);
      } else {
        events.try_send(std::get<runtime::ConsumerEvent>(*output));
      }
    }
  }

 private:
  // Until the socket is readable or the session's expiry has come, whichever is first: the other wait
  // is cancelled, and so are both when the awaiter is. The two waits race as Asio operations, not as
  // the coroutines that runtime::within spawns: a flood makes this wait tens of thousands of times a
  // second.
  asio::awaitable<void> wait_for_datagrams(quic::Timestamp expiry) {
    if (expiry == quic::kNoExpiry) {
      co_await socket_.async_wait(udp::socket::wait_read, use_tuple);
      co_return;
    }
    expiry_.expires_at(to_time_point(expiry));
    co_await asio::experimental::make_parallel_group(
        socket_.async_wait(udp::socket::wait_read, asio::deferred), expiry_.async_wait(asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  }

  // True when an event went to the main loop.
  asio::awaitable<bool> carry_out_outputs(runtime::EventSender& events) {
    bool delivered = false;
    while (auto output = session_.next_output()) {
      if (auto* line = std::get_if<runtime::LogLine>(&*output)) {
        runtime::write_log(*line);
      } else {
        // Queued at once when there is room, without the coroutine that a wait for room needs. False:
        // the main loop has gone, or the quit cancelled the wait for room.
        auto& event = std::get<runtime::ConsumerEvent>(*output);
        bool sent = events.try_send(event);
        if (!sent) sent = co_await events.send(std::move(event));
        delivered = delivered || sent;
      }
    }
    co_return delivered;
  }

  void send_datagrams() {
    for (;;) {
      const auto datagram = session_.next_datagram(now());
      if (datagram.empty()) return;
      error_code failure;
      socket_.send(asio::buffer(datagram.data(), datagram.size()), 0, failure);
      // A full send buffer loses the datagram, as the network could; QUIC sends it again.
      if (failure && failure != asio::error::would_block && failure != asio::error::no_buffer_space) {
        session_.on_socket_error(failure.message());
      }
    }
  }

  void receive_datagrams(DatagramBatch& batch) {
    const auto received = batch.receive(socket_.native_handle());
    if (const auto* failure = std::get_if<error_code>(&received)) {
      if (*failure != asio::error::would_block && *failure != asio::error::try_again) {
        session_.on_socket_error(failure->message());
      }
      return;
    }
    const quic::Timestamp arrived = now();
    for (std::size_t i = 0; i < std::get<std::size_t>(received); ++i) {
      if (session_.state() == quic::Session::State::ended) return;
      session_.on_datagram(batch.datagram(i), arrived);
    }
  }

  udp::socket& socket_;
  asio::steady_timer expiry_;
  quic::Session& session_;
};

}  // namespace

QuicConsumer::QuicConsumer(std::string url, std::optional<std::string> api_key, quic::Timeouts timeouts)
    : url_(std::move(url)), api_key_(std::move(api_key)), timeouts_(timeouts) {}

asio::awaitable<void> QuicConsumer::run(runtime::EventSender events, runtime::ShutdownReceiver shutdown) {
  co_await runtime::run_reconnect_loop(
      kReconnectTexts, [this, &events, &shutdown] { return run_session(events, shutdown); }, events,
      shutdown);
}

asio::awaitable<runtime::SessionEnd> QuicConsumer::run_session(runtime::EventSender& events,
                                                               const runtime::ShutdownReceiver& shutdown) {
  // On a thread of its own, so that a quit need not wait for a name server.
  auto lookup = runtime::call_on_own_thread<ParsedUrl>([url = url_] { return quic::parse_quic_url(url); });
  auto parsed = co_await runtime::unless_shutdown(std::move(lookup), shutdown);
  if (!parsed || shutdown.is_set()) co_return runtime::SessionEnd::by_shutdown();
  if (!*parsed) co_return failed("the address lookup ended without a result");
  if (auto* failure = std::get_if<vembrolix::common::Error>(&**parsed)) co_return failed(failure->text);
  const auto& target = std::get<quic::QuicTarget>(**parsed);

  udp::socket socket(co_await asio::this_coro::executor);
  const error_code socket_failure = open_socket(socket, target.address);
  if (socket_failure) co_return failed(socket_failure.message());
  error_code no_local;
  const auto local = socket.local_endpoint(no_local);
  if (no_local) co_return failed(no_local.message());

  auto started = quic::Session::start({local, target, api_key_, timeouts_, tap_}, now());
  if (auto* failure = std::get_if<vembrolix::common::Error>(&started)) co_return failed(failure->text);
  auto& session = *std::get<std::unique_ptr<quic::Session>>(started);

  // The quit cancels whatever the session waits for: the handshake, the answer to the authentication,
  // the next alert stream or room in the event channel.
  Driver driver(socket, session);
  auto ended = co_await runtime::unless_shutdown(driver.run(events), shutdown);
  if (ended) co_return std::move(*ended);
  driver.close_for_shutdown(events);
  co_return runtime::SessionEnd::by_shutdown();
}

}  // namespace orlenta::quic
