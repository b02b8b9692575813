#include "quic_feed_server.hpp"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <deque>
#include <map>

namespace orlenta::feed::quic {

namespace {

namespace json = boost::json;
using namespace orlenta::quic;

constexpr std::uint64_t kControlWindow = 64ULL * 1024;

// The key of an authentication line, or nothing when the line is not one.
std::optional<std::string> key_of(const std::string& line) {
  boost::system::error_code failed;
  const auto value = json::parse(line, failed);
  if (failed || !value.is_object()) return std::nullopt;
  const auto* action = value.as_object().if_contains("action");
  const auto* key = value.as_object().if_contains("api_key");
  if (action == nullptr || !action->is_string() || action->get_string() != "auth") return std::nullopt;
  if (key == nullptr || !key->is_string()) return std::nullopt;
  return std::string(key->get_string());
}

}  // namespace

struct ServerConnection::Impl {
  Impl(const ServerSettings& given, const Endpoint& local, const Endpoint& remote)
      : settings(given), link(local, remote) {}

  ServerSettings settings;
  QuicConnection link;
  bool dead = false;

  // The client's control stream.
  std::int64_t control_id = -1;
  std::string control_in;
  std::deque<std::string> control_out;  // chunks never move: ngtcp2 points into them until acknowledged
  std::uint64_t control_sent = 0;       // stream offset handed to ngtcp2
  std::uint64_t control_base = 0;       // stream offset of control_out.front()
  std::optional<std::string> auth_line;
  bool authenticated = false;
  std::size_t pongs = 0;
  std::optional<ClientClose> client_close;

  // Streams of ours: waiting for a stream ID, then being sent, then waiting for acknowledgement.
  struct Outgoing {
    std::string bytes;
    bool finish = true;
    std::size_t sent = 0;
    std::function<void()> delivered;  // once the client has acknowledged the whole stream
  };
  std::deque<Outgoing> waiting;
  std::map<std::int64_t, Outgoing> open;  // until closed (all acknowledged)
  std::deque<std::int64_t> sendable;      // open streams with bytes left to send, not blocked

  static Impl& of(void* user_data) { return *static_cast<Impl*>(user_data); }

  void queue_control(std::string bytes) { control_out.push_back(std::move(bytes)); }

  void on_line(const std::string& line) {
    if (!auth_line) {
      auth_line = line;
      const auto key = key_of(line);
      authenticated = key && (settings.api_key.empty() || *key == settings.api_key);
      if (!settings.answers_auth) return;
      queue_control(authenticated ? "{\"status\":\"ok\"}\n"
                                  : "{\"status\":\"error\",\"message\":\"invalid api key\"}\n");
      return;
    }
    if (line == R"({"action":"pong"})") ++pongs;
  }

  void open_waiting_streams() {
    while (!waiting.empty() && !dead) {
      std::int64_t id = -1;
      if (ngtcp2_conn_open_uni_stream(link.conn, &id, nullptr) != 0) return;  // wait for more credit
      open.emplace(id, std::move(waiting.front()));
      waiting.pop_front();
      sendable.push_back(id);
    }
  }

  static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t size, void* user_data, void*) {
    Impl& self = of(user_data);
    if (self.control_id < 0 && ngtcp2_is_bidi_stream(id)) self.control_id = id;
    if (id != self.control_id || self.settings.reads_control_stream) {
      ngtcp2_conn_extend_max_stream_offset(conn, id, size);
    }
    ngtcp2_conn_extend_max_offset(conn, size);
    if (id != self.control_id) return 0;
    self.control_in.append(reinterpret_cast<const char*>(data), size);
    for (auto end = self.control_in.find('\n'); end != std::string::npos; end = self.control_in.find('\n')) {
      self.on_line(self.control_in.substr(0, end));
      self.control_in.erase(0, end + 1);
    }
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                      std::uint64_t length, void* user_data, void*) {
    Impl& self = of(user_data);
    if (id != self.control_id) return 0;
    const std::uint64_t acked = offset + length;
    while (!self.control_out.empty() && self.control_base + self.control_out.front().size() <= acked &&
           self.control_base + self.control_out.front().size() <= self.control_sent) {
      self.control_base += self.control_out.front().size();
      self.control_out.pop_front();
    }
    return 0;
  }

  static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, void* user_data,
                          void*) {
    Impl& self = of(user_data);
    const auto stream = self.open.find(id);
    if (stream == self.open.end()) return 0;
    // Closed without a reset: every byte was acknowledged.
    const bool reset = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0;
    std::function<void()> delivered = std::move(stream->second.delivered);
    self.open.erase(stream);
    if (!reset && delivered) delivered();
    return 0;
  }

  static int stream_stop_sending(ngtcp2_conn* conn, std::int64_t id, std::uint64_t code, void* user_data,
                                 void*) {
    // The client wants no more of this stream: end it with a reset.
    ngtcp2_conn_shutdown_stream_write(conn, 0, id, code);
    Impl& self = of(user_data);
    if (auto stream = self.open.find(id); stream != self.open.end()) {
      stream->second.sent = stream->second.bytes.size();
    }
    return 0;
  }

  static int extend_max_local_streams_uni(ngtcp2_conn*, std::uint64_t, void* user_data) {
    of(user_data).open_waiting_streams();
    return 0;
  }

  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*) {
    Impl& self = of(user_data);
    if (auto stream = self.open.find(id);
        stream != self.open.end() && stream->second.sent < stream->second.bytes.size()) {
      if (std::find(self.sendable.begin(), self.sendable.end(), id) == self.sendable.end()) {
        self.sendable.push_back(id);
      }
    }
    return 0;
  }

  void fail(int rv, Timestamp now) {
    if (dead) return;
    dead = true;
    if (rv == NGTCP2_ERR_DRAINING) {
      const ngtcp2_ccerr* error = ngtcp2_conn_get_ccerr(link.conn);
      client_close = ClientClose{error->error_code,
                                 std::string(reinterpret_cast<const char*>(error->reason), error->reasonlen)};
      return;
    }
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT)
      return;
    ngtcp2_ccerr error;
    ngtcp2_ccerr_default(&error);
    ngtcp2_ccerr_set_liberr(&error, rv, nullptr, 0);
    link.write_close(error, now);
  }

  std::span<const std::uint8_t> write(Timestamp now) {
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    bool blocked = false;  // by flow control for this packet: no more stream data in it
    for (;;) {
      std::int64_t id = -1;
      ngtcp2_vec data{};
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      Outgoing* stream = nullptr;
      const bool control_pending =
          !blocked && control_id >= 0 && control_sent < control_base + control_bytes();
      if (control_pending) {
        id = control_id;
        data = control_unsent();
      } else if (!blocked && !sendable.empty()) {
        id = sendable.front();
        stream = &open.at(id);
        data = {reinterpret_cast<std::uint8_t*>(stream->bytes.data()) + stream->sent,
                stream->bytes.size() - stream->sent};
        if (stream->finish) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize taken = -1;
      const auto written = ngtcp2_conn_writev_stream(
          link.conn, &storage.path, &info, link.packet.data(), link.packet.size(), &taken, flags, id,
          data.len > 0 || stream ? &data : nullptr, data.len > 0 || stream ? 1 : 0, now);
      if (taken > 0) {
        if (control_pending) {
          control_sent += static_cast<std::uint64_t>(taken);
        } else if (stream != nullptr) {
          stream->sent += static_cast<std::size_t>(taken);
        }
      }
      if (stream != nullptr && stream->sent == stream->bytes.size() && taken >= 0) sendable.pop_front();
      if (written == NGTCP2_ERR_WRITE_MORE) continue;
      if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        if (stream != nullptr && ngtcp2_conn_get_max_data_left(link.conn) > 0) {
          sendable.pop_front();  // this stream's credit: back when the client gives more
        } else {
          blocked = true;
        }
        continue;
      }
      if (written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (stream != nullptr) {
          sendable.pop_front();
        } else {
          control_sent = control_base + control_bytes();  // the client's stream is gone
        }
        continue;
      }
      if (written < 0) {
        fail(static_cast<int>(written), now);
        return link.take_close_packet();
      }
      return {link.packet.data(), static_cast<std::size_t>(written)};
    }
  }

  std::uint64_t control_bytes() const {
    std::uint64_t total = 0;
    for (const auto& chunk : control_out) total += chunk.size();
    return total;
  }

  ngtcp2_vec control_unsent() {
    std::uint64_t offset = control_base;
    for (auto& chunk : control_out) {
      if (control_sent < offset + chunk.size()) {
        const auto skip = static_cast<std::size_t>(control_sent - offset);
        return {reinterpret_cast<std::uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
      }
      offset += chunk.size();
    }
    return {nullptr, 0};
  }
};

std::unique_ptr<ServerConnection> ServerConnection::accept(const ServerSettings& settings,
                                                           std::span<const std::uint8_t> datagram,
                                                           const Endpoint& local, const Endpoint& remote,
                                                           Timestamp now) {
  ngtcp2_pkt_hd header;
  if (ngtcp2_accept(&header, datagram.data(), datagram.size()) != 0) return nullptr;

  auto impl = std::make_unique<Impl>(settings, local, remote);
  auto tls = server_tls_session(settings.credentials, settings.alpn);
  if (!std::holds_alternative<TlsSession>(tls)) return nullptr;
  impl->link.attach(std::move(std::get<TlsSession>(tls)));

  ngtcp2_callbacks callbacks{};
  set_standard_callbacks(callbacks, true);
  callbacks.recv_stream_data = Impl::recv_stream_data;
  callbacks.acked_stream_data_offset = Impl::acked_stream_data_offset;
  callbacks.stream_close = Impl::stream_close;
  callbacks.stream_stop_sending = Impl::stream_stop_sending;
  callbacks.extend_max_local_streams_uni = Impl::extend_max_local_streams_uni;
  callbacks.extend_max_stream_data = Impl::extend_max_stream_data;

  const ngtcp2_settings transport = QuicConnection::default_settings(now);
  ngtcp2_transport_params params = QuicConnection::default_params(settings.idle_timeout);
  params.initial_max_streams_bidi = 1;
  params.initial_max_streams_uni = 0;
  params.initial_max_stream_data_bidi_remote = kControlWindow;
  params.initial_max_data = kControlWindow;
  params.original_dcid = header.dcid;
  params.original_dcid_present = 1;

  if (impl->link.open_server(header, random_cid(), callbacks, transport, params, impl.get()) != 0) {
    return nullptr;
  }
  std::unique_ptr<ServerConnection> connection(new ServerConnection(std::move(impl)));
  connection->on_datagram(datagram, now);
  return connection;
}

ServerConnection::ServerConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerConnection::~ServerConnection() = default;

void ServerConnection::on_datagram(std::span<const std::uint8_t> datagram, Timestamp now) {
  if (impl_->dead) return;
  ngtcp2_pkt_info info{};
  const int rv =
      ngtcp2_conn_read_pkt(impl_->link.conn, &impl_->link.path, &info, datagram.data(), datagram.size(), now);
  if (rv != 0) impl_->fail(rv, now);
}

void ServerConnection::on_expiry(Timestamp now) {
  if (impl_->dead) return;
  const int rv = ngtcp2_conn_handle_expiry(impl_->link.conn, now);
  if (rv != 0) impl_->fail(rv, now);
}

std::span<const std::uint8_t> ServerConnection::next_datagram(Timestamp now) {
  if (impl_->dead) return impl_->link.take_close_packet();
  return impl_->write(now);
}

Timestamp ServerConnection::expiry() const {
  return impl_->dead ? kNoExpiry : ngtcp2_conn_get_expiry(impl_->link.conn);
}

void ServerConnection::send_message(std::string_view payload, std::function<void()> delivered) {
  std::string bytes(4, '\0');
  const auto size = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i)
    bytes[static_cast<std::size_t>(i)] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
  bytes.append(payload);
  impl_->waiting.push_back({std::move(bytes), true, 0, std::move(delivered)});
  impl_->open_waiting_streams();
}

void ServerConnection::send_stream(std::string bytes, bool finish) {
  impl_->waiting.push_back({std::move(bytes), finish, 0, {}});
  impl_->open_waiting_streams();
}

std::size_t ServerConnection::streams_in_flight() const {
  return impl_->waiting.size() + impl_->open.size();
}

void ServerConnection::close(std::uint64_t code, std::string_view reason, Timestamp now) {
  if (impl_->dead) return;
  impl_->dead = true;
  ngtcp2_ccerr error;
  ngtcp2_ccerr_default(&error);
  ngtcp2_ccerr_set_application_error(&error, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                     reason.size());
  impl_->link.write_close(error, now);
}

const std::optional<std::string>& ServerConnection::auth_line() const {
  return impl_->auth_line;
}
bool ServerConnection::authenticated() const {
  return impl_->authenticated;
}
std::size_t ServerConnection::pongs() const {
  return impl_->pongs;
}
const std::optional<ServerConnection::ClientClose>& ServerConnection::client_close() const {
  return impl_->client_close;
}
bool ServerConnection::finished() const {
  return impl_->dead;
}

vembrolix::common::Result<TlsCredentials> server_credentials(const std::string& cert_file,
                                                             const std::string& key_file) {
  using vembrolix::common::Error;
  gnutls_certificate_credentials_t raw = nullptr;
  int rc = gnutls_certificate_allocate_credentials(&raw);
  if (rc != 0) return Error{gnutls_strerror(rc)};
  TlsCredentials credentials(raw);
  rc = gnutls_certificate_set_x509_key_file(raw, cert_file.c_str(), key_file.c_str(), GNUTLS_X509_FMT_PEM);
  if (rc != 0) return Error{"cannot load " + cert_file + " and " + key_file + ": " + gnutls_strerror(rc)};
  return credentials;
}

}  // namespace orlenta::feed::quic
