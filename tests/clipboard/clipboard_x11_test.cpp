// The X11 backend against xclip, the usual other program, on a private Xvfb.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "clipboard/clipboard.h"
#include "xvfb.h"

#include <X11/Xlib.h>
#undef Status

namespace clipboard {
namespace {

using namespace std::chrono_literals;

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok());
    char dir[] = "/tmp/kv-clip-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    cb_ = Create({.display = x_.name()});
  }

  void TearDown() override {
    cb_.reset();
    std::system(("rm -rf " + dir_).c_str());
  }

  // Makes xclip the owner of CLIPBOARD, offering bytes as the given target.
  void XclipSet(const std::string& bytes, const std::string& target = "UTF8_STRING") {
    std::ofstream(dir_ + "/in", std::ios::binary) << bytes;
    // xclip stays in the background as the owner until another program takes the selection.
    ASSERT_EQ(testsupport::RunWithDisplay(x_.name(), "xclip -selection clipboard -t " + target + " -i " + dir_ +
                                                         "/in >/dev/null 2>&1"),
              0);
  }

  // What xclip reads from CLIPBOARD as the given target.
  std::string XclipGet(const std::string& target = "UTF8_STRING") {
    int rc = testsupport::RunWithDisplay(
        x_.name(), "timeout 10 xclip -selection clipboard -o -t " + target + " >" + dir_ + "/out 2>/dev/null");
    EXPECT_EQ(rc, 0) << "xclip -o -t " << target;
    std::ifstream f(dir_ + "/out", std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  // Reads until the clipboard shows want (another program's change takes a moment to arrive).
  // A slow owner (a loaded machine) may answer after the read gives up with "clipboard is busy":
  // that is retried too; only an error that lasts to the end fails.
  std::string ReadUntil(const std::string& want) {
    std::string got;
    base::Error last;
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      auto r = cb_->ReadText();
      last = r ? base::Error() : r.error();
      if (r) got = *r;
      if (r && got == want) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(last) << last.Message();
    return got;
  }

  uint32_t SequenceAfter(uint32_t old) {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      if (cb_->Sequence() != old) break;
      std::this_thread::sleep_for(5ms);
    }
    return cb_->Sequence();
  }

  testsupport::Xvfb x_{64, 64};
  std::string dir_;
  std::unique_ptr<Clipboard> cb_;
};

TEST_F(X11ClipboardTest, ReadsWhatAnotherProgramSet) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string target;
    std::string want;
  };
  const Case cases[] = {
      {"utf-8", "héllo wörld ✓ 𝄞\nline 2", "UTF8_STRING", "héllo wörld ✓ 𝄞\nline 2"},
      {"embedded 0", std::string("ab\0cd", 5), "UTF8_STRING", "ab"},
      {"invalid utf-8", "a\xFF" "b", "UTF8_STRING", "a\xEF\xBF\xBD" "b"},
      {"latin-1 only", "caf\xE9", "STRING", "café"},
      {"image only", "\x89PNG\r\n\x1a\n", "image/png", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t before = cb_->Sequence();
    XclipSet(c.bytes, c.target);
    SequenceAfter(before);
    EXPECT_EQ(ReadUntil(c.want), c.want);
  }
}

TEST_F(X11ClipboardTest, NoOwnerReadsAsEmptyText) {
  auto r = cb_->ReadText();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "");
}

TEST_F(X11ClipboardTest, OtherProgramsReadWhatWeWrote) {
  const std::string text = "héllo ✓ 𝄞";
  ASSERT_TRUE(cb_->WriteText(text).has_value());
  EXPECT_EQ(XclipGet(), text);
  EXPECT_EQ(XclipGet("TEXT"), text);
  EXPECT_EQ(XclipGet("STRING"), "h\xE9llo ? ?");
  std::string targets = XclipGet("TARGETS");
  for (const char* t : {"TARGETS", "UTF8_STRING", "STRING", "TEXT"})
    EXPECT_NE(targets.find(t), std::string::npos) << targets;
  EXPECT_EQ(cb_->ReadText().value_or("?"), text);

  // Others see what a reader of the same text on Windows would: up to a first 0 character.
  ASSERT_TRUE(cb_->WriteText(std::string("ab\0cd", 5)).has_value());
  EXPECT_EQ(XclipGet(), "ab");

  ASSERT_TRUE(cb_->WriteText("").has_value());
  EXPECT_EQ(XclipGet(), "");
  EXPECT_EQ(cb_->ReadText().value_or("?"), "");
}

TEST_F(X11ClipboardTest, LargeTextsBothWays) {
  // 1.2 MB of two-byte characters: 600000 UTF-16 units, within the limit.
  const std::string big = Repeat("é", 600000) + "end";

  ASSERT_TRUE(cb_->WriteText(big).has_value());
  std::string got = XclipGet();
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);

  XclipSet(big + "!");
  got = ReadUntil(big + "!");
  EXPECT_EQ(got.size(), big.size() + 1);
  EXPECT_TRUE(got == big + "!");

  // Past the limit only the first kMaxUnits units are read.
  XclipSet(std::string(kMaxUnits + 100, 'a'));
  got = ReadUntil(std::string(kMaxUnits, 'a'));
  EXPECT_EQ(got.size(), kMaxUnits);
}

TEST_F(X11ClipboardTest, SequenceChangesOnEveryOwnerChange) {
  uint32_t s0 = cb_->Sequence();
  // Our own writes count before WriteText returns: no waiting here.
  ASSERT_TRUE(cb_->WriteText("one").has_value());
  uint32_t s1 = cb_->Sequence();
  EXPECT_NE(s1, s0);
  ASSERT_TRUE(cb_->WriteText("two").has_value());
  uint32_t s2 = cb_->Sequence();
  EXPECT_NE(s2, s1);
  EXPECT_EQ(cb_->Sequence(), s2) << "no change, no new number";

  XclipSet("three");
  uint32_t s3 = SequenceAfter(s2);
  EXPECT_NE(s3, s2);
  EXPECT_EQ(ReadUntil("three"), "three");
  // We gave up the selection with it.
  EXPECT_EQ(XclipGet(), "three");

  ASSERT_TRUE(cb_->WriteText("four").has_value());
  EXPECT_NE(cb_->Sequence(), s3);
  EXPECT_EQ(XclipGet(), "four");
}

TEST_F(X11ClipboardTest, OwnerThatNeverAnswersIsBusy) {
  Display* other = XOpenDisplay(x_.name().c_str());
  ASSERT_NE(other, nullptr);
  Window w = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
  uint32_t before = cb_->Sequence();
  XSetSelectionOwner(other, XInternAtom(other, "CLIPBOARD", False), w, CurrentTime);
  XSync(other, False);
  uint32_t owned = SequenceAfter(before);
  EXPECT_NE(owned, before);

  auto start = std::chrono::steady_clock::now();
  auto r = cb_->ReadText();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrBusy));
  EXPECT_EQ(r.error().Message(), "clipboard is busy");
  EXPECT_GE(took, 150ms);

  // The owner leaving is a change too, and leaves nothing to read.
  XCloseDisplay(other);
  EXPECT_NE(SequenceAfter(owned), owned);
  EXPECT_EQ(ReadUntil(""), "");
  // Writing does not depend on anyone answering.
  EXPECT_TRUE(cb_->WriteText("mine").has_value());
}

TEST_F(X11ClipboardTest, CallersOnManyThreads) {
  constexpr int kThreads = 4, kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (!cb_->WriteText("thread " + std::to_string(t))) failures++;
        auto r = cb_->ReadText();
        if (!r || r->rfind("thread ", 0) != 0) failures++;
        (void)cb_->Sequence();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(XclipGet().rfind("thread ", 0), 0u);
}

TEST(X11ClipboardFailures, NoDisplayOrLostDisplayGiveErrors) {
  auto none = Create({.display = ":9876"});
  auto r = none->ReadText();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open the X display \":9876\"");
  EXPECT_FALSE(none->WriteText("x").has_value());
  EXPECT_EQ(none->Sequence(), 0u);

  // The X server going away must not end the process.
  auto x = std::make_unique<testsupport::Xvfb>(64, 64);
  ASSERT_TRUE(x->ok());
  auto cb = Create({.display = x->name()});
  ASSERT_TRUE(cb->WriteText("before").has_value());
  x.reset();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(cb->ReadText().has_value());
  EXPECT_FALSE(cb->WriteText("after").has_value());
  cb.reset();
}

}  // namespace
}  // namespace clipboard
