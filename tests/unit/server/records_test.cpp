// Reading and writing the clock status, the token answer and the session-file record.
#include <gtest/gtest.h>

#include <limits>

#include "server/records.hpp"

namespace kronvik {
namespace {

// Upper bound that lenient durations clamp to when a plain JSON number is too large, as the cases
// "9223372036854775808" and "1e30" show.
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
// Lower bound for the same clamping, reached by "-9223372036854775809" and "-1e30".
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();

// Reads one raw JSON value as the `seconds` of a check-in by wrapping it in a minimal clock-in
// record, so each duration form is tested through the public reader and not through a private
// helper.
std::optional<std::int64_t> seconds_of(const std::string& raw) {
  auto state = deserialize_clock_in_state(R"({"status":"clocked_in","checkin":{"id":1,"seconds":)" +
                                          raw + "}}");
  // A parse failure is reported here as a test failure, so an error case in the table shows up as
  // such and not merely as a none that happens to match.
  EXPECT_TRUE(state.has_value()) << raw << ": " << state.error();
  // Returning none on failure keeps the caller's comparison simple; the failure is already
  // recorded by the expectation above.
  if (!state || !state->checkin) return std::nullopt;
  return state->checkin->seconds;
}

TEST(LenientDurations, ReadsEveryJsonFormTheServerHasBeenSeenToSend) {
  struct Case {
    std::string json;
    std::optional<std::int64_t> expected;
  };
  // Bare numbers saturate to the i64 range and truncate toward zero (-1.9 gives -1, -0.5 gives 0),
  // while quoted numbers must be whole decimal integers: out-of-range, fractional, exponent or hex
  // text gives none instead of clamping. Surrounding ASCII and Unicode spaces are trimmed before
  // the check.
  const Case cases[] = {
      {"null", std::nullopt},
      {"42", 42},
      {"-5", -5},
      {"9223372036854775807", I64_MAX},
      {"9223372036854775808", I64_MAX},
      {"18446744073709551615", I64_MAX},
      {"-9223372036854775809", I64_MIN},
      {"99999999999999999999999", I64_MAX},
      {"1.9", 1},
      {"-1.9", -1},
      {"-0.5", 0},
      {"1e30", I64_MAX},
      {"-1e30", I64_MIN},
      {"2E2", 200},
      {R"(" 42 ")", 42},
      {R"("+7")", 7},
      {R"("-7")", -7},
      {R"("\u00a042\u3000")", 42},
      {R"("\t12\n")", 12},
      {R"("-9223372036854775808")", I64_MIN},
      {R"("9223372036854775807")", I64_MAX},
      {R"("9223372036854775808")", std::nullopt},
      {R"("-9223372036854775809")", std::nullopt},
      {R"("-")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("4.5")", std::nullopt},
      {R"("1e3")", std::nullopt},
      {R"("0x10")", std::nullopt},
      {R"("+-1")", std::nullopt},
      {R"("1 2")", std::nullopt},
      {R"("١٢")", std::nullopt},  // Arabic-Indic digits are not ASCII digits
  };
  // The raw JSON is streamed with each failure so the failing table row can be identified.
  for (const auto& c : cases) EXPECT_EQ(seconds_of(c.json), c.expected) << c.json;

  // A missing key is none as well.
  auto state = deserialize_clock_in_state(R"({"status":"x","checkin":{"id":1}})");
  ASSERT_TRUE(state) << state.error();
  // An absent duration key reads as none, the same result as an explicit null.
  EXPECT_EQ(state->checkin->seconds, std::nullopt);
  // pause_seconds follows the same rule as seconds.
  EXPECT_EQ(state->checkin->pause_seconds, std::nullopt);
}

// Unlike unreadable strings, which become none, a boolean, array or object makes the whole record
// fail. The error names the `Raw` alternative type and carries a position.
TEST(LenientDurations, BooleansArraysAndObjectsMatchNoAlternative) {
  for (std::string raw : {"true", "false", "[1]", R"({"a":1})"}) {
    auto state = deserialize_clock_in_state(R"({"status":"x","checkin":{"id":1,"pause_seconds":)" +
                                            raw + "}}");
    ASSERT_FALSE(state) << raw;
    // The text is checked by substring because only the alternative type name and the position
    // part are fixed here.
    EXPECT_NE(state.error().find("no alternative of `Raw`"), std::string::npos) << state.error();
    EXPECT_NE(state.error().find(" at line 1 column "), std::string::npos) << state.error();
  }
}

// Unknown keys, including deeply nested ones and duplicated unknown keys, are skipped; null reads
// like an absent field. The array form is positional and may leave out the trailing
// clock_in_blocked element, as the three-element case shows. The object form of clock_in_blocked
// accepts its keys in any order.
TEST(ClockInStateReader, AcceptsTheObjectAndArrayForms) {
  struct Case {
    std::string json;
    ClockInState expected;
  };
  // Fields are in order id, start_date, end_date, seconds, pause_seconds, pause_started_at. The
  // JSON cases below reach 3600 from the string "3600" and 120 from 120.7 by truncation.
  CheckIn full{7, "2025-03-04T08:00:00", std::nullopt, 3600, 120, "2025-03-04T09:00:00"};
  const Case cases[] = {
      {R"({"status":"clocked_in","other":{"nested":[1,{"a":[]}]}})", {"clocked_in", {}, {}, {}}},
      {R"( {"status":"clocked_out","checkin":null,"auto_clockin_enabled":null,"clock_in_blocked":null} )",
       {"clocked_out", {}, {}, {}}},
      {R"({"auto_clockin_enabled":false,"status":"s","x":1,"x":2})", {"s", {}, false, {}}},
      {R"(["clocked_out",null,true])", {"clocked_out", {}, true, {}}},
      {R"(["clocked_out",null,null,["BLOCKED","nie"]])",
       {"clocked_out", {}, {}, ClockInBlocked{"BLOCKED", "nie"}}},
      {R"({"status":"clocked_in","checkin":{"id":7,"start_date":"2025-03-04T08:00:00","end_date":null,
          "seconds":"3600","pause_seconds":120.7,"pause_started_at":"2025-03-04T09:00:00"}})",
       {"clocked_in", full, {}, {}}},
      {R"(["clocked_in",[7,"2025-03-04T08:00:00",null,3600,120,"2025-03-04T09:00:00"],null])",
       {"clocked_in", full, {}, {}}},
      {R"({"status":"clocked_in","checkin":{"id":-9223372036854775808}})",
       {"clocked_in", CheckIn{I64_MIN, {}, {}, {}, {}, {}}, {}, {}}},
      {R"({"status":"z","clock_in_blocked":{"message":"m","code":"c","extra":null}})",
       {"z", {}, {}, ClockInBlocked{"c", "m"}}},
  };
  // ASSERT stops at the first unreadable case so that *state is never dereferenced on an error.
  for (const auto& c : cases) {
    auto state = deserialize_clock_in_state(c.json);
    ASSERT_TRUE(state) << c.json << ": " << state.error();
    EXPECT_EQ(*state, c.expected) << c.json;
  }
}

// Ids are strict, unlike durations: strings, floats and anything outside i64 fail. A number above
// u64 is read as floating point, so it gives a type error instead of a value error. An empty
// expected prefix only requires that parsing fails with a position attached.
TEST(ClockInStateReader, RefusesWithTheReadersTexts) {
  struct Case {
    std::string json;
    std::string error;  // the start of the failure text
  };
  const Case cases[] = {
      {"{}", "missing field `status`"},
      {R"({"status":null})", "invalid type: null, expected a string"},
      {R"({"status":"a","status":"a"})", "duplicate field `status`"},
      {R"({"status":"a","checkin":null,"checkin":null})", "duplicate field `checkin`"},
      {R"({"status":"a","auto_clockin_enabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"(["clocked_out"])", "invalid length 1, expected struct ClockInState with 4 elements"},
      {R"([])", "invalid length 0, expected struct ClockInState with 4 elements"},
      {R"(["a",null])", "invalid length 2, expected struct ClockInState with 4 elements"},
      {R"(["a",null,null,null,null])", "trailing characters"},
      {"5", "invalid type: integer `5`, expected struct ClockInState"},
      {R"("clocked_in")", "invalid type: string \"clocked_in\", expected struct ClockInState"},
      {R"({"status":"a","checkin":{"start_date":"x"}})", "missing field `id`"},
      {R"({"status":"a","checkin":{"id":"5"}})", "invalid type: string \"5\", expected i64"},
      {R"({"status":"a","checkin":{"id":5.0}})", "invalid type: floating point `5.0`, expected i64"},
      {R"({"status":"a","checkin":{"id":1e2}})", "invalid type: floating point"},
      {R"({"status":"a","checkin":{"id":9223372036854775808}})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"status":"a","checkin":{"id":18446744073709551616}})", "invalid type: floating point"},
      {R"({"status":"a","checkin":true})", "invalid type: boolean `true`, expected struct CheckIn"},
      {R"({"status":"a","checkin":[1,"s"]})", "invalid length 2, expected struct CheckIn with 6 elements"},
      // An array that ends after the dates leaves the durations at none and fails at 5.
      {R"({"status":"a","checkin":[1,"s",null]})", "invalid length 5, expected struct CheckIn with 6 elements"},
      {R"({"status":"a","clock_in_blocked":{"message":"m"}})", "missing field `code`"},
      {R"({"status":"a","clock_in_blocked":{}})", "missing field `code`"},
      {R"({"status":"a","clock_in_blocked":["c"]})", "invalid length 1, expected struct ClockInBlocked with 2 elements"},
      {R"({"status":"a"} x)", "trailing characters"},
      {R"({"status":"a"}{})", "trailing characters"},
      {"", ""},
      {"\xEF\xBB\xBF{\"status\":\"a\"}", ""},
      {R"({"status":"a","n":1e400})", "number out of range"},
      {R"({"status":"a","n":)" + std::string(200, '[') + std::string(200, ']') + "}",
       "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto state = deserialize_clock_in_state(c.json);
    ASSERT_FALSE(state) << c.json;
    // Only the prefix is compared, because the position suffix differs from case to case.
    EXPECT_TRUE(state.error().starts_with(c.error)) << c.json << " gave: " << state.error();
    // Every failure, whatever its kind, must carry a line/column location.
    EXPECT_NE(state.error().find(" at line "), std::string::npos) << state.error();
  }
}

// Together with the 200-level case above, this places the nesting limit at 128 levels or more and
// below 201.
TEST(ClockInStateReader, DepthUpToTheLimitIsAccepted) {
  // 1 (record) + 127 nested arrays inside an unknown key = 128 levels.
  const std::string json = R"({"status":"a","n":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // The parse is repeated only to print its error text if the expectation fails.
  EXPECT_TRUE(deserialize_clock_in_state(json)) << deserialize_clock_in_state(json).error();
}

TEST(ClockInStateWriter, WritesEveryKeyInFieldOrderByteForByte) {
  EXPECT_EQ(serialize_clock_in_state({"clocked_out", {}, {}, {}}),
            R"({"status":"clocked_out","checkin":null,"auto_clockin_enabled":null,"clock_in_blocked":null})");

  ClockInState full{"on_break",
                    CheckIn{-3, "2025-03-04T08:00:00+01:00", "e", 12, std::nullopt, "p"},
                    true,
                    ClockInBlocked{"C\"\\", "zażółć\n\x01\x1f"}};
  EXPECT_EQ(serialize_clock_in_state(full),
            R"({"status":"on_break","checkin":{"id":-3,"start_date":"2025-03-04T08:00:00+01:00",)"
            R"("end_date":"e","seconds":12,"pause_seconds":null,"pause_started_at":"p"},)"
            R"("auto_clockin_enabled":true,"clock_in_blocked":{"code":"C\"\\","message":"zażółć\n\u0001\u001f"}})");
}

// Reading is lossy by design: the string "12" becomes the number 12 and "abc" becomes none.
// Writing emits only the normalized values and never the original text.
TEST(ClockInStateWriter, DoesNotUndoTheLenientReading) {
  auto state = deserialize_clock_in_state(
      R"({"status":"clocked_in","checkin":{"id":1,"start_date":null,"end_date":null,"seconds":"12","pause_seconds":"abc","pause_started_at":null}})");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(serialize_clock_in_state(*state),
            R"({"status":"clocked_in","checkin":{"id":1,"start_date":null,"end_date":null,"seconds":12,"pause_seconds":null,"pause_started_at":null},"auto_clockin_enabled":null,"clock_in_blocked":null})");
  // And a written record reads back to the same value.
  auto again = deserialize_clock_in_state(serialize_clock_in_state(*state));
  // Reading back written output must give an equal value, so writer and reader agree on every
  // field.
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *state);
}

// access_token is required. token_type and scope are skipped like unknown keys. expires_in is an
// unsigned 64-bit integer and employee_id a signed one, both strict: fractions, negatives for
// expires_in, strings and overflow are rejected. The array form needs all six positions.
TEST(TokenResponseReader, ReadsTheTokenAnswer) {
  struct Case {
    std::string json;
    std::optional<TokenResponse> expected;  // none: unreadable
  };
  const Case cases[] = {
      {R"({"access_token":"a"})", TokenResponse{"a", {}, {}, {}, {}, {}}},
      {R"({"access_token":"a","token_type":"Bearer","scope":["x",{"y":null}],"expires_in":3600,
          "refresh_token":"r","employee_id":42,"firstname":"Anna","lastname":"Nowak"})",
       TokenResponse{"a", 3600, "r", 42, "Anna", "Nowak"}},
      {R"({"access_token":"a","expires_in":null,"refresh_token":null,"employee_id":null})",
       TokenResponse{"a", {}, {}, {}, {}, {}}},
      {R"({"access_token":"a","expires_in":18446744073709551615})",
       TokenResponse{"a", std::numeric_limits<std::uint64_t>::max(), {}, {}, {}, {}}},
      {R"(["a",0,"r",-1,null,null])", TokenResponse{"a", 0, "r", -1, {}, {}}},
      {R"({"access_token":"a","expires_in":3600.5})", std::nullopt},
      {R"({"access_token":"a","expires_in":-1})", std::nullopt},
      {R"({"access_token":"a","expires_in":"3600"})", std::nullopt},
      {R"({"access_token":null})", std::nullopt},
      {R"({"access_token":"a","access_token":"b"})", std::nullopt},
      {R"({"expires_in":1})", std::nullopt},
      {R"({"access_token":"a","employee_id":9223372036854775808})", std::nullopt},
      {R"(["a",1,"r",1,null])", std::nullopt},
      {R"({"access_token":"a"} trailing)", std::nullopt},
      {"<html>", std::nullopt},
  };
  for (const auto& c : cases) {
    auto token = deserialize_token_response(c.json);
    if (c.expected) {
      // Errors from this reader expose their message through text(), whereas the clock-in reader
      // returns a plain string.
      ASSERT_TRUE(token) << c.json << ": " << token.error().text();
      EXPECT_EQ(*token, *c.expected) << c.json;
    } else {
      EXPECT_FALSE(token) << c.json;
    }
  }
}

// The stored session is written with all five keys in a fixed order. On reading, only tenant_id
// and refresh_token are required and key order does not matter.
TEST(StoredSessionRecord, WritesNullsInKeyOrderAndReadsLeniently) {
  EXPECT_EQ(serialize_stored_session({"acme", "r1", {}, {}, {}}),
            R"({"tenant_id":"acme","refresh_token":"r1","firstname":null,"lastname":null,"employee_id":null})");
  EXPECT_EQ(serialize_stored_session({"a\"b", "r", "Łucja", "O'Neil", -7}),
            R"({"tenant_id":"a\"b","refresh_token":"r","firstname":"Łucja","lastname":"O'Neil","employee_id":-7})");

  // Unknown keys and surrounding whitespace are ignored; the missing names and id become none.
  auto minimal = deserialize_stored_session(R"( {"refresh_token":"r","tenant_id":"acme","x":[1]} )");
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_EQ(*minimal, (StoredSession{"acme", "r", {}, {}, {}}));

  // Rejected inputs: a missing tenant, a tenant of the wrong type, trailing text, non-JSON, and a
  // bare number.
  for (std::string bad : {R"({"refresh_token":"r"})", R"({"tenant_id":5,"refresh_token":"r"})",
                          R"({"tenant_id":"a","refresh_token":"r"} x)", "not json", "42"}) {
    EXPECT_FALSE(deserialize_stored_session(bad)) << bad;
  }
  auto number = deserialize_stored_session("42");
  // The error for a non-object must name the StoredSession type.
  EXPECT_NE(number.error().text().find("expected struct StoredSession"), std::string::npos);
}

TEST(SessionInfoRecord, WritesTheSummaryForThePage) {
  // A default-constructed summary is logged out with both names written as null, not left out.
  EXPECT_EQ(serialize_session_info({}), R"({"logged_in":false,"firstname":null,"lastname":null})");
  EXPECT_EQ(serialize_session_info({true, "Anna", std::nullopt}),
            R"({"logged_in":true,"firstname":"Anna","lastname":null})");
}

}  // namespace
}  // namespace kronvik
