#include "error_chain.hpp"

#include <fmt/format.h>

namespace orlenta::tui {

std::string ErrorChain::report() const {
  std::string text = fmt::format("Error: {}\n", messages_.front());
  if (messages_.size() == 1) return text;
  text += "\nCaused by:\n";
  const bool numbered = messages_.size() > 2;
  for (std::size_t i = 1; i < messages_.size(); ++i) {
    if (numbered) {
      text += fmt::format("    {}: {}\n", i - 1, messages_[i]);
    } else {
      text += fmt::format("    {}\n", messages_[i]);
    }
  }
  return text;
}

}  // namespace orlenta::tui
