// The strict record reader: the rules plain JSON parsing lacks, the two record forms, and
// the wording and position of its errors.
#include "core/json_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kronvik {
namespace {

// Nested record with two required texts; the defaulted == lets EXPECT_EQ compare whole records,
// including an Inner held in Sample::inner.
struct Inner {
  std::string code;
  std::string message;
  friend bool operator==(const Inner&, const Inner&) = default;
};

// Shaped like the clock status: one required text, two optional values that must be
// present in the array form, and a last one the array form may leave off.
struct Sample {
  std::string status;
  std::optional<Inner> inner;
  std::optional<bool> flag;
  // Read through json::defaulted below, which is the only field the array form may leave off, so a
  // three-element array leaves count empty.
  std::optional<std::int64_t> count;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// The order of the field descriptors is the order of the array form and of writing: ["c","m"]
// reads as code "c", message "m".
constexpr auto INNER =
    json::record<Inner>("Inner", json::required("code", &Inner::code, json::text),
                        json::required("message", &Inner::message, json::text));
// The 4 in the array-length errors counts all four descriptors. An object may leave out optional
// fields and give null for them, but an array of length 1 still fails because only the last,
// defaulted field may be missing.
constexpr auto SAMPLE =
    json::record<Sample>("Sample", json::required("status", &Sample::status, json::text),
                         json::optional("inner", &Sample::inner, json::nullable(INNER)),
                         json::optional("flag", &Sample::flag, json::nullable(json::boolean)),
                         json::defaulted("count", &Sample::count, json::nullable(json::int64)));

// Gives depth opening brackets, then as many closing ones: depth 3 gives "[[[]]]". Used to probe
// the nesting limit.
std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// One row of the table. name becomes the gtest name through the lambda at the end of the
// instantiation, so each name must be unique and use only letters, digits or underscores.
struct ReadCase {
  std::string name;
  std::string input;
  std::optional<Sample> value;  // expected record, or else:
  std::string error;            // expected error text with its position
};

// The rows show the rules the reader keeps beyond plain JSON. A byte order mark and comments are
// rejected. A duplicate known key fails even when both values are equal, while duplicate unknown
// keys are skipped. Keys match case exactly, and anything after the record, such as a trailing
// comma, is an error.
class ReadRules : public testing::TestWithParam<ReadCase> {};

// When a row has a value, reading must succeed with exactly that record; otherwise it must fail
// with exactly the error text, including its position.
TEST_P(ReadRules, GivesRecordOrExactError) {
  const ReadCase& c = GetParam();
  const auto result = json::read_text(c.input, SAMPLE);
  if (c.value) {
    // The streamed text is built only when the assertion fails, and it shows why reading failed.
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(*result, *c.value);
  } else {
    // The message is evaluated only when the assertion fails, that is, when a record was read.
    // Dereferencing is then valid, and writing the record back shows what was accepted.
    ASSERT_FALSE(result.has_value()) << json::write_text(SAMPLE, *result);
    EXPECT_EQ(result.error().text(), c.error);
  }
}

// What {"status":"a"} reads to: every optional empty.
const Sample A{"a", std::nullopt, std::nullopt, std::nullopt};

INSTANTIATE_TEST_SUITE_P(
    Json, ReadRules,
    testing::Values(
        ReadCase{"Minimal", R"({"status":"a"})", A, ""},
        ReadCase{"WhiteSpaceAround", " \t\r\n{\"status\":\"a\"}\n ", A, ""},
        ReadCase{"ByteOrderMark",
                 "\xEF\xBB\xBF{\"status\":\"a\"}",
                 {},
                 "expected value at line 1 column 1"},
        ReadCase{"Empty", "", {}, "EOF while parsing a value at line 1 column 0"},
        ReadCase{"BlanksOnly", "   ", {}, "EOF while parsing a value at line 1 column 3"},
        ReadCase{"LeadingComment",
                 "/* c */ {\"status\":\"a\"}",
                 {},
                 "expected value at line 1 column 1"},
        ReadCase{"TrailingComment",
                 "{\"status\":\"a\"} // c",
                 {},
                 "trailing characters at line 1 column 16"},
        ReadCase{
            "TrailingValue", "{\"status\":\"a\"}{}", {}, "trailing characters at line 1 column 15"},
        ReadCase{"TrailingComma", R"({"status":"a",})", {}, "trailing comma at line 1 column 15"},
        ReadCase{"Unterminated",
                 R"({"status":"a")",
                 {},
                 "EOF while parsing an object at line 1 column 13"},
        ReadCase{"DuplicateKnownKeyEqualValues",
                 R"({"status":"a","status":"a"})",
                 {},
                 "duplicate field `status` at line 1 column 22"},
        ReadCase{"DuplicateUnknownKey", R"({"x":1,"x":[{"y":2}],"status":"a"})", A, ""},
        ReadCase{
            "KeysMatchCase", R"({"Status":"a"})", {}, "missing field `status` at line 1 column 14"},
        ReadCase{"EmptyObject", "{}", {}, "missing field `status` at line 1 column 2"},
        ReadCase{"NullInRequired",
                 R"({"status":null})",
                 {},
                 "invalid type: null, expected a string at line 1 column 14"},
        ReadCase{"NestedMissingField",
                 R"({"status":"a","inner":{"message":"m"}})",
                 {},
                 "missing field `code` at line 1 column 37"},
        ReadCase{"NestedNull", R"({"status":"a","inner":null,"flag":false})",
                 Sample{"a", std::nullopt, false, std::nullopt}, ""},
        ReadCase{"WrongKindForRecord",
                 "5",
                 {},
                 "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
        ReadCase{"WrongKindForNestedRecord",
                 R"({"status":"a","inner":"x"})",
                 {},
                 "invalid type: string \"x\", expected struct Inner at line 1 column 25"},
        // Arrays of values in field order.
        ReadCase{"ArrayLastLeftOff", R"(["a",null,true])",
                 Sample{"a", std::nullopt, true, std::nullopt}, ""},
        ReadCase{"ArrayFull", R"(["a",["c","m"],null,7])",
                 Sample{"a", Inner{"c", "m"}, std::nullopt, 7}, ""},
        ReadCase{"ArrayOptionalMustBeThere",
                 R"(["a"])",
                 {},
                 "invalid length 1, expected struct Sample with 4 elements at line 1 column 5"},
        ReadCase{"ArrayEmpty",
                 "[]",
                 {},
                 "invalid length 0, expected struct Sample with 4 elements at line 1 column 2"},
        ReadCase{"ArrayTooLong",
                 R"(["a",null,true,1,2])",
                 {},
                 "trailing characters at line 1 column 18"},
        ReadCase{"NestedArrayTooShort",
                 R"({"status":"a","inner":["c"]})",
                 {},
                 "invalid length 1, expected struct Inner with 2 elements at line 1 column 27"},
        // Depth: the record is level 1; an ignored value may reach level 128, not 129.
        ReadCase{"DepthAtLimit", "{\"status\":\"a\",\"x\":" + nested_arrays(127) + "}", A, ""},
        ReadCase{"DepthOverLimit",
                 "{\"status\":\"a\",\"x\":" + nested_arrays(128) + "}",
                 {},
                 "recursion limit exceeded at line 1 column 146"},
        // Positions count lines and bytes.
        ReadCase{"LineAndColumn",
                 "{\n  \"status\": 5\n}",
                 {},
                 "invalid type: integer `5`, expected a string at line 2 column 13"},
        ReadCase{"ColumnCountsBytes",
                 "{\"x\":\"żż\",\"status\":true}",
                 {},
                 "invalid type: boolean `true`, expected a string at line 1 column 25"},
        // The first fault in reading order wins over a later syntax error.
        ReadCase{"EarlierTypeErrorWins",
                 R"({"status":5,"x":[})",
                 {},
                 "invalid type: integer `5`, expected a string at line 1 column 11"},
        ReadCase{"SyntaxErrorInIgnoredValue",
                 R"({"status":"a","x":[1 2]})",
                 {},
                 "expected `,` or `]` at line 1 column 22"},
        ReadCase{"BadEscape", R"({"status":"a\qb"})", {}, "invalid escape at line 1 column 14"},
        ReadCase{"BadLiteral", R"({"status":tru})", {}, "expected ident at line 1 column 14"},
        ReadCase{"MissingColon", R"({"status" "a"})", {}, "expected `:` at line 1 column 11"},
        ReadCase{"NumberOutOfRange",
                 R"({"count":1e999,"status":"a"})",
                 {},
                 "number out of range at line 1 column 14"}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// What a reader says it met, and the integer readers' value/type distinction.
TEST(JsonValues, DescribeWhatWasFound) {
  // Values are read as a bare int64, so every message ends "expected i64", and containers are
  // named only as "sequence" or "map".
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {"1.5", "invalid type: floating point `1.5`, expected i64 at line 1 column 3"},
      {"5.0", "invalid type: floating point `5.0`, expected i64 at line 1 column 3"},
      {"1e30", "invalid type: floating point `1e30`, expected i64 at line 1 column 4"},
      {"-0.5", "invalid type: floating point `-0.5`, expected i64 at line 1 column 4"},
      {"1e-7", "invalid type: floating point `1e-7`, expected i64 at line 1 column 4"},
      {"18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 20"},
      {"9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {R"("a\"b\n")", R"(invalid type: string "a\"b\n", expected i64 at line 1 column 8)"},
      {"true", "invalid type: boolean `true`, expected i64 at line 1 column 4"},
      {"[]", "invalid type: sequence, expected i64 at line 1 column 1"},
      {"{}", "invalid type: map, expected i64 at line 1 column 1"},
      {"null", "invalid type: null, expected i64 at line 1 column 4"},
  };
  // A fraction or exponent makes a floating point value even when it is whole, as in "5.0". One
  // above the int64 maximum is still an integer and gives "invalid value". One above the uint64
  // maximum is read as floating point, so it is reported in its shortest double form.
  for (const auto& c : cases) {
    const auto result = json::read_text(c.input, json::int64);
    // Streams the input so a failing row can be found.
    ASSERT_FALSE(result.has_value()) << c.input;
    EXPECT_EQ(result.error().text(), c.error);
  }
  // The lowest int64 reads back exactly, with no overflow on negation.
  EXPECT_EQ(json::read_text("-9223372036854775808", json::int64).value(), INT64_MIN);
  // uint16 accepts 0 through 65535. An integer outside that range is an "invalid value", not an
  // "invalid type", on both ends.
  EXPECT_EQ(json::read_text("65535", json::uint16).value(), 65535);
  // message is the error without the " at line … column …" suffix that text() adds.
  EXPECT_EQ(json::read_text("65536", json::uint16).error().message,
            "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(json::read_text("-1", json::uint16).error().message,
            "invalid value: integer `-1`, expected u16");
}

// read_value takes already-parsed JSON with no source text, so its errors have no position and
// text() carries no suffix.
TEST(JsonValues, ParsedValueReadsWithoutPosition) {
  // The key order of the parsed object does not matter; fields are matched by name.
  const auto ok = json::read_value(nlohmann::json{{"status", "a"}, {"flag", true}}, SAMPLE);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (Sample{"a", std::nullopt, true, std::nullopt}));

  const auto bad = json::read_value(nlohmann::json{{"status", 1}}, SAMPLE);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "invalid type: integer `1`, expected a string");
}

TEST(JsonWriter, CompactInFieldOrderWithNulls) {
  const Sample value{"zażółć \"q\"\n\x01", Inner{"c", "m"}, std::nullopt, -3};
  EXPECT_EQ(
      json::write_text(SAMPLE, value),
      R"({"status":"zażółć \"q\"\n\u0001","inner":{"code":"c","message":"m"},"flag":null,"count":-3})");
  // What is written reads back the same.
  EXPECT_EQ(json::read_text(json::write_text(SAMPLE, value), SAMPLE).value(), value);
}

// Removes Unicode white space only from both ends, keeping inner spaces, so "x y" stays. Text made
// only of white space trims to empty.
TEST(JsonText, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(json::trim_unicode_space("\u00a0\u3000 \t x y\u2003\n"), "x y");
  EXPECT_EQ(json::trim_unicode_space("\u200b x"),
            "\u200b x");  // zero-width space is not white space
  EXPECT_EQ(json::trim_unicode_space(" \u00a0 "), "");
}

}  // namespace
}  // namespace kronvik
