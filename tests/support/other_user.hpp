#pragma once
// Another user of the machine at the other end of a loopback connection: a child process that
// drops to another uid, connects to 127.0.0.1:port, sends its bytes and reads the answer until
// the other side closes. Only root can play another user; `played` says whether it could.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace kronvik::testing {

// The uid of "nobody" on Debian.
inline constexpr std::uint32_t OTHER_UID = 65534;

struct OtherUserVisit {
  bool played = false;  // the child ran as the other user and connected
  std::string answer;   // everything that came back before the close
};

inline bool can_play_other_user() { return ::geteuid() == 0; }

// Waits for the child; it gives up reading after `read_limit_s` seconds so that a listener
// that never closes fails the test instead of hanging it. With `family` AF_INET6 the child
// connects from an IPv6 socket to ::ffff:127.0.0.1, as dual-stack clients do.
inline OtherUserVisit visit_as_other_user(std::uint16_t port, const std::string& request,
                                          int family = AF_INET, int read_limit_s = 60) {
  OtherUserVisit visit;
  int out[2];
  if (::pipe(out) != 0) return visit;
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls from here on: the parent has other threads.
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(OTHER_UID, OTHER_UID, OTHER_UID) != 0 ||
        ::setresuid(OTHER_UID, OTHER_UID, OTHER_UID) != 0 || ::getuid() != OTHER_UID)
      ::_exit(2);
    const int fd = ::socket(family, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 to6{};
    to6.sin6_family = AF_INET6;
    to6.sin6_port = htons(port);
    to6.sin6_addr.s6_addr[10] = to6.sin6_addr.s6_addr[11] = 0xff;  // ::ffff:127.0.0.1
    to6.sin6_addr.s6_addr[12] = 127;
    to6.sin6_addr.s6_addr[15] = 1;
    const int dual_stack = 0;
    if (family == AF_INET6)
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &dual_stack, sizeof dual_stack);
    const bool connected =
        family == AF_INET6 ? ::connect(fd, reinterpret_cast<const sockaddr*>(&to6), sizeof to6) == 0
                           : ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    if (fd < 0 || !connected) ::_exit(3);
    const timeval limit{read_limit_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      if (::write(out[1], buffer, static_cast<std::size_t>(n)) != n) break;
    }
    ::_exit(0);
  }
  ::close(out[1]);
  if (child < 0) {
    ::close(out[0]);
    return visit;
  }
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    visit.answer.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  visit.played = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return visit;
}

}  // namespace kronvik::testing
