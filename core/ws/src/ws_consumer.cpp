// The WebSocket consumer's I/O: connecting (name resolution, TCP, TLS, HTTP upgrade), the read loop
// and the close. The protocol itself (handshake checks, frames) is in ws_protocol.cpp, what to do with
// each received thing in ws_session.cpp, the connection's bytes and frames in ws_connection.cpp. A
// single read fills the connection's buffer with as many messages as have arrived, and texts are
// decoded where they lie.

#include "orlenta/core/ws_consumer.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orlenta/core/name_lookup.hpp"
#include "orlenta/core/wakeup.hpp"
#include "orlenta/core/ws_connection.hpp"
#include "orlenta/core/ws_protocol.hpp"
#include "orlenta/core/ws_session.hpp"
#include "vembrolix/common/log.hpp"

namespace orlenta::core {

namespace {

namespace ssl = asio::ssl;
namespace log = vembrolix::log;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr int kKeepAliveIdleSeconds = 30;
constexpr int kKeepAliveIntervalSeconds = 10;
// The largest message read: an alert is about 1.5 KB, and the QUIC transport has the same limit.
// A larger one ends the session instead of growing the buffer without bound.
constexpr std::size_t kReadMessageMax = 1'000'000;
// How long a quit waits for the server to answer our close frame before it drops the connection.
constexpr auto kCloseGrace = std::chrono::milliseconds(500);

using PlainStream = tcp::socket;
using TlsStream = ssl::stream<tcp::socket>;

constexpr ReconnectTexts kReconnectTexts{
    .stopping = "Shutdown requested, stopping WebSocket consumer",
    .reconnecting = "Reconnecting to WebSocket...",
};

// A session that ended with an error text, which the loop logs after "WebSocket error: ". Error texts
// never contain the URL, so the API key cannot leak through them.
SessionEnd failed(std::string_view text) {
  return SessionEnd::error("WebSocket error: ", text);
}

// Where a ws or wss URL points.
struct Target {
  bool secure = false;
  std::string host;  // name or IP literal, without brackets
  bool host_is_ip = false;
  std::string port;
  std::string host_header;     // host and port as written in the URL
  std::string request_target;  // path and query
};

std::variant<Target, std::string> parse_target(std::string_view url) {
  namespace urls = boost::urls;
  const auto parsed = urls::parse_uri(url);
  if (parsed.has_error()) return "URL error: " + parsed.error().message();
  const urls::url_view& view = *parsed;

  Target target;
  switch (view.scheme_id()) {
    case urls::scheme::ws:
      break;
    case urls::scheme::wss:
      target.secure = true;
      break;
    default:
      return std::string("URL error: URL scheme not supported");
  }
  switch (view.host_type()) {
    case urls::host_type::name:
      break;
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      target.host_is_ip = true;
      break;
    default:
      return std::string("URL error: No host name in the URL");
  }
  target.host = view.host_address();
  if (target.host.empty()) return std::string("URL error: No host name in the URL");
  target.port = view.has_port() && !view.port().empty() ? std::string(view.port())
                : target.secure                         ? "443"
                                                        : "80";
  target.host_header = std::string(view.encoded_host_and_port());
  target.request_target = std::string(view.encoded_target());
  if (target.request_target.empty() || target.request_target.front() != '/') {
    target.request_target.insert(0, "/");
  }
  return target;
}

// No-delay on; keep-alive with a 30 s idle time and 10 s between probes. True when keep-alive is set.
template <typename Socket>
bool enable_tcp_keepalive(Socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  error_code failed;
  socket.set_option(asio::socket_base::keep_alive(true), failed);
  if (failed) return false;
  const int fd = socket.native_handle();
  const int idle = kKeepAliveIdleSeconds;
  const int interval = kKeepAliveIntervalSeconds;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0;
}

// The addresses of a host, or the failure text.
using Resolved = std::variant<std::vector<tcp::endpoint>, std::string>;

// One connection, from name resolution to its end. Shared ownership lets the handlers that the
// shutdown callback and the timers leave behind outlive the coroutine safely.
template <typename Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  explicit Session(const asio::any_io_executor& executor) requires(!kTls)
      : stream_(executor), resolved_(executor), grace_(executor), connect_deadline_(executor) {}
  Session(const asio::any_io_executor& executor, std::shared_ptr<ssl::context> tls) requires(kTls)
      : tls_(std::move(tls)),
        stream_(executor, *tls_),
        resolved_(executor),
        grace_(executor),
        connect_deadline_(executor) {}

  asio::awaitable<SessionEnd> run(const Target& target, std::chrono::steady_clock::duration connect_timeout,
                                  EventSender& events, const ShutdownReceiver& shutdown) {
    const auto executor = co_await asio::this_coro::executor;
    // Name lookup, TCP connect, TLS handshake and upgrade together get one time limit: a server that
    // accepts the connection and then says nothing must not hold the consumer for ever.
    connect_timeout_ = connect_timeout;
    connect_deadline_.expires_after(connect_timeout);
    connect_deadline_.async_wait([weak = this->weak_from_this()](error_code cancelled) {
      if (cancelled) return;
      if (auto self = weak.lock()) self->on_connect_timeout();
    });
    // The callback may run on any thread; everything it does happens on our strand.
    auto subscription = shutdown.on_set([executor, weak = this->weak_from_this()] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->on_shutdown();
      });
    });
    SessionEnd end = co_await connect_and_read(target, events, shutdown);
    phase_ = Phase::ended;
    connect_deadline_.cancel();
    grace_.cancel();
    close_socket();
    co_return end;
  }

 private:
  enum class Phase { connecting, open, closing, ended };

  asio::awaitable<SessionEnd> connect_and_read(const Target& target, EventSender& events,
                                               const ShutdownReceiver& shutdown) {
    const Resolved resolved = co_await resolve(target);
    if (shutdown.is_set()) co_return SessionEnd::by_shutdown();
    if (timed_out_) co_return connect_timed_out();
    if (const auto* failure = std::get_if<std::string>(&resolved)) co_return failed(*failure);

    auto& socket = stream_.lowest_layer();
    error_code connect_error = asio::error::host_not_found;
    for (const auto& endpoint : std::get<std::vector<tcp::endpoint>>(resolved)) {
      if (shutdown.is_set()) co_return SessionEnd::by_shutdown();
      if (timed_out_) co_return connect_timed_out();
      error_code ignored;
      socket.close(ignored);
      std::tie(connect_error) = co_await socket.async_connect(endpoint, use_tuple);
      if (!connect_error) break;
    }
    if (shutdown.is_set()) co_return SessionEnd::by_shutdown();
    if (timed_out_) co_return connect_timed_out();
    if (connect_error) co_return failed(connect_error.message());

    if constexpr (kTls) {
      const std::optional<std::string> failure = co_await tls_handshake(target);
      if (shutdown.is_set()) co_return SessionEnd::by_shutdown();
      if (timed_out_) co_return connect_timed_out();
      if (failure) co_return failed(*failure);
    }

    const std::optional<std::string> refused = co_await upgrade(target);
    if (shutdown.is_set()) co_return SessionEnd::by_shutdown();
    if (timed_out_) co_return connect_timed_out();
    if (refused) co_return failed(*refused);
    phase_ = Phase::open;
    connect_deadline_.cancel();

    const bool keepalive = enable_tcp_keepalive(socket);
    log::info("WebSocket connected (status: 101 {}, TCP keepalive: {})", ws::reason_phrase(101),
              keepalive ? "enabled" : "unavailable");

    co_await events.send(event::Connected{});
    co_return co_await read_loop(events, shutdown);
  }

  // Sends the upgrade request and reads the response head; any bytes after it are already frames
  // and stay with the connection. Returns the failure text, or nothing when the upgrade succeeded.
  asio::awaitable<std::optional<std::string>> upgrade(const Target& target) {
    const std::string request = connection_.upgrade_request(target.host_header, target.request_target);
    const auto [write_error, written] = co_await asio::async_write(stream_, asio::buffer(request), use_tuple);
    if (write_error) co_return write_error.message();
    for (;;) {
      const ws::Connection::Step step = connection_.next();
      if (std::holds_alternative<ws::Connection::Upgraded>(step)) co_return std::nullopt;
      if (const auto* refused = std::get_if<ws::Connection::Refused>(&step)) co_return refused->error;
      const std::span<char> space = connection_.read_space();
      const auto [read_error, got] =
          co_await stream_.async_read_some(asio::buffer(space.data(), space.size()), use_tuple);
      if (read_error) co_return read_error.message();
      connection_.received(got);
    }
  }

  asio::awaitable<SessionEnd> read_loop(EventSender& events, const ShutdownReceiver& shutdown) {
    for (;;) {
      if (shutdown.is_set()) co_return co_await close_for_shutdown();
      // Everything already read, step by step; payloads are views into the connection's buffer.
      for (;;) {
        ws::Connection::Step step = connection_.next();
        if (std::holds_alternative<ws::Connection::NeedBytes>(step)) break;
        std::optional<SessionEnd> end = co_await handle(std::move(step), events);
        if (end) co_return std::move(*end);
        // A pending change of the signal wins over the messages that wait.
        if (shutdown.is_set()) co_return co_await close_for_shutdown();
      }
      const std::span<char> space = connection_.read_space();
      reading_ = true;
      const auto [read_error, got] =
          co_await stream_.async_read_some(asio::buffer(space.data(), space.size()), use_tuple);
      reading_ = false;
      // A shutdown wins over whatever the read brought.
      if (shutdown.is_set()) co_return co_await close_for_shutdown();
      if (read_error == asio::error::eof || read_error == ssl::error::stream_truncated) {
        co_return react(ws::received::EndOfStream{});
      }
      if (read_error) co_return react(ws::received::ReadError{read_error.message()});
      connection_.received(got);
    }
  }

  // One thing from the server. Returns how the session ends, or nothing to go on.
  asio::awaitable<std::optional<SessionEnd>> handle(ws::Connection::Step item, EventSender& events) {
    if (auto* violation = std::get_if<ws::frame::Violation>(&item)) {
      co_await write_frame(ws::Opcode::close, ws::close_payload(violation->close_code));
      co_return react(ws::received::ReadError{violation->text});
    }
    if (auto* close = std::get_if<ws::frame::Close>(&item)) {
      // The close is answered with the same code before the connection is dropped.
      co_await write_frame(ws::Opcode::close, ws::close_payload(close->code));
      std::optional<ws::CloseFrame> frame;
      if (close->code) frame = ws::CloseFrame{*close->code, std::string(close->reason)};
      co_return react(ws::received::Close{std::move(frame)});
    }
    if (auto* ping = std::get_if<ws::frame::Ping>(&item)) {
      write_log(*ws::react_to(ws::received::Ping{std::string(ping->payload)}).log);
      co_await write_frame(ws::Opcode::pong, ping->payload);
      co_return std::nullopt;
    }
    ws::Reaction reaction;
    if (auto* text = std::get_if<ws::frame::Text>(&item)) {
      reaction = ws::react_to(ws::received::Text{text->payload});
    } else if (std::holds_alternative<ws::frame::Binary>(item)) {
      reaction = ws::react_to(ws::received::Binary{});
    } else if (std::holds_alternative<ws::frame::Pong>(item)) {
      reaction = ws::react_to(ws::received::Pong{});
    }
    if (reaction.log) write_log(*reaction.log);
    // A failed write is not an error of its own: the next read reports the broken connection.
    if (reaction.reply) co_await write_frame(ws::Opcode::text, *reaction.reply);
    if (reaction.event) co_await events.send(std::move(*reaction.event));
    co_return std::nullopt;
  }

  // The session's end for a thing that ends it (a close, a read error, the end of the stream).
  static SessionEnd react(ws::Received received) {
    const ws::Reaction reaction = ws::react_to(std::move(received));
    if (reaction.log) write_log(*reaction.log);
    return failed(*reaction.session_error);
  }

  asio::awaitable<void> write_frame(ws::Opcode opcode, std::string_view payload) {
    const std::string frame = connection_.frame(opcode, payload);
    writing_ = true;
    co_await asio::async_write(stream_, asio::buffer(frame), use_tuple);
    writing_ = false;
  }

  asio::awaitable<Resolved> resolve(const Target& target) {
    const auto executor = co_await asio::this_coro::executor;
    const auto resolution = DetachedCall<Resolved>::start(
        [host = target.host, port = target.port] {
          return lookup_addresses<tcp::endpoint>(host, port, SOCK_STREAM);
        },
        executor,
        [weak = this->weak_from_this()] {
          if (auto self = weak.lock()) self->resolved_.fire();
        });
    struct AbandonOnExit {
      DetachedCall<Resolved>& resolution;
      ~AbandonOnExit() { resolution.abandon(); }
    } abandon_on_exit{*resolution};
    co_await resolved_.wait();  // fired by the resolution, a shutdown or the connect time limit
    co_return resolution->take().value_or(Resolved{});
  }

  // Returns the failure text, or nothing when the handshake succeeded.
  asio::awaitable<std::optional<std::string>> tls_handshake(const Target& target) requires kTls {
    SSL* handle = stream_.native_handle();
    // Server name indication is for host names only; IP literals are checked as addresses.
    if (target.host_is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), target.host.c_str());
    } else {
      SSL_set_tlsext_host_name(handle, target.host.c_str());
      SSL_set1_host(handle, target.host.c_str());
    }
    const auto [handshake_error] = co_await stream_.async_handshake(ssl::stream_base::client, use_tuple);
    if (!handshake_error) co_return std::nullopt;
    const long verify_result = SSL_get_verify_result(handle);
    if (verify_result != X509_V_OK) {
      co_return fmt::format("TLS handshake failed: {}: {}", handshake_error.message(),
                            X509_verify_cert_error_string(verify_result));
    }
    co_return "TLS handshake failed: " + handshake_error.message();
  }

  SessionEnd connect_timed_out() const {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(connect_timeout_).count();
    return failed(
        fmt::format("Connect timed out after {} ms (TCP connect, TLS handshake and upgrade)", millis));
  }

  void close_socket() {
    error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

  // On the strand: walk away from a connect in progress (name lookup, TCP, TLS or upgrade).
  void abandon_connect() {
    resolved_.fire();
    close_socket();
  }

  void on_connect_timeout() {
    if (phase_ != Phase::connecting) return;
    timed_out_ = true;
    abandon_connect();
  }

  // On the strand, once the shutdown flag is set: abandon a connect in progress, or stop the read or
  // write that waits, so that the read loop starts the close (it looks at the flag after each).
  void on_shutdown() {
    switch (phase_) {
      case Phase::connecting:
        abandon_connect();
        break;
      case Phase::open:
        // A write can wait too, on a server that stopped reading.
        if (reading_ || writing_) {
          error_code ignored;
          stream_.lowest_layer().cancel(ignored);
        }
        break;
      case Phase::closing:
      case Phase::ended:
        break;
    }
  }

  // The closing handshake on quit: a close frame without a code, then the server's close frame is
  // awaited for at most kCloseGrace before the connection is dropped.
  asio::awaitable<SessionEnd> close_for_shutdown() {
    phase_ = Phase::closing;
    log::info("Shutdown signal received, closing WebSocket");
    grace_.expires_after(kCloseGrace);
    grace_.async_wait([weak = this->weak_from_this()](error_code cancelled) {
      if (cancelled) return;
      if (auto self = weak.lock()) self->close_socket();
    });
    co_await write_frame(ws::Opcode::close, ws::close_payload(std::nullopt));
    for (;;) {
      bool closed = false;
      for (;;) {
        const ws::Connection::Step step = connection_.next();
        if (std::holds_alternative<ws::Connection::NeedBytes>(step)) break;
        if (std::holds_alternative<ws::frame::Close>(step) ||
            std::holds_alternative<ws::frame::Violation>(step)) {
          closed = true;
          break;
        }
      }
      if (closed) break;
      const std::span<char> space = connection_.read_space();
      const auto [read_error, got] =
          co_await stream_.async_read_some(asio::buffer(space.data(), space.size()), use_tuple);
      if (read_error) break;
      connection_.received(got);
    }
    co_return SessionEnd::by_shutdown();
  }

  std::shared_ptr<ssl::context> tls_;  // before the stream, which refers to it
  Stream stream_;
  Phase phase_ = Phase::connecting;
  bool reading_ = false;
  bool writing_ = false;
  bool timed_out_ = false;
  Wakeup resolved_;
  asio::steady_timer grace_;
  asio::steady_timer connect_deadline_;
  std::chrono::steady_clock::duration connect_timeout_{};
  ws::Connection connection_{kReadMessageMax};
};

std::shared_ptr<ssl::context> make_tls_context() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  // One rule for every TLS connection: the roots in SSL_CERT_FILE when it is set (and only those),
  // the system store otherwise.
  error_code ignored;
  const char* cert_file = std::getenv("SSL_CERT_FILE");
  if (cert_file != nullptr && *cert_file != '\0') {
    context->load_verify_file(cert_file, ignored);
  } else {
    context->set_default_verify_paths(ignored);
  }
  context->set_verify_mode(ssl::verify_peer, ignored);
  return context;
}

}  // namespace

asio::awaitable<SessionEnd> WebSocketConsumer::run_session(EventSender& events,
                                                           const ShutdownReceiver& shutdown) {
  const std::string& url = url_;
  log::info("Connecting to WebSocket: {}", ws::redact_api_key(url));
  auto parsed = parse_target(url);
  if (auto* failure = std::get_if<std::string>(&parsed)) co_return failed(std::move(*failure));
  const Target& target = std::get<Target>(parsed);

  const auto executor = co_await asio::this_coro::executor;
  if (target.secure) {
    auto session = std::make_shared<Session<TlsStream>>(executor, make_tls_context());
    co_return co_await session->run(target, connect_timeout_, events, shutdown);
  }
  auto session = std::make_shared<Session<PlainStream>>(executor);
  co_return co_await session->run(target, connect_timeout_, events, shutdown);
}

WebSocketConsumer::WebSocketConsumer(std::string url, std::chrono::steady_clock::duration connect_timeout)
    : url_(std::move(url)), connect_timeout_(connect_timeout) {}

asio::awaitable<void> WebSocketConsumer::run(EventSender events, ShutdownReceiver shutdown) {
  co_await run_reconnect_loop(
      kReconnectTexts, [this, &events, &shutdown] { return run_session(events, shutdown); }, events,
      shutdown);
}

}  // namespace orlenta::core
