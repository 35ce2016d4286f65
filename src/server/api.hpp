#pragma once
// The authenticated attendance call: a usable access token under the Session lock (refreshed
// when needed), the request with bearer token and request id, one forced refresh and one
// retry after a 401, and every failure as an AppError with a Polish text.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/form.hpp"
#include "http/client.hpp"
#include "server/records.hpp"
#include "server/session.hpp"

namespace kronvik {

inline constexpr std::string_view API_TARGET = "kronvik_windows::api";
// The cached access token is used only while more than this is left of it.
inline constexpr std::chrono::seconds TOKEN_EXPIRY_MARGIN{60};
inline constexpr std::string_view DEFAULT_API_ERROR_TEXT =
    "Operacja nie powiodła się. Spróbuj ponownie.";

// A class with a constructor, not an aggregate: g++ 12 destroys an aggregate temporary that
// is passed to a coroutine inside a co_await twice, and callers write
// `co_await api_request(ApiRequest(...))`.
struct ApiRequest {
  ApiRequest(const OAuthConfig& config, http::Client& client, SessionManager& sessions,
             http::Method method, std::string path,
             std::optional<std::vector<form::Pair>> form = std::nullopt)
      : config(config),
        client(client),
        sessions(sessions),
        method(method),
        path(std::move(path)),
        form(std::move(form)) {}

  // From the application state: its configuration copy, its client handle and its
  // api_sessions handle.
  const OAuthConfig& config;
  http::Client& client;
  SessionManager& sessions;

  http::Method method = http::Method::Get;
  std::string path;                             // without a leading "/"
  std::optional<std::vector<form::Pair>> form;  // none: no body; empty: empty form
};

// The retry after a 401 goes out only on the sign-in the first try was made on; after a
// sign-out or another sign-in in between the answer is session_expired.
boost::asio::awaitable<Result<ClockInState>> api_request(ApiRequest request);

// The same call for one sign-in only (a Session generation): when that sign-in has ended
// (signed out, or someone signed in since) before a try, nothing is sent and the answer is none.
boost::asio::awaitable<std::optional<Result<ClockInState>>> api_request_in_session(
    ApiRequest request, std::uint64_t generation);

// The api error of a non-2xx answer other than 401 (code and Polish message).
AppError map_api_error(int status, std::string_view body);

// The Polish text of a known attendance error code; none for other codes.
std::optional<std::string_view> known_api_error_text(std::string_view code);

}  // namespace kronvik
