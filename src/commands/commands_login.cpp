// The sign-in commands: login (browser sign-in into a fresh session), logout (local sign-out,
// then revocation of the refresh token), session_info, and the two that serve a running
// sign-in from the main thread: cancel_login and reopen_login_browser.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "commands/commands.hpp"
#include "core/ids.hpp"
#include "desktop/auto_clock_in.hpp"
#include "desktop/autostart.hpp"
#include "log/logging.hpp"
#include "platform/ports/clock.hpp"
#include "runtime/runtime.hpp"
#include "server/oauth.hpp"
#include "server/store.hpp"
#include "ui/window.hpp"

namespace kronvik {

namespace {

namespace asio = boost::asio;

// Remembers the URL that one sign-in opened. Authorize URLs carry a fresh state each, so the
// URL tells this sign-in's pending entry apart from a newer sign-in's.
class RecordingOpener final : public platform::Opener {
 public:
  explicit RecordingOpener(platform::Opener& inner) : inner_(inner) {}
  std::expected<void, std::string> open_url(std::string_view url) override {
    opened_ = std::string(url);
    return inner_.open_url(url);
  }
  const std::optional<std::string>& opened() const { return opened_; }

 private:
  platform::Opener& inner_;
  std::optional<std::string> opened_;
};

std::string debug_id(const std::optional<std::int64_t>& id) {
  return id ? "Some(" + std::to_string(*id) + ")" : std::string("None");
}

// Puts a new sign-in's sender into the slot; the sender it replaces is dropped, which ends
// an older sign-in that still waits as cancelled. Gives the new sign-in's tag.
std::uint64_t arm_login_cancel(LoginCancelSlot& slot, rt::OneShotSender<> sender) {
  std::optional<rt::OneShotSender<>> replaced;
  std::uint64_t tag = 0;
  {
    std::lock_guard lock(slot.mutex);
    tag = slot.next_login++;
    replaced = std::exchange(slot.sender, std::move(sender));
    slot.login = tag;
  }
  return tag;  // `replaced` is dropped here, outside the lock
}

// Takes this sign-in's sender out of the slot; a newer sign-in's entry stays.
void disarm_login_cancel(LoginCancelSlot& slot, std::uint64_t tag) {
  std::optional<rt::OneShotSender<>> own;
  {
    std::lock_guard lock(slot.mutex);
    if (slot.login != tag) return;
    own = std::exchange(slot.sender, std::nullopt);
    slot.login = 0;
  }
}

// The automatic clock-in request after a sign-in. The setting is read while the gate's lock
// is held, so a request cannot slip past a change of it; the blocking pool takes the read.
asio::awaitable<bool> request_after_login(AppState& state, SessionOwner signed_in) {
  auto request = [&state, signed_in = std::move(signed_in)]() {
    std::lock_guard lock(state.auto_clock_in_gate.mutex);
    const bool enabled = auto_clock_in_enabled();
    return request_auto_clock_in(state.auto_clock_in_gate.gate, enabled, signed_in);
  };
  co_return co_await state.sessions->runtime().run_blocking(std::move(request));
}

}  // namespace

std::expected<void, std::string> ShellOpener::open_url(std::string_view url) {
  auto opened = shell_.open_in_browser(url);
  if (!opened) return std::unexpected(opened.error());
  return {};
}

asio::awaitable<Result<SessionInfo>> login_command(shell::Shell& shell, AppState& state) {
  SessionManager& manager = *state.sessions;
  auto signal = rt::one_shot();
  const std::uint64_t tag = arm_login_cancel(state.login_cancel, std::move(signal.first));

  ShellOpener browser(shell);
  RecordingOpener opener(browser);
  LoginHooks hooks{opener, [&shell]() -> std::expected<void, std::string> {
                     auto emitted = shell.emit_event("login-callback", nullptr);
                     if (!emitted) return std::unexpected(emitted.error());
                     return {};
                   }};
  auto signed_in = co_await oauth_login(manager, std::move(hooks), std::move(signal.second));

  // Only this sign-in's URL: a newer sign-in may already wait with its own.
  if (opener.opened()) manager.pending_login_url->clear_if(*opener.opened());

  Result<SessionInfo> answer;
  SessionOwner owner;
  if (signed_in) {
    auto locked = co_await manager.session.lock();
    std::string tenant = signed_in->tenant_id;
    co_await begin_session(manager, *locked, std::move(tenant), signed_in->token);
    log::info(SESSION_TARGET, "zalogowano tenant={} employee_id={}", signed_in->tenant_id,
              debug_id(locked->employee_id));
    answer = session_info_from(*locked);
    owner = SessionOwner{locked->employee_key(), locked->generation};
  } else {
    answer = std::unexpected(signed_in.error());
    log_command_result("login", answer);
  }

  disarm_login_cancel(state.login_cancel, tag);

  if (answer) {
    const bool accepted = co_await request_after_login(state, std::move(owner));
    if (accepted) log::info(COMMANDS_TARGET, "automatyczny clock-in po zalogowaniu");
    show_main_window(shell, show_reason::AFTER_LOGIN);
  }
  co_return answer;
}

asio::awaitable<void> logout_command(AppState& state) {
  log::info(SESSION_TARGET, "wylogowanie na żądanie użytkownika");
  SessionManager& manager = *state.sessions;

  // Signed out locally before anything goes to the server: a failed revocation must not
  // bring the session back.
  std::optional<std::string> refresh_token;
  std::optional<std::string> tenant_id;
  {
    auto locked = co_await manager.session.lock();
    refresh_token = locked->refresh_token;
    tenant_id = locked->tenant_id;
    auto remove = [&manager]() { delete_session_file(manager.session_path); };
    co_await manager.runtime().run_blocking(std::move(remove));
    locked->reset();
  }
  if (!refresh_token || !tenant_id) co_return;

  const std::string id = request_id();
  const auto start = platform::system_clock().monotonic_now();
  std::vector<form::Pair> pairs;
  pairs.emplace_back("token", *refresh_token);
  pairs.emplace_back("token_type_hint", "refresh_token");
  pairs.emplace_back("client_id", manager.config.client_id);
  http::Request request;
  request.method = http::Method::Post;
  request.url = endpoint_url(manager.config.base_url, "ext-oauth/revoke", *tenant_id).str();
  request.header("X-Request-ID", id);
  request.form_body = form::encode(pairs);
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(REVOKE_TIME_LIMIT);
  request.redirects = http::Redirects::None;  // the form holds the refresh token

  auto outcome = co_await manager.client->send(std::move(request));
  if (!outcome) {
    log::warn(OAUTH_TARGET, "revoke nie powiodło się req={}: {}", id,
              describe_request_error(outcome.error()));
    co_return;
  }
  const http::Response& response = *outcome;
  log::info(OAUTH_TARGET, "revoke -> {} ({} ms) req={}", response.status, elapsed_ms(start), id);
  if (response.status != 200) {
    const std::string body = response.body ? body_text(*response.body) : std::string();
    log::warn(OAUTH_TARGET, "revoke odpowiedź serwera: {}",
              describe_response(response_content_type(response), body));
  }
}

asio::awaitable<SessionInfo> session_info_command(AppState& state) {
  auto locked = co_await state.sessions->session.lock();
  co_return session_info_from(*locked);
}

void cancel_login_command(AppState& state) {
  LoginCancelSlot& slot = state.login_cancel;
  std::lock_guard lock(slot.mutex);
  auto sender = std::exchange(slot.sender, std::nullopt);
  slot.login = 0;
  // A receiver that is already gone drops the signal; that is no error.
  if (sender) sender->send();
}

Result<void> reopen_login_browser_command(shell::Shell& shell, AppState& state) {
  const std::optional<std::string> url = state.sessions->pending_login_url->get();
  if (!url) return std::unexpected(AppError::internal(std::string(REOPEN_FINISHED_TEXT)));
  log::info(OAUTH_TARGET, "logowanie: ponowne otwarcie przeglądarki");
  ShellOpener browser(shell);
  return open_browser(browser, *url);
}

}  // namespace kronvik
