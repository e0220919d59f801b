/*
 * Tests of the text helpers: trimming, mask matching with '*', '?' and sets, a time limit on masks
 * with many stars, the error for an unclosed set, integer parsing in decimal and '$' or "0x" hex
 * form, and ReplaceAll's scan from left to right.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace kvr {
namespace {

TEST(Text, TrimRemovesControlCharactersAndBlanks) {
  // The trailing \x01 is removed as a control character, and the inner blank stays.
  EXPECT_EQ(Trim("\t\r\n  a b \x01"), "a b");
  EXPECT_EQ(Trim("   "), "");
}

TEST(Text, MaskMatching) {
  struct Case {
    const char* name;
    const char* mask;
    bool match;
  } const kCases[] = {
      {"data/a.fsh", "*.fsh", true},     {"data/a.FSH", "*.fsh", true},
      {"a.fsh.bak", "*.fsh", false},     {"m228__x.o", "m228__*.o", true},
      {"abc", "a?c", true},              {"ac", "a?c", false},
      {"b1", "[a-c]1", true},            {"d1", "[a-c]1", false},
      {"d1", "[!a-c]1", true},           {"B1", "[a-c]1", true},
      {"", "*", true},                   {"x", "", false},
      {"event12_script.bin", "event*_script.bin", true},
      {"xaybzc", "*a*b*c", true},        {"xaybz", "*a*b*c", false},
      {"abcabd", "*abd", true},          {"abcab", "*a[!a]d*", false},
      {"abc", "*?*?*?", true},           {"ab", "*?*?*?", false},
      {"a1b2", "*[0-9]b*", true},        {"ab", "a**b", true},
      {"fsh", "*.fsh", false},           {".fsh", "*.fsh", true},
  };
  // Among the cases: matching ignores case, so "B1" fits "[a-c]1". The dot in "*.fsh" is literal,
  // so "fsh" fails, and an empty mask matches only an empty name.
  for (const auto& c : kCases) EXPECT_EQ(MatchesMask(c.name, c.mask), c.match) << c.name << " " << c.mask;
}

// Trying every way to split a name among many stars takes exponential time;
// a mask from a script must not hang the run.
TEST(Text, ManyStarsMatchInLinearTime) {
  const std::string name(4000, 'a');
  // 4000 'a's and no 'b' must fail without trying every way of splitting the name among the stars.
  EXPECT_FALSE(MatchesMask(name, "*a*a*a*a*a*a*a*a*a*a*a*a*b"));
  EXPECT_TRUE(MatchesMask(name + "b", "*a*a*a*a*a*a*a*a*a*a*a*a*b"));
  EXPECT_TRUE(MatchesMask(name, "*a*?*[a]*a*"));
}

TEST(Text, UnclosedSetIsAnError) {
  try {
    MatchesMask("abc", "ab[c");
    // Reached only when the call does not throw.
    FAIL();
  } catch (const KvrError& e) {
    EXPECT_STREQ(e.what(), "'ab[c' is an invalid mask at (3)");
  }
}

TEST(Text, IntegerForms) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  } const kCases[] = {
      {"42", true, 42},   {"-7", true, -7},  {"$1F", true, 31},   {"0x10", true, 16},
      {"12a", false, 0},  {"", false, 0},    {"99999999999", false, 0},
      {"-2147483648", true, INT32_MIN}, {"-$80000000", true, INT32_MIN},
  };
  for (const auto& c : kCases) {
    int32_t v = 0;
    EXPECT_EQ(TryStrToInt(c.text, v), c.ok) << c.text;
    // The value is checked only for accepted text.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(Text, ReplaceAllIsLeftToRightWithoutOverlap) {
  // The first "aa" is replaced and the scan resumes after it, so the last "a" stays: "ba".
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ReplaceAll("zdata_01.big", ".big", ".bh"), "zdata_01.bh");
}

}  // namespace
}  // namespace kvr
