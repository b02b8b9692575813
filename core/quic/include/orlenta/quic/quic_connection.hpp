#pragma once

// What a client and a server connection of this code base hold and set up the same way on ngtcp2: the
// path between the two addresses, the TLS session joined to the connection, the transport settings
// both start from, the buffer that packets are written into, and the closing packet that goes out
// once. The consumer's session uses it, and so does the local feed's server.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orlenta/quic/quic_tls.hpp"
#include "orlenta/quic/quic_url.hpp"

namespace orlenta::quic {

// The largest UDP payload either side sends.
inline constexpr std::size_t kMaxDatagram = 1452;

struct QuicConnection {
  // The path points into copies of the two addresses: a connection never moves.
  QuicConnection(const Endpoint& local, const Endpoint& remote);
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // The library's defaults, the clock's start and the datagram size; each side adds its own.
  static ngtcp2_settings default_settings(ngtcp2_tstamp now);
  static ngtcp2_transport_params default_params(std::chrono::nanoseconds idle_timeout);

  // Joins the TLS session to the connection that open_client or open_server makes next.
  void attach(TlsSession session);
  // ngtcp2's error, or 0 once `conn` is made; its callbacks get `user_data`.
  int open_client(const ngtcp2_cid& destination, const ngtcp2_cid& source, const ngtcp2_callbacks& callbacks,
                  const ngtcp2_settings& settings, const ngtcp2_transport_params& params, void* user_data);
  // For the client whose Initial packet has `initial` as its header.
  int open_server(const ngtcp2_pkt_hd& initial, const ngtcp2_cid& source, const ngtcp2_callbacks& callbacks,
                  const ngtcp2_settings& settings, const ngtcp2_transport_params& params, void* user_data);

  // Writes the CONNECTION_CLOSE for `error` as the closing packet.
  void write_close(const ngtcp2_ccerr& error, ngtcp2_tstamp now);
  // The closing packet, once; empty after that, or when there is none.
  std::span<const std::uint8_t> take_close_packet();

  sockaddr_storage local_address{};
  sockaddr_storage remote_address{};
  ngtcp2_path path{};
  TlsSession tls;
  ngtcp2_crypto_conn_ref conn_ref{};
  ngtcp2_conn* conn = nullptr;
  std::array<std::uint8_t, kMaxDatagram> packet{};

 private:
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  std::vector<std::uint8_t> close_packet_;
  bool close_packet_taken_ = false;
};

}  // namespace orlenta::quic
