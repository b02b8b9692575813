#pragma once

// One QUIC connection to the alert service as a state machine over ngtcp2, without any I/O: the
// caller hands it the datagrams that arrive and the time, sends the datagrams it produces, calls it
// back when its expiry comes, and carries out its outputs (log lines and events) in order. So a test
// can drive a whole session with datagrams and a clock of its own.
//
//   handshaking ──confirmed──▶ authenticating ──"ok"──▶ receiving
//        │                          │                      │
//        └──── failure, shutdown ───┴──────────────────────┴──▶ ended
//
// Handshaking: the TLS 1.3 handshake (ALPN vembrolix-alerts, the server's chain and name checked).
// Authenticating: the control stream carries the authentication line; the response line must
// contain "ok" and come within the auth timeout. Receiving: every stream the server opens carries one
// length-prefixed message; they are handled one at a time in the order they were opened, and their
// flow-control credit is given back as they are read. A shutdown closes the connection with application error
// 0, "shutdown".

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "orlenta/quic/quic_url.hpp"
#include "orlenta/runtime/events.hpp"
#include "orlenta/runtime/log_line.hpp"
#include "vembrolix/common/error.hpp"

namespace orlenta::quic {

// Nanoseconds on a monotonic clock; the session reads no clock of its own.
using Timestamp = std::uint64_t;
inline constexpr Timestamp kNoExpiry = UINT64_MAX;

// The transport's own timers: without them a client whose server is down, or vanishes, waits for ever.
struct Timeouts {
  std::chrono::nanoseconds handshake = std::chrono::seconds(10);
  std::chrono::nanoseconds idle = std::chrono::seconds(30);        // nothing heard from the server
  std::chrono::nanoseconds keep_alive = std::chrono::seconds(10);  // a PING after this much quiet
  std::chrono::nanoseconds auth = std::chrono::seconds(10);        // for the answer to the auth line
};

struct SessionSettings {
  Endpoint local;     // where the datagrams leave from
  QuicTarget server;  // where they go, and the name the certificate must carry
  std::optional<std::string> api_key;
  Timeouts timeouts;
  runtime::MessageTap tap;  // told of each alert stream's message, when set
};

class Session {
 public:
  enum class State { handshaking, authenticating, receiving, ended };
  using Output = std::variant<runtime::LogLine, runtime::ConsumerEvent>;

  // A session with its first datagram ready to send, or the TLS or QUIC set-up's failure.
  static vembrolix::common::Result<std::unique_ptr<Session>> start(const SessionSettings& settings,
                                                                   Timestamp now);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void on_datagram(std::span<const std::uint8_t> datagram, Timestamp now);
  // Call when the time expiry() named has come.
  void on_expiry(Timestamp now);
  // The socket reported an error (an ICMP port unreachable shows up as "Connection refused").
  void on_socket_error(const std::string& text);
  // The quit: the connection is closed with application error 0 and the reason "shutdown".
  void on_shutdown(Timestamp now);

  // The next log line or event, in the order they arose.
  std::optional<Output> next_output();
  // The next datagram to send (valid until the next call); empty when there is nothing more for now.
  std::span<const std::uint8_t> next_datagram(Timestamp now);
  // When on_expiry is due; kNoExpiry for never.
  Timestamp expiry() const;

  State state() const;
  // Once ended (and only then): the failure, or nothing when the shutdown ended it.
  const std::optional<vembrolix::common::Error>& failure() const;

 private:
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orlenta::quic
