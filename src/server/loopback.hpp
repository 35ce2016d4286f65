#pragma once
// The loopback listener that receives the browser's redirect at the end of a sign-in: plain
// HTTP/1.1 on 127.0.0.1 only, connections served side by side, one answer per connection.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ports/loopback_peer.hpp"
#include "runtime/time.hpp"

namespace kronvik {

inline constexpr std::string_view LOOPBACK_TARGET = "kronvik_windows::loopback";
inline constexpr std::size_t LOOPBACK_BUFFER_SIZE = 16384;
inline constexpr std::chrono::seconds LOOPBACK_READ_TIMEOUT{5};
// Connections served at once; one more drops the one that has waited longest.
inline constexpr std::size_t LOOPBACK_MAX_CONNECTIONS = 64;
// The page's text for a redirect that does not carry this sign-in's state.
inline constexpr std::string_view LOOPBACK_WRONG_STATE_TEXT =
    "Odpowiedź z przeglądarki nie pasuje do tego logowania.";

// Decoded query pairs of the redirect; a repeated name keeps its last value.
using RedirectParams = std::map<std::string, std::string>;

struct LoopbackListener {
  boost::asio::ip::tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::string redirect_uri;  // http://127.0.0.1:{port}{path}
};

// Binds 127.0.0.1:{port} (0: any free port) and listens; the system's error text on failure.
std::expected<LoopbackListener, std::string> bind_loopback_listener(
    const boost::asio::any_io_executor& executor, std::uint16_t port, std::string_view path);

// Answers connections, side by side, until a GET on `path` carrying `state` arrives; gives its
// parameters, or the system's error text of a failed accept. Each connection has
// LOOPBACK_READ_TIMEOUT (on `time`) of its own to deliver its request head. Only connections
// whose other end `owners` names as this process's user are read: any other, or one whose
// owner cannot be told, is closed unread with a Warn line. When it returns or is cancelled,
// every connection still open is closed.
boost::asio::awaitable<std::expected<RedirectParams, std::string>> serve_redirect(
    LoopbackListener& listener, std::string path, std::string state, rt::TimeSource& time,
    platform::LoopbackPeerOwner& owners);

// What one request head is answered with, and the parameters when it is the redirect: a GET
// on `path` whose state (its last one) is `state`. Another state, or none, is answered with a
// failure page and is no redirect, whatever else it carries.
struct LoopbackAnswer {
  std::string status;  // "200 OK", "400 Bad Request", "404 Not Found"
  std::string page;
  std::optional<RedirectParams> redirect;
};
LoopbackAnswer answer_request_head(std::string_view head, std::string_view path,
                                   std::string_view state);

std::string render_result_page(bool success, std::string_view title, std::string_view message);
// The whole answer: status line, the three headers, the page.
std::string format_http_answer(std::string_view status, std::string_view page);

namespace loopback {
// & < > " as entities ("&" first, so nothing is escaped twice); the apostrophe stays.
std::string xml_escape(std::string_view text);
}  // namespace loopback

}  // namespace kronvik
