#include "orlenta/quic/quic_tls.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstdlib>
#include <string_view>

namespace orlenta::quic {

namespace {

using vembrolix::common::Error;
using vembrolix::common::Result;

Error gnutls_failure(std::string_view what, int rc) {
  return Error{fmt::format("{}: {}", what, gnutls_strerror(rc))};
}

bool is_ip_literal(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

Result<TlsSession> new_session(unsigned flags, gnutls_certificate_credentials_t credentials,
                               std::string_view alpn, unsigned alpn_flags) {
  gnutls_session_t raw = nullptr;
  int rc = gnutls_init(&raw, flags);
  if (rc != 0) return gnutls_failure("TLS session", rc);
  TlsSession session(raw);
  rc = (flags & GNUTLS_SERVER) != 0 ? ngtcp2_crypto_gnutls_configure_server_session(raw)
                                    : ngtcp2_crypto_gnutls_configure_client_session(raw);
  if (rc != 0) return Error{"TLS session: cannot set up QUIC"};
  rc = gnutls_priority_set_direct(raw, kTlsPriority, nullptr);
  if (rc != 0) return gnutls_failure("TLS priorities", rc);
  rc = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, credentials);
  if (rc != 0) return gnutls_failure("TLS credentials", rc);
  gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                          static_cast<unsigned>(alpn.size())};
  rc = gnutls_alpn_set_protocols(raw, &protocol, 1, alpn_flags);
  if (rc != 0) return gnutls_failure("TLS ALPN", rc);
  return session;
}

void random_callback(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
  fill_random(dest, size);
}

int new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
  fill_random(cid->data, cidlen);
  cid->datalen = cidlen;
  fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

}  // namespace

Result<TlsCredentials> client_credentials() {
  gnutls_certificate_credentials_t raw = nullptr;
  int rc = gnutls_certificate_allocate_credentials(&raw);
  if (rc != 0) return gnutls_failure("TLS credentials", rc);
  TlsCredentials credentials(raw);
  const char* cert_file = std::getenv("SSL_CERT_FILE");
  if (cert_file != nullptr && *cert_file != '\0') {
    rc = gnutls_certificate_set_x509_trust_file(raw, cert_file, GNUTLS_X509_FMT_PEM);
    if (rc < 0) return gnutls_failure(fmt::format("cannot load the trusted roots from {}", cert_file), rc);
  } else {
    rc = gnutls_certificate_set_x509_system_trust(raw);
    if (rc < 0) return gnutls_failure("cannot load the system's trusted roots", rc);
  }
  return credentials;
}

Result<TlsSession> client_tls_session(gnutls_certificate_credentials_t credentials,
                                      const std::string& server_name, std::string_view alpn) {
  auto made = new_session(GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA, credentials,
                          alpn, 0);
  if (auto* session = std::get_if<TlsSession>(&made)) {
    if (!is_ip_literal(server_name)) {
      const int rc =
          gnutls_server_name_set(session->get(), GNUTLS_NAME_DNS, server_name.data(), server_name.size());
      if (rc != 0) return gnutls_failure("TLS server name", rc);
    }
    // Without this GnuTLS checks nothing: the chain against the roots and the name (or address). It
    // keeps the pointer, not a copy.
    gnutls_session_set_verify_cert(session->get(), server_name.c_str(), 0);
  }
  return made;
}

Result<TlsSession> server_tls_session(gnutls_certificate_credentials_t credentials, std::string_view alpn) {
  return new_session(GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA, credentials,
                     alpn, GNUTLS_ALPN_MANDATORY);
}

std::optional<std::string> certificate_refusal(gnutls_session_t session) {
  const unsigned status = gnutls_session_get_verify_cert_status(session);
  if (status == 0) return std::nullopt;
  gnutls_datum_t text{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) != 0) {
    return fmt::format("status {:#x}", status);
  }
  std::string out(reinterpret_cast<const char*>(text.data), text.size);
  gnutls_free(text.data);
  while (!out.empty() && (out.back() == ' ' || out.back() == '\0')) out.pop_back();
  return out;
}

bool alpn_selected(gnutls_session_t session, std::string_view alpn) {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) return false;
  return std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) == alpn;
}

void fill_random(std::uint8_t* data, std::size_t size) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, data, size) != 0) std::abort();  // no randomness: nothing is safe
}

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = NGTCP2_MAX_CIDLEN;
  fill_random(cid.data, cid.datalen);
  return cid;
}

void set_standard_callbacks(ngtcp2_callbacks& callbacks, bool server) {
  if (server) {
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.rand = random_callback;
  callbacks.get_new_connection_id = new_connection_id;
}

std::string describe_close(const ngtcp2_ccerr& error, std::string_view by) {
  const std::string_view reason(reinterpret_cast<const char*>(error.reason), error.reasonlen);
  const std::string suffix = reason.empty() ? std::string() : fmt::format(" ({})", reason);
  switch (error.type) {
    case NGTCP2_CCERR_TYPE_APPLICATION:
      return fmt::format("closed by {}: application error {}{}", by, error.error_code, suffix);
    case NGTCP2_CCERR_TYPE_TRANSPORT:
      if (error.error_code >= NGTCP2_CRYPTO_ERROR && error.error_code <= NGTCP2_CRYPTO_ERROR + 0xff) {
        const auto alert = static_cast<gnutls_alert_description_t>(error.error_code - NGTCP2_CRYPTO_ERROR);
        const char* name = gnutls_alert_get_name(alert);
        return fmt::format("closed by {}: TLS alert {} ({}){}", by, static_cast<unsigned>(alert),
                           name != nullptr ? name : "unknown", suffix);
      }
      return fmt::format("closed by {}: transport error {:#x}{}", by, error.error_code, suffix);
    default:
      return fmt::format("closed by {}{}", by, suffix);
  }
}

}  // namespace orlenta::quic
