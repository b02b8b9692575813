#include "orlenta/app/error_chain.hpp"

#include <fmt/format.h>

#include "vembrolix/common/log.hpp"

namespace orlenta::app {

// Causes carry outside text (a broker's reply, a server's reason): escaped like a log line's.
std::string ErrorChain::report() const {
  using vembrolix::common::log::escape_outside;
  std::string text = fmt::format("Error: {}\n", escape_outside(messages_.front()));
  if (messages_.size() == 1) return text;
  text += "\nCaused by:\n";
  const bool numbered = messages_.size() > 2;
  for (std::size_t i = 1; i < messages_.size(); ++i) {
    if (numbered) {
      text += fmt::format("    {}: {}\n", i - 1, escape_outside(messages_[i]));
    } else {
      text += fmt::format("    {}\n", escape_outside(messages_[i]));
    }
  }
  return text;
}

}  // namespace orlenta::app
