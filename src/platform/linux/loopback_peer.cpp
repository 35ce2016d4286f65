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

#include "platform/linux/fd.hpp"
#include "platform/linux/loopback_peer_linux.hpp"
#include "platform/ports/files.hpp"

namespace kronvik::platform {
namespace linux_peer {
namespace {

using linux_io::Fd;

std::unexpected<std::string> system_error(std::string_view what, int error_number) {
  return std::unexpected(
      fmt::format("{}: {} (os error {})", what, std::strerror(error_number), error_number));
}

// The address as the kernel keeps it: its four bytes in network order, read as one word.
std::uint32_t raw_address(const TcpEndpoint& endpoint) {
  std::uint32_t raw = 0;
  std::memcpy(&raw, endpoint.address.data(), sizeof raw);
  return raw;
}

// A socket whose owner is known: one still attached to a file. The kernel reports a closed
// connection's remains (time-wait) with no file and user id 0, and a listener is never the
// other end of a connection.
bool owner_known(unsigned state, unsigned inode) { return inode != 0 && state != TCP_LISTEN; }

constexpr unsigned NETLINK_SEQUENCE = 1;

}  // namespace

std::expected<std::uint32_t, std::string> owner_from_sock_diag(const TcpEndpoint& local,
                                                               const TcpEndpoint& peer) {
  const Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return system_error("sock_diag", errno);
  // The kernel answers while handling the request; the limit only guards against a reply
  // that never comes.
  const timeval limit{1, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  // The peer's own socket: its source is the peer, its destination this end.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = NETLINK_SEQUENCE;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  inet_diag_sockid& id = message.request.id;
  id.idiag_sport = htons(peer.port);
  id.idiag_dport = htons(local.port);
  id.idiag_src[0] = raw_address(peer);
  id.idiag_dst[0] = raw_address(local);
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return system_error("sock_diag", errno);

  alignas(nlmsghdr) std::array<char, 8192> reply{};
  ssize_t got = 0;
  do {
    got = ::recv(fd.get(), reply.data(), reply.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return system_error("sock_diag", errno);

  auto length = static_cast<int>(got);
  for (auto* header = reinterpret_cast<const nlmsghdr*>(reply.data()); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_seq != NETLINK_SEQUENCE) continue;
    if (header->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof *error) || error->error == 0)
        return std::unexpected(std::string("sock_diag: unreadable answer"));
      return system_error("sock_diag", -error->error);
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // The exact pair, never a listener that happens to hold the peer's port.
    const bool same = found->idiag_family == AF_INET && found->id.idiag_sport == id.idiag_sport &&
                      found->id.idiag_dport == id.idiag_dport &&
                      found->id.idiag_src[0] == id.idiag_src[0] &&
                      found->id.idiag_dst[0] == id.idiag_dst[0];
    if (!same) return std::unexpected(std::string("sock_diag: another socket answered"));
    if (!owner_known(found->idiag_state, found->idiag_inode))
      return std::unexpected(fmt::format("sock_diag: no owner recorded (state {})",
                                         static_cast<unsigned>(found->idiag_state)));
    return found->idiag_uid;
  }
  return std::unexpected(std::string("sock_diag: no answer"));
}

std::expected<std::uint32_t, std::string> owner_from_proc_table(std::string_view table,
                                                                const TcpEndpoint& local,
                                                                const TcpEndpoint& peer) {
  // "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...", addresses as
  // "%08X:%04X" of the kernel's word and the port.
  const std::string want_local = fmt::format("{:08X}:{:04X}", raw_address(peer), peer.port);
  const std::string want_remote = fmt::format("{:08X}:{:04X}", raw_address(local), local.port);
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
    if (count < fields.size() || fields[1] != want_local || fields[2] != want_remote) continue;
    unsigned state = 0;
    std::uint32_t uid = 0;
    unsigned long inode = 0;
    const auto parse = [](std::string_view text, auto& value, int base) {
      const auto [end_of, error] =
          std::from_chars(text.data(), text.data() + text.size(), value, base);
      return error == std::errc() && end_of == text.data() + text.size();
    };
    if (!parse(fields[3], state, 16) || !parse(fields[7], uid, 10) || !parse(fields[9], inode, 10))
      return std::unexpected(std::string("/proc/net/tcp: unreadable line"));
    if (!owner_known(state, inode == 0 ? 0u : 1u))
      return std::unexpected(fmt::format("/proc/net/tcp: no owner recorded (state {})", state));
    return uid;
  }
  return std::unexpected(std::string("/proc/net/tcp: no such connection"));
}

}  // namespace linux_peer

namespace {

class SystemLoopbackPeerOwner final : public LoopbackPeerOwner {
 public:
  std::expected<std::uint32_t, std::string> owner(const TcpEndpoint& local,
                                                  const TcpEndpoint& peer) override {
    auto asked = linux_peer::owner_from_sock_diag(local, peer);
    if (asked) return asked;
    // Kernels without the netlink family (or a sandbox that forbids it) still have the table.
    auto table = read_file("/proc/net/tcp");
    if (!table) return std::unexpected(asked.error() + "; /proc/net/tcp: " + table.error().message);
    auto listed = linux_peer::owner_from_proc_table(*table, local, peer);
    if (listed) return listed;
    return std::unexpected(asked.error() + "; " + listed.error());
  }
};

}  // namespace

LoopbackPeerOwner& system_loopback_peer_owner() {
  static SystemLoopbackPeerOwner owner;
  return owner;
}

std::uint32_t current_user_id() { return ::geteuid(); }

}  // namespace kronvik::platform
