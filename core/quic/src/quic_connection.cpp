#include "orlenta/quic/quic_connection.hpp"

#include <cstring>

namespace orlenta::quic {

QuicConnection::QuicConnection(const Endpoint& local, const Endpoint& remote) {
  std::memcpy(&local_address, local.data(), local.size());
  std::memcpy(&remote_address, remote.data(), remote.size());
  path.local = {reinterpret_cast<ngtcp2_sockaddr*>(&local_address),
                static_cast<ngtcp2_socklen>(local.size())};
  path.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&remote_address),
                 static_cast<ngtcp2_socklen>(remote.size())};
}

QuicConnection::~QuicConnection() {
  if (conn != nullptr) ngtcp2_conn_del(conn);
}

ngtcp2_settings QuicConnection::default_settings(ngtcp2_tstamp now) {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now;
  settings.max_tx_udp_payload_size = kMaxDatagram;
  return settings;
}

ngtcp2_transport_params QuicConnection::default_params(std::chrono::nanoseconds idle_timeout) {
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.max_idle_timeout = static_cast<ngtcp2_duration>(idle_timeout.count());
  return params;
}

ngtcp2_conn* QuicConnection::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicConnection*>(ref->user_data)->conn;
}

void QuicConnection::attach(TlsSession session) {
  tls = std::move(session);
  conn_ref = {get_conn, this};
  gnutls_session_set_ptr(tls.get(), &conn_ref);
}

int QuicConnection::open_client(const ngtcp2_cid& destination, const ngtcp2_cid& source,
                                const ngtcp2_callbacks& callbacks, const ngtcp2_settings& settings,
                                const ngtcp2_transport_params& params, void* user_data) {
  const int rv = ngtcp2_conn_client_new(&conn, &destination, &source, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                        &settings, &params, nullptr, user_data);
  if (rv == 0) ngtcp2_conn_set_tls_native_handle(conn, tls.get());
  return rv;
}

int QuicConnection::open_server(const ngtcp2_pkt_hd& initial, const ngtcp2_cid& source,
                                const ngtcp2_callbacks& callbacks, const ngtcp2_settings& settings,
                                const ngtcp2_transport_params& params, void* user_data) {
  const int rv = ngtcp2_conn_server_new(&conn, &initial.scid, &source, &path, initial.version, &callbacks,
                                        &settings, &params, nullptr, user_data);
  if (rv == 0) ngtcp2_conn_set_tls_native_handle(conn, tls.get());
  return rv;
}

void QuicConnection::write_close(const ngtcp2_ccerr& error, ngtcp2_tstamp now) {
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  const auto written = ngtcp2_conn_write_connection_close(conn, &storage.path, &info, packet.data(),
                                                          packet.size(), &error, now);
  if (written > 0) close_packet_.assign(packet.begin(), packet.begin() + written);
}

std::span<const std::uint8_t> QuicConnection::take_close_packet() {
  if (close_packet_taken_ || close_packet_.empty()) return {};
  close_packet_taken_ = true;
  return close_packet_;
}

}  // namespace orlenta::quic
