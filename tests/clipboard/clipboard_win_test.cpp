// The Windows backend on the system clipboard (under Wine here). Another program is played by a
// window of the test's own thread, which writes raw clipboard blocks.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/text.h"
#include "clipboard/clipboard.h"

namespace clipboard {
namespace {

using namespace std::chrono_literals;

// A message-only window of the calling thread, to own the clipboard as another program would.
class OtherProgram {
 public:
  // EmptyClipboard hands ownership to the window the clipboard was opened with, and
  // SetClipboardData fails when that is null, so a real window is needed even though nothing is
  // shown.
  OtherProgram() { window_ = CreateWindowExW(0, L"STATIC", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr); }
  ~OtherProgram() { DestroyWindow(window_); }

  // Only one window can have the clipboard open at a time, so this tries 100 times with 10 ms
  // pauses, about a second in all. After true the caller must call CloseClipboard; after false
  // there is nothing to close.
  bool Open() {
    for (int i = 0; i < 100; ++i) {
      if (OpenClipboard(window_)) return true;
      Sleep(10);
    }
    return false;
  }

  // Puts exactly these bytes on the clipboard as format (nothing when empty: an emptied clipboard).
  void Put(UINT format, const void* data, size_t bytes) {
    ASSERT_TRUE(Open());
    // Emptying also makes window_ the owner, which the SetClipboardData below depends on.
    ASSERT_TRUE(EmptyClipboard());
    if (bytes) {
      // The clipboard takes movable global memory only. Zero filling matters when the block comes
      // out larger than asked for: the extra bytes then read as terminators.
      HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
      ASSERT_NE(block, nullptr);
      std::memcpy(GlobalLock(block), data, bytes);
      GlobalUnlock(block);
      // Once this succeeds the block belongs to the system, which is why it is not freed here.
      EXPECT_NE(SetClipboardData(format, block), nullptr);
    }
    CloseClipboard();
  }

  // Two bytes per unit, with no terminator added: a caller that wants one includes it in units.
  // The six units of "ab\0cd\0" become 12 bytes, while u"two" becomes 6 bytes with no 0 of its
  // own.
  void PutUnits(const std::u16string& units) { Put(CF_UNICODETEXT, units.data(), units.size() * 2); }

  // The raw CF_UNICODETEXT block, or nothing.
  std::u16string GetUnits() {
    std::u16string units;
    EXPECT_TRUE(Open());
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
      auto* p = static_cast<const char16_t*>(GlobalLock(h));
      // GlobalSize counts bytes, so half of it is the number of units. The terminator and whatever
      // follows it are kept. The handle still belongs to the clipboard and is only unlocked.
      units.assign(p, GlobalSize(h) / 2);
      GlobalUnlock(h);
    }
    CloseClipboard();
    return units;
  }

  HWND window() const { return window_; }

 private:
  HWND window_ = nullptr;
};

class WinClipboardTest : public ::testing::Test {
 protected:
  std::unique_ptr<Clipboard> cb_ = Create();
  OtherProgram other_;
};

TEST_F(WinClipboardTest, WrittenTextReadsBack) {
  for (std::string text : {"hello", "héllo wörld ✓ 𝄞", "line 1\r\nline 2", ""}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(cb_->WriteText(text).has_value());
    auto r = cb_->ReadText();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, text);
    // Others see the Unicode text with its terminating 0.
    std::u16string units = other_.GetUnits();
    ASSERT_FALSE(units.empty()) << "the empty text still puts a terminator";
    ASSERT_NE(units.find(u'\0'), std::u16string::npos);
    // The comparison stops at the first 0 because GlobalSize may report more than was allocated
    // for the text.
    EXPECT_EQ(units.substr(0, units.find(u'\0')), base::ToUTF16(text));
  }
}

TEST_F(WinClipboardTest, ReadsRawBlocksOfOtherPrograms) {
  struct Case {
    const char* name;
    std::u16string units;
    std::string want;
  };
  // The length 6 is passed because a string built from the bare literal would end at its first 0.
  // A lone surrogate is expected as one U+FFFD (EF BF BD), while D834 DD1E joins into a single
  // four-byte character.
  const Case cases[] = {
      {"embedded 0", std::u16string(u"ab\0cd\0", 6), "ab"},
      {"unpaired surrogates", {0xD800, u'x', 0xDC00, 0}, "\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {"pair", {0xD834, 0xDD1E, 0}, "𝄞"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    other_.PutUnits(c.units);
    auto r = cb_->ReadText();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(WinClipboardTest, LongBlocksAreCutToTheUnitLimit) {
  // This block has no terminator, so the reader has to stop by size. An 'a' is one unit and one
  // UTF-8 byte, which lets the byte count below be compared with kMaxUnits directly.
  other_.PutUnits(std::u16string(kMaxUnits + 10, u'a'));
  auto r = cb_->ReadText();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->size(), kMaxUnits);
  EXPECT_EQ(r->find_first_not_of('a'), std::string::npos);

  // A text over 1 MiB both ways.
  std::string big;
  // Each "é" is two UTF-8 bytes but one UTF-16 unit: 1,200,000 bytes either way, and 600,001 units
  // with the terminator.
  for (int i = 0; i < 600000; ++i) big += "é";
  ASSERT_TRUE(cb_->WriteText(big).has_value());
  EXPECT_EQ(other_.GetUnits().size(), 600001u);
  EXPECT_TRUE(cb_->ReadText().value_or("") == big);
}

TEST_F(WinClipboardTest, EmptyOrNonTextClipboardReadsAsEmptyText) {
  // With a size of 0, Put stops after emptying, so no format at all is on the clipboard.
  other_.Put(CF_UNICODETEXT, nullptr, 0);
  auto r = cb_->ReadText();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "");

  BITMAPINFOHEADER dib{};
  dib.biSize = sizeof dib;
  dib.biWidth = 1;
  dib.biHeight = 1;
  dib.biPlanes = 1;
  dib.biBitCount = 32;
  dib.biCompression = BI_RGB;
  // A packed bitmap is the header followed by its pixels; one pixel of 32 bits takes the 4 extra
  // bytes.
  unsigned char block[sizeof dib + 4] = {};
  std::memcpy(block, &dib, sizeof dib);
  other_.Put(CF_DIB, block, sizeof block);
  r = cb_->ReadText();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "");
}

TEST_F(WinClipboardTest, SequenceChangesWithEveryWrite) {
  uint32_t s0 = cb_->Sequence();
  ASSERT_TRUE(cb_->WriteText("one").has_value());
  uint32_t s1 = cb_->Sequence();
  EXPECT_NE(s1, s0);
  // Asking again without a write must give the same number. The numbers are compared only for
  // being equal or not, never for order.
  EXPECT_EQ(cb_->Sequence(), s1);
  other_.PutUnits(u"two");
  EXPECT_NE(cb_->Sequence(), s1);
}

TEST_F(WinClipboardTest, ClipboardHeldOpenByAnotherProgram) {
  ASSERT_TRUE(cb_->WriteText("before").has_value());
  // Another thread keeps the clipboard open for the given time.
  auto hold = [](std::chrono::milliseconds d, std::atomic<bool>* opened) {
    return std::thread([d, opened] {
      // The window is made inside the thread because a window can be destroyed only by the thread
      // that created it.
      OtherProgram p;
      if (p.Open()) {
        opened->store(true);
        std::this_thread::sleep_for(d);
        CloseClipboard();
      }
      // Set on failure as well, or the test would spin forever waiting for a clipboard that was
      // never opened.
      opened->store(true);
    });
  };

  std::atomic<bool> opened{false};
  // The 1500 ms must outlast both the write and the read below, since each has to use up its
  // attempts while the clipboard is held.
  std::thread holder = hold(1500ms, &opened);
  while (!opened) std::this_thread::sleep_for(1ms);
  auto w = cb_->WriteText("during");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(base::Is(w.error(), ErrBusy));
  EXPECT_EQ(w.error().Message(), "clipboard is busy");
  auto r = cb_->ReadText();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "clipboard is busy");
  holder.join();
  EXPECT_EQ(cb_->ReadText().value_or(""), "before") << "the failed write changed nothing";

  // Let go within the attempts: the write goes through.
  opened = false;
  holder = hold(50ms, &opened);
  while (!opened) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(cb_->WriteText("after").has_value());
  holder.join();
  EXPECT_EQ(cb_->ReadText().value_or(""), "after");
}

TEST_F(WinClipboardTest, CallersOnManyThreads) {
  constexpr int kThreads = 4, kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (!cb_->WriteText("thread " + std::to_string(t))) failures++;
        auto r = cb_->ReadText();
        // Another thread may write between this thread's write and read, so only the shared prefix
        // is checked, not the number.
        if (!r || r->rfind("thread ", 0) != 0) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace clipboard
