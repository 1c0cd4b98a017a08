// The X11 CLIPBOARD selection as text, served by one thread with its own X connection and an
// unmapped window. The thread reads the selection (UTF8_STRING, else STRING; INCR for large
// texts), owns it after a write and answers other programs' requests (TARGETS, UTF8_STRING,
// STRING, TEXT; INCR for large answers) until another program takes it, and counts the
// selection-owner changes the server reports through XFixes.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/text.h"
#include "clipboard/clipboard.h"
#include "base/log.h"
#include "desktop/backend.h"
#include "clipboard/text.h"
#include "x11/connection.h"

// Xlib after our own headers: it defines Status (and more) as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#undef Status

namespace clipboard {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long the selection owner may take to answer a request, or to send the next part of a
// large answer, before the clipboard counts as busy.
constexpr auto kAnswerTimeout = 200ms;
// How long a program that reads a large answer from us may take for each part.
constexpr auto kServeTimeout = 2s;
// Size of the parts of a large answer (well below the smallest maximum request size).
constexpr size_t kChunkBytes = 64 * 1024;
// The properties our requests are answered on, taken in turn so that a late answer to an
// abandoned request is not mistaken for the answer to the next one.
constexpr int kReplyProperties = 4;

class X11Clipboard final : public Clipboard {
 public:
  explicit X11Clipboard(std::string display) : displayName_(std::move(display)) {}

  ~X11Clipboard() override {
    if (thread_.joinable()) {
      stop_ = true;
      wake();
      thread_.join();
    }
    if (wakeFd_[0] >= 0) close(wakeFd_[0]);
    if (wakeFd_[1] >= 0) close(wakeFd_[1]);
  }

  base::Result<std::string> ReadText() override {
    base::Result<std::string> out = std::string();
    auto st = run([&] { out = readText(); });
    if (!st) return base::Fail(st.error());
    return out;
  }

  base::Status WriteText(std::string_view text) override {
    // Served as valid UTF-8 whatever the caller passed, and, as a Windows text block would be
    // read, only up to a first 0 character.
    text = text.substr(0, text.find('\0'));
    auto data = std::make_shared<const std::string>(base::FromUTF16(base::ToUTF16(text)));
    base::Status out;
    auto st = run([&] { out = writeText(std::move(data)); });
    if (!st) return st;
    return out;
  }

  uint32_t Sequence() override {
    (void)start();
    return seq_.load();
  }

 private:
  // A large answer being sent in parts (INCR) to one requestor.
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<const std::string> data;
    size_t offset = 0;
    Clock::time_point deadline;
  };

  // ---- caller side

  base::Status start() {
    std::call_once(started_, [this] {
      if (pipe2(wakeFd_, O_CLOEXEC | O_NONBLOCK) != 0) {
        startErr_ = base::Error::Posix(errno).Wrap("clipboard thread");
        return;
      }
      std::promise<base::Error> ready;
      auto readyFuture = ready.get_future();
      thread_ = std::thread([this, &ready] { loop(ready); });
      startErr_ = readyFuture.get();
      if (startErr_) thread_.join();
    });
    if (startErr_) return base::Fail(startErr_);
    return {};
  }

  void wake() {
    char c = 1;
    [[maybe_unused]] auto n = write(wakeFd_[1], &c, 1);
  }

  // Runs fn on the clipboard thread and waits for it; one caller at a time.
  base::Status run(std::function<void()> fn) {
    if (auto st = start(); !st) return st;
    std::lock_guard call(callMu_);
    std::unique_lock lock(mu_);
    work_ = &fn;
    wake();
    cv_.wait(lock, [this] { return work_ == nullptr; });
    return {};
  }

  // ---- clipboard thread

  void loop(std::promise<base::Error>& ready) {
    if (auto err = openDisplay()) {
      ready.set_value(err);
      return;
    }
    ready.set_value(base::Error());
    while (!stop_) {
      dispatchPending();
      std::vector<pollfd> fds = {{wakeFd_[0], POLLIN, 0}};
      if (!broken()) fds.push_back({ConnectionNumber(dpy_), POLLIN, 0});
      int timeout = -1;
      if (!transfers_.empty()) {
        auto next = std::min_element(transfers_.begin(), transfers_.end(), [](auto& a, auto& b) {
                      return a.deadline < b.deadline;
                    })->deadline;
        timeout = static_cast<int>(std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1));
      }
      poll(fds.data(), fds.size(), timeout);
      expireTransfers();
      if (fds[0].revents & POLLIN) {
        char buf[64];
        while (read(wakeFd_[0], buf, sizeof buf) > 0) {
        }
        std::lock_guard lock(mu_);
        if (work_) {
          (*work_)();
          work_ = nullptr;
          cv_.notify_all();
        }
      }
    }
    closeDisplay();
  }

  base::Error openDisplay() {
    // X errors (a requestor window that vanished mid-answer, ...) are expected and harmless here:
    // the connection records them and nothing else happens.
    conn_ = x11::Connection::Open(displayName_);
    if (!conn_) {
      const char* env = getenv("DISPLAY");
      std::string name = !displayName_.empty() ? displayName_ : env ? env : "";
      return base::Errorf("open the X display %s", base::Quote(name).c_str());
    }
    dpy_ = conn_->Get();
    int errorBase = 0;
    if (!XFixesQueryExtension(dpy_, &fixesEvent_, &errorBase)) {
      closeDisplay();
      return base::Error::New("the X server lacks the XFIXES extension");
    }
    Window root = DefaultRootWindow(dpy_);
    win_ = XCreateSimpleWindow(dpy_, root, -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(dpy_, win_, PropertyChangeMask);
    const char* names[] = {"CLIPBOARD", "TARGETS", "UTF8_STRING", "TEXT", "INCR",
                           "KV_CLIPBOARD_0", "KV_CLIPBOARD_1", "KV_CLIPBOARD_2", "KV_CLIPBOARD_3"};
    Atom atoms[std::size(names)];
    XInternAtoms(dpy_, const_cast<char**>(names), std::size(names), False, atoms);
    clipboard_ = atoms[0], targets_ = atoms[1], utf8_ = atoms[2], text_ = atoms[3], incr_ = atoms[4];
    for (int i = 0; i < kReplyProperties; ++i) replyProps_[i] = atoms[5 + i];
    XFixesSelectSelectionInput(dpy_, win_, clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(dpy_, False);
    return base::Error();
  }

  void closeDisplay() {
    if (!conn_) return;
    if (!broken() && win_) XDestroyWindow(dpy_, win_);
    dpy_ = nullptr;
    conn_.reset();
  }

  // True once the X server went away; every later call fails.
  bool broken() const { return !conn_ || conn_->Lost(); }

  base::Error lostConnection() const { return base::Error::New("the X connection is lost"); }

  void dispatchPending() {
    while (!broken() && XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      dispatch(ev);
    }
  }

  // Waits for an event that matches, dispatching every other one meanwhile; false at the deadline
  // or when the connection is lost.
  bool waitFor(const std::function<bool(const XEvent&)>& match, XEvent* out, Clock::time_point deadline) {
    for (;;) {
      while (!broken() && XPending(dpy_) > 0) {
        XNextEvent(dpy_, out);
        if (match(*out)) return true;
        dispatch(*out);
      }
      if (broken()) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left) + 1);
    }
  }

  void dispatch(const XEvent& ev) {
    if (ev.type == fixesEvent_ + XFixesSelectionNotify) {
      const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
      if (n.selection == clipboard_) seq_.fetch_add(1);
      return;
    }
    switch (ev.type) {
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard_) owned_.reset();
        break;
      case SelectionRequest:
        answer(ev.xselectionrequest);
        break;
      case PropertyNotify:
        if (ev.xproperty.state == PropertyDelete) sendNextPart(ev.xproperty.window, ev.xproperty.atom);
        break;
      default:
        break;
    }
  }

  // ---- reading

  base::Result<std::string> readText() {
    if (broken()) return base::Fail(lostConnection());
    Window owner = XGetSelectionOwner(dpy_, clipboard_);
    // A server that went away during the call answers None: that is no empty clipboard.
    if (broken()) return base::Fail(lostConnection());
    if (owner == None) return std::string();
    if (owner == win_ && owned_) return TextFromUTF8(*owned_);
    // Some owners answer every request with whatever they hold: the type of the answer decides.
    for (Atom target : {utf8_, Atom(XA_STRING)}) {
      auto answer = convert(target);
      if (!answer) return base::Fail(answer.error());
      if (!*answer) continue;
      if ((*answer)->type == utf8_) return TextFromUTF8((*answer)->bytes);
      if ((*answer)->type == XA_STRING) return TextFromUTF8(UTF8FromLatin1((*answer)->bytes));
    }
    return std::string();  // no text on offer
  }

  struct Answer {
    Atom type;
    std::string bytes;
  };

  // Asks the owner for the selection as target; nothing when it refuses.
  base::Result<std::optional<Answer>> convert(Atom target) {
    Atom prop = replyProps_[nextProp_++ % kReplyProperties];
    XDeleteProperty(dpy_, win_, prop);
    XConvertSelection(dpy_, clipboard_, target, prop, win_, CurrentTime);
    XEvent ev;
    Window self = win_;
    Atom sel = clipboard_;
    bool answered = waitFor(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == self && e.xselection.selection == sel &&
                 e.xselection.target == target && (e.xselection.property == prop || e.xselection.property == None);
        },
        &ev, Clock::now() + kAnswerTimeout);
    if (!answered) return base::Fail(broken() ? lostConnection() : ErrBusy);
    if (ev.xselection.property == None) return std::optional<Answer>();

    Answer answer;
    if (!readProperty(prop, &answer.bytes, &answer.type)) return std::optional<Answer>();
    if (answer.type != incr_) return std::optional<Answer>(std::move(answer));

    // INCR: reading (and deleting) the property asked for the first part; each new value of the
    // property is the next part, and an empty one ends the transfer.
    answer.bytes.clear();
    const size_t keep = MaxTextBytes();
    for (;;) {
      bool more = waitFor(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == self && e.xproperty.atom == prop &&
                   e.xproperty.state == PropertyNewValue;
          },
          &ev, Clock::now() + kAnswerTimeout);
      if (!more) return base::Fail(broken() ? lostConnection() : ErrBusy);
      std::string part;
      if (!readProperty(prop, &part, &answer.type)) continue;
      if (part.empty()) break;
      if (answer.bytes.size() < keep) answer.bytes.append(part, 0, std::min(part.size(), keep - answer.bytes.size()));
    }
    return std::optional<Answer>(std::move(answer));
  }

  // Reads a property of our window as bytes and deletes it; false when it does not exist.
  bool readProperty(Atom prop, std::string* out, Atom* type) {
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* value = nullptr;
    if (XGetWindowProperty(dpy_, win_, prop, 0, 0x1fffffff, True, AnyPropertyType, type, &format, &items, &after,
                           &value) != Success) {
      return false;
    }
    if (*type == None) {
      if (value) XFree(value);
      return false;
    }
    size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
    out->assign(reinterpret_cast<const char*>(value), items * unit);
    if (format == 32 && *type == incr_) out->clear();
    XFree(value);
    return true;
  }

  // ---- owning

  base::Status writeText(std::shared_ptr<const std::string> data) {
    if (broken()) return base::Fail(lostConnection());
    owned_ = std::move(data);
    XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
    if (XGetSelectionOwner(dpy_, clipboard_) != win_) {
      owned_.reset();
      return base::Fail(broken() ? lostConnection() : ErrBusy);
    }
    // The server has reported our own owner change by now: count it before returning, so that
    // the caller's next Sequence already includes this write.
    XSync(dpy_, False);
    dispatchPending();
    return {};
  }

  void answer(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = req.display;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    // Old clients name no property: the target's name is used.
    Atom prop = req.property != None ? req.property : req.target;
    if (req.selection == clipboard_ && req.owner == win_ && owned_) {
      if (req.target == targets_) {
        Atom list[] = {targets_, utf8_, XA_STRING, text_};
        XChangeProperty(dpy_, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), std::size(list));
        reply.property = prop;
      } else if (req.target == utf8_ || req.target == text_) {
        send(req.requestor, prop, utf8_, owned_);
        reply.property = prop;
      } else if (req.target == XA_STRING) {
        send(req.requestor, prop, XA_STRING, std::make_shared<const std::string>(Latin1FromUTF8(*owned_)));
        reply.property = prop;
      }
    }
    XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy_);
  }

  void send(Window requestor, Atom prop, Atom type, std::shared_ptr<const std::string> data) {
    if (data->size() <= kChunkBytes) {
      XChangeProperty(dpy_, requestor, prop, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
      return;
    }
    // INCR: announce the size; the requestor deletes the property for each next part. (Our own
    // window always has PropertyChangeMask, and never asks itself for text it owns.)
    if (requestor != win_) XSelectInput(dpy_, requestor, PropertyChangeMask);
    long size = static_cast<long>(data->size());
    XChangeProperty(dpy_, requestor, prop, incr_, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
    std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == requestor && t.property == prop; });
    transfers_.push_back({requestor, prop, type, std::move(data), 0, Clock::now() + kServeTimeout});
  }

  void sendNextPart(Window requestor, Atom prop) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(),
                           [&](const Transfer& t) { return t.requestor == requestor && t.property == prop; });
    if (it == transfers_.end()) return;
    size_t n = std::min(kChunkBytes, it->data->size() - it->offset);
    XChangeProperty(dpy_, requestor, prop, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), static_cast<int>(n));
    it->offset += n;
    it->deadline = Clock::now() + kServeTimeout;
    if (n == 0) endTransfer(it);  // the empty part ends it
    XFlush(dpy_);
  }

  void endTransfer(std::vector<Transfer>::iterator it) {
    Window requestor = it->requestor;
    transfers_.erase(it);
    bool more = std::any_of(transfers_.begin(), transfers_.end(), [&](auto& t) { return t.requestor == requestor; });
    if (!more && !broken() && requestor != win_) XSelectInput(dpy_, requestor, NoEventMask);
  }

  void expireTransfers() {
    auto now = Clock::now();
    for (size_t i = 0; i < transfers_.size();) {
      if (transfers_[i].deadline <= now) {
        endTransfer(transfers_.begin() + static_cast<ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }

  std::string displayName_;
  std::once_flag started_;
  base::Error startErr_;
  std::thread thread_;
  int wakeFd_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> seq_{0};

  std::mutex callMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()>* work_ = nullptr;

  // Clipboard thread only.
  std::unique_ptr<x11::Connection> conn_;
  Display* dpy_ = nullptr;
  int fixesEvent_ = 0;
  Window win_ = None;
  Atom clipboard_ = None, targets_ = None, utf8_ = None, text_ = None, incr_ = None;
  Atom replyProps_[kReplyProperties] = {};
  unsigned nextProp_ = 0;
  std::shared_ptr<const std::string> owned_;  // our text while we own the selection
  std::vector<Transfer> transfers_;
};

}  // namespace

std::unique_ptr<Clipboard> Create(const Options& opts) {
  if (opts.display.empty() && desktop::ActiveBackend() == desktop::backend::wayland)
    base::Logf("clipboard: on Wayland the clipboard goes through XWayland (%s); copies of Wayland-only applications are not seen",
               std::getenv("DISPLAY") ? "DISPLAY is set" : "no DISPLAY: no clipboard");
  return std::make_unique<X11Clipboard>(opts.display);
}

}  // namespace clipboard
