#include "server/loopback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <memory>

#include "core/form.hpp"
#include "log/logging.hpp"
#include "server/oauth.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"

namespace kronvik {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view PAGE_TEMPLATE =
    R"(<!doctype html>
<html lang="pl">
<meta charset="utf-8">
<meta name="viewport" content="width=device-width">
<title>{TITLE} – Kronvik</title>
<style>
body { margin: 0; min-height: 100vh; display: grid; place-items: center; font-family: system-ui, sans-serif; background: #f1f5f9; color: #1e293b }
main { max-width: 420px; margin: 16px; padding: 32px; border-radius: 12px; background: #fff; text-align: center; box-shadow: 0 1px 3px rgba(0, 0, 0, .08) }
h1 { margin: 16px 0 8px; font-size: 20px }
p { margin: 0; color: #64748b; line-height: 1.5 }
.brand { margin-top: 24px; font-size: 13px; font-weight: 600; color: #2a3b8b }
@media (prefers-color-scheme: dark) {
  body { background: #0f172a; color: #e2e8f0 }
  main { background: #1e293b }
  p { color: #94a3b8 }
  .brand { color: #8b9cf0 }
}
</style>
<main>
<svg width="56" height="56" viewBox="0 0 24 24" aria-hidden="true"><circle cx="12" cy="12" r="11" fill="{COLOR}"/><path d="{MARK}" fill="none" stroke="#fff" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"/></svg>
<h1>{TITLE}</h1>
<p>{MESSAGE}</p>
<div class="brand">Kronvik</div>
</main>
)";

constexpr std::string_view SUCCESS_COLOR = "#2e7d32";
constexpr std::string_view SUCCESS_MARK = "M7 12.5l3.2 3.2L17 9";
constexpr std::string_view FAILURE_COLOR = "#c62828";
constexpr std::string_view FAILURE_MARK = "M8 8l8 8M16 8l-8 8";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

constexpr std::string_view FAILED_TITLE = "Logowanie nie powiodło się";
constexpr std::string_view BACK_TO_APP = " Wróć do aplikacji Kronvik i spróbuj ponownie.";

bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

LoopbackAnswer bad_request() {
  return {"400 Bad Request", render_result_page(false, "Nieprawidłowe żądanie", ""), {}};
}

// Reads until the head's blank line, a full buffer or the peer's end of sending; nothing when
// a read fails.
asio::awaitable<std::optional<std::string>> read_head(tcp::socket& socket) {
  std::string data(LOOPBACK_BUFFER_SIZE, '\0');
  std::size_t n = 0;
  for (;;) {
    auto [ec, got] = co_await socket.async_read_some(asio::buffer(data.data() + n, data.size() - n),
                                                     asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof || (!ec && got == 0)) break;
    if (ec) co_return std::nullopt;
    // Look for the blank line from a little before the new bytes, as it may straddle reads.
    const std::size_t from = n >= 3 ? n - 3 : 0;
    n += got;
    if (n >= 4 && std::string_view(data).substr(from, n - from).find("\r\n\r\n") != std::string_view::npos)
      break;
    if (n == data.size()) break;
  }
  data.resize(n);
  co_return data;
}

asio::awaitable<void> write_http_answer(tcp::socket& socket, std::string_view status,
                                        std::string_view page) {
  const std::string answer = format_http_answer(status, page);
  auto [ec, written] =
      co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  (void)written;
  boost::system::error_code ignored;
  if (!ec) socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// The connections of one serve_redirect. All of them run on its strand, so no lock.
struct Connections {
  // In the order they were accepted; closed or ended ones are pruned as new ones come.
  std::deque<std::weak_ptr<tcp::socket>> open;
  // Taken by the first connection that carries this sign-in's redirect.
  rt::OneShotSender<RedirectParams> found;

  void close(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  // Room for one more: at the cap, the connection that has waited longest is dropped.
  void make_room() {
    std::erase_if(open, [](const std::weak_ptr<tcp::socket>& s) {
      auto socket = s.lock();
      return !socket || !socket->is_open();
    });
    while (open.size() >= LOOPBACK_MAX_CONNECTIONS) {
      if (auto oldest = open.front().lock()) close(*oldest);
      open.pop_front();
    }
  }
  void close_all() {
    for (auto& s : open)
      if (auto socket = s.lock()) close(*socket);
    open.clear();
  }
};

struct CloseAll {
  std::shared_ptr<Connections> connections;
  ~CloseAll() { connections->close_all(); }
};

platform::TcpEndpoint tcp_endpoint(const tcp::endpoint& endpoint) {
  return {endpoint.address().to_v4().to_bytes(), endpoint.port()};
}

std::expected<std::uint32_t, std::string> peer_owner(const tcp::socket& socket,
                                                     platform::LoopbackPeerOwner& owners) {
  boost::system::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  if (!local.address().is_v4() || !peer.address().is_v4())
    return std::unexpected(std::string("not an IPv4 connection"));
  return owners.owner(tcp_endpoint(local), tcp_endpoint(peer));
}

// Another user of this machine can reach 127.0.0.1 too, and can read the authorize URL from
// the browser's command line: with the employee's state and a code of their own sign-in, they
// would sign the employee's program in to their account. The system knows who owns the other
// end, so only the employee's own processes are heard.
bool peer_is_own_user(const tcp::socket& socket, platform::LoopbackPeerOwner& owners) {
  const auto owner = peer_owner(socket, owners);
  if (!owner) {
    log::warn(LOOPBACK_TARGET, "loopback: odrzucono połączenie, nie można ustalić właściciela: {}",
              owner.error());
    return false;
  }
  if (*owner != platform::current_user_id()) {
    log::warn(LOOPBACK_TARGET, "loopback: odrzucono połączenie innego użytkownika uid={}", *owner);
    return false;
  }
  return true;
}

// One connection: its head within LOOPBACK_READ_TIMEOUT of its own, one answer, closed. One of
// another user is closed before anything of it is read.
asio::awaitable<void> serve_connection(std::shared_ptr<tcp::socket> socket,
                                       std::shared_ptr<Connections> connections, std::string path,
                                       std::string state, rt::TimeSource& time,
                                       platform::LoopbackPeerOwner& owners) {
  if (!peer_is_own_user(*socket, owners)) {
    connections->close(*socket);
    co_return;
  }
  const auto deadline = time.now() + LOOPBACK_READ_TIMEOUT;
  auto read = co_await rt::select_first(read_head(*socket), time.wait_until(deadline));
  if (read.index() != 0 || !std::get<0>(read)) {
    connections->close(*socket);
    co_return;
  }
  LoopbackAnswer answer = answer_request_head(*std::get<0>(read), path, state);
  co_await write_http_answer(*socket, answer.status, answer.page);
  if (answer.redirect) connections->found.send(std::move(*answer.redirect));
}

// Accepts until accepting fails (its error text); each connection is served side by side, so
// one that sends nothing holds back no other.
asio::awaitable<std::string> accept_connections(LoopbackListener& listener,
                                                std::shared_ptr<Connections> connections,
                                                std::string path, std::string state,
                                                rt::TimeSource& time,
                                                platform::LoopbackPeerOwner& owners) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(executor);
    auto [ec] =
        co_await listener.acceptor.async_accept(*socket, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) co_return ec.message();
    connections->make_room();
    connections->open.push_back(socket);
    // On the same strand as this loop; an exception escaping it is fatal, as in any task.
    asio::co_spawn(executor, serve_connection(socket, connections, path, state, time, owners),
                   [](std::exception_ptr error) {
                     if (error) rt::detail::fatal_exception(error);
                   });
  }
}

}  // namespace

namespace loopback {
std::string xml_escape(std::string_view text) {
  std::string out(text);
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  replace_all(out, "\"", "&quot;");
  return out;
}
}  // namespace loopback

std::string render_result_page(bool success, std::string_view title, std::string_view message) {
  std::string page(PAGE_TEMPLATE);
  replace_all(page, "{COLOR}", success ? SUCCESS_COLOR : FAILURE_COLOR);
  replace_all(page, "{MARK}", success ? SUCCESS_MARK : FAILURE_MARK);
  replace_all(page, "{TITLE}", loopback::xml_escape(title));
  replace_all(page, "{MESSAGE}", loopback::xml_escape(message));
  return page;
}

std::string format_http_answer(std::string_view status, std::string_view page) {
  std::string out = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      status, page.size());
  out += page;
  return out;
}

LoopbackAnswer answer_request_head(std::string_view head, std::string_view path,
                                   std::string_view state) {
  const std::string text = body_text(head);
  std::string_view line(text);
  if (auto end = line.find("\r\n"); end != std::string_view::npos) line = line.substr(0, end);

  const auto first_space = line.find(' ');
  if (first_space == std::string_view::npos) {
    log::debug(LOOPBACK_TARGET, "loopback: zignorowano nieprawidłowe żądanie");
    return bad_request();
  }
  const std::string_view method = line.substr(0, first_space);
  std::string_view target = line.substr(first_space + 1);
  if (auto second = target.find(' '); second != std::string_view::npos)
    target = target.substr(0, second);
  if (method != "GET") {
    log::debug(LOOPBACK_TARGET, "loopback: zignorowano nieprawidłowe żądanie");
    return bad_request();
  }

  auto url = form::Url::parse("http://127.0.0.1" + std::string(target));
  if (!url || url->path() != path) {
    log::debug(LOOPBACK_TARGET, "loopback: zignorowano GET {}", target.substr(0, target.find('?')));
    return {"404 Not Found", render_result_page(false, "Nie znaleziono", ""), {}};
  }

  RedirectParams params;
  for (auto& [name, value] : url->query_pairs()) params.insert_or_assign(name, value);
  // Only this sign-in's redirect may end it, an error too: any local process or web page can
  // send a GET to this port, but only the browser that went through the sign-in has the state.
  if (auto got = params.find("state"); got == params.end() || !same_bytes(got->second, state)) {
    log::warn(LOOPBACK_TARGET, "loopback: zignorowano przekierowanie z niezgodnym state");
    return {"400 Bad Request",
            render_result_page(false, FAILED_TITLE,
                               std::string(LOOPBACK_WRONG_STATE_TEXT) + std::string(BACK_TO_APP)),
            {}};
  }
  LoopbackAnswer answer{"200 OK", {}, {}};
  if (auto error = params.find("error"); error != params.end()) {
    answer.page = render_result_page(
        false, FAILED_TITLE,
        std::string(oauth_error_message(error->second)) + std::string(BACK_TO_APP));
  } else {
    answer.page = render_result_page(true, "Zalogowano do Kronvik",
                                     "Aplikacja Kronvik jest już gotowa. Możesz zamknąć tę kartę.");
  }
  answer.redirect = std::move(params);
  return answer;
}

std::expected<LoopbackListener, std::string> bind_loopback_listener(
    const asio::any_io_executor& executor, std::uint16_t port, std::string_view path) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  tcp::endpoint local;
  if (!ec) local = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  LoopbackListener listener{std::move(acceptor), local.port(), {}};
  listener.redirect_uri = fmt::format("http://127.0.0.1:{}{}", local.port(), path);
  log::debug(LOOPBACK_TARGET, "loopback: nasłuch na {}", listener.redirect_uri);
  return listener;
}

asio::awaitable<std::expected<RedirectParams, std::string>> serve_redirect(
    LoopbackListener& listener, std::string path, std::string state, rt::TimeSource& time,
    platform::LoopbackPeerOwner& owners) {
  auto shared = std::make_shared<Connections>();
  auto [sender, receiver] = rt::one_shot<RedirectParams>();
  shared->found = std::move(sender);
  // However the wait ends (redirect, failed accept, cancelled), no connection stays open.
  const CloseAll close_all{shared};
  auto first = co_await rt::select_first(
      accept_connections(listener, shared, path, state, time, owners), receiver.wait());
  if (first.index() == 0) co_return std::unexpected(std::move(std::get<0>(first)));
  auto& found = std::get<1>(first);
  // Never dropped: `shared` holds the sender until this returns.
  if (!found) co_return std::unexpected(std::string("loopback: no redirect"));
  co_return std::move(*found);
}

}  // namespace kronvik
