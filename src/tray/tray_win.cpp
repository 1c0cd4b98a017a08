// The icon through Shell_NotifyIconW. The hidden window, its procedure, the menu and every
// shell call live on the thread that runs Run; other threads reach it only through the Tray,
// which posts messages.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <map>
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "tray/tray.h"
#include "win/dll.h"

namespace tray {

namespace {

constexpr wchar_t kClassName[] = L"KestrelvaneTray";
constexpr UINT kCallback = WM_APP + 1;
constexpr UINT kRefresh = WM_APP + 2;
constexpr UINT kQuit = WM_APP + 3;
constexpr UINT kIconID = 1;
constexpr UINT kAdd = NIM_ADD;
constexpr UINT kModify = NIM_MODIFY;

static_assert(sizeof(NOTIFYICONDATAW) == 976, "the full NOTIFYICONDATAW");
// copyField writes the wchar_t fields through a char16_t pointer, which needs units of equal size.
static_assert(sizeof(wchar_t) == sizeof(char16_t));
static_assert(std::size(NOTIFYICONDATAW{}.szTip) == kTipUnits);
static_assert(std::size(NOTIFYICONDATAW{}.szInfoTitle) == kTitleUnits);
static_assert(std::size(NOTIFYICONDATAW{}.szInfo) == kInfoUnits);

win::LateFunction<decltype(&::Shell_NotifyIconW)> shellNotifyIcon(L"shell32.dll", "Shell_NotifyIconW");

// The window procedure's own state; only the window thread touches it.
struct windowState {
  std::shared_ptr<Tray> t;
  // Null until CreateWindowExW has returned, so windowProc leaves the messages sent during
  // creation to the default procedure.
  HWND hwnd = nullptr;
  UINT taskbarCreated = 0;
  // The small pictures go in the notification area, the large ones on balloons. A handle is null
  // when its picture could not be made.
  std::map<std::string, HICON> small;
  std::map<std::string, HICON> large;
};

// The tray the window procedure serves: the last one made in this process.
std::atomic<windowState*> current{nullptr};

// Hands over only the bytes of the image picked from the file, stretched to size if its width
// differs. The caller owns the icon; Run keeps it in windowState until destroyIcons.
HICON iconFromICO(const std::string& data, int size) {
  auto img = pickICOImage(data, size);
  if (!img) return nullptr;
  auto* bits = reinterpret_cast<PBYTE>(const_cast<char*>(data.data() + img->offset));
  return CreateIconFromResourceEx(bits, static_cast<DWORD>(img->length), TRUE, 0x00030000, size, size,
                                  LR_DEFAULTCOLOR);
}

template <size_t N>
void copyField(wchar_t (&field)[N], const std::string& text) {
  copyUTF16(reinterpret_cast<char16_t*>(field), N, text);
}

HICON lookup(const std::map<std::string, HICON>& icons, const std::string& name) {
  auto it = icons.find(name);
  return it == icons.end() ? nullptr : it->second;
}

bool notifyIcon(DWORD message, NOTIFYICONDATAW* data) {
  auto fn = shellNotifyIcon.Get();
  if (!fn) {
    // Gives apply's log line a reason when the function could not be found.
    SetLastError(ERROR_PROC_NOT_FOUND);
    return false;
  }
  return (*fn)(message, data);
}

// Pushes the Tray's current values to the shell. Several refreshes may be queued, but each reads
// the latest state, and the first one takes the pending notification.
void apply(windowState& ws, UINT message) {
  Tray::snapshot s = ws.t->take();
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = ws.hwnd;
  nid.uID = kIconID;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  nid.uCallbackMessage = kCallback;
  nid.hIcon = lookup(ws.small, s.icon);
  copyField(nid.szTip, s.tooltip);
  if (s.pending && message == kModify) {
    nid.uFlags |= NIF_INFO;
    copyField(nid.szInfoTitle, s.pending->title);
    copyField(nid.szInfo, s.pending->text);
    nid.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
    nid.hBalloonIcon = lookup(ws.large, s.icon);
  }
  if (!notifyIcon(message, &nid) && message == kAdd) {
    base::Logf("tray: Shell_NotifyIcon(add) failed: %s", win::LastError().Message().c_str());
  }
  // A notification that arrived while the icon was being added is shown right after.
  if (s.pending && message == kAdd) {
    // The add above carried no balloon, so the note goes back, unless a newer one has come, and a
    // modify shows it. The nested call passes kModify and so cannot recurse again.
    ws.t->putBack(std::move(*s.pending));
    apply(ws, kModify);
  }
}

// The shell knows the icon by window and ID, so this has to run while the window still exists.
void remove(windowState& ws) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = ws.hwnd;
  nid.uID = kIconID;
  notifyIcon(NIM_DELETE, &nid);
}

void showMenu(windowState& ws) {
  const Options& o = ws.t->opts();
  if (!o.Menu) return;
  const std::vector<Item> items = o.Menu();
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  for (const Item& it : items) {
    if (it.ID == 0 && it.Text.empty()) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    const std::wstring text = base::Wide(it.Text);
    AppendMenuW(menu, it.Disabled ? MF_GRAYED : MF_STRING, static_cast<UINT_PTR>(it.ID), text.c_str());
    if (it.Default) SetMenuDefaultItem(menu, static_cast<UINT>(it.ID), FALSE);
  }
  POINT p{};
  GetCursorPos(&p);
  // Without the foreground the menu would stay open when the user clicks elsewhere.
  SetForegroundWindow(ws.hwnd);
  // TPM_RETURNCMD makes the call return the chosen ID instead of sending WM_COMMAND, and 0 when
  // the menu is dismissed. The menu runs its own message loop, so a refresh or a quit can reach
  // windowProc before this returns.
  const int cmd = TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_NONOTIFY | TPM_RETURNCMD, p.x, p.y, 0, ws.hwnd, nullptr);
  // The usual companion of SetForegroundWindow for tray menus: an empty message that makes the
  // menu close properly when it loses the foreground.
  PostMessageW(ws.hwnd, WM_NULL, 0, 0);
  // Runs on the window thread, so no message is handled until the callback returns.
  if (cmd != 0 && o.OnSelect) o.OnSelect(cmd);
  DestroyMenu(menu);
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  windowState* ws = current.load();
  if (!ws || ws->hwnd != hwnd) return DefWindowProcW(hwnd, msg, wp, lp);
  const Options& o = ws->t->opts();
  switch (msg) {
    case kCallback:
      // The low word of lParam carries the mouse or balloon event that the shell reports for the
      // icon.
      switch (LOWORD(lp)) {
        case WM_CONTEXTMENU:
        case WM_RBUTTONUP:
          showMenu(*ws);
          break;
        case WM_LBUTTONUP:
          if (o.OnClick) o.OnClick();
          break;
        case NIN_BALLOONUSERCLICK:
          if (o.OnNotify) o.OnNotify();
          break;
        default:
          break;
      }
      return 0;
    case kRefresh:
      apply(*ws, kModify);
      return 0;
    case WM_DESTROY:
      // Puts WM_QUIT in the queue, which ends the loop in Run and starts its cleanup.
      PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
    case kQuit:
      // Quit and WM_CLOSE share this path: the icon is deleted first, then DestroyWindow sends
      // WM_DESTROY.
      remove(*ws);
      DestroyWindow(hwnd);
      return 0;
    default:
      // A failed registration leaves 0, which is also WM_NULL, the message showMenu posts; without
      // the first test that would add the icon again.
      if (ws->taskbarCreated != 0 && msg == ws->taskbarCreated) {
        // The shell (re)started: the icon is gone from it.
        apply(*ws, kAdd);
        return 0;
      }
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void destroyIcons(windowState& ws) {
  for (auto* icons : {&ws.small, &ws.large}) {
    for (auto& [name, icon] : *icons)
      if (icon) DestroyIcon(icon);
    icons->clear();
  }
}

}  // namespace

base::Status Run(Options options, const std::function<void(std::shared_ptr<Tray>)>& ready) {
  // The window and its messages belong to this thread for the whole run.
  auto hwndCell = std::make_shared<std::atomic<HWND>>(nullptr);
  // The Tray is made before its window, so the poster looks the handle up in a shared cell: null
  // before creation and after the loop, when posting just returns false. The cell is captured by
  // value and so outlives Run if another thread still holds the Tray.
  auto t = std::make_shared<Tray>(std::move(options), [hwndCell](post p) {
    HWND hwnd = hwndCell->load();
    return hwnd && PostMessageW(hwnd, p == post::quit ? kQuit : kRefresh, 0, 0);
  });

  windowState ws;
  ws.t = t;
  const int smallSize = GetSystemMetrics(SM_CXSMICON);
  const int largeSize = GetSystemMetrics(SM_CXICON);
  // The options were moved into the Tray, so they are read back from there.
  for (const auto& [name, data] : t->opts().Icons) {
    ws.small[name] = iconFromICO(data, smallSize);
    ws.large[name] = iconFromICO(data, largeSize);
  }

  HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = module;
  wc.lpszClassName = kClassName;
  // A class left registered by an earlier run in this process is used again.
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    const base::Error err = win::LastError();
    destroyIcons(ws);
    return base::Fail(base::Error::Join({base::Error::New("create tray window"), err}));
  }
  // Explorer broadcasts this message when it creates the taskbar; windowProc answers by adding the
  // icon again.
  ws.taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");

  current.store(&ws);
  ws.hwnd = CreateWindowExW(0, kClassName, kClassName, 0, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
  if (!ws.hwnd) {
    const base::Error err = win::LastError();
    windowState* self = &ws;
    // Clears the pointer only if it still names this run's state. The exchange overwrites its
    // first argument on failure, hence the local copy.
    current.compare_exchange_strong(self, nullptr);
    destroyIcons(ws);
    return base::Fail(base::Error::Join({base::Error::New("create tray window"), err}));
  }
  hwndCell->store(ws.hwnd);

  apply(ws, kAdd);
  // The loop has not started yet: changes made inside ready are posted and wait in the queue until
  // it does.
  if (ready) ready(t);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // Posting is cut off first, then windowProc loses its state, and the icons are destroyed last,
  // when apply can no longer use them. ws lives on this stack, so current must not keep pointing
  // to it.
  hwndCell->store(nullptr);
  t->detach();
  windowState* self = &ws;
  current.compare_exchange_strong(self, nullptr);
  destroyIcons(ws);
  return {};
}

}  // namespace tray
