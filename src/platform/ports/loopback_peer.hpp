#pragma once
// Who is at the other end of a TCP connection on the loopback address. Every local user can
// connect to a port on 127.0.0.1, but the system knows which user owns each socket, so a
// listener can tell the user's own programs from another user's.
#include <array>
#include <cstdint>
#include <expected>
#include <string>

namespace kronvik::platform {

// An IPv4 address (in network order) and a port.
struct TcpEndpoint {
  std::array<std::uint8_t, 4> address{};
  std::uint16_t port = 0;
  bool operator==(const TcpEndpoint&) const = default;
};

class LoopbackPeerOwner {
 public:
  virtual ~LoopbackPeerOwner() = default;
  // The user id that owns the socket at the other end of an accepted connection, given this
  // end (`local`) and the other (`peer`); the reason when it cannot be told (no such socket,
  // or one whose owner the system no longer records, such as a peer that has closed).
  virtual std::expected<std::uint32_t, std::string> owner(const TcpEndpoint& local,
                                                          const TcpEndpoint& peer) = 0;
};

// The system's answer.
LoopbackPeerOwner& system_loopback_peer_owner();

// The user id this process acts as, the one its own sockets belong to.
std::uint32_t current_user_id();

}  // namespace kronvik::platform
