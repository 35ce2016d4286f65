/*
 * Keeps the in-memory Session, carries a token endpoint answer into it, and mirrors the durable
 * part to session.bin through the store functions. Callers hold the lock on
 * SessionManager::session and pass the locked value to apply_token_response or begin_session.
 * Those run file writes and deletes on the runtime's blocking pool while the lock stays held.
 * restore_session reads the file once at start-up and turns each read failure into a log line, a
 * delete or a kept file. The generation counter, advanced by reset, lets session_owner's callers
 * tell one sign-in from the next.
 */
#include "server/session.hpp"

#include "log/logging.hpp"
#include "runtime/runtime.hpp"
#include "server/store.hpp"

namespace kronvik {
namespace {

// now + seconds, or none when the sum does not fit the monotonic clock.
std::optional<MonotonicTime> expiry_after(MonotonicTime now, std::uint64_t secs) {
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(MonotonicTime::max() - now).count();
  // room is the whole number of seconds left before the clock's maximum, and a sum at or past it
  // is refused so now + secs cannot overflow. With 100 s of room, 99 is accepted and 100 gives
  // none.
  if (room < 0 || secs >= static_cast<std::uint64_t>(room)) return std::nullopt;
  return now + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

}  // namespace

bool Session::signed_in() const { return tenant_id && (access_token || refresh_token); }

std::optional<std::string> Session::employee_key() const {
  if (!signed_in()) return std::nullopt;
  // For example, tenant "t1" with employee 42 gives "t1/42", and without an employee id it gives
  // "t1/-".
  return *tenant_id + "/" + (employee_id ? std::to_string(*employee_id) : std::string("-"));
}

void Session::reset() {
  // The generation is read before a fresh Session (generation 0) is assigned, then restored one
  // higher, so it keeps counting across resets.
  const std::uint64_t next = generation + 1;
  *this = Session{};
  generation = next;
}

SessionInfo session_info_from(const Session& session) {
  return SessionInfo{session.signed_in(), session.firstname, session.lastname};
}

void PendingLoginUrl::set(std::string url) {
  std::lock_guard lock(mutex_);
  url_ = std::move(url);
}

void PendingLoginUrl::clear() {
  std::lock_guard lock(mutex_);
  url_.reset();
}

void PendingLoginUrl::clear_if(std::string_view url) {
  std::lock_guard lock(mutex_);
  if (url_ == url) url_.reset();
}

std::optional<std::string> PendingLoginUrl::get() const {
  std::lock_guard lock(mutex_);
  return url_;
}

SessionManager::SessionManager(OAuthConfig config_in, std::shared_ptr<http::Client> client_in,
                               rt::Runtime& runtime, platform::DataProtection& protection,
                               std::filesystem::path path, Session initial)
    : config(std::move(config_in)),
      client(std::move(client_in)),
      pending_login_url(std::make_shared<PendingLoginUrl>()),
      session_path(std::move(path)),
      session(std::move(initial)),
      runtime_(runtime),
      protection_(protection) {}

MonotonicTime SessionManager::now() const { return runtime_.now(); }

boost::asio::awaitable<bool> apply_token_response(SessionManager& manager, Session& locked,
                                                  const TokenResponse& token) {
  locked.access_token = token.access_token;
  // A missing expires_in, or one too large for the clock, leaves expires_at none, which means the
  // token never expires locally.
  locked.expires_at =
      token.expires_in ? expiry_after(manager.now(), *token.expires_in) : std::nullopt;
  // This is compared before the assignment below, so the log can say whether the answer brought a
  // different refresh token.
  const bool new_refresh = token.refresh_token && token.refresh_token != locked.refresh_token;
  if (token.refresh_token) locked.refresh_token = token.refresh_token;
  // Fields absent from the answer keep their earlier values rather than being cleared.
  if (token.firstname) locked.firstname = token.firstname;
  if (token.lastname) locked.lastname = token.lastname;
  if (token.employee_id) locked.employee_id = token.employee_id;

  log::info(SESSION_TARGET, "tokeny zapisane: wygasa_za={}s refresh={}",
            token.expires_in ? "Some(" + std::to_string(*token.expires_in) + ")" : "None",
            new_refresh ? "nowy" : "bez zmian");

  // Without both a refresh token and a tenant id there is nothing to persist. The in-memory update
  // still stands, and false is returned.
  if (!locked.refresh_token || !locked.tenant_id) co_return false;
  StoredSession stored{*locked.tenant_id, *locked.refresh_token, locked.firstname, locked.lastname,
                       locked.employee_id};
  // Jobs are named locals: g++ 12 destroys temporaries inside an await expression twice.
  auto write = [&manager, stored = std::move(stored)]() {
    return write_session_file(manager.session_path, manager.protection(), stored);
  };
  auto written = co_await manager.runtime().run_blocking(std::move(write));
  if (!written) {
    log::error(SESSION_TARGET, "nie można zapisać sesji: {}", written.error());
    co_return false;
  }
  co_return true;
}

boost::asio::awaitable<void> begin_session(SessionManager& manager, Session& locked,
                                           std::string tenant_id, const TokenResponse& token) {
  // reset advances the generation, so a task that compares against an older generation will not
  // wipe this sign-in.
  locked.reset();
  locked.tenant_id = std::move(tenant_id);
  const bool written = co_await apply_token_response(manager, locked, token);
  // This is also reached when the write failed, not only when the answer had no refresh token.
  if (!written) {
    auto remove = [&manager]() { delete_session_file(manager.session_path); };
    co_await manager.runtime().run_blocking(std::move(remove));
  }
}

Session restore_session(const std::filesystem::path& session_path,
                        platform::DataProtection& protection,
                        std::optional<std::chrono::milliseconds> key_wait) {
  auto stored = read_session_file(session_path, protection, key_wait);
  if (!stored) {
    const SessionFileError& e = stored.error();
    switch (e.kind) {
      // A missing file is the normal case when there is no saved sign-in, so it gets no warning.
      case ReadFailure::Missing:
        break;
      // These two cases keep the file, so a later start can try it again.
      case ReadFailure::Unreadable:
      case ReadFailure::KeyUnavailable:
        log::warn(STORE_TARGET, "session.bin nie da się odczytać ({})", e.error);
        break;
      // Content that cannot be decrypted or parsed will not become readable later, so the file is
      // removed.
      case ReadFailure::Unprotect:
        log::warn(STORE_TARGET, "session.bin nie dało się odszyfrować ({}) – usuwam", e.error);
        delete_session_file(session_path);
        break;
      case ReadFailure::Invalid:
        log::warn(STORE_TARGET, "session.bin ma nieprawidłową treść ({}) – usuwam", e.error);
        delete_session_file(session_path);
        break;
    }
    log::info(SESSION_TARGET, "brak zapisanej sesji");
    return Session{};
  }
  // Only the durable fields come back; access_token and expires_at stay none, so the session
  // counts as signed in through its refresh token alone.
  Session session;
  session.tenant_id = stored->tenant_id;
  session.refresh_token = stored->refresh_token;
  session.firstname = stored->firstname;
  session.lastname = stored->lastname;
  session.employee_id = stored->employee_id;
  log::info(SESSION_TARGET, "sesja przywrócona tenant={} employee_id={}", stored->tenant_id,
            stored->employee_id ? "Some(" + std::to_string(*stored->employee_id) + ")" : "None");
  return session;
}

boost::asio::awaitable<SessionOwner> session_owner(SessionManager& manager) {
  // The key and the generation are read under one lock, so the key cannot belong to a different
  // sign-in than the generation.
  auto locked = co_await manager.session.lock();
  co_return SessionOwner{locked->employee_key(), locked->generation};
}

}  // namespace kronvik
