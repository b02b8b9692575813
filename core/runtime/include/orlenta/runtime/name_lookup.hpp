#pragma once

// Name lookups for the transports: the system resolver, and a blocking call on a thread of its own
// that a quit can cancel. Included by the transports' drivers only (it brings Asio in).

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "vembrolix/common/completion.hpp"
#include "vembrolix/common/error.hpp"

namespace orlenta::runtime {

// The addresses of `host` for `service` (a port number as text) as the system resolver returns them,
// in its order, or its failure (the system's error when it names one). `socket_type` is SOCK_STREAM
// or SOCK_DGRAM; `Endpoint` an Asio endpoint of the matching protocol.
template <typename Endpoint>
vembrolix::common::Result<std::vector<Endpoint>> lookup_addresses(const std::string& host,
                                                                  const std::string& service,
                                                                  int socket_type) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socket_type;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    if (rc != EAI_SYSTEM) return vembrolix::common::Error{::gai_strerror(rc)};
    const std::error_code failure(errno, std::system_category());
    return vembrolix::common::Error{failure.message(), failure};
  }
  std::vector<Endpoint> endpoints;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    Endpoint endpoint;
    if (entry->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoint.resize(entry->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(list);
  return endpoints;
}

// A blocking call (a name lookup) on a thread of its own, awaited: its result, or nothing when the
// awaiter was cancelled first (a quit, a connect time limit). The system resolver cannot be
// interrupted, and Asio's own resolver would make the end of the runtime wait for a name server that
// does not answer; so a cancelled call is left to finish by itself, holding nothing of the caller's
// (its completion lets go of the caller's executor when cancelled) and dropping its result.
template <typename Result>
boost::asio::awaitable<std::optional<Result>> call_on_own_thread(std::function<Result()> work) {
  namespace common = vembrolix::common;
  auto start = [&work](const common::CompletionPtr<std::optional<Result>>& done) {
    std::thread([done, work = std::move(work)] { done->complete(work()); }).detach();
  };
  const common::OnCancel<std::optional<Result>> on_cancel{std::nullopt};
  co_return co_await common::await_completion<std::optional<Result>>(start, on_cancel);
}

}  // namespace orlenta::runtime
