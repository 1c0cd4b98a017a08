// The control channel ("input"): each line of the input after the first byte is one message
// from the viewer. The first byte chooses the viewer's rights and the state around it: bit 0
// control, 1 clipboard, 2 secure desktops, 3 the secure desktop blocks input, 4 limited to
// applications (with a mask), 5 the mask allows the pointer's place, 6 the mask allows keys.
// The injector is real, on a backend that records; the clipboard and the session are fakes.
#include <memory>

#include "fuzz.h"
#include "session/control.h"

namespace {

struct recordingBackend : input::Backend {
  size_t sent = 0;
  base::Result<bool> Follow() override { return false; }
  base::Status Send(const input::event&) override {
    ++sent;
    return {};
  }
  int Metric(int index) override { return index == input::kVirtualWidth ? 1920 : index == input::kVirtualHeight ? 1080 : 0; }
  std::string BlockedWarning(const base::Error&) override { return "blocked"; }
};

struct fakeClipboard : clipboard::Clipboard {
  std::string text;
  uint32_t seq = 1;
  base::Result<std::string> ReadText() override { return text; }
  base::Status WriteText(std::string_view t) override {
    text = t;
    ++seq;
    return {};
  }
  uint32_t Sequence() override { return seq; }
};

struct fakeMask : appmask::appMask {
  bool point = false, keys = false;
  bool refresh(int, int, int, int) override { return false; }
  void apply(std::span<uint8_t>, int, int, int) override {}
  bool allowsPoint(double, double) override { return point; }
  bool keysAllowed() override { return keys; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  rights::Perms perms;
  perms.Control = flags & 1;
  perms.Clipboard = flags & 2;
  perms.System = flags & 4;
  if (flags & 16) perms.Apps = {"notepad.exe"};

  fakeClipboard cb;
  std::string display, quality;
  session::controlDeps deps;
  deps.listDisplays = [] { return base::Result<std::vector<capture::Display>>(std::vector<capture::Display>{}); };
  deps.clipboard = [&]() -> clipboard::Clipboard& { return cb; };
  deps.requestSAS = [] { return base::Status(); };
  deps.sasAvailable = [] { return true; };
  deps.setDisplay = [&](std::string name) { display = std::move(name); };
  deps.setQuality = [&](std::string_view q) { quality = q; };
  deps.display = [&] { return display; };

  auto backend = std::make_unique<recordingBackend>();
  auto in = input::Injector::New(std::move(backend));
  in->SetTarget(0, 0, 1920, 1080);
  {
    // Slow work runs at once here, on the caller's thread.
    session::controlChannel ch(perms, true, *in, [](std::function<void()> fn) {
      fn();
      return true;
    }, deps);
    ch.setBlocked(flags & 8);
    if (flags & 16) {
      auto mask = std::make_shared<fakeMask>();
      mask->point = flags & 32;
      mask->keys = flags & 64;
      ch.setMask(mask);
    }
    for (auto msg : fuzz::split(fuzz::text(data + 1, size - 1), "\n")) ch.handle(msg);
    ch.close();
  }
  in->Close();
  return 0;
}
