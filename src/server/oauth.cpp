/*
 * Runs the browser sign-in and the token endpoint call, with the logging helpers every server call
 * shares. oauth_login makes a verifier and a state, binds the loopback listener, opens the
 * authorize URL in the browser, then races serve_redirect against the cancel signal and
 * LOGIN_TIME_LIMIT. A redirect is checked for a server error, the state, the code and tenant_id,
 * in that order, before token_request trades the code for tokens. token_request posts the form,
 * logs the status and turns any non-2xx answer into an AppError whose Polish text comes from
 * oauth_error_message.
 */
#include "server/oauth.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "log/logging.hpp"
#include "server/loopback.hpp"
#include "server/pkce.hpp"
#include "log/redact.hpp"
#include "core/utf8.hpp"
#include "platform/ports/clock.hpp"
#include "platform/ports/panic.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"

namespace kronvik {
namespace {

namespace asio = boost::asio;

// Some("…") with the text quoted and escaped, or None. A server's text: at most
// SERVER_TEXT_LIMIT characters of it, the cut noted after the closing parenthesis.
std::string debug_text(const std::optional<std::string>& text) {
  // Bytes of 0x80 and above are copied unchanged, so UTF-8 text passes through as it is; only
  // ASCII control bytes, the quote and the backslash are rewritten.
  if (!text) return "None";
  const log::CutText cut = log::cut_text(*text);
  std::string out = "Some(\"";
  for (unsigned char c : cut.shown) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\")";
  out += log::cut_note(cut.left_out);
  return out;
}

// Only a length mismatch returns early. Otherwise every byte pair is XORed into diff, so the loop
// always runs to the end and its time does not depend on where the first difference lies.
bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Gives a copy of the value. A name that is present with an empty value gives "", which is why the
// callers check for empty separately.
std::optional<std::string> param(const RedirectParams& params, const std::string& name) {
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// duration_cast truncates, so 1.9 ms is logged as 1.
std::int64_t elapsed_ms(platform::Clock::MonotonicTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             platform::system_clock().monotonic_now() - start)
      .count();
}

// A JSON value discarded by a failed parse is not an object, so it gives nullopt here. So does a
// member that exists but holds a number or null.
std::optional<std::string> string_member(const nlohmann::json& value, const char* name) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

AppError request_failure(const http::TransportError& error) {
  return error.is_timeout() ? AppError::timeout() : AppError::network();
}

std::string body_text(std::string_view bytes) { return utf8::repair_each_byte(bytes); }

// Codes are compared exactly, so "Access_Denied" or an empty code falls through to the generic
// text at the end.
std::string_view oauth_error_message(std::string_view code) {
  if (code == "access_denied") return "Odmówiono dostępu na ekranie zgody.";
  if (code == "invalid_grant") return "Kod logowania wygasł albo został już użyty. Spróbuj ponownie.";
  if (code == "invalid_client" || code == "unauthorized_client" ||
      code == "unsupported_grant_type" || code == "invalid_scope")
    return "Aplikacja Kronvik dla Windows nie jest włączona w Twojej firmie. Skontaktuj się z "
           "administratorem.";
  if (code == "missing_tenant" || code == "invalid_tenant")
    return "Nie rozpoznano firmy. Wyloguj się z Kronvik w przeglądarce i spróbuj ponownie.";
  if (code == "server_error" || code == "temporarily_unavailable")
    return "Serwer Kronvik ma chwilowe problemy. Spróbuj ponownie za chwilę.";
  return "Spróbuj ponownie. Jeśli problem się powtarza, skontaktuj się z administratorem.";
}

// A header carrying CR, LF or any non-ASCII byte is logged as "-" instead of its value;
// "text/html; charset=utf-8" passes unchanged.
std::string response_content_type(const http::Response& response) {
  const std::string* value = response.header("Content-Type");
  if (value == nullptr) return "-";
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return "-";
  return *value;
}

std::string describe_response(std::string_view content_type, std::string_view body) {
  // Characters, not bytes; the body is valid UTF-8 by now.
  return fmt::format("content-type={} rozmiar={} treść={}", content_type, body.size(),
                     log::capped(body));
}

std::string describe_request_error(const http::TransportError& error) {
  std::string out = fmt::format("kind={} {}", http::error_kind_name(error.kind), error.message);
  // Causes keep their order, each after " <- ", e.g. "kind=connect refused <- os error".
  for (const std::string& cause : error.causes) out += " <- " + cause;
  return out;
}

asio::awaitable<Result<TokenResponse>> token_request(const OAuthConfig& config,
                                                     http::Client& client,
                                                     std::vector<form::Pair> pairs,
                                                     std::string_view tenant_id) {
  // Used only in log lines: the first grant_type pair wins, and "?" is shown when the caller sent
  // none.
  std::string grant_type = "?";
  for (const auto& [key, value] : pairs) {
    if (key == "grant_type") {
      grant_type = value;
      break;
    }
  }
  // client_id goes after the caller's pairs, so it is always the last field of the form.
  pairs.emplace_back("client_id", config.client_id);
  const std::string id = request_id();
  const auto start = platform::system_clock().monotonic_now();

  http::Request request;
  request.method = http::Method::Post;
  request.url = endpoint_url(config.base_url, "ext-oauth/token", tenant_id).str();
  request.header("X-Request-ID", id);
  request.form_body = form::encode(pairs);
  request.redirects = http::Redirects::None;  // the form holds a code or the refresh token

  auto outcome = co_await client.send(std::move(request));
  if (!outcome) {
    log::warn(OAUTH_TARGET, "token grant_type={} nie powiodło się po {} ms req={}: {}", grant_type,
              elapsed_ms(start), id, describe_request_error(outcome.error()));
    co_return std::unexpected(request_failure(outcome.error()));
  }
  const http::Response& response = *outcome;
  const int status = response.status;
  log::info(OAUTH_TARGET, "token grant_type={} tenant={} -> {} ({} ms) req={}", grant_type,
            tenant_id, status, elapsed_ms(start), id);
  const std::string content_type = response_content_type(response);
  // The status has already been logged by now; a body that breaks off while being read is mapped
  // exactly like a failed request.
  if (!response.body) {
    co_return std::unexpected(request_failure(response.body.error()));
  }
  const std::string body = body_text(*response.body);
  if (status != 200) {
    // A success holds the tokens: its body never reaches the log, only its size.
    if (status >= 200 && status <= 299) {
      log::warn(OAUTH_TARGET, "token grant_type={} odpowiedź serwera: content-type={} rozmiar={}",
                grant_type, content_type, body.size());
    } else {
      log::warn(OAUTH_TARGET, "token grant_type={} odpowiedź serwera: {}", grant_type,
                describe_response(content_type, body));
    }
  }
  const auto http_status = static_cast<std::uint16_t>(status);
  // The parse is called with exceptions off, so a body that is not JSON becomes a discarded value.
  // It then fails string_member, and the error falls back to "http_{status}": a 502 with an HTML
  // page gives code "http_502" and UNEXPECTED_ANSWER_TEXT.
  if (status < 200 || status > 299) {
    const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
    AppError error;
    if (auto code = string_member(value, "error")) {
      // error_description is preferred; message is read only when it is missing or not a string.
      auto description = string_member(value, "error_description");
      if (!description) description = string_member(value, "message");
      log::warn(OAUTH_TARGET, "OAuth error={} opis={}", log::capped(*code),
                debug_text(description));
      error = oauth_error(*code, std::string(oauth_error_message(*code)), http_status);
    } else {
      error = oauth_error("http_" + std::to_string(status), std::string(UNEXPECTED_ANSWER_TEXT),
                          http_status);
    }
    log::warn(OAUTH_TARGET, "token grant_type={} odrzucony error_code={} komunikat={}", grant_type,
              log::capped(error.code), app_error_message(error));
    co_return std::unexpected(std::move(error));
  }
  // Any 2xx, not only 200, is read as a token answer; one that does not parse or has an empty
  // access_token ends as invalid_response.
  auto token = deserialize_token_response(body);
  if (!token || token->access_token.empty()) {
    log::error(OAUTH_TARGET, "token grant_type={}: nieprawidłowa odpowiedź serwera (rozmiar={})",
               grant_type, body.size());
    co_return std::unexpected(
        oauth_error("invalid_response", std::string(UNEXPECTED_ANSWER_TEXT), http_status));
  }
  co_return std::move(*token);
}

Result<void> open_browser(platform::Opener& opener, std::string_view url) {
  // The opener's own error text only reaches the log; the caller gets the fixed
  // OPEN_BROWSER_FAILED_TEXT.
  auto opened = opener.open_url(url);
  if (!opened) {
    log::error(OAUTH_TARGET, "logowanie: nie można otworzyć przeglądarki: {}", opened.error());
    return std::unexpected(AppError::internal(std::string(OPEN_BROWSER_FAILED_TEXT)));
  }
  return {};
}

std::string authorize_url(const OAuthConfig& config, std::string_view redirect_uri,
                          std::string_view state, std::string_view challenge) {
  auto url = form::Url::parse(join_url(config.base_url, "ext-oauth/authorize"));
  // An unparseable base_url ends the process instead of returning an error.
  if (!url) platform::panic("base_url zweryfikowany przy starcie");
  url->append_query_pair("response_type", "code");
  url->append_query_pair("client_id", config.client_id);
  url->append_query_pair("redirect_uri", redirect_uri);
  url->append_query_pair("scope", config.scopes);
  url->append_query_pair("state", state);
  url->append_query_pair("code_challenge", challenge);
  url->append_query_pair("code_challenge_method", "S256");
  return url->str();
}

std::string loggable_url(std::string_view text) {
  auto url = form::Url::parse(text);
  if (!url) return "-";
  // Only the scheme, host, explicit port, path and masked query pairs are rebuilt; anything else
  // in the URL is left out of the log. Text that does not parse is logged as "-".
  std::string out = url->scheme() + "://" + url->host();
  if (auto port = url->port()) out += ":" + std::to_string(*port);
  out += url->path();
  const auto pairs = url->query_pairs();
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    out += i == 0 ? "?" : "&";
    out += mask_query_pair(pairs[i].first, pairs[i].second);
  }
  return out;
}

asio::awaitable<Result<LoginResult>> oauth_login(SessionManager& manager, LoginHooks hooks,
                                                 rt::OneShotReceiver<> cancel) {
  const OAuthConfig& config = manager.config;
  const std::string verifier = random_token(32);
  const std::string state = random_token(16);

  auto executor = co_await asio::this_coro::executor;
  // A bind failure ends the sign-in before the browser is opened, with the system's error text as
  // an internal error.
  auto bound = bind_loopback_listener(executor, config.redirect_port, config.redirect_path);
  if (!bound) co_return std::unexpected(AppError::internal(bound.error()));
  LoopbackListener& listener = *bound;

  // The verifier itself stays in this frame; only its challenge goes to the browser, and the
  // verifier is sent later in the token request.
  const std::string challenge = code_challenge_s256(verifier);
  const std::string url = authorize_url(config, listener.redirect_uri, state, challenge);
  log::info(OAUTH_TARGET, "logowanie: otwieram przeglądarkę {} redirect_uri={}", loggable_url(url),
            listener.redirect_uri);
  // The URL on the browser's command line can be read by every user of the machine; the
  // listener hears only the employee's own processes, so another user cannot answer for it.
  if (auto opened = open_browser(hooks.opener, url); !opened)
    co_return std::unexpected(opened.error());
  // Set only once the browser has opened, so a failed open leaves the pending URL untouched.
  manager.pending_login_url->set(url);

  rt::TimeSource& time = manager.runtime().time();
  // The variant index says which branch finished first: 0 is serve_redirect, 1 the cancel signal,
  // 2 the time limit. The losing branches are cancelled, and serve_redirect then closes its open
  // connections.
  auto first = co_await rt::select_first(
      serve_redirect(listener, config.redirect_path, state, time, hooks.peer_owner), cancel.wait(),
      time.sleep(LOGIN_TIME_LIMIT));
  boost::system::error_code ignored;
  // Closed on every outcome, before any branch returns, so no further connection is accepted; a
  // close error is ignored.
  listener.acceptor.close(ignored);
  if (first.index() == 1) {
    log::info(OAUTH_TARGET, "logowanie anulowane przez użytkownika");
    co_return std::unexpected(AppError::cancelled());
  }
  if (first.index() == 2) {
    log::warn(OAUTH_TARGET, "logowanie: upłynął limit 5 min");
    co_return std::unexpected(AppError::login_timeout());
  }
  auto& served = std::get<0>(first);
  if (!served) {
    log::error(OAUTH_TARGET, "logowanie: błąd odbioru przekierowania: {}", served.error());
    co_return std::unexpected(AppError::internal(served.error()));
  }
  const RedirectParams& params = *served;

  // Only the parameter names are logged, because the values carry the code and the state.
  std::string names;
  for (const auto& [name, value] : params) {
    if (!names.empty()) names += ", ";
    names += "\"" + name + "\"";
  }
  log::info(OAUTH_TARGET, "logowanie: przekierowanie odebrane, parametry=[{}]", names);
  if (hooks.notify_redirect) {
    if (auto notified = hooks.notify_redirect(); !notified) {
      log::warn(OAUTH_TARGET, "nie udało się powiadomić okna o odebraniu przekierowania: {}",
                notified.error());
    }
  }

  // The checks run in this order, and the first one that fails decides the error; there is no HTTP
  // status, hence the empty last argument.
  if (auto error = param(params, "error")) {
    log::warn(OAUTH_TARGET, "logowanie: serwer zwrócił error={} opis={}", log::capped(*error),
              debug_text(param(params, "error_description")));
    co_return std::unexpected(oauth_error(*error, std::string(oauth_error_message(*error)), {}));
  }
  auto returned_state = param(params, "state");
  // serve_redirect only returns a GET whose state matched, so this repeats that check here with
  // same_bytes; parameters without a state still end as invalid_state.
  if (!returned_state || !same_bytes(*returned_state, state)) {
    log::warn(OAUTH_TARGET, "logowanie: niezgodny state (możliwa próba CSRF)");
    co_return std::unexpected(oauth_error(
        "invalid_state", "Odpowiedź z przeglądarki nie pasuje do tego logowania. Spróbuj ponownie.",
        {}));
  }
  auto code = param(params, "code");
  if (!code || code->empty()) {
    log::warn(OAUTH_TARGET, "logowanie: brak code w przekierowaniu");
    co_return std::unexpected(oauth_error(
        "invalid_response", "Przeglądarka nie przekazała danych logowania. Spróbuj ponownie.", {}));
  }
  auto tenant = param(params, "tenant_id");
  if (!tenant || tenant->empty()) {
    log::warn(OAUTH_TARGET, "logowanie: brak tenant_id w przekierowaniu");
    co_return std::unexpected(oauth_error("missing_tenant",
                                          "Serwer nie przekazał identyfikatora firmy. Wyloguj się "
                                          "z Kronvik w przeglądarce i spróbuj ponownie.",
                                          {}));
  }

  // Built outside the co_await: g++ 12 miscompiles braced lists of literals in coroutines.
  std::vector<form::Pair> pairs;
  pairs.emplace_back("grant_type", "authorization_code");
  pairs.emplace_back("code", *code);
  // The same listener.redirect_uri string that went into the authorize URL.
  pairs.emplace_back("redirect_uri", listener.redirect_uri);
  pairs.emplace_back("code_verifier", verifier);
  // The tenant from the redirect picks the token endpoint's tenant_id and is returned with the
  // tokens, never empty.
  auto token = co_await token_request(config, *manager.client, std::move(pairs), *tenant);
  if (!token) co_return std::unexpected(token.error());
  log::info(OAUTH_TARGET, "logowanie: wymiana kodu zakończona tenant={}", *tenant);
  co_return LoginResult{*tenant, std::move(*token)};
}

}  // namespace kronvik
