#pragma once
// The token endpoint (code exchange and refresh), the OAuth error texts, the descriptions of
// answers and transport failures that every server call logs, and the browser sign-in.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/form.hpp"
#include "server/records.hpp"
#include "server/session.hpp"
#include "platform/ports/clock.hpp"
#include "platform/ports/loopback_peer.hpp"
#include "platform/ports/opener.hpp"
#include "runtime/one_shot.hpp"

namespace kronvik {

inline constexpr std::string_view OAUTH_TARGET = "kronvik_windows::oauth";

inline constexpr std::string_view UNEXPECTED_ANSWER_TEXT =
    "Serwer Kronvik zwrócił nieoczekiwaną odpowiedź. Spróbuj ponownie za chwilę.";
inline constexpr std::string_view OPEN_BROWSER_FAILED_TEXT =
    "Nie udało się otworzyć przeglądarki. Sprawdź, czy w Windows jest ustawiona domyślna "
    "przeglądarka.";
// From the moment the browser was opened until the redirect must have arrived.
inline constexpr std::chrono::seconds LOGIN_TIME_LIMIT{300};

// The Polish text for an OAuth error code (codes compared exactly).
std::string_view oauth_error_message(std::string_view code);

// The answer's Content-Type when every byte is a tab or printable ASCII; "-" otherwise.
std::string response_content_type(const http::Response& response);
// "content-type={ct} rozmiar={bytes} treść={first 2000 characters}[ (ucięto {n} znaków)]"
std::string describe_response(std::string_view content_type, std::string_view body);
// "kind={kind} {failure}[ <- {cause}]..."
std::string describe_request_error(const http::TransportError& error);
// What a request or a body read that broke off answers: a timeout, else a network failure.
AppError request_failure(const http::TransportError& error);
// The body as text: invalid UTF-8 replaced by U+FFFD.
std::string body_text(std::string_view bytes);
// Milliseconds since `start` on the monotonic clock, for request log lines.
std::int64_t elapsed_ms(platform::Clock::MonotonicTime start);
// The named member when the value is an object and that member a string.
std::optional<std::string> string_member(const nlohmann::json& value, const char* name);

// POST {BaseUrl}/ext-oauth/token?tenant_id={tenant} with the pairs and client_id last.
boost::asio::awaitable<Result<TokenResponse>> token_request(const OAuthConfig& config,
                                                            http::Client& client,
                                                            std::vector<form::Pair> pairs,
                                                            std::string_view tenant_id);

// ---- Browser sign-in.

struct LoginResult {
  std::string tenant_id;  // never empty
  TokenResponse token;
};

// What the sign-in needs from the window shell and the system.
struct LoginHooks {
  platform::Opener& opener;
  // Tells the page that the redirect arrived ("login-callback"); the error text on failure.
  std::function<std::expected<void, std::string>()> notify_redirect;
  // Who is at the other end of a connection to the loopback listener.
  platform::LoopbackPeerOwner& peer_owner = platform::system_loopback_peer_owner();
};

// Opens the URL in the default browser; logs and gives `internal` when that fails.
Result<void> open_browser(platform::Opener& opener, std::string_view url);

// The authorize URL: {BaseUrl}/ext-oauth/authorize with response_type, client_id,
// redirect_uri, scope, state, code_challenge and code_challenge_method.
std::string authorize_url(const OAuthConfig& config, std::string_view redirect_uri,
                          std::string_view state, std::string_view challenge);
// The URL as logged: query values masked but for a short allow-list.
std::string loggable_url(std::string_view url);

// The whole browser sign-in up to the token answer. Ends as cancelled when the signal is sent
// or its sender dropped, and as login_timeout after LOGIN_TIME_LIMIT without a redirect.
boost::asio::awaitable<Result<LoginResult>> oauth_login(SessionManager& manager, LoginHooks hooks,
                                                        rt::OneShotReceiver<> cancel);

}  // namespace kronvik
