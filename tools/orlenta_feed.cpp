// orlenta-feed: a local alert service for demos, load generation and tests. `orlenta-feed ws` serves
// alerts over WebSocket (plain or TLS), `orlenta-feed quic` over QUIC (feed_quic.cpp), either synthetic
// or replayed from a JSON-lines file; `orlenta-feed amqp` publishes evaluated alerts to a broker
// (feed_amqp.cpp). All Beast code of the feed stays in this file.

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "feed_amqp.hpp"
#include "feed_options.hpp"
#include "feed_quic.hpp"
#include "feed_synth.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using orlenta::feed::FeedMessage;
using orlenta::feed::FeedOptions;
using orlenta::feed::load_replay;
using orlenta::feed::Pacer;
using orlenta::feed::parse_rate;
using orlenta::feed::Stamper;

// With this token an operation returns its error code as the first tuple element instead of
// throwing, so a failure can be handled or ignored right where it occurs.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Messages rendered ahead for --max: enough variety for a table that keeps changing.
constexpr std::size_t kPoolSize = 512;
// With --max, this many frames leave in one write: one system call per message would make the feed
// the bottleneck of any measurement.
constexpr std::size_t kFramesPerWrite = 64;

// Messages laid out as complete WebSocket text frames, back to back, so that many leave in one
// write. A server's frames are not masked, so the same bytes serve every client.
struct FrameRun {
  std::string bytes;
  // Exclusive offsets: frame i covers ends[i-1] up to ends[i], and frame 0 starts at 0. is_alert
  // runs parallel to it, one entry per frame.
  std::vector<std::size_t> ends;  // where each frame ends in `bytes`
  std::vector<bool> is_alert;
  bool cycle = false;  // start again after the last frame
};

// The length goes into the header in the shortest of the three WebSocket forms, most significant
// byte first. A 300-byte text becomes 0x81, 126, 0x01, 0x2c and then the text, 304 bytes in all; a
// 5-byte text needs only 0x81, 0x05.
FrameRun lay_out_frames(const std::vector<FeedMessage>& messages, bool cycle) {
  FrameRun run;
  run.cycle = cycle;
  for (const auto& message : messages) {
    const std::size_t size = message.text.size();
    run.bytes += '\x81';  // FIN, text
    // 126 and 127 in the length byte are markers for a 2-byte or 8-byte length that follows, so
    // only sizes up to 125 fit in directly.
    if (size < 126) {
      run.bytes += static_cast<char>(size);
    } else if (size < 65536) {
      run.bytes += static_cast<char>(126);
      for (int shift = 8; shift >= 0; shift -= 8) run.bytes += static_cast<char>((size >> shift) & 0xff);
    } else {
      run.bytes += static_cast<char>(127);
      for (int shift = 56; shift >= 0; shift -= 8) run.bytes += static_cast<char>((size >> shift) & 0xff);
    }
    run.bytes += message.text;
    run.ends.push_back(run.bytes.size());
    run.is_alert.push_back(message.is_alert);
  }
  return run;
}

// What every connection is served: with --max, frames written in batches (a replay file once, or a
// pre-rendered pool over and over); otherwise paced messages, replayed or rendered as they are sent
// (with the current time).
struct Source {
  std::optional<FrameRun> frames;
  std::vector<FeedMessage> replay;
  // Kept apart from `replay`, so that a file with no messages still counts as a replay and does
  // not turn into synthetic traffic.
  bool replaying = false;
  std::shared_ptr<Stamper> stamper;  // with --stamp
};

// The first api_key parameter decides, compared both as sent and percent-decoded:
// `/?api_key=a%20b` matches the key `a b` as well as the key `a%20b`. A target that does not
// parse, or a parameter without `=`, does not match.
bool api_key_matches(beast::string_view target, const std::string& key) {
  const auto url = boost::urls::parse_origin_form(std::string_view(target.data(), target.size()));
  if (url.has_error()) return false;
  const auto params = url->encoded_params();
  const auto param = params.find("api_key");
  return param != params.end() && param->has_value && (param->value == key || param->value.decode() == key);
}

// Stream is the layer below the WebSocket: a TCP stream, or TLS over one. Instances must be owned
// by a shared_ptr, because the coroutines take shared_from_this() to keep the connection alive
// while they run.
template <typename Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  template <typename... Args>
  explicit Connection(const FeedOptions& options, const Source& source, Args&&... args)
      : options_(options), source_(source), ws_(std::forward<Args>(args)...) {}

  asio::awaitable<void> serve() {
    auto self = this->shared_from_this();
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      const auto [handshake_error] =
          co_await ws_.next_layer().async_handshake(ssl::stream_base::server, use_tuple);
      if (handshake_error) {
        std::cerr << "orlenta-feed: TLS handshake failed: " << handshake_error.message() << '\n';
        co_return;
      }
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The request is read here rather than inside async_accept, so that a client without an
    // upgrade or with a wrong key can be given an ordinary HTTP answer first.
    const auto [read_error, size] = co_await http::async_read(ws_.next_layer(), buffer, request, use_tuple);
    if (read_error) co_return;
    if (!websocket::is_upgrade(request)) {
      co_await refuse(request, http::status::upgrade_required, "WebSocket only\n");
      co_return;
    }
    if (!options_.api_key.empty() && !api_key_matches(request.target(), options_.api_key)) {
      std::cerr << "orlenta-feed: refused a client with a missing or wrong api_key\n";
      co_await refuse(request, http::status::unauthorized, "missing or wrong api_key\n");
      co_return;
    }
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "orlenta-feed"); }));
    ws_.auto_fragment(false);
    // The request has already left the socket, so it must be passed in; async_accept without it
    // would wait for a second one.
    const auto [accept_error] = co_await ws_.async_accept(request, use_tuple);
    if (accept_error) co_return;

    if (source_.frames) {
      if (!source_.replaying) {
        const bool sent = co_await send(orlenta::feed::Synthesizer::status_connected().text);
        if (!sent) co_return;
      }
      co_await send_frames(*source_.frames);
      start_reading();
    } else {
      // Reading starts first here, so that a client leaving during a pacing wait sets client_gone_
      // and ends the sending.
      start_reading();
      co_await send_messages();
    }
    // Without close_after this coroutine simply ends, and the reference held by the reading
    // coroutine keeps the connection open until the client leaves.
    if (options_.close_after && !client_gone_) {
      co_await ws_.async_close(websocket::close_reason(websocket::close_code::normal, "feed finished"),
                               use_tuple);
    }
    co_return;
  }

 private:
  // Answers in plain HTTP, which works only before the WebSocket handshake. prepare_payload() sets
  // Content-Length from the body, so it has to come after the body is filled in.
  asio::awaitable<void> refuse(const http::request<http::string_body>& request, http::status status,
                               const char* body) {
    http::response<http::string_body> response(status, request.version());
    response.set(http::field::server, "orlenta-feed");
    response.set(http::field::content_type, "text/plain");
    response.keep_alive(false);
    response.body() = body;
    response.prepare_payload();
    co_await http::async_write(ws_.next_layer(), response, use_tuple);
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }

  // The client's messages (text pongs) are read and dropped; reading also answers its pings and
  // notices its close frame. Raw frame batches must not interleave with the stream's own writes
  // (pongs, the close reply), which is why reading starts only after them.
  void start_reading() {
    asio::co_spawn(
        ws_.get_executor(),
        [self = this->shared_from_this()]() -> asio::awaitable<void> { co_await self->drain_client(); },
        asio::detached);
  }

  asio::awaitable<void> drain_client() {
    beast::flat_buffer buffer;
    for (;;) {
      const auto [read_error, size] = co_await ws_.async_read(buffer, use_tuple);
      // A close frame from the client also arrives as a read error, so a clean goodbye and a lost
      // connection both set client_gone_.
      if (read_error) break;
      buffer.clear();
    }
    client_gone_ = true;
  }

  // The write uses `text` in place, so the caller must keep it alive until the co_await finishes;
  // a temporary in the same co_await expression lives long enough.
  asio::awaitable<bool> send(const std::string& text) {
    const auto [write_error, size] = co_await ws_.async_write(asio::buffer(text), use_tuple);
    co_return !write_error;
  }

  // Sends a paced message, stamped when --stamp asks for it.
  asio::awaitable<bool> send_paced(const FeedMessage& message) {
    if (!source_.stamper || !message.is_alert) co_return co_await send(message.text);
    const auto stamped = source_.stamper->stamp(message.text);
    // Read before the write, so the recorded time marks the start of sending and not its end. A
    // failed write records nothing.
    const auto sent = std::chrono::steady_clock::now();
    const bool ok = co_await send(stamped.text);
    if (ok) source_.stamper->record(stamped.seq, sent);
    co_return ok;
  }

  // Writes slices of run.bytes straight to the layer below the WebSocket, since the frame headers
  // are already in them. options_.count limits alerts, not frames, so other messages pass
  // uncounted. A cycling run of 512 frames goes out as eight writes of 64 and then starts again.
  asio::awaitable<void> send_frames(const FrameRun& run) {
    std::uint64_t alerts = 0;
    std::size_t next = 0;
    while (alerts < options_.count) {
      if (next == run.ends.size()) {
        if (!run.cycle) co_return;
        next = 0;
      }
      const std::size_t first = next;
      // Stops at the batch size, at the end of the run or right after the alert that reaches the
      // count, whichever comes first.
      while (next < run.ends.size() && next - first < kFramesPerWrite && alerts < options_.count) {
        alerts += run.is_alert[next++] ? 1 : 0;
      }
      // The second full batch has first = 64 and next = 128, so it spans ends[63] to ends[127].
      const std::size_t begin = first == 0 ? 0 : run.ends[first - 1];
      const auto [write_error, size] = co_await asio::async_write(
          ws_.next_layer(), asio::buffer(run.bytes.data() + begin, run.ends[next - 1] - begin), use_tuple);
      if (write_error) {
        client_gone_ = true;
        co_return;
      }
    }
  }

  // The fixed rate applies to alerts only; messages not marked as alerts do not wait for it and do
  // not count towards options_.count.
  asio::awaitable<void> send_messages() {
    const auto executor = co_await asio::this_coro::executor;
    Pacer pacer(executor, parse_rate(options_.rate));
    std::uint64_t alerts = 0;
    if (source_.replaying) {
      std::optional<orlenta::feed::RecordedPacer> recorded_pacer;
      if (!options_.speed.empty()) {
        recorded_pacer.emplace(executor, *orlenta::model::parse_replay_speed(options_.speed));
      }
      for (const auto& message : source_.replay) {
        if (client_gone_ || alerts >= options_.count) co_return;
        // With --speed, a message that carries a recorded time waits for it, alert or not. Without
        // a recorded time, or without --speed, alerts fall back to the fixed rate.
        if (recorded_pacer && message.recorded_at) {
          co_await recorded_pacer->wait(*message.recorded_at);
        } else if (message.is_alert) {
          co_await pacer.wait();
        }
        const bool sent = co_await send_paced(message);
        if (!sent) co_return;
        alerts += message.is_alert ? 1 : 0;
      }
      co_return;
    }
    const bool greeted = co_await send(orlenta::feed::Synthesizer::status_connected().text);
    if (!greeted) co_return;
    // With seed 7 the first client gets stream 7 and the next one 8, so the random choices of a
    // run repeat when clients connect in the same order.
    orlenta::feed::Synthesizer synthesizer(options_.seed + serial_++);
    while (!client_gone_ && alerts < options_.count) {
      const FeedMessage message = synthesizer.next(std::chrono::system_clock::now());
      if (message.is_alert) co_await pacer.wait();
      const bool sent = co_await send_paced(message);
      if (!sent) co_return;
      alerts += message.is_alert ? 1 : 0;
    }
  }

  // Each instantiation of the template has its own counter. A plain increment is enough because
  // one thread runs all connections.
  static inline std::uint64_t serial_ = 0;  // gives each connection its own synthetic stream
  const FeedOptions& options_;
  const Source& source_;
  websocket::stream<Stream> ws_;
  bool client_gone_ = false;
};

asio::awaitable<void> accept_clients(tcp::acceptor& acceptor, const FeedOptions& options,
                                     const Source& source, ssl::context* tls) {
  for (;;) {
    auto [accept_error, socket] = co_await acceptor.async_accept(use_tuple);
    if (accept_error == asio::error::operation_aborted) co_return;
    if (accept_error) continue;
    error_code ignored;
    // Without this, TCP could hold a small paced message back while it waits for the
    // acknowledgement of the one before.
    socket.set_option(tcp::no_delay(true), ignored);
    const auto executor = socket.get_executor();
    if (tls != nullptr) {
      auto connection = std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(
          options, source, beast::tcp_stream(std::move(socket)), *tls);
      asio::co_spawn(executor, connection->serve(), asio::detached);
    } else {
      auto connection = std::make_shared<Connection<beast::tcp_stream>>(options, source,
                                                                        beast::tcp_stream(std::move(socket)));
      asio::co_spawn(executor, connection->serve(), asio::detached);
    }
  }
}

int serve_websocket(const FeedOptions& options) {
  Source source;
  if (!options.replay.empty()) {
    source.replay = load_replay(options.replay);
    source.replaying = true;
    if (options.max) source.frames = lay_out_frames(source.replay, false);
  } else if (options.max) {
    orlenta::feed::Synthesizer synthesizer(options.seed);
    const auto pool = orlenta::feed::make_pool(synthesizer, kPoolSize, std::chrono::system_clock::now());
    source.frames = lay_out_frames(pool, true);
  }
  if (!options.max) parse_rate(options.rate);  // a bad rate is reported before anything listens
  if (!options.stamp.empty()) source.stamper = std::make_shared<Stamper>(options.stamp);

  std::optional<ssl::context> tls;
  if (!options.tls_cert.empty()) {
    tls.emplace(ssl::context::tls_server);
    tls->use_certificate_chain_file(options.tls_cert);
    tls->use_private_key_file(options.tls_key, ssl::context::pem);
  }

  // Declared after source and tls so that it is destroyed before them: destroying the io_context
  // destroys the coroutines still suspended in it, and these refer to both.
  asio::io_context io;
  const auto [listen_address, listen_port] = orlenta::feed::parse_listen(options.listen);
  tcp::acceptor acceptor(io, tcp::endpoint(listen_address, listen_port));
  const auto bound = acceptor.local_endpoint();
  // The port is asked from the acceptor, so listening on port 0 reports the one really assigned,
  // and endl flushes the line for a process that reads it through a pipe.
  std::cout << "listening on " << bound.address().to_string() << ':' << bound.port() << std::endl;

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // stop() makes run() return without waiting for the clients; open connections get no close frame
  // and are destroyed with io.
  signals.async_wait([&](error_code, int) { io.stop(); });
  asio::co_spawn(io, accept_clients(acceptor, options, source, tls ? &*tls : nullptr), asio::detached);
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"orlenta-feed: a local alert service for demos, load tests and tests"};
  app.require_subcommand(1);
  FeedOptions options;
  auto* ws = app.add_subcommand("ws", "Serve alerts over WebSocket");
  orlenta::feed::add_options(*ws, options, false);
  auto* quic = app.add_subcommand("quic", "Serve alerts over QUIC, each message on a stream of its own");
  orlenta::feed::add_options(*quic, options, true);
  orlenta::feed::AmqpFeedOptions amqp_options;
  auto* amqp = app.add_subcommand("amqp", "Publish evaluated alerts to a RabbitMQ fanout exchange");
  orlenta::feed::add_amqp_options(*amqp, amqp_options);
  CLI11_PARSE(app, argc, argv);

  // Start-up failures such as an unreadable certificate or a port in use arrive here as exceptions
  // and become exit status 1.
  try {
    if (quic->parsed()) return orlenta::feed::serve_quic(options);
    if (amqp->parsed()) return orlenta::feed::publish_amqp(amqp_options);
    return serve_websocket(options);
  } catch (const std::exception& failure) {
    std::cerr << "orlenta-feed: " << failure.what() << '\n';
    return 1;
  }
}
