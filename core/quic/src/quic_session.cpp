#include "orlenta/quic/quic_session.hpp"

#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <deque>
#include <map>
#include <vector>

#include "orlenta/quic/quic_connection.hpp"
#include "orlenta/quic/quic_protocol.hpp"
#include "orlenta/quic/quic_tls.hpp"

namespace orlenta::quic {

namespace {

using vembrolix::common::log::Level;

// Receive windows. An alert stream gets more credit only while it is the one being read, so the
// streams waiting their turn hold at most kStreamWindow each; the connection's credit comes back as
// soon as bytes are taken off the wire.
constexpr std::uint64_t kStreamWindow = 64ULL * 1024;
constexpr std::uint64_t kConnectionWindow = 16ULL * 1024 * 1024;
constexpr std::uint64_t kConcurrentAlertStreams = 100;
// Streams handled before their credit goes back to the server, in one MAX_STREAMS frame. Credit
// given back stream by stream made the client send a packet after every read of the socket: in a
// flood the server then spent its time on those packets, sent fewer streams per packet train, and
// both sides fell into turns of one to three datagrams (a flood's CPU doubled on both sides, at
// random from run to run). A tenth of the window keeps the server far from running out.
constexpr std::uint64_t kStreamCreditStep = kConcurrentAlertStreams / 10;
// Ack-eliciting packets received before an acknowledgement goes out at once; fewer wait for the
// acknowledgement delay (ngtcp2's default, 25 ms) or for a packet that goes out anyway. QUIC asks
// for one every two packets, and allows a receiver to acknowledge less often: this client mostly
// receives, and an acknowledgement every two packets cost the server as much as the streams.
constexpr std::size_t kPacketsPerAcknowledgement = 10;
// Replies (pongs) that the server has not yet acknowledged on the control stream. A server that grants
// no credit for them would otherwise make them pile up for as long as it sends pings.
constexpr std::uint64_t kMaxControlBacklog = 16ULL * 1024;

// Bytes written on a stream, kept until the server has acknowledged them: ngtcp2 does not copy
// stream data, it points into this buffer. Chunks never move once queued.
class SendBuffer {
 public:
  void append(std::string bytes) {
    end_ += bytes.size();
    if (!bytes.empty()) chunks_.push_back(std::move(bytes));
  }
  // Bytes queued that the peer has not acknowledged yet.
  std::uint64_t unacknowledged() const { return end_ - acked_; }
  bool has_unsent() const { return sent_ < end_offset(); }
  ngtcp2_vec unsent() {
    std::uint64_t offset = base_;
    for (auto& chunk : chunks_) {
      if (sent_ < offset + chunk.size()) {
        const auto skip = static_cast<std::size_t>(sent_ - offset);
        return {reinterpret_cast<std::uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
      }
      offset += chunk.size();
    }
    return {nullptr, 0};
  }
  void mark_sent(std::uint64_t bytes) { sent_ += bytes; }
  void acknowledge(std::uint64_t offset, std::uint64_t length) {
    acked_ = std::max(acked_, offset + length);
    while (!chunks_.empty() && base_ + chunks_.front().size() <= acked_) {
      base_ += chunks_.front().size();
      chunks_.pop_front();
    }
  }

 private:
  std::uint64_t end_offset() const { return end_; }
  std::deque<std::string> chunks_;
  std::uint64_t end_ = 0;   // stream offset after the last chunk
  std::uint64_t base_ = 0;  // stream offset of the first chunk
  std::uint64_t sent_ = 0;
  std::uint64_t acked_ = 0;
};

// An alert stream from its opening until its message has been handled.
struct AlertStream {
  std::vector<std::uint8_t> pending;  // received, not yet read
  AlertStreamReader reader;
  bool finished_by_server = false;  // FIN received
  bool reset = false;
  bool closed = false;  // ngtcp2 is done with it
};

std::string format_seconds(std::chrono::nanoseconds duration) {
  return fmt::format("{} s", std::chrono::duration<double>(duration).count());
}

}  // namespace

struct Session::Impl {
  explicit Impl(const SessionSettings& given) : settings(given), link(given.local, given.server.address) {}

  SessionSettings settings;
  TlsCredentials credentials;  // before the connection: its TLS session refers to them
  QuicConnection link;

  State state = State::handshaking;
  bool confirmed = false;
  std::optional<vembrolix::common::Error> failure;
  std::optional<std::string> failure_in_callback;  // decided inside a callback, acted on after it
  std::deque<Output> outputs;

  std::int64_t control_id = -1;
  bool control_writable = false;
  Timestamp auth_deadline = kNoExpiry;  // the answer to the authentication line is due by then
  SendBuffer control_out;
  LineReader response;

  std::map<std::int64_t, AlertStream> alert_streams;  // in the order the server opened them
  std::uint64_t stream_credit_owed = 0;               // alert streams done with whose credit is not yet back

  static Impl& of(void* user_data) { return *static_cast<Impl*>(user_data); }

  // ---- ending ----

  enum class Close { none, quietly, with_library_error };

  void end(std::optional<std::string> text, Close close, int library_error = 0) {
    if (state == State::ended) return;
    state = State::ended;
    if (text) failure = vembrolix::common::Error{std::move(*text)};
    if (close == Close::none || link.conn == nullptr || ngtcp2_conn_in_closing_period(link.conn) != 0 ||
        ngtcp2_conn_in_draining_period(link.conn) != 0) {
      return;
    }
    ngtcp2_ccerr error;
    ngtcp2_ccerr_default(&error);
    if (close == Close::with_library_error) {
      ngtcp2_ccerr_set_liberr(&error, library_error, nullptr, 0);
    } else if (failure) {
      ngtcp2_ccerr_set_application_error(&error, 0, nullptr, 0);
    } else {
      ngtcp2_ccerr_set_application_error(
          &error, 0, reinterpret_cast<const std::uint8_t*>(kShutdownReason.data()), kShutdownReason.size());
    }
    link.write_close(error, last_now);
  }

  // The connection is gone (or never came): what that means depends on what was waited for.
  void connection_lost(const std::string& text, Close close, int library_error = 0) {
    switch (state) {
      case State::handshaking:
        end(text, close, library_error);
        break;
      case State::authenticating:
        end("read_line failed: " + text, close, library_error);
        break;
      case State::receiving:
        outputs.emplace_back(runtime::LogLine{Level::error, "QUIC alert: uni stream accept error: " + text});
        end("QUIC uni stream error: " + text, close, library_error);
        break;
      case State::ended:
        break;
    }
  }

  void library_failure(int rv) {
    switch (rv) {
      case NGTCP2_ERR_DRAINING:
        connection_lost(describe_close(*ngtcp2_conn_get_ccerr(link.conn), "the server"), Close::none);
        return;
      case NGTCP2_ERR_IDLE_CLOSE:
        connection_lost(
            "timed out: nothing heard from the server for " + format_seconds(settings.timeouts.idle),
            Close::none);
        return;
      case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
        connection_lost("handshake timed out after " + format_seconds(settings.timeouts.handshake),
                        Close::none);
        return;
      case NGTCP2_ERR_DROP_CONN:
        connection_lost(std::string("connection dropped: ") + ngtcp2_strerror(rv), Close::none);
        return;
      case NGTCP2_ERR_CRYPTO: {
        std::string text = "TLS handshake failed";
        if (auto refusal = certificate_refusal(link.tls.get())) {
          text += ": certificate refused: " + *refusal;
        } else if (const auto alert = ngtcp2_conn_get_tls_alert(link.conn); alert != 0) {
          const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
          text += fmt::format(": TLS alert {} ({})", alert, name != nullptr ? name : "unknown");
        }
        connection_lost(text, Close::with_library_error, rv);
        return;
      }
      default:
        connection_lost(ngtcp2_strerror(rv), Close::with_library_error, rv);
    }
  }

  // ---- progress ----

  void after_input() {
    if (failure_in_callback) {
      end(std::move(failure_in_callback), Close::quietly);
      return;
    }
    if (state == State::handshaking && confirmed) begin_authentication();
  }

  void begin_authentication() {
    if (!alpn_selected(link.tls.get(), kAlpn)) {
      end(fmt::format("the server did not agree on the application protocol {}", kAlpn), Close::quietly);
      return;
    }
    outputs.emplace_back(runtime::LogLine{
        Level::info, "QUIC alerts: connected to " + format_endpoint(settings.server.address)});
    const int rv = ngtcp2_conn_open_bidi_stream(link.conn, &control_id, nullptr);
    if (rv != 0) {
      end(std::string("cannot open the control stream: ") + ngtcp2_strerror(rv), Close::quietly);
      return;
    }
    control_writable = true;
    control_out.append(auth_line(settings.api_key));
    state = State::authenticating;
    auth_deadline = last_now + static_cast<Timestamp>(settings.timeouts.auth.count());
  }

  void on_response_line(std::string_view line) {
    if (line.find("\"ok\"") == std::string_view::npos) {
      failure_in_callback = "QUIC auth failed: " + without_api_key(line, settings.api_key);
      return;
    }
    outputs.emplace_back(runtime::LogLine{Level::info, "QUIC alerts: authenticated"});
    outputs.emplace_back(runtime::event::Connected{});
    state = State::receiving;
    read_alert_streams();
  }

  void on_control_data(std::span<const std::uint8_t> data, bool fin) {
    ngtcp2_conn_extend_max_stream_offset(link.conn, control_id, data.size());
    ngtcp2_conn_extend_max_offset(link.conn, data.size());
    if (state != State::authenticating || failure_in_callback) return;
    auto result = response.feed(data);
    if (auto* line = std::get_if<LineReader::Line>(&result)) {
      on_response_line(line->text);
    } else if (auto* failed = std::get_if<LineReader::Failed>(&result)) {
      failure_in_callback = std::move(failed->text);
    } else if (fin) {
      failure_in_callback = "read_line failed: the server finished the control stream before a line feed";
    }
  }

  // Reads the streams in the order they were opened, as far as their bytes allow.
  void read_alert_streams() {
    while (state == State::receiving && !alert_streams.empty()) {
      auto head = alert_streams.begin();
      AlertStream& stream = head->second;
      bool done = false;
      if (!stream.pending.empty()) {
        done = read_head(head, stream.pending);
        stream.pending.clear();  // what the message did not take is never read
      }
      // A stream that ends (or is reset) before its message is complete is dropped without a word.
      if (!done && !stream.finished_by_server && !stream.reset) return;
      finish(head);
    }
  }

  // Gives bytes to the stream being read, and their credit back; true once its message is handled.
  bool read_head(std::map<std::int64_t, AlertStream>::iterator head, std::span<const std::uint8_t> bytes) {
    std::size_t consumed = 0;
    auto result = head->second.reader.feed(bytes, consumed);
    ngtcp2_conn_extend_max_stream_offset(link.conn, head->first, consumed);
    if (const auto* too_large = std::get_if<AlertStreamReader::TooLarge>(&result)) {
      outputs.emplace_back(runtime::LogLine{
          Level::warn, fmt::format("QUIC alert: payload too large: {} bytes", too_large->length)});
      return true;
    }
    if (auto* payload = std::get_if<AlertStreamReader::Payload>(&result)) {
      handle_payload(payload->bytes);
      return true;
    }
    return false;
  }

  void handle_payload(std::string_view payload) {
    if (settings.tap) settings.tap(payload);
    runtime::ServerMessageReaction reaction = react_to_payload(payload);
    if (reaction.log) outputs.emplace_back(std::move(*reaction.log));
    if (reaction.reply && control_writable) {
      if (control_out.unacknowledged() + reaction.reply->size() > kMaxControlBacklog) {
        failure_in_callback = fmt::format(
            "QUIC control stream blocked: more than {} bytes of replies wait for the server's credit",
            kMaxControlBacklog);
      } else {
        control_out.append(std::string(*reaction.reply));
      }
    }
    if (reaction.event) outputs.emplace_back(std::move(*reaction.event));
  }

  void finish(std::map<std::int64_t, AlertStream>::iterator stream) {
    const std::int64_t id = stream->first;
    const bool closed = stream->second.closed;
    if (!closed && !stream->second.finished_by_server && !stream->second.reset) {
      ngtcp2_conn_shutdown_stream_read(link.conn, 0, id, 0);  // the rest is not wanted
    }
    alert_streams.erase(stream);
    // The server may open another stream once this one is both closed and handled.
    if (closed) give_stream_credit_back();
  }

  void give_stream_credit_back() {
    if (++stream_credit_owed < kStreamCreditStep) return;
    ngtcp2_conn_extend_max_streams_uni(link.conn, stream_credit_owed);
    stream_credit_owed = 0;
  }

  // ---- ngtcp2 callbacks ----

  static int handshake_confirmed(ngtcp2_conn*, void* user_data) {
    of(user_data).confirmed = true;
    return 0;
  }

  static int stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
    if (!ngtcp2_is_bidi_stream(id)) of(user_data).alert_streams.try_emplace(id);
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t size, void* user_data, void*) {
    Impl& self = of(user_data);
    const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
    if (id == self.control_id) {
      self.on_control_data({data, size}, fin);
      return 0;
    }
    ngtcp2_conn_extend_max_offset(self.link.conn, size);
    const auto stream = self.alert_streams.find(id);
    if (stream == self.alert_streams.end()) return 0;  // handled already
    stream->second.finished_by_server = stream->second.finished_by_server || fin;
    // The stream being read takes the bytes at once; the others keep them until their turn.
    const bool reading = self.state == State::receiving && stream == self.alert_streams.begin();
    if (!reading || !stream->second.pending.empty()) {
      stream->second.pending.insert(stream->second.pending.end(), data, data + size);
    } else if (const bool done = self.read_head(stream, {data, size}); !done && !fin) {
      return 0;
    } else {
      self.finish(stream);
    }
    self.read_alert_streams();
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t app_error_code,
                          void* user_data, void*) {
    Impl& self = of(user_data);
    if (id == self.control_id) {
      self.control_writable = false;
      if (self.state == State::authenticating && !self.failure_in_callback) {
        self.failure_in_callback =
            fmt::format("read_line failed: the server reset the control stream (error {})", app_error_code);
      }
      return 0;
    }
    if (auto stream = self.alert_streams.find(id); stream != self.alert_streams.end()) {
      stream->second.reset = true;
      self.read_alert_streams();
    }
    return 0;
  }

  static int stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*) {
    Impl& self = of(user_data);
    if (id == self.control_id) self.control_writable = false;
    return 0;
  }

  static int stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user_data,
                          void*) {
    Impl& self = of(user_data);
    if (id == self.control_id) {
      self.control_writable = false;
      return 0;
    }
    if (ngtcp2_is_bidi_stream(id)) return 0;
    if (auto stream = self.alert_streams.find(id); stream != self.alert_streams.end()) {
      stream->second.closed = true;  // its credit comes back once it has been handled
      return 0;
    }
    self.give_stream_credit_back();
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                      std::uint64_t length, void* user_data, void*) {
    Impl& self = of(user_data);
    if (id == self.control_id) self.control_out.acknowledge(offset, length);
    return 0;
  }

  Timestamp last_now = 0;
};

vembrolix::common::Result<std::unique_ptr<Session>> Session::start(const SessionSettings& settings,
                                                                   Timestamp now) {
  auto impl = std::make_unique<Impl>(settings);
  impl->last_now = now;

  auto credentials = client_credentials();
  if (auto* failure = std::get_if<vembrolix::common::Error>(&credentials)) return std::move(*failure);
  impl->credentials = std::move(std::get<TlsCredentials>(credentials));
  // GnuTLS keeps a pointer to the name it checks: it must live as long as the session.
  auto tls = client_tls_session(impl->credentials.get(), impl->settings.server.server_name, kAlpn);
  if (auto* failure = std::get_if<vembrolix::common::Error>(&tls)) return std::move(*failure);
  impl->link.attach(std::move(std::get<TlsSession>(tls)));

  ngtcp2_callbacks callbacks{};
  set_standard_callbacks(callbacks, false);
  callbacks.handshake_confirmed = Impl::handshake_confirmed;
  callbacks.stream_open = Impl::stream_open;
  callbacks.recv_stream_data = Impl::recv_stream_data;
  callbacks.stream_reset = Impl::stream_reset;
  callbacks.stream_stop_sending = Impl::stream_stop_sending;
  callbacks.stream_close = Impl::stream_close;
  callbacks.acked_stream_data_offset = Impl::acked_stream_data_offset;

  ngtcp2_settings transport = QuicConnection::default_settings(now);
  transport.handshake_timeout = static_cast<ngtcp2_duration>(settings.timeouts.handshake.count());
  transport.ack_thresh = kPacketsPerAcknowledgement;

  ngtcp2_transport_params params = QuicConnection::default_params(settings.timeouts.idle);
  params.initial_max_streams_bidi = 0;
  params.initial_max_streams_uni = kConcurrentAlertStreams;
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnectionWindow;

  const int rv = impl->link.open_client(random_cid(), random_cid(), callbacks, transport, params, impl.get());
  if (rv != 0) return vembrolix::common::Error{std::string("QUIC connection: ") + ngtcp2_strerror(rv)};
  ngtcp2_conn_set_keep_alive_timeout(impl->link.conn,
                                     static_cast<ngtcp2_duration>(settings.timeouts.keep_alive.count()));
  return std::unique_ptr<Session>(new Session(std::move(impl)));
}

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::~Session() = default;

void Session::on_datagram(std::span<const std::uint8_t> datagram, Timestamp now) {
  Impl& self = *impl_;
  if (self.state == State::ended) return;
  self.last_now = now;
  ngtcp2_pkt_info info{};
  const int rv =
      ngtcp2_conn_read_pkt(self.link.conn, &self.link.path, &info, datagram.data(), datagram.size(), now);
  if (rv != 0) {
    self.library_failure(rv);
    return;
  }
  self.after_input();
}

void Session::on_expiry(Timestamp now) {
  Impl& self = *impl_;
  if (self.state == State::ended) return;
  self.last_now = now;
  if (self.state == State::authenticating && now >= self.auth_deadline) {
    self.end("QUIC auth failed: no answer within " + format_seconds(self.settings.timeouts.auth),
             Impl::Close::quietly);
    return;
  }
  const int rv = ngtcp2_conn_handle_expiry(self.link.conn, now);
  if (rv != 0) self.library_failure(rv);
}

void Session::on_socket_error(const std::string& text) {
  impl_->connection_lost(text, Impl::Close::none);
}

void Session::on_shutdown(Timestamp now) {
  Impl& self = *impl_;
  if (self.state == State::ended) return;
  self.last_now = now;
  // Before the handshake is done there is nothing to say goodbye to in the log.
  if (self.state != State::handshaking) {
    self.outputs.emplace_back(runtime::LogLine{Level::info, "QUIC alerts: shutdown signal"});
  }
  self.end(std::nullopt, Impl::Close::quietly);
}

std::optional<Session::Output> Session::next_output() {
  if (impl_->outputs.empty()) return std::nullopt;
  Output output = std::move(impl_->outputs.front());
  impl_->outputs.pop_front();
  return output;
}

std::span<const std::uint8_t> Session::next_datagram(Timestamp now) {
  Impl& self = *impl_;
  if (self.state == State::ended) return self.link.take_close_packet();
  self.last_now = now;
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  if (self.control_writable && self.control_out.has_unsent()) {
    const ngtcp2_vec data = self.control_out.unsent();
    ngtcp2_ssize taken = -1;
    const auto written = ngtcp2_conn_writev_stream(
        self.link.conn, &storage.path, &info, self.link.packet.data(), self.link.packet.size(), &taken,
        NGTCP2_WRITE_STREAM_FLAG_NONE, self.control_id, &data, 1, now);
    if (written >= 0) {
      if (taken > 0) self.control_out.mark_sent(static_cast<std::uint64_t>(taken));
      return {self.link.packet.data(), static_cast<std::size_t>(written)};
    }
    if (written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND) {
      self.control_writable = false;  // pongs to a closed stream are dropped
    } else if (written != NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      self.library_failure(static_cast<int>(written));
      return next_datagram(now);
    }
  }
  const auto written = ngtcp2_conn_write_pkt(self.link.conn, &storage.path, &info, self.link.packet.data(),
                                             self.link.packet.size(), now);
  if (written < 0) {
    self.library_failure(static_cast<int>(written));
    return next_datagram(now);
  }
  return {self.link.packet.data(), static_cast<std::size_t>(written)};
}

Timestamp Session::expiry() const {
  if (impl_->state == State::ended) return kNoExpiry;
  const Timestamp transport = ngtcp2_conn_get_expiry(impl_->link.conn);
  return impl_->state == State::authenticating ? std::min(transport, impl_->auth_deadline) : transport;
}

Session::State Session::state() const {
  return impl_->state;
}

const std::optional<vembrolix::common::Error>& Session::failure() const {
  return impl_->failure;
}

}  // namespace orlenta::quic
