#pragma once
// The records that travel between the server, the backend and the page: the clock status
// (ClockInState with CheckIn and ClockInBlocked), the token endpoint's answer, the content of
// session.bin and the sign-in summary. Each has one declaration that both reads and writes it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.hpp"

namespace kronvik {

struct CheckIn {
  std::int64_t id = 0;
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;
  std::optional<std::int64_t> seconds;
  std::optional<std::int64_t> pause_seconds;
  std::optional<std::string> pause_started_at;
  friend bool operator==(const CheckIn&, const CheckIn&) = default;
};

struct ClockInBlocked {
  std::string code;
  std::string message;
  friend bool operator==(const ClockInBlocked&, const ClockInBlocked&) = default;
};

struct ClockInState {
  std::string status;
  std::optional<CheckIn> checkin;
  std::optional<bool> auto_clockin_enabled;
  std::optional<ClockInBlocked> clock_in_blocked;
  friend bool operator==(const ClockInState&, const ClockInState&) = default;
};

// The token endpoint's answer.
struct TokenResponse {
  std::string access_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> employee_id;
  std::optional<std::string> firstname;
  std::optional<std::string> lastname;
  friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

// session.bin before protection.
struct StoredSession {
  std::string tenant_id;
  std::string refresh_token;
  std::optional<std::string> firstname;
  std::optional<std::string> lastname;
  std::optional<std::int64_t> employee_id;
  friend bool operator==(const StoredSession&, const StoredSession&) = default;
};

// The sign-in summary for the page.
struct SessionInfo {
  bool logged_in = false;
  std::optional<std::string> firstname;
  std::optional<std::string> lastname;
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

namespace json_codecs {

// The lenient reading of a duration (seconds, pause_seconds): null is none; an integer is
// its value, saturating at the signed 64-bit limits; a number with a fraction or an exponent
// is truncated toward zero and saturates; a text is trimmed of Unicode white space and read
// as an optional sign and ASCII digits, none when that fails or does not fit; booleans,
// arrays and objects are errors.
struct LenientI64Codec {
  json::Result<std::optional<std::int64_t>> operator()(json::Cursor& cursor) const;
  nlohmann::ordered_json write(const std::optional<std::int64_t>& value) const {
    if (!value) return nullptr;
    return *value;
  }
};
inline constexpr LenientI64Codec lenient_i64{};

// A JSON integer from 0 to the unsigned 64-bit maximum (no fraction, no sign, no text).
struct Uint64Codec {
  json::Result<std::uint64_t> operator()(json::Cursor& cursor) const;
  nlohmann::ordered_json write(std::uint64_t value) const { return value; }
};
inline constexpr Uint64Codec uint64{};

// The text of a lenient reading that matched nothing.
std::string raw_mismatch_text(const json::Token& found);

// The integer a text gives under the lenient rules (exposed for tests).
std::optional<std::int64_t> lenient_i64_from_text(std::string_view text);

}  // namespace json_codecs

inline constexpr auto CLOCK_IN_BLOCKED_RECORD = json::record<ClockInBlocked>(
    "ClockInBlocked",
    json::required("code", &ClockInBlocked::code, json::text),
    json::required("message", &ClockInBlocked::message, json::text));

// In the array form the two durations may be left off (then none); the other fields must
// stand there, as null or a value.
inline constexpr auto CHECK_IN_RECORD = json::record<CheckIn>(
    "CheckIn",
    json::required("id", &CheckIn::id, json::int64),
    json::optional("start_date", &CheckIn::start_date, json::nullable(json::text)),
    json::optional("end_date", &CheckIn::end_date, json::nullable(json::text)),
    json::defaulted("seconds", &CheckIn::seconds, json_codecs::lenient_i64),
    json::defaulted("pause_seconds", &CheckIn::pause_seconds, json_codecs::lenient_i64),
    json::optional("pause_started_at", &CheckIn::pause_started_at, json::nullable(json::text)));

inline constexpr auto CLOCK_IN_STATE_RECORD = json::record<ClockInState>(
    "ClockInState",
    json::required("status", &ClockInState::status, json::text),
    json::optional("checkin", &ClockInState::checkin, json::nullable(CHECK_IN_RECORD)),
    json::optional("auto_clockin_enabled", &ClockInState::auto_clockin_enabled,
                   json::nullable(json::boolean)),
    json::defaulted("clock_in_blocked", &ClockInState::clock_in_blocked,
                    json::nullable(CLOCK_IN_BLOCKED_RECORD)));

inline constexpr auto TOKEN_RESPONSE_RECORD = json::record<TokenResponse>(
    "TokenResponse",
    json::required("access_token", &TokenResponse::access_token, json::text),
    json::optional("expires_in", &TokenResponse::expires_in, json::nullable(json_codecs::uint64)),
    json::optional("refresh_token", &TokenResponse::refresh_token, json::nullable(json::text)),
    json::optional("employee_id", &TokenResponse::employee_id, json::nullable(json::int64)),
    json::optional("firstname", &TokenResponse::firstname, json::nullable(json::text)),
    json::optional("lastname", &TokenResponse::lastname, json::nullable(json::text)));

inline constexpr auto STORED_SESSION_RECORD = json::record<StoredSession>(
    "StoredSession",
    json::required("tenant_id", &StoredSession::tenant_id, json::text),
    json::required("refresh_token", &StoredSession::refresh_token, json::text),
    json::optional("firstname", &StoredSession::firstname, json::nullable(json::text)),
    json::optional("lastname", &StoredSession::lastname, json::nullable(json::text)),
    json::optional("employee_id", &StoredSession::employee_id, json::nullable(json::int64)));

inline constexpr auto SESSION_INFO_RECORD = json::record<SessionInfo>(
    "SessionInfo",
    json::required("logged_in", &SessionInfo::logged_in, json::boolean),
    json::optional("firstname", &SessionInfo::firstname, json::nullable(json::text)),
    json::optional("lastname", &SessionInfo::lastname, json::nullable(json::text)));

// A whole answer text; the error text carries " at line L column C".
std::expected<ClockInState, std::string> deserialize_clock_in_state(std::string_view text);
// Compact JSON, every key in field order, none as null.
std::string serialize_clock_in_state(const ClockInState& state);
nlohmann::ordered_json clock_in_state_json(const ClockInState& state);

// The token endpoint's 2xx body (the empty access token is the caller's check).
json::Result<TokenResponse> deserialize_token_response(std::string_view text);

json::Result<StoredSession> deserialize_stored_session(std::string_view text);
std::string serialize_stored_session(const StoredSession& stored);

std::string serialize_session_info(const SessionInfo& info);
nlohmann::ordered_json session_info_json(const SessionInfo& info);

}  // namespace kronvik
