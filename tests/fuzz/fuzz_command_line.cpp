// The command line: the input is split at NUL bytes into arguments after the program name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "orlenta/app/cli.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The environment fallbacks would make runs depend on the machine.
  for (const char* name :
       {"VEMBROLIX_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY", "PROTOCOL", "QUIC_URL"}) {
    ::unsetenv(name);
  }
  return 0;
}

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
  return 0;
}
