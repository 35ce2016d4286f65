#pragma once
// AppError: the one error of every command, with its Polish user text and the JSON
// object in which it reaches the page.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace kronvik {

// Kinds in their fixed order.
enum class ErrorKind { SessionExpired, OAuth, Api, Network, Timeout, Cancelled, LoginTimeout, Internal };

struct AppError {
  ErrorKind kind = ErrorKind::Internal;
  std::string code;                    // oauth, api
  std::string message;                 // oauth, api, internal
  std::optional<std::uint16_t> status; // oauth only; never sent to the page

  static AppError session_expired() { return {ErrorKind::SessionExpired, {}, {}, {}}; }
  static AppError network() { return {ErrorKind::Network, {}, {}, {}}; }
  static AppError timeout() { return {ErrorKind::Timeout, {}, {}, {}}; }
  static AppError cancelled() { return {ErrorKind::Cancelled, {}, {}, {}}; }
  static AppError login_timeout() { return {ErrorKind::LoginTimeout, {}, {}, {}}; }
  static AppError internal(std::string message) { return {ErrorKind::Internal, {}, std::move(message), {}}; }

  friend bool operator==(const AppError&, const AppError&) = default;
};

template <class T>
using Result = std::expected<T, AppError>;

AppError api_error(std::string code, std::string message);
AppError oauth_error(std::string code, std::string message, std::optional<std::uint16_t> status);

// The kind's JSON name: "session_expired", "oauth", ...
std::string_view kind_name(ErrorKind kind);
// The user text (what the page shows, "komunikat" in log lines).
std::string app_error_message(const AppError& error);
// {"code", "kind", "message"} in that order; code null but for oauth and api.
nlohmann::json serialize_app_error(const AppError& error);

// Writes "komenda {name}: kind=... error_code=... komunikat=..." at Warn for a failure.
void log_command_failure(std::string_view command, const AppError& error);

template <class T>
const Result<T>& log_command_result(std::string_view command, const Result<T>& result) {
  if (!result) log_command_failure(command, result.error());
  return result;
}

}  // namespace kronvik
