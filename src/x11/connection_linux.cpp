#include "x11/connection.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "base/log.h"

// Xlib after the project's headers: it defines Status (and more) as macros.
#include <X11/Xlib.h>

namespace x11 {

struct Connection::State {
  ErrorCallback onError;
  std::atomic<int> first{0};  // first error code not yet taken
  std::atomic<uint64_t> count{0};
  std::atomic<bool> lost{false};
};

namespace {

// The open connections by their Xlib display. Never destroyed: a handler may run while the
// process ends.
struct Registry {
  std::mutex mu;
  std::unordered_map<Display*, std::shared_ptr<Connection::State>> open;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::shared_ptr<Connection::State> find(Display* dpy) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.open.find(dpy);
  return it == r.open.end() ? nullptr : it->second;
}

std::atomic<bool> g_untrackedLogged{false};

int handleError(Display* dpy, XErrorEvent* e) {
  ErrorReport report{e->error_code, e->request_code, e->minor_code, e->resourceid, e->serial};
  if (auto st = find(dpy)) {
    int none = 0;
    st->first.compare_exchange_strong(none, report.code);
    st->count.fetch_add(1);
    if (st->onError) st->onError(report);
    return 0;
  }
  if (!g_untrackedLogged.exchange(true)) {
    char text[128] = "";
    XGetErrorText(dpy, report.code, text, sizeof text);
    base::Logf(
        "x11: ignored X error %d (%s) of request %d.%d on a connection of no component; later ones are not logged",
        report.code, text, report.request, report.minor);
  }
  return 0;
}

// Returning lets Xlib go on to the connection's exit handler: ours for connections opened here,
// Xlib's own (which exits) for others.
int handleIOError(Display* dpy) {
  if (auto st = find(dpy)) {
    st->lost = true;
  } else {
    base::Logf("x11: lost the connection to X display %s, which no component opened; Xlib ends the process",
               dpy ? DisplayString(dpy) : "?");
  }
  return 0;
}

// Xlib takes the connection's user lock for the thread that saw the break and, expecting the
// process to exit, never gives it back: any other thread's next call on the connection (closing it
// included) would wait forever. Returning here means the process goes on, so the lock is released.
void handleIOErrorExit(Display* dpy, void* state) {
  static_cast<Connection::State*>(state)->lost = true;
  XUnlockDisplay(dpy);
}

}  // namespace

void InstallHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(handleError);
    XSetIOErrorHandler(handleIOError);
  });
}

std::unique_ptr<Connection> Connection::Open(const std::string& display, ErrorCallback onError) {
  InstallHandlers();
  Display* dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!dpy) return nullptr;
  auto st = std::make_shared<State>();
  st->onError = std::move(onError);
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    // A display freed by a connection that is still finishing its Close may come back at the same
    // address: the newer connection wins, and the older one's Close leaves it alone.
    r.open[dpy] = st;
  }
  XSetIOErrorExitHandler(dpy, handleIOErrorExit, st.get());
  return std::unique_ptr<Connection>(new Connection(dpy, std::move(st)));
}

Connection::~Connection() {
  XCloseDisplay(dpy_);
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.open.find(dpy_);
  if (it != r.open.end() && it->second == state_) r.open.erase(it);
}

int Connection::TakeError() {
  if (!Lost()) XSync(dpy_, False);
  return state_->first.exchange(0);
}

uint64_t Connection::ErrorCount() const { return state_->count.load(); }

bool Connection::Lost() const { return state_->lost.load(); }

}  // namespace x11
