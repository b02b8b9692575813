// The error categories of the AMQP client's failures.

#include <string>

#include "vembrolix/common/rabbitmq/client.hpp"
#include "vembrolix/common/rabbitmq/rules.hpp"

namespace vembrolix::rabbitmq {

namespace {

class ReplyCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "amqp.reply"; }
  std::string message(int code) const override { return std::string(reply_code_name(code)); }
};

class ClientCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "amqp.client"; }
  std::string message(int code) const override {
    switch (static_cast<ClientErrc>(code)) {
      case ClientErrc::failed:
        return "the connection or the request failed";
      case ClientErrc::cancelled:
        return std::string(kCancelledText);
    }
    return "unknown client error";
  }
};

}  // namespace

const std::error_category& reply_category() noexcept {
  static const ReplyCategory category;
  return category;
}

const std::error_category& client_category() noexcept {
  static const ClientCategory category;
  return category;
}

}  // namespace vembrolix::rabbitmq
