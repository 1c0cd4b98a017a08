// The window stack as the X11 window manager sees it: its stacking list of client windows
// (_NET_CLIENT_LIST_STACKING, bottom first), each client's process (_NET_WM_PID and
// /proc/PID/exe), its frame (_NET_FRAME_EXTENTS) and its state (unmapped or
// _NET_WM_STATE_HIDDEN: minimised). Without a window manager the root's mapped children are
// walked instead. Typing goes to the X input focus, so the foreground process is that of the
// focus window's client.
// The project's headers come first: Xlib defines macros (Status, None) that clash with them.
#include "base/text.h"
#include "appmask/appmask.h"
#include "x11/connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

namespace appmask {

namespace {

class x11Windows final : public windowSystem {
 public:
  explicit x11Windows(std::unique_ptr<x11::Connection> c) : conn_(std::move(c)), dpy_(conn_->Get()) {
    root_ = DefaultRootWindow(dpy_);
    const char* names[] = {"_NET_CLIENT_LIST_STACKING", "_NET_WM_PID", "_NET_FRAME_EXTENTS",
                           "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_WINDOW_TYPE",
                           "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_NAME",
                           "UTF8_STRING", "_NET_WM_WINDOW_TYPE_DESKTOP"};
    Atom atoms[std::size(names)];
    XInternAtoms(dpy_, const_cast<char**>(names), static_cast<int>(std::size(names)), False, atoms);
    stacking_ = atoms[0], pid_ = atoms[1], extents_ = atoms[2], state_ = atoms[3], hidden_ = atoms[4];
    type_ = atoms[5], typeNormal_ = atoms[6], typeDialog_ = atoms[7], netName_ = atoms[8], utf8_ = atoms[9];
    typeDesktop_ = atoms[10];
    int ev, err;
    shape_ = XShapeQueryExtension(dpy_, &ev, &err);
    if (shape_) {
      int major = 0, minor = 0;
      XShapeQueryVersion(dpy_, &major, &minor);
      shape_ = major > 1 || (major == 1 && minor >= 1);  // input shapes came with 1.1
    }
  }

  void topLevelWindows(const std::function<bool(const topWindow&)>& fn) override {
    if (conn_->Lost()) return;
    std::vector<Window> stack = property<Window>(root_, stacking_, XA_WINDOW, 4 * kMaxWalkedWindows);
    const bool managed = !stack.empty();
    if (!managed) stack = rootChildren();
    const auto self = static_cast<uint32_t>(getpid());
    int examined = 0;
    for (auto it = stack.rbegin(); it != stack.rend() && examined < kMaxWalkedWindows; ++it, ++examined) {
      const Window w = *it;
      XWindowAttributes wa;
      if (!XGetWindowAttributes(dpy_, w, &wa) || wa.map_state != IsViewable) continue;
      if (hasAtom(w, state_, hidden_)) continue;
      Window child;
      int x = 0, y = 0;
      if (!XTranslateCoordinates(dpy_, w, root_, 0, 0, &x, &y, &child)) continue;
      // The window's outer edge: its border, and the frame the window manager drew around it.
      int64_t left = x - wa.border_width, top = y - wa.border_width;
      int64_t right = int64_t{x} + wa.width + wa.border_width, bottom = int64_t{y} + wa.height + wa.border_width;
      auto ext = property<long>(w, extents_, XA_CARDINAL, 4);
      if (ext.size() == 4) left -= ext[0], right += ext[1], top -= ext[2], bottom += ext[3];
      if (left >= right || top >= bottom) continue;
      topWindow tw;
      tw.handle = w;
      tw.left = clampInt(left), tw.top = clampInt(top), tw.right = clampInt(right), tw.bottom = clampInt(bottom);
      auto pid = property<long>(w, pid_, XA_CARDINAL, 1);
      tw.pid = pid.empty() ? 0 : static_cast<uint32_t>(pid[0]);
      if (tw.pid == self && tw.pid != 0) continue;
      if (clickThrough(w)) tw.exStyle |= kExTransparent;
      if (!ordinaryType(w)) tw.exStyle |= kExToolWindow;
      tw.desktop = hasAtom(w, type_, typeDesktop_);
      if (!fn(tw)) return;
    }
  }

  std::optional<uint32_t> foregroundProcess() override {
    if (conn_->Lost()) return std::nullopt;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy_, &focus, &revert);
    // None: typing is dropped; PointerRoot: it goes to whatever lies under the pointer.
    if (focus == None || focus == PointerRoot) return std::nullopt;
    // The client that holds the focus: the first window upwards that names its process.
    for (int depth = 0; focus != None && focus != root_ && depth < 64; ++depth) {
      auto pid = property<long>(focus, pid_, XA_CARDINAL, 1);
      if (!pid.empty()) return static_cast<uint32_t>(pid[0]);
      Window rootRet, parent = None, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy_, focus, &rootRet, &parent, &children, &n)) return std::nullopt;
      if (children) XFree(children);
      focus = parent;
    }
    return std::nullopt;
  }

  std::string processName(uint32_t pid) override {
    if (pid == 0) return "";
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return "";
    std::string name = target.filename().string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.size() > kDeleted.size() && name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    return base::LowerASCII(name);
  }

  bool hasOwner(uint64_t window) override {
    if (conn_->Lost()) return false;
    Window owner = None;
    return XGetTransientForHint(dpy_, static_cast<Window>(window), &owner) && owner != None;
  }

  std::string title(uint64_t window) override {
    if (conn_->Lost()) return "";
    const Window w = static_cast<Window>(window);
    auto net = property<char>(w, netName_, utf8_, 1024);
    std::string t(net.begin(), net.end());
    if (t.empty()) {
      char* name = nullptr;
      if (XFetchName(dpy_, w, &name) && name) {
        t = name;
        XFree(name);
      }
    }
    // At most 255 characters, cut at a character boundary.
    size_t pos = 0, count = 0;
    while (pos < t.size() && count < 255) {
      base::NextCodePoint(t, &pos);
      ++count;
    }
    t.resize(pos);
    return t;
  }

 private:
  static int clampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN / 2, INT_MAX / 2)); }

  // A property of 8- or 32-bit items (32-bit items come as longs from Xlib).
  template <class T>
  std::vector<T> property(Window w, Atom name, Atom type, long maxItems) {
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    const long len = sizeof(T) == 1 ? (maxItems + 3) / 4 : maxItems;
    std::vector<T> out;
    if (XGetWindowProperty(dpy_, w, name, 0, len, False, type, &actual, &format, &n, &after, &data) != Success)
      return out;
    if (data && actual == type && format == (sizeof(T) == 1 ? 8 : 32)) {
      auto* items = reinterpret_cast<T*>(data);
      out.assign(items, items + n);
    }
    if (data) XFree(data);
    return out;
  }

  bool hasAtom(Window w, Atom prop, Atom value) {
    auto atoms = property<long>(w, prop, XA_ATOM, 64);
    return std::find(atoms.begin(), atoms.end(), static_cast<long>(value)) != atoms.end();
  }

  // Normal windows and dialogs are applications' own windows; docks, toolbars, menus, utility
  // palettes and the like are listed as tool windows.
  bool ordinaryType(Window w) {
    auto types = property<long>(w, type_, XA_ATOM, 16);
    if (types.empty()) return true;
    return types[0] == static_cast<long>(typeNormal_) || types[0] == static_cast<long>(typeDialog_);
  }

  // An empty input shape lets every click through.
  bool clickThrough(Window w) {
    if (!shape_) return false;
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(dpy_, w, ShapeInput, &count, &ordering);
    if (rects) XFree(rects);
    return rects == nullptr && count == 0 && conn_->TakeError() == 0;
  }

  std::vector<Window> rootChildren() {
    Window rootRet, parent, *children = nullptr;
    unsigned n = 0;
    std::vector<Window> out;
    if (!XQueryTree(dpy_, root_, &rootRet, &parent, &children, &n)) return out;
    if (children) {
      out.assign(children, children + n);
      XFree(children);
    }
    return out;
  }

  std::unique_ptr<x11::Connection> conn_;
  Display* dpy_;
  Window root_;
  Atom stacking_, pid_, extents_, state_, hidden_, type_, typeNormal_, typeDialog_, netName_, utf8_, typeDesktop_;
  bool shape_ = false;
};

}  // namespace

base::Result<std::unique_ptr<windowSystem>> openWindowSystem() {
  auto c = x11::Connection::Open("");
  if (!c) return base::Fail("cannot open the X display");
  return std::unique_ptr<windowSystem>(new x11Windows(std::move(c)));
}

}  // namespace appmask
