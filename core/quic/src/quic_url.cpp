#include "orlenta/quic/quic_url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <system_error>

#include "orlenta/runtime/name_lookup.hpp"

namespace orlenta::quic {

namespace {

namespace ip = boost::asio::ip;
using vembrolix::common::Error;
using vembrolix::common::Result;

constexpr std::string_view kScheme = "quic://";

// A port as a socket address carries it: decimal digits only, at most 65535.
std::optional<std::uint16_t> strict_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "a.b.c.d:port" or "[v6]:port" as a whole, or nothing.
std::optional<Endpoint> socket_address(std::string_view text) {
  std::string address;
  std::string_view port_text;
  int family = AF_INET;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    address = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    family = AF_INET6;
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    address = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  const auto port = strict_port(port_text);
  if (!port) return std::nullopt;
  if (family == AF_INET) {
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) != 1) return std::nullopt;
    return Endpoint(ip::address_v4(ntohl(v4.s_addr)), *port);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return std::nullopt;
  ip::address_v6::bytes_type bytes{};
  std::memcpy(bytes.data(), v6.s6_addr, bytes.size());
  return Endpoint(ip::address_v6(bytes), *port);
}

// An unsigned 16-bit decimal number with an optional leading "+", digit by digit, so that the first
// fault met decides the reason.
Result<std::uint16_t> parse_port(std::string_view text) {
  const Error invalid{"invalid digit found in string"};
  if (text.empty()) return Error{"cannot parse integer from empty string"};
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return invalid;
  }
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return invalid;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return Error{"number too large to fit in target type"};
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Resolution resolve_with_system(const std::string& host, std::uint16_t port) {
  return runtime::lookup_addresses<Endpoint>(host, std::to_string(port), SOCK_DGRAM);
}

Result<QuicTarget> parse_quic_url(std::string_view url, const Resolver& resolve) {
  if (!url.starts_with(kScheme)) return Error{"QUIC URL must start with quic://"};
  const std::string_view rest = url.substr(kScheme.size());

  if (const auto address = socket_address(rest)) {
    return QuicTarget{*address, address->address().to_string()};
  }

  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return Error{"QUIC URL must include port: " + std::string(rest)};
  const std::string host(rest.substr(0, colon));
  const std::string_view port_text = rest.substr(colon + 1);
  const auto port = parse_port(port_text);
  if (const auto* reason = std::get_if<Error>(&port)) {
    return Error{"Invalid port '" + std::string(port_text) + "': " + reason->text};
  }

  Resolution resolved = resolve(host, std::get<std::uint16_t>(port));
  if (const auto* failure = std::get_if<Error>(&resolved)) {
    return Error{"DNS resolution failed for '" + host + "': " + failure->text, failure->code};
  }
  const auto& addresses = std::get<std::vector<Endpoint>>(resolved);
  if (addresses.empty()) return Error{"No addresses found for '" + host + "'"};
  return QuicTarget{addresses.front(), host};
}

std::string format_endpoint(const Endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string port = std::to_string(endpoint.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

}  // namespace orlenta::quic
