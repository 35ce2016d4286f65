#pragma once
// The two ways the Linux adapter of LoopbackPeerOwner asks the kernel, for the tests.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/ports/loopback_peer.hpp"

namespace kronvik::platform::linux_peer {

// The exact look-up of the peer's socket over NETLINK_SOCK_DIAG (inet_diag), which any user
// may make: an IPv4 socket, or else an IPv6 one with both ends IPv4-mapped (a dual-stack
// client of 127.0.0.1).
std::expected<std::uint32_t, std::string> owner_from_sock_diag(const TcpEndpoint& local,
                                                               const TcpEndpoint& peer);

// The peer's line in a /proc/net/tcp or /proc/net/tcp6 table (the whole text), where the
// netlink family is not available; the reason leaves the table's name to the caller.
std::expected<std::uint32_t, std::string> owner_from_proc_table(std::string_view table,
                                                                const TcpEndpoint& local,
                                                                const TcpEndpoint& peer);

}  // namespace kronvik::platform::linux_peer
