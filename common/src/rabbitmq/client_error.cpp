// The category of the broker's reply codes.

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

}  // namespace

const std::error_category& reply_category() noexcept {
  static const ReplyCategory category;
  return category;
}

}  // namespace vembrolix::rabbitmq
