// The WebSocket consumer's I/O: connecting (name resolution, TCP, TLS, HTTP upgrade), the read loop
// and the close. The protocol itself (handshake checks, frames) is in ws_protocol.cpp, what to do with
// each received thing in ws_session.cpp, the connection's bytes and frames in ws_connection.cpp. A
// single read fills the connection's buffer with as many messages as have arrived, and texts are
// decoded where they lie.

#include "orlenta/ws/ws_consumer.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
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

#include "orlenta/runtime/interruptible.hpp"
#include "orlenta/runtime/name_lookup.hpp"
#include "orlenta/ws/ws_connection.hpp"
#include "orlenta/ws/ws_protocol.hpp"
#include "orlenta/ws/ws_session.hpp"
#include "vembrolix/common/log.hpp"

namespace orlenta::ws {

namespace asio = boost::asio;

namespace {

namespace ssl = asio::ssl;
namespace log = vembrolix::common::log;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using vembrolix::common::Error;
using vembrolix::common::Result;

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

constexpr runtime::ReconnectTexts kReconnectTexts{
    .stopping = "Shutdown requested, stopping WebSocket consumer",
    .reconnecting = "Reconnecting to WebSocket...",
};

// A session that ended with a failure, which the loop logs after "WebSocket error: ". Its texts
// never contain the URL, so the API key cannot leak through them.
runtime::SessionEnd failed(const Error& failure) {
  return runtime::SessionEnd::error("WebSocket error: ", failure.text);
}

// Asio's failure as an Error: its message, and its code.
Error failure_of(const error_code& failure) {
  return Error{failure.message(), failure};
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

Result<Target> parse_target(std::string_view url) {
  namespace urls = boost::urls;
  const auto parsed = urls::parse_uri(url);
  if (parsed.has_error()) return Error{"URL error: " + parsed.error().message(), parsed.error()};
  const urls::url_view& view = *parsed;

  Target target;
  switch (view.scheme_id()) {
    case urls::scheme::ws:
      break;
    case urls::scheme::wss:
      target.secure = true;
      break;
    default:
      return Error{"URL error: URL scheme not supported"};
  }
  switch (view.host_type()) {
    case urls::host_type::name:
      break;
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      target.host_is_ip = true;
      break;
    default:
      return Error{"URL error: No host name in the URL"};
  }
  target.host = view.host_address();
  if (target.host.empty()) return Error{"URL error: No host name in the URL"};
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
  error_code failure;
  socket.set_option(asio::socket_base::keep_alive(true), failure);
  if (failure) return false;
  const int fd = socket.native_handle();
  const int idle = kKeepAliveIdleSeconds;
  const int interval = kKeepAliveIntervalSeconds;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0;
}

// The addresses of a host, or why there are none.
using Resolved = Result<std::vector<tcp::endpoint>>;

// One connection, from name resolution to its end, as one linear coroutine: connect (with one time
// limit for all of its steps), read until the server ends the session or the quit comes, and on a
// quit the closing handshake (with its own time limit). A quit or a time limit cancels the step that
// waits; the connection's bytes and frames are ws::Connection's.
template <typename Stream>
class Session {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  explicit Session(const asio::any_io_executor& executor) requires(!kTls) : stream_(executor) {}
  Session(const asio::any_io_executor& executor, std::shared_ptr<ssl::context> tls) requires(kTls)
      : tls_(std::move(tls)), stream_(executor, *tls_) {}

  // Told of each text message, when set; the consumer that owns it outlives the session.
  void set_tap(const runtime::MessageTap* tap) { tap_ = tap; }

  asio::awaitable<runtime::SessionEnd> run(const Target& target,
                                           std::chrono::steady_clock::duration connect_timeout,
                                           runtime::EventSender& events,
                                           const runtime::ShutdownReceiver& shutdown) {
    // Name lookup, TCP connect, TLS handshake and upgrade together get one time limit: a server that
    // accepts the connection and then says nothing must not hold the consumer for ever.
    auto connected =
        co_await runtime::within(connect_timeout, runtime::unless_shutdown(connect(target), shutdown));
    // A quit wins over whatever the connect came to, the time limit included.
    if (shutdown.is_set() || (connected && !*connected)) co_return runtime::SessionEnd::by_shutdown();
    if (!connected) co_return connect_timed_out(connect_timeout);
    if (const std::optional<Error>& failure = **connected) co_return failed(*failure);

    const bool keepalive = enable_tcp_keepalive(stream_.lowest_layer());
    log::info("WebSocket connected (status: 101 {}, TCP keepalive: {})", ws::reason_phrase(101),
              keepalive ? "enabled" : "unavailable");
    co_await events.send(runtime::event::Connected{});

    auto ended = co_await runtime::unless_shutdown(read_loop(events, shutdown), shutdown);
    if (ended && ended->failure) co_return std::move(*ended);
    co_return co_await close_for_shutdown();
  }

 private:
  // Lookup, TCP connect, TLS handshake and upgrade. Returns the failure, or nothing when the
  // connection is open.
  asio::awaitable<std::optional<Error>> connect(const Target& target) {
    auto lookup = runtime::call_on_own_thread<Resolved>([host = target.host, port = target.port] {
      return runtime::lookup_addresses<tcp::endpoint>(host, port, SOCK_STREAM);
    });
    const std::optional<Resolved> resolved = co_await std::move(lookup);
    if (!resolved) co_return Error{"the address lookup ended without a result"};
    if (const auto* failure = std::get_if<Error>(&*resolved)) co_return *failure;

    auto& socket = stream_.lowest_layer();
    error_code connect_error = asio::error::host_not_found;
    for (const auto& endpoint : std::get<std::vector<tcp::endpoint>>(*resolved)) {
      error_code ignored;
      socket.close(ignored);
      std::tie(connect_error) = co_await socket.async_connect(endpoint, use_tuple);
      if (!connect_error) break;
    }
    if (connect_error) co_return failure_of(connect_error);

    if constexpr (kTls) {
      std::optional<Error> failure = co_await tls_handshake(target);
      if (failure) co_return failure;
    }
    co_return co_await upgrade(target);
  }

  // Sends the upgrade request and reads the response head; any bytes after it are already frames
  // and stay with the connection. Returns the failure, or nothing when the upgrade succeeded.
  asio::awaitable<std::optional<Error>> upgrade(const Target& target) {
    const std::string request = connection_.upgrade_request(target.host_header, target.request_target);
    const auto [write_error, written] = co_await asio::async_write(stream_, asio::buffer(request), use_tuple);
    if (write_error) co_return failure_of(write_error);
    for (;;) {
      const ws::Connection::Step step = connection_.next();
      if (std::holds_alternative<ws::Connection::Upgraded>(step)) co_return std::nullopt;
      if (const auto* refused = std::get_if<ws::Connection::Refused>(&step)) co_return *refused;
      const std::span<char> space = connection_.read_space();
      const auto [read_error, got] =
          co_await stream_.async_read_some(asio::buffer(space.data(), space.size()), use_tuple);
      if (read_error) co_return failure_of(read_error);
      connection_.received(got);
    }
  }

  // Reads and handles frames until the server ends the session (its end) or the shutdown flag is
  // seen (by_shutdown: the caller closes). A quit also cancels the read or write that waits.
  asio::awaitable<runtime::SessionEnd> read_loop(runtime::EventSender& events,
                                                 const runtime::ShutdownReceiver& shutdown) {
    for (;;) {
      // Everything already read, step by step; payloads are views into the connection's buffer.
      for (;;) {
        // A pending change of the signal wins over the messages that wait.
        if (shutdown.is_set()) co_return runtime::SessionEnd::by_shutdown();
        ws::Connection::Step step = connection_.next();
        if (std::holds_alternative<ws::Connection::NeedBytes>(step)) break;
        std::optional<runtime::SessionEnd> end = co_await handle(std::move(step), events);
        if (end) co_return std::move(*end);
      }
      const std::span<char> space = connection_.read_space();
      const auto [read_error, got] =
          co_await stream_.async_read_some(asio::buffer(space.data(), space.size()), use_tuple);
      // A shutdown wins over whatever the read brought.
      if (shutdown.is_set()) co_return runtime::SessionEnd::by_shutdown();
      if (read_error == asio::error::eof || read_error == ssl::error::stream_truncated) {
        co_return react(ws::received::EndOfStream{});
      }
      if (read_error) co_return react(failure_of(read_error));
      connection_.received(got);
    }
  }

  // One thing from the server. Returns how the session ends, or nothing to go on.
  asio::awaitable<std::optional<runtime::SessionEnd>> handle(ws::Connection::Step item,
                                                             runtime::EventSender& events) {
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
      runtime::write_log(*ws::react_to(ws::received::Ping{std::string(ping->payload)}).log);
      co_await write_frame(ws::Opcode::pong, ping->payload);
      co_return std::nullopt;
    }
    if (auto* text = std::get_if<ws::frame::Text>(&item)) {
      if (tap_ != nullptr) (*tap_)(text->payload);
      runtime::ServerMessageReaction reaction =
          runtime::react_to_server_message(text->payload, ws::kServerMessageTexts);
      if (reaction.log) runtime::write_log(*reaction.log);
      // A failed write is not an error of its own: the next read reports the broken connection.
      if (reaction.reply) co_await write_frame(ws::Opcode::text, *reaction.reply);
      // Queued at once when there is room, without the coroutine that a wait for room needs.
      if (reaction.event && !events.try_send(*reaction.event))
        co_await events.send(std::move(*reaction.event));
      co_return std::nullopt;
    }
    if (std::holds_alternative<ws::frame::Binary>(item)) {
      runtime::write_log(*ws::react_to(ws::received::Binary{}).log);
    } else if (std::holds_alternative<ws::frame::Pong>(item)) {
      runtime::write_log(*ws::react_to(ws::received::Pong{}).log);
    }
    co_return std::nullopt;
  }

  // The session's end for a thing that ends it (a close, a read error, the end of the stream).
  static runtime::SessionEnd react(ws::Received received) {
    const ws::Reaction reaction = ws::react_to(std::move(received));
    if (reaction.log) runtime::write_log(*reaction.log);
    return failed(Error{*reaction.session_error});
  }

  asio::awaitable<void> write_frame(ws::Opcode opcode, std::string_view payload) {
    const std::string frame = connection_.frame(opcode, payload);
    co_await asio::async_write(stream_, asio::buffer(frame), use_tuple);
  }

  // Returns the failure, or nothing when the handshake succeeded.
  asio::awaitable<std::optional<Error>> tls_handshake(const Target& target) requires kTls {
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
      co_return Error{fmt::format("TLS handshake failed: {}: {}", handshake_error.message(),
                                  X509_verify_cert_error_string(verify_result)),
                      handshake_error};
    }
    co_return Error{"TLS handshake failed: " + handshake_error.message(), handshake_error};
  }

  static runtime::SessionEnd connect_timed_out(std::chrono::steady_clock::duration connect_timeout) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(connect_timeout).count();
    return failed(
        Error{fmt::format("Connect timed out after {} ms (TCP connect, TLS handshake and upgrade)", millis),
              std::make_error_code(std::errc::timed_out)});
  }

  // The closing handshake on quit: a close frame without a code, then the server's close frame is
  // awaited; both within kCloseGrace, after which the connection is dropped.
  asio::awaitable<runtime::SessionEnd> close_for_shutdown() {
    log::info("Shutdown signal received, closing WebSocket");
    co_await runtime::within(kCloseGrace, close_handshake());
    co_return runtime::SessionEnd::by_shutdown();
  }

  // True when the server answered with its close frame.
  asio::awaitable<bool> close_handshake() {
    co_await write_frame(ws::Opcode::close, ws::close_payload(std::nullopt));
    for (;;) {
      for (;;) {
        const ws::Connection::Step step = connection_.next();
        if (std::holds_alternative<ws::Connection::NeedBytes>(step)) break;
        if (std::holds_alternative<ws::frame::Close>(step)) co_return true;
        if (std::holds_alternative<ws::frame::Violation>(step)) co_return false;
      }
      const std::span<char> space = connection_.read_space();
      const auto [read_error, got] =
          co_await stream_.async_read_some(asio::buffer(space.data(), space.size()), use_tuple);
      if (read_error) co_return false;
      connection_.received(got);
    }
  }

  std::shared_ptr<ssl::context> tls_;  // before the stream, which refers to it
  Stream stream_;
  const runtime::MessageTap* tap_ = nullptr;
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

asio::awaitable<runtime::SessionEnd> WebSocketConsumer::run_session(
    runtime::EventSender& events, const runtime::ShutdownReceiver& shutdown) {
  const std::string& url = url_;
  log::info("Connecting to WebSocket: {}", ws::redact_api_key(url));
  auto parsed = parse_target(url);
  if (auto* failure = std::get_if<Error>(&parsed)) co_return failed(*failure);
  const Target& target = std::get<Target>(parsed);

  const auto executor = co_await asio::this_coro::executor;
  if (target.secure) {
    Session<TlsStream> session(executor, make_tls_context());
    if (tap_) session.set_tap(&tap_);
    co_return co_await session.run(target, connect_timeout_, events, shutdown);
  }
  Session<PlainStream> session(executor);
  if (tap_) session.set_tap(&tap_);
  co_return co_await session.run(target, connect_timeout_, events, shutdown);
}

WebSocketConsumer::WebSocketConsumer(std::string url, std::chrono::steady_clock::duration connect_timeout)
    : url_(std::move(url)), connect_timeout_(connect_timeout) {}

asio::awaitable<void> WebSocketConsumer::run(runtime::EventSender events,
                                             runtime::ShutdownReceiver shutdown) {
  co_await runtime::run_reconnect_loop(
      kReconnectTexts, [this, &events, &shutdown] { return run_session(events, shutdown); }, events,
      shutdown);
}

}  // namespace orlenta::ws
