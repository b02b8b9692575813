// The QUIC consumer's I/O: resolving the URL off the strand, one UDP socket, one timer for the
// session's expiry, and the shutdown signal. Everything else is decided by quic::Session.

#include "orlenta/quic/quic_consumer.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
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

// The socket and the expiry timer, shared with the handlers that the shutdown callback and the timer
// leave behind, so that they can outlive the session safely. Everything runs on the strand.
struct Io {
  explicit Io(const asio::any_io_executor& executor) : socket(executor), expiry(executor) {}
  udp::socket socket;
  asio::steady_timer expiry;

  // Ends the wait on the socket, so that the driver looks at the shutdown flag.
  void interrupt() {
    error_code ignored;
    socket.cancel(ignored);
  }
};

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

class Driver {
 public:
  Driver(std::shared_ptr<Io> io, quic::Session& session) : io_(std::move(io)), session_(session) {}

  asio::awaitable<void> run(runtime::EventSender& events, const runtime::ShutdownReceiver& shutdown) {
    DatagramBatch batch;
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
      const bool main_loop_idle = events.drained();
      const bool delivered = co_await carry_out_outputs(events);
      // An alert that reaches an idle main loop is drawn before the acknowledgements and the timer
      // go out: those system calls would otherwise stand between its arrival and its frame. A busy
      // main loop is not waited for (its frames go out together).
      if (delivered && main_loop_idle) co_await asio::post(executor, asio::use_awaitable);
      // The shutdown signal is looked at before the connection.
      if (shutdown.is_set() && session_.state() != quic::Session::State::ended) {
        session_.on_shutdown(now());
        continue;
      }
      send_datagrams();
      if (session_.state() == quic::Session::State::ended) {
        co_await carry_out_outputs(events);  // a send that failed has just ended the session
        co_return;
      }
      const quic::Timestamp expiry = session_.expiry();
      if (expiry <= now()) {
        session_.on_expiry(now());
        continue;
      }
      arm_expiry(expiry);
      const auto [waited] = co_await io_->socket.async_wait(udp::socket::wait_read, use_tuple);
      (void)waited;  // cancelled by the timer or the shutdown: the checks above tell which
      receive_datagrams(batch);
    }
  }

 private:
  // True when an event went to the main loop.
  asio::awaitable<bool> carry_out_outputs(runtime::EventSender& events) {
    bool delivered = false;
    while (auto output = session_.next_output()) {
      if (auto* line = std::get_if<runtime::LogLine>(&*output)) {
        runtime::write_log(*line);
      } else {
        // Queued at once when there is room, without the coroutine that a wait for room needs. False:
        // the main loop has gone, and the shutdown flag says when to stop.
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
      io_->socket.send(asio::buffer(datagram.data(), datagram.size()), 0, failure);
      // A full send buffer loses the datagram, as the network could; QUIC sends it again.
      if (failure && failure != asio::error::would_block && failure != asio::error::no_buffer_space) {
        session_.on_socket_error(failure.message());
      }
    }
  }

  void receive_datagrams(DatagramBatch& batch) {
    const auto received = batch.receive(io_->socket.native_handle());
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

  // The timer is moved only when the session's expiry comes sooner than the armed time. Most turns
  // push the expiry later (the acknowledgements they send move the loss and idle timers on), and
  // moving the timer then cost two system calls per turn: a timer armed too soon instead wakes the
  // loop once, which finds nothing due and arms it again.
  void arm_expiry(quic::Timestamp expiry) {
    if (expiry == quic::kNoExpiry || (armed_ != kNotArmed && armed_ <= expiry)) return;
    armed_ = expiry;
    io_->expiry.expires_at(to_time_point(expiry));
    io_->expiry.async_wait([io = std::weak_ptr<Io>(io_), this](error_code cancelled) {
      if (cancelled) return;
      if (auto live = io.lock()) {
        armed_ = kNotArmed;  // fired: arm again whatever the next expiry is
        error_code ignored;
        live->socket.cancel(ignored);
      }
    });
  }

  std::shared_ptr<Io> io_;
  quic::Session& session_;
  static constexpr quic::Timestamp kNotArmed = 0;
  quic::Timestamp armed_ = kNotArmed;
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
  const auto executor = co_await asio::this_coro::executor;
  auto io = std::make_shared<Io>(executor);
  // The callback may run on any thread; what it does happens on our strand.
  auto subscription = shutdown.on_set([executor, weak = std::weak_ptr<Io>(io)] {
    asio::post(executor, [weak] {
      if (auto live = weak.lock()) live->interrupt();
    });
  });

  // On a thread of its own, so that a quit need not wait for a name server.
  auto lookup = runtime::call_on_own_thread<ParsedUrl>([url = url_] { return quic::parse_quic_url(url); });
  auto parsed = co_await runtime::unless_shutdown(std::move(lookup), shutdown);
  if (!parsed || shutdown.is_set()) co_return runtime::SessionEnd::by_shutdown();
  if (!*parsed) co_return failed("the address lookup ended without a result");
  if (auto* failure = std::get_if<vembrolix::common::Error>(&**parsed)) co_return failed(failure->text);
  const auto& target = std::get<quic::QuicTarget>(**parsed);

  const error_code socket_failure = open_socket(io->socket, target.address);
  if (socket_failure) co_return failed(socket_failure.message());
  error_code no_local;
  const auto local = io->socket.local_endpoint(no_local);
  if (no_local) co_return failed(no_local.message());

  auto started = quic::Session::start({local, target, api_key_, timeouts_, tap_}, now());
  if (auto* failure = std::get_if<vembrolix::common::Error>(&started)) co_return failed(failure->text);
  auto& session = *std::get<std::unique_ptr<quic::Session>>(started);

  Driver driver(io, session);
  co_await driver.run(events, shutdown);
  if (const auto& failure = session.failure()) co_return failed(failure->text);
  co_return runtime::SessionEnd::by_shutdown();
}

}  // namespace orlenta::quic
