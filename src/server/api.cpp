/*
 * Sends one authenticated attendance call and turns every outcome into a ClockInState or an
 * AppError. token_step, under the Session lock, returns the cached access token or refreshes it.
 * call makes up to two tries: a 401 on the first forces a refresh, and a 401 on the second asks
 * invalidate_session to clear the session. The retry is pinned to the first try's sign-in
 * generation, so a sign-out or new sign-in in between ends the call with no answer, which
 * api_request reports as session_expired and api_request_in_session passes on.
 */
#include "server/api.hpp"

#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "log/logging.hpp"
#include "platform/ports/clock.hpp"
#include "runtime/runtime.hpp"
#include "server/oauth.hpp"
#include "server/store.hpp"

namespace kronvik {
namespace {

namespace asio = boost::asio;

// The limit given to log::cut_text when logging the start of a body that failed to deserialize.
constexpr std::size_t INVALID_BODY_START = 200;

// What the token step hands to the request.
struct Credentials {
  std::string access_token;
  std::string tenant_id;
  // The sign-in this token belongs to; call pins its retry to it.
  std::uint64_t generation = 0;
};

// Under the Session lock: the cached access token, or a refreshed one. None when the session
// is no longer the sign-in `generation` names: nothing is refreshed or sent for another one.
asio::awaitable<std::optional<Result<Credentials>>> token_step(
    SessionManager& sessions, int attempt, std::optional<std::uint64_t> generation) {
  // The lock lives until this coroutine returns, across any refresh, so another call taking the
  // same lock waits until the refresh is done instead of refreshing in parallel.
  auto locked = co_await sessions.session.lock();
  Session& session = *locked;
  if (generation && session.generation != *generation) co_return std::nullopt;
  if (!session.tenant_id) co_return std::unexpected(AppError::session_expired());

  // Only the first attempt may use the cache, and the retry after a 401 always refreshes. A token
  // with no expiry counts as valid; with the 60 s margin, one expiring 90 s from now is used and
  // one expiring in 30 s is refreshed.
  const bool cached =
      attempt == 1 && session.access_token &&
      (!session.expires_at || *session.expires_at > sessions.now() + TOKEN_EXPIRY_MARGIN);
  if (!cached) {
    if (!session.refresh_token) co_return std::unexpected(AppError::session_expired());
    // Built outside the co_await: g++ 12 miscompiles braced lists of literals in coroutines.
    std::vector<form::Pair> pairs;
    pairs.emplace_back("grant_type", "refresh_token");
    pairs.emplace_back("refresh_token", *session.refresh_token);
    auto answer = co_await token_request(sessions.config, *sessions.client, std::move(pairs),
                                         *session.tenant_id);
    if (!answer) {
      const AppError& error = answer.error();
      // A 400 or 401 from the token endpoint rejects the refresh token itself, so the session file
      // is deleted and the in-memory session reset; any other failure keeps the session for the
      // next try.
      if (error.kind == ErrorKind::OAuth && error.status &&
          (*error.status == 400 || *error.status == 401)) {
        log::warn(SESSION_TARGET,
                  "odświeżenie tokenu odrzucone (HTTP {} {}) – wylogowanie, sesja usunięta",
                  *error.status, log::capped(error.code));
        // A named job: g++ 12 destroys temporaries inside an await expression twice.
        auto remove = [&sessions]() { delete_session_file(sessions.session_path); };
        co_await sessions.runtime().run_blocking(std::move(remove));
        session.reset();
        co_return std::unexpected(AppError::session_expired());
      }
      log::warn(SESSION_TARGET,
                "odświeżenie tokenu nie powiodło się: {} – sesja zachowana do kolejnej próby",
                app_error_message(error));
      co_return std::unexpected(error);
    }
    co_await apply_token_response(sessions, session, *answer);
  }
  co_return Credentials{*session.access_token, *session.tenant_id, session.generation};
}

// After a 401 to a freshly refreshed token: the server no longer knows this session. Only the
// session the call worked with is cleared; a sign-in completed meanwhile stays.
asio::awaitable<void> invalidate_session(SessionManager& sessions, std::uint64_t generation) {
  auto locked = co_await sessions.session.lock();
  if (locked->generation != generation) {
    log::info(SESSION_TARGET, "sesja nie wyczyszczona: w międzyczasie zalogowano ponownie");
    co_return;
  }
  log::info(SESSION_TARGET, "sesja wyczyszczona (unieważniona przez serwer)");
  auto remove = [&sessions]() { delete_session_file(sessions.session_path); };
  co_await sessions.runtime().run_blocking(std::move(remove));
  // The file is removed first and the session reset after, both while the lock is held.
  locked->reset();
}

}  // namespace

// Exact, case-sensitive match; for unknown codes map_api_error falls back to the body's own text.
std::optional<std::string_view> known_api_error_text(std::string_view code) {
  if (code == "ACCESS_DENIED") return "Nie masz uprawnień do rejestracji czasu pracy.";
  if (code == "MODULE_DISABLED") return "Moduł czasu pracy jest wyłączony w Twojej firmie.";
  if (code == "CHECKIN_FAILED") return "Nie udało się rozpocząć pracy. Spróbuj ponownie.";
  if (code == "CHECKIN_EXCEPTION") return "Operacja nie powiodła się. Spróbuj ponownie.";
  if (code == "missing_tenant") return "Brak identyfikatora firmy – zaloguj się ponownie.";
  if (code == "invalid_tenant") return "Nie znaleziono firmy – zaloguj się ponownie.";
  return std::nullopt;
}

AppError map_api_error(int status, std::string_view body) {
  // Parsed without exceptions: a non-JSON body becomes a discarded value instead of throwing.
  const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  const std::string fallback_code = "HTTP_" + std::to_string(status);
  if (value.is_discarded()) {
    // For a non-JSON body, status 503 gives code HTTP_503 with the temporary-problem text, and
    // status 404 gives HTTP_404 with the rejection text.
    std::string message =
        status >= 500
            ? fmt::format(
                  "Serwer Kronvik ma chwilowe problemy (błąd {}). Spróbuj ponownie za chwilę.",
                  status)
            : fmt::format(
                  "Serwer Kronvik odrzucił żądanie (błąd {}). Jeśli problem się powtarza, "
                  "skontaktuj się z administratorem.",
                  status);
    return api_error(fallback_code, std::move(message));
  }
  const auto code_member = string_member(value, "code");
  const auto error_member = string_member(value, "error");
  const auto message_member = string_member(value, "message");
  // The code comes from the code member, then error, then HTTP_<status>; the message is the known
  // text for that code, then error, then message, then the default. For
  // {"error":"MODULE_DISABLED","message":"x"} the code is MODULE_DISABLED and the message its
  // known text.
  std::string code = code_member ? *code_member : error_member ? *error_member : fallback_code;
  std::string message;
  if (auto known = known_api_error_text(code)) {
    message = *known;
  } else if (error_member) {
    message = *error_member;
  } else if (message_member) {
    message = *message_member;
  } else {
    message = DEFAULT_API_ERROR_TEXT;
  }
  return api_error(std::move(code), std::move(message));
}

namespace {

// The call's tries; none when the sign-in `generation` names (or, for the retry, the one the first
// try was made on) has ended before a try.
asio::awaitable<std::optional<Result<ClockInState>>> call(ApiRequest& r,
                                                          std::optional<std::uint64_t> generation) {
  const std::string_view method = http::method_name(r.method);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto step = co_await token_step(r.sessions, attempt, generation);
    // No value means the sign-in the call is pinned to has ended, and nothing is sent.
    if (!step) co_return std::nullopt;
    Result<Credentials>& credentials = *step;
    if (!credentials) co_return std::unexpected(credentials.error());
    // From here the retry must find this same sign-in, or token_step answers none.
    generation = credentials->generation;

    const std::string id = request_id();
    const auto start = platform::system_clock().monotonic_now();
    http::Request request;
    request.method = r.method;
    request.url = endpoint_url(r.config.base_url, r.path, credentials->tenant_id).str();
    request.bearer(credentials->access_token);
    request.header("Accept", "application/json");
    request.header("X-Request-ID", id);
    if (r.form) {
      request.form_body = form::encode(*r.form);
      // An empty form still sends an explicit zero Content-Length; no form means no body at all.
      if (r.form->empty()) request.header("Content-Length", "0");
    }

    auto outcome = co_await r.client.send(std::move(request));
    // Transport failures are not retried; only a 401 leads to a second try.
    if (!outcome) {
      log::warn(API_TARGET, "{} /{} nie powiodło się po {} ms req={}: {}", method, r.path,
                elapsed_ms(start), id, describe_request_error(outcome.error()));
      co_return std::unexpected(request_failure(outcome.error()));
    }
    const http::Response& response = *outcome;
    const int status = response.status;
    log::info(API_TARGET, "{} /{} -> {} ({} ms) req={}{}", method, r.path, status,
              elapsed_ms(start), id, attempt == 2 ? " (ponowienie)" : "");
    const std::string content_type = response_content_type(response);
    if (!response.body) {
      co_return std::unexpected(request_failure(response.body.error()));
    }
    const std::string body = body_text(*response.body);

    // Logged for every status but 200, including other 2xx answers, which are still deserialized
    // below.
    if (status != 200) {
      log::warn(API_TARGET, "{} /{} odpowiedź serwera: {}", method, r.path,
                describe_response(content_type, body));
    }
    if (status == 401) {
      // continue runs token_step with attempt 2, which skips the cache and refreshes.
      if (attempt == 1) {
        log::warn(API_TARGET, "401 mimo ważnego tokenu – wymuszam odświeżenie i ponawiam");
        continue;
      }
      log::warn(API_TARGET, "401 po odświeżeniu tokenu – sesja unieważniona, wylogowanie");
      co_await invalidate_session(r.sessions, credentials->generation);
      co_return std::unexpected(AppError::session_expired());
    }
    if (status < 200 || status > 299) {
      AppError error = map_api_error(status, body);
      log::warn(API_TARGET, "{} /{} błąd error_code={} komunikat={}", method, r.path,
                log::capped(error.code), log::capped(error.message));
      co_return std::unexpected(std::move(error));
    }
    // A 2xx body that does not deserialize is logged with its content type, size and start, and
    // reported as INVALID_RESPONSE.
    auto state = deserialize_clock_in_state(body);
    if (!state) {
      log::error(API_TARGET,
                 "{} /{}: nieprawidłowa odpowiedź ({}); content-type={} rozmiar={} początek={}",
                 method, r.path, state.error(), content_type, body.size(),
                 log::cut_text(body, INVALID_BODY_START).shown);
      co_return std::unexpected(api_error("INVALID_RESPONSE", std::string(UNEXPECTED_ANSWER_TEXT)));
    }
    log::info(API_TARGET, "stan: status={} checkin_id={}", log::capped(state->status),
              state->checkin ? "Some(" + std::to_string(state->checkin->id) + ")" : "None");
    co_return std::move(*state);
  }
  // Not reached: the second attempt always returns.
  co_return std::unexpected(AppError::session_expired());
}

}  // namespace

asio::awaitable<Result<ClockInState>> api_request(ApiRequest r) {
  // An empty outcome becomes session_expired here, while api_request_in_session passes it on
  // unchanged.
  auto outcome = co_await call(r, std::nullopt);
  if (outcome) co_return std::move(*outcome);
  // Only the retry can find another sign-in: the first try takes whichever is current.
  log::info(API_TARGET,
            "{} /{}: ponowienie nie wysłane – w międzyczasie wylogowano lub zalogowano ponownie",
            http::method_name(r.method), r.path);
  co_return std::unexpected(AppError::session_expired());
}

asio::awaitable<std::optional<Result<ClockInState>>> api_request_in_session(
    ApiRequest r, std::uint64_t generation) {
  co_return co_await call(r, generation);
}

}  // namespace kronvik
