// The question at the computer on Windows: the question window (question/question.h) when this
// process runs in an interactive session; from session 0 (a service, which has no desktop), or
// when the window cannot be made, a message box in the console session through WTSSendMessageW.
// That function is looked up at run time (wtsapi32.dll), so that a system without it answers No
// instead of failing to start.
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "question/question.h"
#include "session/ask.h"
#include "session/ask_question.h"

namespace session {

namespace {

std::mutex g_mu;
wtsHooks g_hooks;

using WTSSendMessageWFn = BOOL(WINAPI*)(HANDLE, DWORD, LPWSTR, DWORD, LPWSTR, DWORD, DWORD, DWORD, DWORD*, BOOL);
using WTSGetActiveConsoleSessionIdFn = DWORD(WINAPI*)();

bool systemSend(const wtsMessage& m, int& answer) {
  HMODULE mod = LoadLibraryW(L"wtsapi32.dll");
  if (!mod) return false;
  auto fn = reinterpret_cast<WTSSendMessageWFn>(reinterpret_cast<void*>(GetProcAddress(mod, "WTSSendMessageW")));
  if (!fn) {
    FreeLibrary(mod);
    return false;
  }
  std::wstring title(m.title.begin(), m.title.end()), text(m.text.begin(), m.text.end());
  DWORD resp = 0;
  const BOOL ok = fn(nullptr /* WTS_CURRENT_SERVER_HANDLE */, m.session, title.data(), m.titleBytes, text.data(),
                     m.textBytes, m.style, m.timeoutSeconds, &resp, m.wait ? TRUE : FALSE);
  FreeLibrary(mod);
  if (!ok) return false;
  answer = static_cast<int>(resp);
  return true;
}

uint32_t systemConsoleSession() {
  HMODULE k = GetModuleHandleW(L"kernel32.dll");
  auto fn = k ? reinterpret_cast<WTSGetActiveConsoleSessionIdFn>(
                    reinterpret_cast<void*>(GetProcAddress(k, "WTSGetActiveConsoleSessionId")))
              : nullptr;
  return fn ? fn() : 0xFFFFFFFF;
}

bool systemProcessSession(uint32_t& session) {
  DWORD s = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &s)) return false;
  session = s;
  return true;
}

std::u16string utf16(const std::string& s) {
  std::wstring w = base::Wide(s);
  return std::u16string(w.begin(), w.end());
}

}  // namespace

void setWTSHooks(wtsHooks hooks) {
  std::lock_guard l(g_mu);
  g_hooks = std::move(hooks);
}

void setAskDisplay(std::string) {}

Answer askAtComputer(const std::string& title, const std::string& text, std::chrono::milliseconds timeout,
                     const base::Context& ctx, const std::optional<rights::Perms>& asked) {
  wtsHooks h;
  {
    std::lock_guard l(g_mu);
    h = g_hooks;
  }
  if (!h.processSession) h.processSession = systemProcessSession;
  if (!h.consoleSession) h.consoleSession = systemConsoleSession;
  if (!h.send) h.send = systemSend;
  if (!h.window) {
    h.window = [&]() -> std::optional<Answer> {
      question::Question q;
      q.title = title;
      q.text = text;
      q.timeout = timeout;
      if (asked) q.rights = rightsOf(*asked);
      return question::Ask(q, ctx);
    };
  }

  uint32_t s = 0;
  const bool own = h.processSession(s) && s != 0;
  if (own) {
    if (auto answer = h.window()) return *answer;
    base::Log("question at the computer: the window could not be shown; asking with a message box");
  }
  if (ctx.Done()) return Answer::No;
  wtsMessage m;
  if (!own) s = h.consoleSession();
  m.session = s;
  m.title = utf16(title);
  m.text = utf16(text);
  m.titleBytes = static_cast<uint32_t>(m.title.size() * sizeof(char16_t));
  m.textBytes = static_cast<uint32_t>(m.text.size() * sizeof(char16_t));
  m.style = kAskStyle;
  // The message box counts whole seconds: a shorter time-out still shows it for one.
  m.timeoutSeconds = static_cast<uint32_t>(std::max<int64_t>(1, (timeout.count() + 999) / 1000));
  m.wait = true;
  int answer = 0;
  if (!h.send(m, answer)) {
    base::Log("question at the computer: the message box could not be shown; counts as No");
    return Answer::No;
  }
  return answer == kIDYes ? Answer::Yes : answer == kIDTimeout ? Answer::Timeout : Answer::No;
}

}  // namespace session
