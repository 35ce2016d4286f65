/*
 * Turns an AppError into the forms in which it leaves the program: a kind name, the Polish user
 * text, a JSON object for the page and a Warn log line. kind_name and app_error_message each
 * switch over every ErrorKind. serialize_app_error and log_command_failure both build on those
 * two. The two also share has_code to decide whether the error's code is shown.
 */
#include "core/errors.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "log/logging.hpp"

namespace kronvik {

namespace {
constexpr std::string_view COMMANDS_TARGET = "kronvik_windows::commands";

// Only OAuth and Api errors carry a code worth showing. Every other kind is written with a null
// code in JSON and "-" in the log, even if its code string happens to be filled.
bool has_code(ErrorKind kind) { return kind == ErrorKind::OAuth || kind == ErrorKind::Api; }
}  // namespace

AppError api_error(std::string code, std::string message) {
  return {ErrorKind::Api, std::move(code), std::move(message), std::nullopt};
}

AppError oauth_error(std::string code, std::string message, std::optional<std::uint16_t> status) {
  return {ErrorKind::OAuth, std::move(code), std::move(message), status};
}

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::SessionExpired:
      return "session_expired";
    case ErrorKind::OAuth:
      return "oauth";
    case ErrorKind::Api:
      return "api";
    case ErrorKind::Network:
      return "network";
    case ErrorKind::Timeout:
      return "timeout";
    case ErrorKind::Cancelled:
      return "cancelled";
    case ErrorKind::LoginTimeout:
      return "login_timeout";
    case ErrorKind::Internal:
      return "internal";
  }
  // Reached only when kind holds a value outside the enumerators, such as one cast from an
  // integer; it then falls back to the internal name.
  return "internal";
}

std::string app_error_message(const AppError& error) {
  switch (error.kind) {
    case ErrorKind::SessionExpired:
      return "Sesja wygasła \u2013 zaloguj się ponownie.";
    case ErrorKind::OAuth:
      return "Logowanie nie powiodło się. " + error.message;
    case ErrorKind::Api:
      return error.message;
    case ErrorKind::Network:
      return "Brak połączenia z serwerem Kronvik. Sprawdź połączenie z internetem.";
    case ErrorKind::Timeout:
      return "Serwer Kronvik nie odpowiada. Spróbuj ponownie.";
    case ErrorKind::Cancelled:
      return "Logowanie anulowane.";
    case ErrorKind::LoginTimeout:
      return "Upłynął czas na zalogowanie. Spróbuj ponownie.";
    case ErrorKind::Internal:
      return error.message;
  }
  // The same out-of-range case, answered with the stored message.
  return error.message;
}

nlohmann::json serialize_app_error(const AppError& error) {
  // nlohmann::json keeps its keys sorted, so the members are written in name order; the shell
  // sends the answer to the page as JSON text, which keeps that order.
  nlohmann::json object = nlohmann::json::object();
  object["code"] = has_code(error.kind) ? nlohmann::json(error.code) : nlohmann::json(nullptr);
  object["kind"] = std::string(kind_name(error.kind));
  object["message"] = app_error_message(error);
  return object;
}

void log_command_failure(std::string_view command, const AppError& error) {
  // Checked first so the message and the format call are skipped entirely when Warn is filtered
  // out for this target.
  if (!log::passes(log::Level::Warn, COMMANDS_TARGET)) return;
  const std::string_view code = has_code(error.kind) ? std::string_view(error.code) : "-";
  log::record(
      log::Level::Warn, COMMANDS_TARGET,
      fmt::format("komenda {}: kind={} error_code={} komunikat={}", command, kind_name(error.kind),
                  log::capped(code), log::capped(app_error_message(error))));
}

}  // namespace kronvik
