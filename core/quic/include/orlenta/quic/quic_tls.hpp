#pragma once

// What every QUIC endpoint of this code base sets up the same way on ngtcp2 and GnuTLS: the TLS 1.3
// priorities, the trusted roots, the ALPN, the crypto callbacks, random numbers and connection IDs.
// The consumer's session uses it, and so does the local feed's server.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "vembrolix/common/error.hpp"

namespace orlenta::quic {

// TLS 1.3 only, the QUIC cipher suites; QUIC has no middlebox compatibility mode.
inline constexpr const char* kTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

struct TlsSessionDeleter {
  void operator()(gnutls_session_t session) const noexcept { gnutls_deinit(session); }
};
using TlsSession = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, TlsSessionDeleter>;

struct TlsCredentialsDeleter {
  void operator()(gnutls_certificate_credentials_t credentials) const noexcept {
    gnutls_certificate_free_credentials(credentials);
  }
};
using TlsCredentials =
    std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, TlsCredentialsDeleter>;

// The roots a client trusts: those in the file SSL_CERT_FILE names when it is set (and only those),
// the system store otherwise; the same rule as every TLS connection of the program.
vembrolix::common::Result<TlsCredentials> client_credentials();

// A client session that offers `alpn` and checks the server's chain and its name (a host name, or an
// IP address against the certificate's addresses); server name indication for host names only.
vembrolix::common::Result<TlsSession> client_tls_session(gnutls_certificate_credentials_t credentials,
                                                         const std::string& server_name,
                                                         std::string_view alpn);

// A server session that presents `credentials` and insists on `alpn`.
vembrolix::common::Result<TlsSession> server_tls_session(gnutls_certificate_credentials_t credentials,
                                                         std::string_view alpn);

// Why the peer's certificate was refused, when it was.
std::optional<std::string> certificate_refusal(gnutls_session_t session);
// True when the handshake settled on `alpn`.
bool alpn_selected(gnutls_session_t session, std::string_view alpn);

void fill_random(std::uint8_t* data, std::size_t size);
ngtcp2_cid random_cid();

// The callbacks that the crypto helper library provides (for a client or a server) plus random
// numbers and new connection IDs; the application's own are left to the caller.
void set_standard_callbacks(ngtcp2_callbacks& callbacks, bool server);

// "closed by the server: application error 0 (shutdown)", "... TLS alert 120 (...)" and the like.
std::string describe_close(const ngtcp2_ccerr& error, std::string_view by);

}  // namespace orlenta::quic
