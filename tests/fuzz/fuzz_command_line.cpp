// The command line: the input is split at NUL bytes into arguments after the program name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "orlenta/app/cli.hpp"
#include "vembrolix/common/rabbitmq/rules.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The environment fallbacks would make runs depend on the machine.
  for (const char* name :
       {"VEMBROLIX_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY", "PROTOCOL", "QUIC_URL"}) {
    ::unsetenv(name);
  }
  return 0;
}

namespace {

// Every password of every node of a broker list, found in the text as given, is x's once wiped.
void check_wiped(std::string_view given, std::string_view wiped) {
  if (given.size() != wiped.size()) __builtin_trap();
  std::size_t start = 0;
  for (const std::string& url : vembrolix::rabbitmq::split_broker_urls(given)) {
    if (const auto password = vembrolix::rabbitmq::url_password(url)) {
      const auto part = wiped.substr(start + password->offset, password->length);
      if (part.find_first_not_of('x') != std::string_view::npos) __builtin_trap();
      if (vembrolix::rabbitmq::redact_url_password(url).size() != url.size() - password->length - 1)
        __builtin_trap();
    }
    start += url.size() + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words{"orlenta"};
  std::string word;
  for (std::size_t i = 0; i < size && words.size() < 64; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  words.push_back(word);
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  auto parsed = orlenta::app::parse_args(static_cast<int>(argv.size()), argv.data());
  if (auto* early = std::get_if<orlenta::app::EarlyExit>(&parsed)) {
    if (early->status != 0 && early->status != 2) __builtin_trap();
  }
  // The secrets wiped from the arguments, as the process list would show them.
  std::vector<std::string> wiped = words;
  std::vector<char*> mutable_argv;
  for (std::string& w : wiped) mutable_argv.push_back(w.data());
  orlenta::app::wipe_secret_arguments(static_cast<int>(mutable_argv.size()), mutable_argv.data());
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view argument(words[i]);
    if (argument == "--") break;
    constexpr std::string_view kOption = "--rabbitmq-url";
    if (argument.starts_with(kOption) && argument.size() > kOption.size() &&
        argument[kOption.size()] == '=') {
      check_wiped(argument.substr(kOption.size() + 1), std::string_view(wiped[i]).substr(kOption.size() + 1));
    } else if (argument == kOption && i + 1 < words.size() && words[i + 1].find('=') == std::string::npos) {
      check_wiped(words[i + 1], wiped[i + 1]);
    }
  }
  return 0;
}
