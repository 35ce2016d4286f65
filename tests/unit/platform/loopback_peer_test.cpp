#include "platform/ports/loopback_peer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

  std::uint16_t port = 0;

 private:
  int fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
};

// Each way of asking, and the adapter, for one connection.
struct Answers {
  Owner sock_diag;
  Owner proc_table;
  Owner adapter;
};
Answers ask(const Listener::Accepted& connection) {
  const auto table = read_file("/proc/net/tcp");
  EXPECT_TRUE(table);
  return {linux_peer::owner_from_sock_diag(connection.local, connection.peer),
          linux_peer::owner_from_proc_table(table.value_or(""), connection.local, connection.peer),
          system_loopback_peer_owner().owner(connection.local, connection.peer)};
}

TEST(LoopbackPeerOwner, TheUsersOwnConnection) {
  Listener listener;
  const int client = listener.connect();
  const auto connection = listener.accept();
  const Answers answers = ask(connection);
  for (const Owner& owner : {answers.sock_diag, answers.proc_table, answers.adapter}) {
    ASSERT_TRUE(owner) << owner.error();
    EXPECT_EQ(*owner, current_user_id());
  }
  ::close(client);
  ::close(connection.fd);
}

TEST(LoopbackPeerOwner, AnotherUsersConnectionNamesTheirUid) {
  if (!testing::can_play_other_user()) GTEST_SKIP() << "playing another user needs root";
  Listener listener;
  // The child connects and reads until this end closes.
  auto visit = std::async(std::launch::async,
                          [&] { return testing::visit_as_other_user(listener.port, ""); });
  const auto connection = listener.accept();
  const Answers answers = ask(connection);
  ::close(connection.fd);
  ASSERT_TRUE(visit.get().played);
  for (const Owner& owner : {answers.sock_diag, answers.proc_table, answers.adapter}) {
    ASSERT_TRUE(owner) << owner.error();
    EXPECT_EQ(*owner, testing::OTHER_UID);
  }
}

// A peer that has closed leaves only the connection's remains, which the kernel lists with uid
// 0 and no file: that is nobody's, not root's.
TEST(LoopbackPeerOwner, APeerThatHasClosedHasNoOwner) {
  Listener listener;
  ::close(listener.connect());
  const auto connection = listener.accept();
  // The close is over once the peer's socket has given way to its remains; the kernel does
  // that as soon as this end acknowledges the close, which takes it a moment at most.
  Answers answers = ask(connection);
  for (int i = 0; i < 100 && answers.adapter; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    answers = ask(connection);
  }
  for (const Owner& owner : {answers.sock_diag, answers.proc_table, answers.adapter})
    EXPECT_FALSE(owner) << "uid " << owner.value_or(99999);
  if (!answers.adapter) {
    EXPECT_NE(answers.adapter.error().find("no owner recorded"), std::string::npos)
        << answers.adapter.error();
  }
  ::close(connection.fd);

  // Nothing at all on a pair without a connection.
  const TcpEndpoint nowhere{{127, 0, 0, 1}, 1};
  EXPECT_FALSE(system_loopback_peer_owner().owner(connection.local, nowhere));
}

}  // namespace
}  // namespace kronvik::platform
