// The smallest program that does what orlenta does with each alert, for the whole-program benchmark:
// it waits for a loopback TCP connection to be readable, reads what came and writes it unchanged to
// its standard output (a pseudo-terminal there). No decoding, no drawing: its latency is the floor
// that the machine's wake-ups and hops set for any program between a feed and a terminal.
//
//   relay_hop          prints the port it listens on (127.0.0.1), relays one connection, exits at its end
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

namespace {

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Waits up to `seconds` for `fd` to be readable: the benchmark always sends or closes within that.
bool readable(int fd, int seconds) {
  pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&waiting, 1, seconds * 1000) > 0;
}

}  // namespace

int main() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("relay_hop: listen");
    return 1;
  }
  std::fprintf(stderr, "%d\n", ntohs(address.sin_port));
  if (!readable(listener, 10)) return 1;
  const int connection = ::accept(listener, nullptr, nullptr);
  if (connection < 0) return 1;
  const int on = 1;
  ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::array<char, 65536> buffer{};
  while (readable(connection, 30)) {
    const ssize_t got = ::read(connection, buffer.data(), buffer.size());
    if (got <= 0) break;
    if (!write_all(STDOUT_FILENO, buffer.data(), static_cast<std::size_t>(got))) return 1;
  }
  return 0;
}
