// A QUIC URL from the command line, the environment or the configuration file. Names are "resolved"
// by a stand-in, so a run never waits on the system's resolver.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orlenta/quic/quic_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orlenta::quic;
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const auto resolve = [](const std::string& host, std::uint16_t port) -> Resolution {
    if (host.empty() || host.size() % 3 == 0) return vembrolix::common::Error{"name not known"};
    if (host.size() % 3 == 1) return std::vector<Endpoint>{};
    return std::vector<Endpoint>{Endpoint(boost::asio::ip::make_address_v4("192.0.2.1"), port)};
  };
  const auto parsed = parse_quic_url(url, resolve);
  if (const auto* target = std::get_if<QuicTarget>(&parsed)) {
    if (format_endpoint(target->address).empty()) __builtin_trap();
  } else if (std::get<vembrolix::common::Error>(parsed).text.empty()) {
    __builtin_trap();  // every failure says why
  }
  return 0;
}
