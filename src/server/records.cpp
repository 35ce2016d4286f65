/*
 * Implements the two custom JSON codecs used by the record declarations, plus thin read and write
 * entry points for each record. LenientI64Codec peeks at the next token and either consumes it
 * into an optional integer or consumes the whole offending value before returning an error.
 * Uint64Codec consumes exactly one token and accepts only non-negative integers. Each serialize or
 * deserialize function passes one record declaration to json::read_text or json::write_text.
 */
#include "server/records.hpp"

#include <cmath>
#include <limits>

namespace kronvik {
namespace json_codecs {
namespace {

constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();

std::int64_t saturating_trunc(double number) {
  // 2^63 is exactly representable; everything at or beyond it saturates.
  constexpr double LIMIT = 9223372036854775808.0;
  // Casting a double at or beyond 2^63 to int64 is undefined, so such values are clamped before
  // the cast. -2^63 itself maps to I64_MIN, which equals it exactly.
  if (number >= LIMIT) return I64_MAX;
  if (number <= -LIMIT) return I64_MIN;
  return static_cast<std::int64_t>(std::trunc(number));
}

}  // namespace

std::optional<std::int64_t> lenient_i64_from_text(std::string_view text) {
  std::string_view s = json::trim_unicode_space(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulated as a negative number, which reaches one further than a positive one.
  std::int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // This is the test value*10 - digit >= I64_MIN, rearranged so it runs before anything can
    // overflow. For "9223372036854775808", value reaches -922337203685477580 and (I64_MIN+8)/10
    // equals that, so the last step passes and lands on I64_MIN.
    if (value < (I64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // A magnitude of exactly 2^63 without a minus sign ends here, because its negation does not fit.
  if (value == I64_MIN) return std::nullopt;
  return -value;
}

std::string raw_mismatch_text(const json::Token& found) {
  return "data matched no alternative of `Raw` (integer, floating point, string): " +
         json::describe(found);
}

json::Result<std::optional<std::int64_t>> LenientI64Codec::operator()(json::Cursor& cursor) const {
  const json::Token& token = cursor.peek();
  switch (token.kind) {
    case json::Kind::Null:
      cursor.next();
      return std::optional<std::int64_t>();
    case json::Kind::Integer:
      return std::optional<std::int64_t>(cursor.next().integer);
    case json::Kind::BigUnsigned:
      cursor.next();
      // A token carried as big_unsigned saturates to I64_MAX instead of failing.
      return std::optional<std::int64_t>(I64_MAX);
    case json::Kind::Float:
      return std::optional<std::int64_t>(saturating_trunc(cursor.next().number));
    case json::Kind::String:
      // A malformed or out-of-range string yields none rather than an error, so the field still
      // reads successfully.
      return lenient_i64_from_text(cursor.next().text);
    case json::Kind::Boolean:
    case json::Kind::BeginArray:
    case json::Kind::BeginObject: {
      // The same token is peeked again. A boolean is a single token and is consumed directly,
      // while an array or object is skipped whole so the cursor stands after the value before the
      // error is built from its first token.
      const json::Token& first = cursor.peek();
      if (first.kind == json::Kind::Boolean) {
        cursor.next();
        return std::unexpected(cursor.error_at(first, raw_mismatch_text(first)));
      }
      if (auto skipped = cursor.skip_value(); !skipped) return std::unexpected(skipped.error());
      return std::unexpected(cursor.error_at_start(first, raw_mismatch_text(first)));
    }
    default: {
      // A syntax error or the end of the text stands here: let the cursor report it.
      const json::Token& t = cursor.next();
      return std::unexpected(cursor.error_at(t, raw_mismatch_text(t)));
    }
  }
}

json::Result<std::uint64_t> Uint64Codec::operator()(json::Cursor& cursor) const {
  constexpr std::string_view EXPECTED = "u64";
  const json::Token& token = cursor.next();
  switch (token.kind) {
    case json::Kind::Integer:
      // A negative integer has the right type but the wrong value, so this is reported as
      // invalid_value, not invalid_type.
      if (token.integer < 0) return std::unexpected(cursor.invalid_value(token, EXPECTED));
      return static_cast<std::uint64_t>(token.integer);
    case json::Kind::BigUnsigned:
      return token.big_unsigned;
    default:
      return std::unexpected(cursor.invalid_type(token, EXPECTED));
  }
}

}  // namespace json_codecs

std::expected<ClockInState, std::string> deserialize_clock_in_state(std::string_view text) {
  auto state = json::read_text(text, CLOCK_IN_STATE_RECORD);
  // The structured error is flattened to its text, which is all this entry point returns.
  if (!state) return std::unexpected(state.error().text());
  return std::move(*state);
}

nlohmann::ordered_json clock_in_state_json(const ClockInState& state) {
  return CLOCK_IN_STATE_RECORD.write(state);
}

std::string serialize_clock_in_state(const ClockInState& state) {
  return json::write_text(CLOCK_IN_STATE_RECORD, state);
}

json::Result<TokenResponse> deserialize_token_response(std::string_view text) {
  return json::read_text(text, TOKEN_RESPONSE_RECORD);
}

json::Result<StoredSession> deserialize_stored_session(std::string_view text) {
  return json::read_text(text, STORED_SESSION_RECORD);
}

std::string serialize_stored_session(const StoredSession& stored) {
  return json::write_text(STORED_SESSION_RECORD, stored);
}

nlohmann::ordered_json session_info_json(const SessionInfo& info) {
  return SESSION_INFO_RECORD.write(info);
}

std::string serialize_session_info(const SessionInfo& info) {
  return json::write_text(SESSION_INFO_RECORD, info);
}

}  // namespace kronvik
