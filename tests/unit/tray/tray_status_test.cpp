/*
 * Checks TrayStatus naming and reading from JSON. Each status's enum value equals its index in
 * ALL_TRAY_STATUSES. deserialize_tray_status accepts either the bare name as a string or a one-key
 * object whose value is null. A rejection returns an error text, compared word for word, that
 * names what was found and what was expected.
 */
#include "tray/tray_status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kronvik {
namespace {

TEST(TrayStatus, NamesFollowTheFixedOrder) {
  const char* expected[] = {"logged_out",       "unknown",    "clocked_out",
                            "clock_in_blocked", "clocked_in", "on_break"};
  for (std::size_t i = 0; i < ALL_TRAY_STATUSES.size(); ++i) {
    // The enum values run from 0 to 5 in this order, so the cast and the array index must agree.
    EXPECT_EQ(static_cast<std::size_t>(ALL_TRAY_STATUSES[i]), i);
    EXPECT_EQ(tray_status_name(ALL_TRAY_STATUSES[i]), expected[i]);
    // Every name reads back, in both the string and the object form.
    EXPECT_EQ(deserialize_tray_status(nlohmann::json(expected[i])), ALL_TRAY_STATUSES[i]);
    EXPECT_EQ(deserialize_tray_status(nlohmann::json{{expected[i], nullptr}}),
              ALL_TRAY_STATUSES[i]);
  }
}

// The shared ending of every unknown-name error, listing all six names in the fixed order.
constexpr const char* UNKNOWN_TAIL =
    "expected one of `logged_out`, `unknown`, `clocked_out`, `clock_in_blocked`, "
    "`clocked_in`, `on_break`";

struct Failure {
  const char* json;
  std::string text;
};

TEST(TrayStatus, RejectsWithTheReaderTexts) {
  // Names match exactly, so different case or a trailing blank is unknown. An empty object or a
  // second key fails the single-key check, and a non-null value fails "expected unit". Any other
  // JSON type fails "expected string or map", with 2.0 reported as floating point and the largest
  // 64-bit unsigned value printed in full.
  const Failure cases[] = {
      {R"("Clocked_In")", std::string("unknown variant `Clocked_In`, ") + UNKNOWN_TAIL},
      {R"("clocked_in ")", std::string("unknown variant `clocked_in `, ") + UNKNOWN_TAIL},
      {R"("")", std::string("unknown variant ``, ") + UNKNOWN_TAIL},
      {R"({"bogus":null})", std::string("unknown variant `bogus`, ") + UNKNOWN_TAIL},
      // The name is checked before the value.
      {R"({"bogus":1})", std::string("unknown variant `bogus`, ") + UNKNOWN_TAIL},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"on_break":null,"unknown":null})", "invalid value: map, expected map with a single key"},
      {R"({"on_break":1})", "invalid type: integer `1`, expected unit"},
      {R"({"on_break":"x"})", "invalid type: string \"x\", expected unit"},
      {R"({"on_break":{}})", "invalid type: map, expected unit"},
      {R"({"on_break":false})", "invalid type: boolean `false`, expected unit"},
      {R"(null)", "invalid type: null, expected string or map"},
      {R"(4)", "invalid type: integer `4`, expected string or map"},
      {R"(-4)", "invalid type: integer `-4`, expected string or map"},
      {R"(18446744073709551615)",
       "invalid type: integer `18446744073709551615`, expected string or map"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected string or map"},
      {R"(2.0)", "invalid type: floating point `2.0`, expected string or map"},
      {R"(true)", "invalid type: boolean `true`, expected string or map"},
      {R"(["on_break"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Every case is valid JSON, so a failure can come only from deserialize_tray_status and not
    // from parse.
    auto result = deserialize_tray_status(nlohmann::json::parse(c.json));
    // ASSERT, not EXPECT, so error() is never read from a result that holds a value.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.text);
  }
}

}  // namespace
}  // namespace kronvik
