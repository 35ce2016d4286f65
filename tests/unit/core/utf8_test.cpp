/*
 * Checks the UTF-8 helpers. valid_sequence_length gives the byte length of a well-formed sequence
 * at an offset, or 0. decode turns that many bytes into a code point. repair and repair_each_byte
 * both put REPLACEMENT in place of ill-formed bytes. They differ only when a valid start is cut
 * short: repair uses one replacement for the whole cut part, repair_each_byte one per byte.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kronvik::utf8 {
namespace {

// REPLACEMENT as a std::string so expected texts can be built with +.
const std::string R(REPLACEMENT);

TEST(Utf8, ValidSequencesAndTheirCodePoints) {
  const struct {
    std::string text;
    std::size_t length;
    char32_t code_point;
  } cases[] = {
      {"A", 1, U'A'},
      {"\xC5\xBC", 2, U'ż'},
      {"\xE2\x82\xAC", 3, U'€'},
      {"\xED\x9F\xBF", 3, 0xD7FF},  // last before the surrogates
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_sequence_length(c.text, 0), c.length) << c.text;
    EXPECT_EQ(decode(c.text, 0, c.length), c.code_point) << c.text;
  }
  // No well-formed sequence starts at any of these, so the answer is 0 rather than a shorter
  // count.
  for (const std::string bad : {"\x80", "\xC5", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80",
                                "\xF4\x90\x80\x80", "\xF5\x80\x80\x80"})
    EXPECT_EQ(valid_sequence_length(bad, 0), 0u) << bad;
}

// The two repairs differ only in how far one replacement reaches.
TEST(Utf8, RepairByMaximalPartOrByByte) {
  const struct {
    std::string bytes;
    std::string by_part;
    std::string by_byte;
  } cases[] = {
      {"ok ż", "ok ż", "ok ż"},
      {"a\xFF"
       "b",
       "a" + R + "b", "a" + R + "b"},
      {"\xE2\x82", R, R + R},  // cut at the end
      {"\xE2\x82"
       "A",
       R + "A", R + R + "A"},  // broken by ASCII
      {"\xF0\x9F\x98"
       "\xC5\xBC",
       R + "ż", R + R + R + "ż"},                          // broken by a valid sequence
      {"\xC0\xAF", R + R, R + R},                          // overlong
      {"\xE0\x80\x80", R + R + R, R + R + R},              // overlong
      {"\xED\xA0\x80", R + R + R, R + R + R},              // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R, R + R + R + R},  // above U+10FFFF
  };
  // For a cut four-byte start followed by ż, repair gives one replacement, then ż;
  // repair_each_byte gives three replacements, then ż.
  for (const auto& c : cases) {
    EXPECT_EQ(repair(c.bytes), c.by_part) << c.bytes;
    EXPECT_EQ(repair_each_byte(c.bytes), c.by_byte) << c.bytes;
  }
}

}  // namespace
}  // namespace kronvik::utf8
