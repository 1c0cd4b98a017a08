// The Windows clipboard as Unicode text (CF_UNICODETEXT), worked by one thread that owns a
// message-only window.
#include <windows.h>

#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "clipboard/clipboard.h"
#include "clipboard/text.h"
#include "win/dll.h"

namespace clipboard {
namespace {

// A work item for the clipboard thread, posted to its window; lParam points at the item.
constexpr UINT kRunMessage = WM_APP + 1;

constexpr int kOpenAttempts = 10;
constexpr DWORD kOpenPauseMs = 20;

class WinClipboard final : public Clipboard {
 public:
  WinClipboard() = default;

  ~WinClipboard() override {
    if (thread_.joinable()) {
      PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
      thread_.join();
    }
  }

  base::Result<std::string> ReadText() override {
    base::Result<std::string> out = std::string();
    auto st = run([&out](HWND window) { out = readText(window); });
    if (!st) return base::Fail(st.error());
    return out;
  }

  base::Status WriteText(std::string_view text) override {
    std::u16string units = base::ToUTF16(text);
    units.push_back(u'\0');
    base::Status out;
    auto st = run([&out, &units](HWND window) { out = writeText(window, units); });
    if (!st) return st;
    return out;
  }

  uint32_t Sequence() override { return GetClipboardSequenceNumber(); }

 private:
  struct Item {
    std::function<void(HWND)> fn;
    std::promise<void> done;
  };

  // Starts the clipboard thread once; the error of a failed start is kept for every later call.
  base::Status start() {
    std::call_once(started_, [this] {
      std::promise<base::Error> ready;
      auto readyFuture = ready.get_future();
      thread_ = std::thread([this, &ready] { loop(ready); });
      startErr_ = readyFuture.get();
      if (startErr_) thread_.join();
    });
    if (startErr_) return base::Fail(startErr_);
    return {};
  }

  void loop(std::promise<base::Error>& ready) {
    threadId_ = GetCurrentThreadId();
    HWND window = CreateWindowExW(0, L"STATIC", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    if (!window) {
      ready.set_value(win::LastError().Wrap("create the clipboard window"));
      return;
    }
    window_ = window;
    // Make sure the thread has a message queue before anyone posts to it.
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    ready.set_value(base::Error());
    // A message loop rather than a plain queue: messages the system sends to the clipboard owner
    // are answered while the thread waits for work.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (msg.message == kRunMessage && msg.hwnd == window) {
        auto* item = reinterpret_cast<Item*>(msg.lParam);
        item->fn(window);
        item->done.set_value();
        continue;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    DestroyWindow(window);
  }

  // Runs fn on the clipboard thread and waits for it; one caller at a time.
  base::Status run(std::function<void(HWND)> fn) {
    if (auto st = start(); !st) return st;
    std::lock_guard lock(callMu_);
    Item item{std::move(fn), {}};
    auto done = item.done.get_future();
    if (!PostMessageW(window_, kRunMessage, 0, reinterpret_cast<LPARAM>(&item)))
      return base::Fail(win::LastError().Wrap("post to the clipboard thread"));
    done.wait();
    return {};
  }

  static bool open(HWND window) {
    for (int attempt = 1;; ++attempt) {
      if (OpenClipboard(window)) return true;
      if (attempt == kOpenAttempts) return false;
      Sleep(kOpenPauseMs);
    }
  }

  static base::Result<std::string> readText(HWND window) {
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return std::string();
    if (!open(window)) return base::Fail(ErrBusy);
    std::string text;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
      if (const void* p = GlobalLock(data)) {
        const size_t units = GlobalSize(data) / sizeof(char16_t);
        text = TextFromUnits(std::u16string_view(static_cast<const char16_t*>(p), units));
        GlobalUnlock(data);
      }
    }
    CloseClipboard();
    return text;
  }

  // units ends with its terminating 0 unit.
  static base::Status writeText(HWND window, const std::u16string& units) {
    const size_t bytes = units.size() * sizeof(char16_t);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!block) return base::Fail("out of memory");
    void* p = GlobalLock(block);
    if (!p) {
      GlobalFree(block);
      return base::Fail("GlobalLock failed");
    }
    std::memcpy(p, units.data(), bytes);
    GlobalUnlock(block);
    if (!open(window)) {
      GlobalFree(block);
      return base::Fail(ErrBusy);
    }
    EmptyClipboard();
    if (!SetClipboardData(CF_UNICODETEXT, block)) {
      base::Error err = win::LastError();
      // The system owns the block only after success; the clipboard must not stay open either.
      GlobalFree(block);
      CloseClipboard();
      return base::Fail(err);
    }
    CloseClipboard();
    return {};
  }

  std::once_flag started_;
  base::Error startErr_;
  std::thread thread_;
  DWORD threadId_ = 0;
  HWND window_ = nullptr;
  std::mutex callMu_;
};

}  // namespace

std::unique_ptr<Clipboard> Create(const Options&) { return std::make_unique<WinClipboard>(); }

}  // namespace clipboard
