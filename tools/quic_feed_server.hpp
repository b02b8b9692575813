#pragma once

// The server side of one QUIC alert connection, as a state machine over ngtcp2 without any I/O (the
// mirror of the consumer's quic::Session): it answers the authentication line on the client's control
// stream, counts the pong lines, and sends each message on a stream of its own. orlenta-feed drives it
// with a UDP socket; the consumer's unit tests drive it in memory.

#include <gnutls/gnutls.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "orlenta/quic/quic_connection.hpp"
#include "orlenta/quic/quic_protocol.hpp"
#include "orlenta/quic/quic_session.hpp"
#include "orlenta/quic/quic_tls.hpp"

namespace orlenta::feed::quic {

using orlenta::quic::Endpoint;
using orlenta::quic::Timestamp;

struct ServerSettings {
  gnutls_certificate_credentials_t credentials = nullptr;  // the server's chain and key
  std::string api_key;                                     // empty: every key is accepted
  std::string alpn = std::string(orlenta::quic::kAlpn);
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
  // Misbehaviours for the consumer's tests: a server that never answers the authentication line, and
  // one that never gives the control stream credit back (its pongs are never read).
  bool answers_auth = true;
  bool reads_control_stream = true;
};

class ServerConnection {
 public:
  // A connection for the client whose first datagram this is; nothing when it is not a client's
  // Initial packet.
  static std::unique_ptr<ServerConnection> accept(const ServerSettings& settings,
                                                  std::span<const std::uint8_t> datagram,
                                                  const Endpoint& local, const Endpoint& remote,
                                                  Timestamp now);
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  void on_datagram(std::span<const std::uint8_t> datagram, Timestamp now);
  void on_expiry(Timestamp now);
  std::span<const std::uint8_t> next_datagram(Timestamp now);
  Timestamp expiry() const;

  // One message on a stream of its own: the 4-byte big-endian length, the payload, the end.
  // `delivered` runs once the client has acknowledged all of it.
  void send_message(std::string_view payload, std::function<void()> delivered = {});
  // Any bytes on a stream of their own, ending it or not (for tests of malformed streams).
  void send_stream(std::string bytes, bool finish = true);
  // Streams queued or not yet acknowledged by the client.
  std::size_t streams_in_flight() const;
  // Closes the connection with an application error code and reason.
  void close(std::uint64_t code, std::string_view reason, Timestamp now);

  // The authentication line the client sent (without its line feed), once it has come.
  const std::optional<std::string>& auth_line() const;
  bool authenticated() const;
  std::size_t pongs() const;
  // The client closed the connection (its application error code and reason), or it is gone.
  struct ClientClose {
    std::uint64_t code = 0;
    std::string reason;
  };
  const std::optional<ClientClose>& client_close() const;
  bool finished() const;  // nothing more will be sent or received

 private:
  struct Impl;
  explicit ServerConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The server's chain and key, from PEM files.
vembrolix::common::Result<orlenta::quic::TlsCredentials> server_credentials(const std::string& cert_file,
                                                                            const std::string& key_file);

}  // namespace orlenta::feed::quic
