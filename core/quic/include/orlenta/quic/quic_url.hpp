#pragma once

// Where a quic://host:port URL points: the server's socket address and the name its certificate must
// carry.

#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vembrolix/common/error.hpp"

namespace orlenta::quic {

using Endpoint = boost::asio::ip::udp::endpoint;

struct QuicTarget {
  Endpoint address;
  std::string server_name;  // the host as written in the URL; an IP literal's text for an address

  friend bool operator==(const QuicTarget&, const QuicTarget&) = default;
};

// The addresses of a host and port, or the resolver's failure.
using Resolution = vembrolix::common::Result<std::vector<Endpoint>>;
using Resolver = std::function<Resolution(const std::string& host, std::uint16_t port)>;

// The system resolver (getaddrinfo), in the order it returns the addresses.
Resolution resolve_with_system(const std::string& host, std::uint16_t port);

// "quic://" and then either a socket address (IPv4, or IPv6 in brackets, with a port), used without a
// name lookup, or host:port split at the last colon, the host resolved and its first address used.
// On failure the text says why, as in "QUIC URL must include port: alerts.example".
vembrolix::common::Result<QuicTarget> parse_quic_url(std::string_view url,
                                                     const Resolver& resolve = resolve_with_system);

// "203.0.113.7:4433", or an IPv6 address in brackets: "[::1]:4433".
std::string format_endpoint(const Endpoint& endpoint);

}  // namespace orlenta::quic
