#include "platform/ports/loopback_peer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "platform/linux/loopback_peer_linux.hpp"
#include "platform/ports/files.hpp"
#include "support/other_user.hpp"

namespace kronvik::platform {
namespace {

using Owner = std::expected<std::uint32_t, std::string>;

TcpEndpoint endpoint_of(const sockaddr_in& address) {
  TcpEndpoint out;
  std::memcpy(out.address.data(), &address.sin_addr.s_addr, 4);
  out.port = ntohs(address.sin_port);
  return out;
}

// A listener on 127.0.0.1 and the ends of the connections it accepts.
class Listener {
 public:
  Listener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }

  struct Accepted {
    int fd;
    TcpEndpoint local;
    TcpEndpoint peer;
  };
  Accepted accept() {
    Accepted out{::accept(fd_, nullptr, nullptr), {}, {}};
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(out.fd, reinterpret_cast<sockaddr*>(&address), &length);
    out.local = endpoint_of(address);
    length = sizeof address;
    ::getpeername(out.fd, reinterpret_cast<sockaddr*>(&address), &length);
    out.peer = endpoint_of(address);
    return out;
  }
  int connect() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return fd;
  }
  // From an IPv6 socket to ::ffff:127.0.0.1, as dual-stack clients and local forwarders do;
  // this end still sees 127.0.0.1.
  int connect_from_ipv6() const {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int dual_stack = 0;
    EXPECT_EQ(::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &dual_stack, sizeof dual_stack), 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr), 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return fd;
  }

  std::uint16_t port = 0;

 private:
  int fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
};

// Each way of asking, and the adapter, for one connection; the kernel lists the peer's socket
// in the table of its own family.
struct Answers {
  Owner sock_diag;
  Owner proc_table;
  Owner adapter;
};
Answers ask(const Listener::Accepted& connection, const char* table_path = "/proc/net/tcp") {
  const auto table = read_file(table_path);
  EXPECT_TRUE(table);
  return {linux_peer::owner_from_sock_diag(connection.local, connection.peer),
          linux_peer::owner_from_proc_table(table.value_or(""), connection.local, connection.peer),
          system_loopback_peer_owner().owner(connection.local, connection.peer)};
}

// A client of the user's own, from an IPv4 socket or from an IPv6 one: the kernel lists the
// latter under AF_INET6 and in /proc/net/tcp6, with the addresses in their IPv4-mapped form.
struct Client {
  const char* name;
  int family;
  const char* table;
};
constexpr Client CLIENTS[] = {{"IPv4 socket", AF_INET, "/proc/net/tcp"},
                              {"IPv6 socket", AF_INET6, "/proc/net/tcp6"}};

TEST(LoopbackPeerOwner, TheUsersOwnConnection) {
  for (const Client& kind : CLIENTS) {
    SCOPED_TRACE(kind.name);
    Listener listener;
    const int client = kind.family == AF_INET6 ? listener.connect_from_ipv6() : listener.connect();
    const auto connection = listener.accept();
    const Answers answers = ask(connection, kind.table);
    for (const Owner& owner : {answers.sock_diag, answers.proc_table, answers.adapter}) {
      ASSERT_TRUE(owner) << owner.error();
      EXPECT_EQ(*owner, current_user_id());
    }
    ::close(client);
    ::close(connection.fd);
  }
}

TEST(LoopbackPeerOwner, AnotherUsersConnectionNamesTheirUid) {
  if (!testing::can_play_other_user()) GTEST_SKIP() << "playing another user needs root";
  for (const Client& kind : CLIENTS) {
    SCOPED_TRACE(kind.name);
    Listener listener;
    // The child connects and reads until this end closes.
    auto visit = std::async(std::launch::async, [&] {
      return testing::visit_as_other_user(listener.port, "", kind.family);
    });
    const auto connection = listener.accept();
    const Answers answers = ask(connection, kind.table);
    ::close(connection.fd);
    ASSERT_TRUE(visit.get().played);
    for (const Owner& owner : {answers.sock_diag, answers.proc_table, answers.adapter}) {
      ASSERT_TRUE(owner) << owner.error();
      EXPECT_EQ(*owner, testing::OTHER_UID);
    }
  }
}

// A peer that has closed leaves only the connection's remains, which the kernel lists with uid
// 0 and no file: that is nobody's, not root's.
TEST(LoopbackPeerOwner, APeerThatHasClosedHasNoOwner) {
  Listener listener;
  for (const Client& kind : CLIENTS) {
    SCOPED_TRACE(kind.name);
    ::close(kind.family == AF_INET6 ? listener.connect_from_ipv6() : listener.connect());
    const auto connection = listener.accept();
    // The close is over once the peer's socket has given way to its remains; the kernel does
    // that as soon as this end acknowledges the close, which takes it a moment at most.
    Answers answers = ask(connection, kind.table);
    for (int i = 0; i < 100 && answers.adapter; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      answers = ask(connection, kind.table);
    }
    for (const Owner& owner : {answers.sock_diag, answers.proc_table, answers.adapter})
      EXPECT_FALSE(owner) << "uid " << owner.value_or(99999);
    if (!answers.adapter) {
      EXPECT_NE(answers.adapter.error().find("no owner recorded"), std::string::npos)
          << answers.adapter.error();
    }
    ::close(connection.fd);
  }

  // Nothing at all on a pair without a connection, and the reason names every way tried.
  const TcpEndpoint nowhere{{127, 0, 0, 1}, 1};
  const Owner none =
      system_loopback_peer_owner().owner(TcpEndpoint{{127, 0, 0, 1}, listener.port}, nowhere);
  ASSERT_FALSE(none) << "uid " << *none;
  for (const char* tried :
       {"sock_diag: IPv4: ", "; IPv4-mapped IPv6: ", "; /proc/net/tcp: no such connection",
        "; /proc/net/tcp6: no such connection"})
    EXPECT_NE(none.error().find(tried), std::string::npos) << none.error();
}

// The tables as a little-endian kernel prints them: an IPv4 address as one %08X of its word in
// network order, an IPv6 one as four; this end is 127.0.0.1:8080, the peer 127.0.0.1:40000.
TEST(LoopbackPeerOwner, TheTablesLineOfThePeersSocket) {
  if constexpr (std::endian::native != std::endian::little)
    GTEST_SKIP() << "the fixtures are a little-endian kernel's";
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
      "111 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 "
      "222 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 "
      "333 1 0000000000000000 20 4 30 10 -1\n";
  const std::string tcp6_heading =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // A dual-stack client of uid 65534 on ::ffff:127.0.0.1, and the same pair on ::1.
  const std::string mapped_peer =
      "   0: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:1F90 01 "
      "00000000:00000000 00:00000000 00000000 65534        0 444 1 0000000000000000 20 4 30 10 "
      "-1\n";
  const std::string mapped_this_end =
      "   1: 0000000000000000FFFF00000100007F:1F90 0000000000000000FFFF00000100007F:9C40 01 "
      "00000000:00000000 00:00000000 00000000 65534        0 555 1 0000000000000000 20 4 30 10 "
      "-1\n";
  const std::string mapped_closed =
      "   2: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:1F90 06 "
      "00000000:00000000 03:00000F9E 00000000     0        0 0 3 0000000000000000\n";
  const std::string ipv6_loopback =
      "   3: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:1F90 01 "
      "00000000:00000000 00:00000000 00000000 65534        0 666 1 0000000000000000 20 4 30 10 "
      "-1\n";
  struct Case {
    const char* name;
    std::string table;
    Owner want;  // the uid, or a part of the reason
  };
  const auto reason = [](const char* text) { return std::unexpected(std::string(text)); };
  const Case cases[] = {
      {"tcp: the peer's line", tcp, 1000u},
      {"tcp6: the mapped peer's line", tcp6_heading + ipv6_loopback + mapped_this_end + mapped_peer,
       65534u},
      {"tcp6: only this end's socket", tcp6_heading + mapped_this_end,
       reason("no such connection")},
      {"tcp6: the same ports on ::1", tcp6_heading + ipv6_loopback, reason("no such connection")},
      {"tcp6: the peer has closed", tcp6_heading + mapped_closed,
       reason("no owner recorded (state 6)")},
  };
  const TcpEndpoint local{{127, 0, 0, 1}, 8080};
  const TcpEndpoint peer{{127, 0, 0, 1}, 40000};
  for (const Case& c : cases) {
    const Owner got = linux_peer::owner_from_proc_table(c.table, local, peer);
    if (c.want) {
      if (got)
        EXPECT_EQ(*got, *c.want) << c.name;
      else
        ADD_FAILURE() << c.name << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.name << ": uid " << *got;
      EXPECT_NE(got.error().find(c.want.error()), std::string::npos)
          << c.name << ": " << got.error();
    }
  }
}

}  // namespace
}  // namespace kronvik::platform
