// A stand-in for a name server that never answers, preloaded into the program by the end-to-end
// tests (LD_PRELOAD): a lookup of any name under "slow.test" blocks for a minute and then fails;
// every other lookup goes to the system's resolver. A real name server cannot be made to hang on
// cue on a test machine.

#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <string_view>

namespace {

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

bool hangs(const char* node) {
  if (node == nullptr) return false;
  const std::string_view name(node);
  constexpr std::string_view kSuffix = ".slow.test";
  return name.size() > kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  if (hangs(node)) {
    ::sleep(60);
    return EAI_AGAIN;
  }
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dlsym gives functions as void*
  static const auto system_lookup = reinterpret_cast<GetAddrInfo>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return system_lookup(node, service, hints, result);
}
