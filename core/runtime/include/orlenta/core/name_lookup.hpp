#pragma once

// Name lookups for the transports: the system resolver, and a blocking call on a thread of its own
// that a quit can walk away from. Included by the transports' drivers only (it brings Asio in).

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace orlenta::core {

// The addresses of `host` for `service` (a port number as text) as the system resolver returns them,
// in its order, or its error text. `socket_type` is SOCK_STREAM or SOCK_DGRAM; `Endpoint` an Asio
// endpoint of the matching protocol.
template <typename Endpoint>
std::variant<std::vector<Endpoint>, std::string> lookup_addresses(const std::string& host,
                                                                  const std::string& service,
                                                                  int socket_type) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socket_type;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    return rc == EAI_SYSTEM ? std::system_category().message(errno) : std::string(::gai_strerror(rc));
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

// A blocking call (a name lookup) on a thread of its own, so that a quit can walk away from a name
// server that does not answer instead of waiting for it; Asio's own resolver would make the end of the
// runtime wait for it. The thread never owns the caller's executor: it is kept here, used under the
// lock, and let go by abandon() or take() on the caller's side while the runtime still runs.
template <typename Result>
class DetachedCall {
 public:
  // Runs `work` on a new thread and posts `done` to `executor` with its result kept here, unless the
  // call was abandoned first.
  static std::shared_ptr<DetachedCall> start(std::function<Result()> work,
                                             boost::asio::any_io_executor executor,
                                             std::function<void()> done) {
    auto call = std::make_shared<DetachedCall>();
    call->executor_ = std::move(executor);
    call->done_ = std::move(done);
    std::thread([call, work = std::move(work)] {
      Result found = work();
      std::lock_guard lock(call->mutex_);
      if (!call->executor_) return;
      call->result_ = std::move(found);
      boost::asio::post(*call->executor_, std::move(call->done_));
      call->forget_caller();
    }).detach();
    return call;
  }

  // Nobody waits any longer: the thread neither posts nor keeps anything of the caller's.
  void abandon() {
    std::lock_guard lock(mutex_);
    forget_caller();
  }

  // The result when it came (and `done` was posted), otherwise nothing; the call is over either way.
  std::optional<Result> take() {
    std::lock_guard lock(mutex_);
    forget_caller();
    return std::exchange(result_, std::nullopt);
  }

 private:
  void forget_caller() {
    executor_.reset();
    done_ = nullptr;
  }

  std::mutex mutex_;
  std::optional<boost::asio::any_io_executor> executor_;
  std::function<void()> done_;
  std::optional<Result> result_;
};

}  // namespace orlenta::core
