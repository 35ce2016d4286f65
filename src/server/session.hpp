#pragma once
// The in-memory sign-in state, its owner SessionManager, and how a token answer is stored in
// it (with session.bin written under the Session lock).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/config.hpp"
#include "http/client.hpp"
#include "platform/ports/clock.hpp"
#include "platform/ports/data_protection.hpp"
#include "runtime/fair_mutex.hpp"
#include "server/records.hpp"

namespace kronvik::rt {
class Runtime;
}

namespace kronvik {

using MonotonicTime = platform::Clock::MonotonicTime;

inline constexpr std::string_view SESSION_TARGET = "kronvik_windows::session";

struct Session {
  std::optional<std::int64_t> employee_id;
  std::optional<std::string> access_token;  // memory only
  std::optional<std::string> refresh_token;
  std::optional<std::string> tenant_id;
  std::optional<std::string> firstname;
  std::optional<std::string> lastname;
  std::optional<MonotonicTime> expires_at;  // none: never expires locally; memory only

  // Which sign-in this is: every reset moves it on. A task that lets go of the lock and takes
  // it again to reset compares it first, so a sign-in completed in between is never wiped.
  std::uint64_t generation = 0;

  // A tenant id and an access or a refresh token (presence counts, empty texts too).
  bool signed_in() const;
  // "{tenant}/{employee id}" or "{tenant}/-"; none unless signed in.
  std::optional<std::string> employee_key() const;
  // Every field none; a new generation.
  void reset();
};

SessionInfo session_info_from(const Session& session);

// The authorize URL of the running sign-in (for reopening the browser).
class PendingLoginUrl {
 public:
  void set(std::string url);
  void clear();
  // Clears only when the URL is still this one: a newer sign-in keeps its own.
  void clear_if(std::string_view url);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> url_;
};

// The shared owner of the sign-in state; lives as long as the application state.
class SessionManager {
 public:
  SessionManager(OAuthConfig config, std::shared_ptr<http::Client> client, rt::Runtime& runtime,
                 platform::DataProtection& protection, std::filesystem::path session_path,
                 Session initial);

  const OAuthConfig config;
  const std::shared_ptr<http::Client> client;
  const std::shared_ptr<PendingLoginUrl> pending_login_url;
  const std::filesystem::path session_path;
  // The Session behind the fair asynchronous mutex.
  rt::Guarded<Session> session;

  rt::Runtime& runtime() const { return runtime_; }
  platform::DataProtection& protection() const { return protection_; }
  // The monotonic clock of the runtime's time source (expiry of access tokens).
  MonotonicTime now() const;

 private:
  rt::Runtime& runtime_;
  platform::DataProtection& protection_;
};

// (Pass records as named values: g++ 12 destroys an aggregate temporary bound to a coroutine's
// parameter inside a co_await twice.)

// Stores a token answer in the locked session and, when the session then has a refresh token
// and a tenant id, rewrites session.bin (on the blocking pool, still under the caller's lock).
// Never fails: failures are logged. True when session.bin was written.
boost::asio::awaitable<bool> apply_token_response(SessionManager& manager, Session& locked,
                                                  const TokenResponse& token);

// A completed sign-in: the locked session is reset, takes the tenant id and the answer; a
// session.bin that the answer does not replace (no refresh token in it) is deleted, so an
// earlier employee's session cannot come back at the next start.
boost::asio::awaitable<void> begin_session(SessionManager& manager, Session& locked,
                                           std::string tenant_id, const TokenResponse& token);

// The session to start with, from session.bin (logs its outcome; deletes a file that cannot
// be unprotected or read). A file whose key cannot be reached within `key_wait` is kept, as an
// unreadable one is: it opens at a later start. Blocking; called once by the setup step.
Session restore_session(const std::filesystem::path& session_path,
                        platform::DataProtection& protection,
                        std::optional<std::chrono::milliseconds> key_wait = std::nullopt);

// The employee key of a signed-in session together with the sign-in it belongs to, read under
// one lock: for work that must end, or stop holding others back, when that sign-in does.
struct SessionOwner {
  std::optional<std::string> key;  // none unless signed in
  std::uint64_t generation = 0;
};
boost::asio::awaitable<SessionOwner> session_owner(SessionManager& manager);

}  // namespace kronvik
