// The icon's portable parts: choosing an image of an icon file, the text limits, and the
// state shared with the window thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tray/tray.h"

namespace tray {
namespace {

// An ICO file with one image of each width (image bytes: a single byte, the width).
std::string ico(const std::vector<int>& widths, int claimed = -1) {
  std::string d;
  auto u16 = [&](uint32_t v) { d.push_back(char(v & 0xFF)), d.push_back(char(v >> 8)); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  u16(0), u16(1), u16(claimed < 0 ? uint32_t(widths.size()) : uint32_t(claimed));
  const uint32_t images = 6 + 16 * uint32_t(widths.size());
  for (size_t i = 0; i < widths.size(); ++i) {
    d.push_back(char(widths[i] % 256)), d.push_back(char(widths[i] % 256));
    d.push_back(0), d.push_back(0);
    u16(1), u16(32), u32(1), u32(images + uint32_t(i));
  }
  for (int w : widths) d.push_back(char(w % 256));
  return d;
}

TEST(PickICOImage, ChoosesTheNarrowestAtLeastTheSizeElseTheWidest) {
  struct Case {
    std::vector<int> widths;
    int size;
    int want;
  };
  const Case cases[] = {
      {{16, 20, 24, 32}, 20, 20},
      {{16, 20, 24, 32}, 28, 32},
      {{16, 20, 24, 32}, 96, 32},
      {{16, 20, 24, 32}, 8, 16},
      {{64, 48, 40, 32, 24, 20, 16}, 24, 24},  // order does not matter
      {{32, 16, 48}, 40, 48},
      {{256, 32}, 48, 256},  // width byte 0 is 256
      {{256, 32}, 300, 256},
      {{16, 16}, 16, 16},
  };
  for (const auto& c : cases) {
    auto img = pickICOImage(ico(c.widths), c.size);
    ASSERT_TRUE(img) << c.size;
    EXPECT_EQ(img->width, c.want) << "size " << c.size;
    const std::string d = ico(c.widths);
    EXPECT_EQ(static_cast<uint8_t>(d[img->offset]), c.want % 256);
  }
  // Of equal widths the first wins.
  auto img = pickICOImage(ico({16, 16}), 16);
  EXPECT_EQ(img->offset, 6u + 32u);
}

TEST(PickICOImage, ReadsOnlyWhatTheDataHolds) {
  // The directory claims five images; two entries fit.
  std::string d = ico({16, 32}, 5);
  auto img = pickICOImage(d, 48);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 32);
  // A second entry cut short by the end of the data is not read.
  std::string cut = ico({16}, 2) + std::string(8, char(0x40));
  img = pickICOImage(cut, 64);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 16);

  EXPECT_FALSE(pickICOImage("", 16));
  EXPECT_FALSE(pickICOImage(std::string("\0\0\1\0\1", 5), 16));  // 5 bytes
  std::string cursor = ico({16});
  cursor[2] = 2;  // a cursor file
  EXPECT_FALSE(pickICOImage(cursor, 16));
  EXPECT_FALSE(pickICOImage(ico({}), 16));
  // An image that does not end inside the data, or has no length.
  std::string past = ico({16});
  past[6 + 8] = 2;
  EXPECT_FALSE(pickICOImage(past, 16));
  std::string empty = ico({16});
  empty[6 + 8] = 0;
  EXPECT_FALSE(pickICOImage(empty, 16));
  std::string wrap = ico({16});
  for (int i = 12; i < 16; ++i) wrap[6 + i] = char(0xFF);  // offset near 4 GiB
  EXPECT_FALSE(pickICOImage(wrap, 16));
}

TEST(CopyUTF16, CutsToTheFieldAndTerminates) {
  char16_t field[8];
  std::fill(std::begin(field), std::end(field), u'x');
  EXPECT_EQ(copyUTF16(field, 8, "abc"), 3u);
  EXPECT_EQ(std::u16string(field), u"abc");
  EXPECT_EQ(copyUTF16(field, 8, "0123456789"), 7u);
  EXPECT_EQ(std::u16string(field), u"0123456");
  EXPECT_EQ(copyUTF16(field, 8, "Kestrelvane \u2014"), 7u);
  EXPECT_EQ(std::u16string(field), u"Kestrel");
  // A pair that does not fit whole goes whole.
  EXPECT_EQ(copyUTF16(field, 8, "123456\U0001F600"), 6u);
  EXPECT_EQ(std::u16string(field), u"123456");
  EXPECT_EQ(copyUTF16(field, 8, "12345\U0001F600"), 7u);
  EXPECT_EQ(std::u16string(field), u"12345\U0001F600");

  char16_t tip[kTipUnits];
  EXPECT_EQ(copyUTF16(tip, kTipUnits, std::string(200, 'a')), 127u);
  EXPECT_EQ(tip[127], 0);
}

TEST(TrayState, PostsOnlyWhatChangedAndKeepsTheLastNotification) {
  std::vector<post> posted;
  Options o;
  o.Icon = "off";
  o.Tooltip = "Kestrelvane";
  Tray t(o, [&](post p) {
    posted.push_back(p);
    return true;
  });
  EXPECT_EQ(t.State(), std::make_pair(std::string("off"), std::string("Kestrelvane")));

  t.SetState("off", "Kestrelvane");
  EXPECT_TRUE(posted.empty()) << "unchanged state posts nothing";
  t.SetState("on", "Kestrelvane");
  t.SetState("on", "online");
  t.SetState("on", "online");
  EXPECT_EQ(posted, (std::vector<post>{post::refresh, post::refresh}));

  t.Notify("one", "first");
  t.Notify("two", "second");
  EXPECT_EQ(posted.size(), 4u) << "Notify always posts";
  Tray::snapshot s = t.take();
  EXPECT_EQ(s.icon, "on");
  EXPECT_EQ(s.tooltip, "online");
  ASSERT_TRUE(s.pending);
  EXPECT_EQ(*s.pending, (note{"two", "second"})) << "only the second of two pending notifications";
  EXPECT_FALSE(t.take().pending) << "taken once";

  // Put back after an add, unless a newer one arrived in between.
  t.putBack({"old", "x"});
  EXPECT_EQ(t.take().pending, (note{"old", "x"}));
  t.Notify("new", "y");
  t.putBack({"old", "x"});
  EXPECT_EQ(t.take().pending, (note{"new", "y"}));

  t.Quit();
  EXPECT_EQ(posted.back(), post::quit);
  t.detach();
  const size_t n = posted.size();
  t.SetState("off", "gone");
  t.Notify("a", "b");
  t.Quit();
  EXPECT_EQ(posted.size(), n) << "nothing posted once the window is gone";
}

}  // namespace
}  // namespace tray
