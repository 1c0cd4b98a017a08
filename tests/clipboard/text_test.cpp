/*
 * Runs tables of clipboard contents, as UTF-16 units or as bytes, through the conversions to UTF-8
 * and compares the exact result. The inputs cover a 0 character, broken surrogates, invalid bytes
 * and texts past kMaxUnits. That limit counts UTF-16 units even when the input is UTF-8, so the
 * long inputs use characters of different widths. The last test converts to and from Latin-1.
 */
#include "clipboard/text.h"

#include <gtest/gtest.h>

#include "clipboard/clipboard.h"

namespace clipboard {
namespace {

TEST(ClipboardText, FromUnits) {
  struct Case {
    const char* name;
    std::u16string units;
    std::string want;
  };
  const Case cases[] = {
      {"plain", u"héllo 𝄞", "héllo 𝄞"},
      {"stops at the first 0", std::u16string(u"ab\0cd", 5), "ab"},
      {"starts with 0", std::u16string(u"\0ab", 3), ""},
      {"lone high surrogate", {0xD800, u'x'}, "\xEF\xBF\xBDx"},
      {"lone low surrogate at the end", {u'x', 0xDC00}, "x\xEF\xBF\xBD"},
      {"swapped pair", {0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(TextFromUnits(c.units), c.want) << c.name;
}

TEST(ClipboardText, FromUTF8) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // The literals are split after \xFF because a hex escape would otherwise swallow the "b". ED A0
  // 80 would encode the surrogate D800, which UTF-8 forbids, and each of its three bytes becomes
  // its own U+FFFD.
  const Case cases[] = {
      {"plain", "héllo 𝄞", "héllo 𝄞"},
      {"stops at the first 0", std::string("ab\0cd", 5), "ab"},
      {"invalid bytes", "a\xFF" "b\xC3", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"encoded surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(TextFromUTF8(c.bytes), c.want) << c.name;
}

TEST(ClipboardText, LongTextsAreCutToTheUnitLimit) {
  EXPECT_EQ(TextFromUnits(std::u16string(kMaxUnits + 7, u'a')), std::string(kMaxUnits, 'a'));

  // Three bytes per unit: the byte limit must still leave whole characters up to the unit limit.
  std::string euros;
  for (size_t i = 0; i < kMaxUnits + 3; ++i) euros += "€";
  std::string got = TextFromUTF8(euros);
  EXPECT_EQ(got.size(), 3 * kMaxUnits);
  EXPECT_EQ(got, euros.substr(0, 3 * kMaxUnits));

  // Two units per character: the limit keeps kMaxUnits / 2 characters.
  std::string clefs;
  for (size_t i = 0; i < kMaxUnits; ++i) clefs += "𝄞";
  // Each clef is four bytes and two units, hence 4 * (kMaxUnits / 2) bytes.
  EXPECT_EQ(TextFromUTF8(clefs), clefs.substr(0, 4 * (kMaxUnits / 2)));
}

TEST(ClipboardText, Latin1) {
  EXPECT_EQ(UTF8FromLatin1("caf\xE9 \xFF"), "café ÿ");
  // Characters above U+00FF become one "?" each, even the clef with its two UTF-16 units.
  EXPECT_EQ(Latin1FromUTF8("café ÿ ✓ 𝄞"), "caf\xE9 \xFF ? ?");
}

}  // namespace
}  // namespace clipboard
