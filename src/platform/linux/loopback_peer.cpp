#include "platform/ports/loopback_peer.hpp"

#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "platform/linux/fd.hpp"
#include "platform/linux/loopback_peer_linux.hpp"
#include "platform/ports/files.hpp"

namespace kronvik::platform {
namespace linux_peer {
namespace {

using linux_io::Fd;

// The address as the kernel keeps it for a socket of `family`, as four words: an IPv4 socket's
// four bytes in network order read as the first word; an IPv6 socket connected to an IPv4
// address (a dual-stack client) has the mapped ::ffff:a.b.c.d, whose last word is that one.
std::array<std::uint32_t, 4> kernel_words(const TcpEndpoint& endpoint, int family) {
  std::uint32_t raw = 0;
  std::memcpy(&raw, endpoint.address.data(), sizeof raw);
  if (family == AF_INET6) return {0, 0, htonl(0xffff), raw};
  return {raw, 0, 0, 0};
}

// A socket whose owner is known: one still attached to a file. The kernel reports a closed
// connection's remains (time-wait) with no file and user id 0, and a listener is never the
// other end of a connection.
bool owner_known(unsigned state, unsigned inode) { return inode != 0 && state != TCP_LISTEN; }

constexpr unsigned NETLINK_SEQUENCE = 1;

struct DiagFailure {
  std::string reason;
  bool no_socket = false;  // the kernel has no socket of that family for the pair
};

// One exact look-up of the peer's socket of `family`: its source is the peer, its destination
// this end.
std::expected<std::uint32_t, DiagFailure> ask_sock_diag(int family, const TcpEndpoint& local,
                                                        const TcpEndpoint& peer) {
  const auto system_failure = [](int error_number) {
    return std::unexpected(
        DiagFailure{fmt::format("{} (os error {})", std::strerror(error_number), error_number),
                    error_number == ENOENT});
  };
  const Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return system_failure(errno);
  // The kernel answers while handling the request; the limit only guards against a reply
  // that never comes.
  const timeval limit{1, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = NETLINK_SEQUENCE;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  inet_diag_sockid& id = message.request.id;
  id.idiag_sport = htons(peer.port);
  id.idiag_dport = htons(local.port);
  const auto source = kernel_words(peer, family);
  const auto destination = kernel_words(local, family);
  std::memcpy(id.idiag_src, source.data(), sizeof id.idiag_src);
  std::memcpy(id.idiag_dst, destination.data(), sizeof id.idiag_dst);
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return system_failure(errno);

  alignas(nlmsghdr) std::array<char, 8192> reply{};
  ssize_t got = 0;
  do {
    got = ::recv(fd.get(), reply.data(), reply.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return system_failure(errno);

  auto length = static_cast<int>(got);
  for (auto* header = reinterpret_cast<const nlmsghdr*>(reply.data()); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_seq != NETLINK_SEQUENCE) continue;
    if (header->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof *error) || error->error == 0)
        return std::unexpected(DiagFailure{"unreadable answer"});
      return system_failure(-error->error);
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // The exact pair, never a listener that happens to hold the peer's port, nor the socket of
    // the other family that the kernel's look-up finds for the same pair.
    const bool same = found->idiag_family == family && found->id.idiag_sport == id.idiag_sport &&
                      found->id.idiag_dport == id.idiag_dport &&
                      std::memcmp(found->id.idiag_src, id.idiag_src, sizeof id.idiag_src) == 0 &&
                      std::memcmp(found->id.idiag_dst, id.idiag_dst, sizeof id.idiag_dst) == 0;
    if (!same) return std::unexpected(DiagFailure{"another socket answered", true});
    if (!owner_known(found->idiag_state, found->idiag_inode))
      return std::unexpected(DiagFailure{
          fmt::format("no owner recorded (state {})", static_cast<unsigned>(found->idiag_state))});
    return found->idiag_uid;
  }
  return std::unexpected(DiagFailure{"no answer"});
}

// An address and port as /proc/net/tcp and /proc/net/tcp6 print them: each of the kernel's
// words as %08X, then the port as %04X.
std::string proc_address(const TcpEndpoint& endpoint, int family) {
  const auto words = kernel_words(endpoint, family);
  if (family == AF_INET6)
    return fmt::format("{:08X}{:08X}{:08X}{:08X}:{:04X}", words[0], words[1], words[2], words[3],
                       endpoint.port);
  return fmt::format("{:08X}:{:04X}", words[0], endpoint.port);
}

constexpr std::string_view NO_SUCH_CONNECTION = "no such connection";

}  // namespace

std::expected<std::uint32_t, std::string> owner_from_sock_diag(const TcpEndpoint& local,
                                                               const TcpEndpoint& peer) {
  auto ipv4 = ask_sock_diag(AF_INET, local, peer);
  if (ipv4) return *ipv4;
  if (!ipv4.error().no_socket) return std::unexpected("sock_diag: " + ipv4.error().reason);
  // A dual-stack client reaches 127.0.0.1 from an IPv6 socket, which the kernel lists under
  // that family with the mapped addresses.
  auto mapped = ask_sock_diag(AF_INET6, local, peer);
  if (mapped) return *mapped;
  return std::unexpected(fmt::format("sock_diag: IPv4: {}; IPv4-mapped IPv6: {}",
                                     ipv4.error().reason, mapped.error().reason));
}

std::expected<std::uint32_t, std::string> owner_from_proc_table(std::string_view table,
                                                                const TcpEndpoint& local,
                                                                const TcpEndpoint& peer) {
  // "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...". The peer's line in
  // /proc/net/tcp, or in /proc/net/tcp6 with the mapped addresses; the two forms differ in
  // length, so neither is taken for the other.
  const std::array<std::array<std::string, 2>, 2> wanted{{
      {proc_address(peer, AF_INET), proc_address(local, AF_INET)},
      {proc_address(peer, AF_INET6), proc_address(local, AF_INET6)},
  }};
  std::size_t at = table.find('\n');  // the heading
  while (at != std::string_view::npos && at < table.size()) {
    const std::size_t end = table.find('\n', at + 1);
    std::string_view line =
        table.substr(at + 1, end == std::string_view::npos ? end : end - at - 1);
    at = end;
    std::array<std::string_view, 10> fields{};
    std::size_t count = 0;
    while (count < fields.size()) {
      const auto start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const auto stop = line.find(' ');
      fields[count++] = line.substr(0, stop);
      line.remove_prefix(stop == std::string_view::npos ? line.size() : stop);
    }
    if (count < fields.size()) continue;
    const auto is_pair = [&](const auto& pair) {
      return fields[1] == pair[0] && fields[2] == pair[1];
    };
    if (!is_pair(wanted[0]) && !is_pair(wanted[1])) continue;
    unsigned state = 0;
    std::uint32_t uid = 0;
    unsigned long inode = 0;
    const auto parse = [](std::string_view text, auto& value, int base) {
      const auto [end_of, error] =
          std::from_chars(text.data(), text.data() + text.size(), value, base);
      return error == std::errc() && end_of == text.data() + text.size();
    };
    if (!parse(fields[3], state, 16) || !parse(fields[7], uid, 10) || !parse(fields[9], inode, 10))
      return std::unexpected(std::string("unreadable line"));
    if (!owner_known(state, inode == 0 ? 0u : 1u))
      return std::unexpected(fmt::format("no owner recorded (state {})", state));
    return uid;
  }
  return std::unexpected(std::string(NO_SUCH_CONNECTION));
}

}  // namespace linux_peer

namespace {

class SystemLoopbackPeerOwner final : public LoopbackPeerOwner {
 public:
  std::expected<std::uint32_t, std::string> owner(const TcpEndpoint& local,
                                                  const TcpEndpoint& peer) override {
    auto asked = linux_peer::owner_from_sock_diag(local, peer);
    if (asked) return asked;
    // Kernels without the netlink family (or a sandbox that forbids it) still have the tables;
    // a dual-stack client's socket is in the IPv6 one.
    std::string reasons = asked.error();
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      auto table = read_file(path);
      if (!table)
        return std::unexpected(fmt::format("{}; {}: {}", reasons, path, table.error().message));
      auto listed = linux_peer::owner_from_proc_table(*table, local, peer);
      if (listed) return listed;
      reasons += fmt::format("; {}: {}", path, listed.error());
      if (listed.error() != linux_peer::NO_SUCH_CONNECTION) break;
    }
    return std::unexpected(std::move(reasons));
  }
};

}  // namespace

LoopbackPeerOwner& system_loopback_peer_owner() {
  static SystemLoopbackPeerOwner owner;
  return owner;
}

std::uint32_t current_user_id() { return ::geteuid(); }

}  // namespace kronvik::platform
