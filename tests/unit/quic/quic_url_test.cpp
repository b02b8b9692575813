// parse_quic_url: the prefix, socket-address literals without a lookup, the last-colon split, the
// port's rules and reasons, and what the resolver's answer becomes. The resolver is a stand-in here
// (a table), except in the one case that asks the system for localhost.

#include "orlenta/quic/quic_url.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace orlenta::quic {
namespace {

namespace ip = boost::asio::ip;

Endpoint v4(const char* address, std::uint16_t port) {
  return {ip::make_address_v4(address), port};
}
Endpoint v6(const char* address, std::uint16_t port) {
  return {ip::make_address_v6(address), port};
}

// Answers for a few names; every other name is unknown.
Resolution table_resolver(const std::string& host, std::uint16_t port) {
  if (host == "alerts.example")
    return std::vector<Endpoint>{v4("203.0.113.7", port), v6("2001:db8::7", port)};
  if (host == "six.example") return std::vector<Endpoint>{v6("2001:db8::6", port), v4("203.0.113.6", port)};
  if (host == "empty.example") return std::vector<Endpoint>{};
  return vembrolix::common::Error{"Name or service not known"};
}

// The target, or the failure's text.
std::variant<QuicTarget, std::string> outcome(const vembrolix::common::Result<QuicTarget>& parsed) {
  if (const auto* target = std::get_if<QuicTarget>(&parsed)) return *target;
  return std::get<vembrolix::common::Error>(parsed).text;
}

struct Case {
  const char* url;
  std::variant<QuicTarget, std::string> expected;
};

TEST(ParseQuicUrl, TableOfCases) {
  const std::vector<Case> cases{
      // Socket addresses: no lookup (the table resolver knows no IP text), the address as the name.
      {"quic://127.0.0.1:4433", QuicTarget{v4("127.0.0.1", 4433), "127.0.0.1"}},
      {"quic://[::1]:4433", QuicTarget{v6("::1", 4433), "::1"}},
      {"quic://[2001:0db8:0000::0001]:443", QuicTarget{v6("2001:db8::1", 443), "2001:db8::1"}},
      {"quic://0.0.0.0:0", QuicTarget{v4("0.0.0.0", 0), "0.0.0.0"}},
      // Host names: the first address of the resolver, whatever its family; the name as written.
      {"quic://alerts.example:4433", QuicTarget{v4("203.0.113.7", 4433), "alerts.example"}},
      {"quic://six.example:4433", QuicTarget{v6("2001:db8::6", 4433), "six.example"}},
      {"quic://alerts.example:+4433", QuicTarget{v4("203.0.113.7", 4433), "alerts.example"}},
      {"quic://alerts.example:065535", QuicTarget{v4("203.0.113.7", 65535), "alerts.example"}},
      // The prefix is exact and lower case.
      {"QUIC://alerts.example:4433", "QUIC URL must start with quic://"},
      {"quic:/alerts.example:4433", "QUIC URL must start with quic://"},
      {"https://alerts.example:4433", "QUIC URL must start with quic://"},
      {"", "QUIC URL must start with quic://"},
      // The port: present, decimal, at most 65535; the first fault decides the reason.
      {"quic://alerts.example", "QUIC URL must include port: alerts.example"},
      {"quic://", "QUIC URL must include port: "},
      {"quic://alerts.example:", "Invalid port '': cannot parse integer from empty string"},
      {"quic://alerts.example:70000", "Invalid port '70000': number too large to fit in target type"},
      {"quic://alerts.example:65536", "Invalid port '65536': number too large to fit in target type"},
      {"quic://alerts.example:99999x", "Invalid port '99999x': number too large to fit in target type"},
      {"quic://alerts.example:4433/alerts", "Invalid port '4433/alerts': invalid digit found in string"},
      {"quic://alerts.example:+", "Invalid port '+': invalid digit found in string"},
      {"quic://alerts.example:-1", "Invalid port '-1': invalid digit found in string"},
      {"quic://alerts.example: 443", "Invalid port ' 443': invalid digit found in string"},
      {"quic://127.0.0.1:70000", "Invalid port '70000': number too large to fit in target type"},
      // The split is at the last colon: an IPv6 literal without a port loses its tail.
      {"quic://[::1]", "Invalid port '1]': invalid digit found in string"},
      {"quic://[::1]:+4433", "DNS resolution failed for '[::1]': Name or service not known"},
      // The resolver's verdicts.
      {"quic://nowhere.example:4433",
       "DNS resolution failed for 'nowhere.example': Name or service not known"},
      {"quic://empty.example:4433", "No addresses found for 'empty.example'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(outcome(parse_quic_url(c.url, table_resolver)), c.expected);
  }
}

TEST(ParseQuicUrl, AskTheSystemResolverForANameAndKeepTheNameAsWritten) {
  const auto parsed = parse_quic_url("quic://localhost:4433");
  ASSERT_TRUE(std::holds_alternative<QuicTarget>(parsed)) << std::get<vembrolix::common::Error>(parsed).text;
  const auto& target = std::get<QuicTarget>(parsed);
  EXPECT_EQ(target.server_name, "localhost");
  EXPECT_TRUE(target.address.address().is_loopback());
  EXPECT_EQ(target.address.port(), 4433);
}

TEST(FormatEndpoint, BracketsAnIpv6Address) {
  EXPECT_EQ(format_endpoint(v4("203.0.113.7", 4433)), "203.0.113.7:4433");
  EXPECT_EQ(format_endpoint(v6("::1", 4433)), "[::1]:4433");
}

}  // namespace
}  // namespace orlenta::quic
