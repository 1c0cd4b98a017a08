/*
 * Checks the conversions between program values and text: quoting, durations, UTF-8 and UTF-16,
 * timestamps and JSON. Most tests walk a table of input and exact output, so a change in
 * formatting shows up as a text difference. The parsing tests also feed malformed, out of range or
 * too deeply nested input and expect a failed result, not a repaired or wrapped value. UTF-16
 * conversion is the exception: it repairs broken input with U+FFFD.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/timefmt.h"

namespace base {
namespace {

using namespace std::chrono;

TEST(Text, Quote) {
  // The last two rows differ in kind: 0xFF is not valid UTF-8 and is escaped as a byte, while C2
  // 85 is a valid encoding of the control character U+0085 and is escaped as a code point.
  struct {
    std::string in, out;
  } cases[] = {
      {"bogus", "\"bogus\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xff", "\"\\xff\""},
      {"\xc2\x85", "\"\\u0085\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(Text, FormatDuration) {
  struct {
    nanoseconds d;
    const char* out;
  } cases[] = {
      {0ns, "0s"},          {999ns, "999ns"},          {1500ns, "1.5\u00b5s"},     {250ms, "250ms"},
      {1500ms, "1.5s"},     {10min, "10m0s"},          {1h, "1h0m0s"},             {1h + 2min + 3s, "1h2m3s"},
      {-2s, "-2s"},         {2s + 1ns, "2.000000001s"}, {90s, "1m30s"},
  };
  // Once minutes or hours appear, the smaller units are printed even when zero, so 10min gives
  // 10m0s. Below a second a single unit is used, with a fraction if needed.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.out);
}

TEST(Text, UTF16RoundTripAndRepair) {
  const std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // a é € 😀
  std::u16string u = ToUTF16(s);
  // The emoji is U+1F600. Less 0x10000 that is 0xF600, whose upper ten bits 0x3D give 0xD83D and
  // lower ten bits 0x200 give 0xDE00.
  EXPECT_EQ(u, (std::u16string{u'a', 0xE9, 0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(FromUTF16(u), s);
  EXPECT_EQ(FromUTF16(std::u16string{0xD83D, u'x'}), "\xef\xbf\xbdx");  // lone high surrogate
  EXPECT_EQ(ToUTF16("\xff"), std::u16string{0xFFFD});
  // Each of the three bytes is replaced on its own, hence three U+FFFD and not one.
  EXPECT_EQ(ToUTF16("\xed\xa0\x80"), (std::u16string{0xFFFD, 0xFFFD, 0xFFFD}));  // encoded surrogate
}

TEST(Time, RFC3339Format) {
  const Instant base = sys_days{2026y / 12 / 15} + 2h + 47min + 38s;
  struct {
    nanoseconds frac;
    const char* out;
  } cases[] = {{0ns, "2026-12-15T02:47:38Z"},
               {500ms, "2026-12-15T02:47:38.5Z"},
               {123456789ns, "2026-12-15T02:47:38.123456789Z"},
               {1ns, "2026-12-15T02:47:38.000000001Z"},
               {120ms, "2026-12-15T02:47:38.12Z"}};
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(base + c.frac), c.out);
}

TEST(Time, RFC3339Parse) {
  const Instant want = sys_days{2026y / 12 / 15} + 2h + 47min + 38s + 250ms;
  EXPECT_EQ(*ParseRFC3339("2026-12-15T02:47:38.25Z"), want);
  // The offset is subtracted: 03:47:38 at +01:00 is 02:47:38 UTC.
  EXPECT_EQ(*ParseRFC3339("2026-12-15T03:47:38.250+01:00"), want);
  EXPECT_EQ(*ParseRFC3339("2026-12-15T02:47:38Z"), want - 250ms);
  for (const char* bad : {"", "2026-12-15", "2026-12-15T02:47:38", "2026-13-15T02:47:38Z", "2026-12-15T02:47:38.Z",
                          "2026-12-15T02:47:38Zjunk"})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  // Instants reach from 1677 to 2262: times beyond are refused, not wrapped around.
  EXPECT_EQ(*ParseRFC3339("2262-04-11T00:00:00.5Z"), sys_days{2262y / 4 / 11} + 500ms);
  EXPECT_EQ(*ParseRFC3339("1677-09-22T00:00:00Z"), Instant{sys_days{1677y / 9 / 22}});
  // The limits fall inside a day: a signed 64-bit count of nanoseconds from 1970 ends at 23:47:16
  // on 2262-04-11 and starts at 00:12:43 on 1677-09-21, so midnight of that first day is already
  // too early.
  for (const char* far : {"4052-12-15T10:10:00.123+01:00", "9999-12-31T23:59:60.999999999-23:59",
                          "2262-04-12T00:00:00Z", "1677-09-21T00:00:00Z", "0000-01-01T00:00:00+23:59"}) {
    auto t = ParseRFC3339(far);
    ASSERT_FALSE(t) << far;
    EXPECT_EQ(t.error().Message(), "parse time \"" + std::string(far) + "\": out of range");
  }
}

TEST(Json, MemberChecksType) {
  auto j = ParseJson(R"({"n": 5, "s": "x", "b": true, "f": 1.5})");
  ASSERT_TRUE(j);
  EXPECT_EQ(Member<int>(*j, "n"), 5);
  EXPECT_EQ(Member<std::string>(*j, "s"), "x");
  EXPECT_EQ(Member<bool>(*j, "b"), true);
  EXPECT_FALSE(Member<int>(*j, "s"));
  // No conversion takes place: 1.5 is not cut to 1, and below 5 is not read as true.
  EXPECT_FALSE(Member<int>(*j, "f"));
  EXPECT_FALSE(Member<bool>(*j, "n"));
  EXPECT_FALSE(Member<int>(*j, "missing"));
  EXPECT_FALSE(ParseJson("{"));
  Json o;
  o["b"] = 1;
  o["a"] = 2;
  // Keys come out in the order they were inserted, not sorted.
  EXPECT_EQ(DumpIndented(o), "{\n  \"b\": 1,\n  \"a\": 2\n}");
}

// Values from outside are copied and written again; those recurse once per level, so deep
// nesting is refused at the door instead of overflowing a stack later.
TEST(Json, NestingDepthIsLimited) {
  const auto nested = [](int n, std::string_view open, std::string_view close) {
    std::string s;
    for (int i = 0; i < n; i++) s += open;
    s += "1";
    for (int i = 0; i < n; i++) s += close;
    return s;
  };
  EXPECT_TRUE(ParseJson(nested(kMaxJsonDepth, "[", "]")));
  // Arrays and objects share one count: the outer array plus 63 objects make exactly 64 levels.
  EXPECT_TRUE(ParseJson("[" + nested(kMaxJsonDepth - 1, "{\"a\":", "}") + "]"));
  auto deep = ParseJson(nested(kMaxJsonDepth + 1, "[", "]"));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "JSON nested more than 64 levels deep");
  EXPECT_FALSE(ParseJson(nested(500000, "[", "]")));
  EXPECT_FALSE(ParseJson(R"({"a":)" + nested(100, "[", "]") + "}"));
  // Brackets inside strings, escaped quotes included, are text.
  auto text = ParseJson(R"({"s":"[[[[\"[[[[)" + std::string(200, '[') + R"("})");
  ASSERT_TRUE(text);
  // Four brackets on either side of the escaped quote make 8, the quote is 1, and 200 more
  // brackets follow.
  EXPECT_EQ((*text)["s"].get<std::string>().size(), 8u + 1 + 200);
}

}  // namespace
}  // namespace base
