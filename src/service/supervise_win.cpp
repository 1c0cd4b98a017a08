// The supervisor's terminal on Win32: the console session from terminal services, and the
// session process started with a copy of the service's own token moved to that session.
#include <windows.h>
// after windows.h
#include <userenv.h>

#include "base/log.h"
#include "base/text.h"
#include "service/service.h"
#include "service/supervise.h"
#include "win/dll.h"

namespace service {

namespace {

// All three late lookups are tested before use, so a missing export costs one feature, not the
// program's start.
win::LateFunction<decltype(&::WTSGetActiveConsoleSessionId)> wtsGetActiveConsoleSessionId(
    L"kernel32.dll", "WTSGetActiveConsoleSessionId");
win::LateFunction<decltype(&::CreateEnvironmentBlock)> createEnvironmentBlock(L"userenv.dll",
                                                                               "CreateEnvironmentBlock");
win::LateFunction<decltype(&::DestroyEnvironmentBlock)> destroyEnvironmentBlock(L"userenv.dll",
                                                                                 "DestroyEnvironmentBlock");

// Owns the process handle; destroying the object closes the handle but leaves the process running.
class winProc final : public sessionProc {
 public:
  winProc(HANDLE h, uint32_t pid, uint32_t session, Clock::time_point started)
      : sessionProc(pid, session, started), h_(h) {}
  ~winProc() override { CloseHandle(h_); }

  // A zero timeout makes this a poll that never blocks.
  bool exited() override { return WaitForSingleObject(h_, 0) == WAIT_OBJECT_0; }

  // Meaningful once exited() is true: a process still running yields STILL_ACTIVE (259), and a
  // failed query yields 0.
  uint32_t exitCode() override {
    DWORD code = 0;
    GetExitCodeProcess(h_, &code);
    return code;
  }

  void stop() override {
    if (WaitForSingleObject(h_, 0) == WAIT_OBJECT_0) return;
    TerminateProcess(h_, 0);
    // TerminateProcess only starts the termination, so this waits for its end, but no longer than
    // kStopWait.
    WaitForSingleObject(h_, static_cast<DWORD>(kStopWait.count()));
  }

 private:
  HANDLE h_;
};

base::Result<std::wstring> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::Fail(win::LastError().Wrap("executable path"));
    // A result equal to the buffer size means the path was cut off, so the buffer doubles (260,
    // 520, ...) until the path and its terminator fit.
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Handles closed on every way out of startSessionProc.
struct startResources {
  HANDLE token = nullptr;
  HANDLE copy = nullptr;
  void* env = nullptr;
  ~startResources() {
    if (env) {
      if (auto destroy = destroyEnvironmentBlock.Get()) (*destroy)(env);
    }
    if (copy) CloseHandle(copy);
    if (token) CloseHandle(token);
  }
};

}  // namespace

base::Result<std::unique_ptr<sessionProc>> startSessionProc(uint32_t session, const app::options& o,
                                                            Clock::time_point started) {
  auto exe = executablePath();
  if (!exe) return base::Fail(exe.error());

  // Declared before anything is acquired, so each return below releases just what was obtained by
  // then.
  startResources r;
  constexpr DWORD kTokenAccess = TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_DEFAULT |
                                 TOKEN_ADJUST_SESSIONID;  // 0x18B
  if (!OpenProcessToken(GetCurrentProcess(), kTokenAccess, &r.token))
    return base::Fail(win::LastError().Wrap("open token"));
  // The session is changed on a duplicate, which leaves the service's own token alone; it must be
  // a primary token for CreateProcessAsUserW.
  if (!DuplicateTokenEx(r.token, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &r.copy))
    return base::Fail(win::LastError().Wrap("duplicate token"));
  DWORD sid = session;
  if (!SetTokenInformation(r.copy, TokenSessionId, &sid, sizeof sid))
    return base::Fail(win::LastError().Wrap("set token session"));
  // Without an environment block of its own the process gets the service's; not an error.
  if (auto create = createEnvironmentBlock.Get()) {
    // FALSE keeps this process's own variables out of the block. Null after a failure also tells
    // the destructor there is nothing to destroy.
    if (!(*create)(&r.env, r.copy, FALSE)) r.env = nullptr;
  }

  // The path goes first because the new process expects its own name as argument zero.
  std::vector<std::string> args{base::Narrow(*exe)};
  for (auto& a : sessionArgs(GetCurrentProcessId(), o)) args.push_back(a);
  std::wstring cmd = base::Wide(commandLine(args));

  STARTUPINFOW si{};
  si.cb = sizeof si;  // 104 bytes
  // Names the interactive desktop, since a service's child would otherwise start on the service's
  // window station. The array is writable because lpDesktop is not a const pointer.
  wchar_t desktop[] = L"winsta0\\default";
  si.lpDesktop = desktop;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  // CreateProcessAsUserW may write into the command line, hence cmd.data() on a local string. The
  // Unicode flag must match the wide block in r.env. No handles are inherited.
  if (!CreateProcessAsUserW(r.copy, exe->c_str(), cmd.data(), nullptr, nullptr, FALSE,
                            CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, r.env, nullptr, &si, &pi))
    return base::Fail(win::LastError().Wrap("CreateProcessAsUser"));
  // Only the process handle is kept; winProc takes it over and closes it.
  CloseHandle(pi.hThread);
  return std::unique_ptr<sessionProc>(std::make_unique<winProc>(pi.hProcess, pi.dwProcessId, session, started));
}

namespace {

class winTerminal final : public terminal {
 public:
  explicit winTerminal(app::options o) : o_(std::move(o)) {}

  uint32_t activeConsoleSession() override {
    auto fn = wtsGetActiveConsoleSessionId.Get();
    if (!fn) return kNoSession;
    return (*fn)();
  }

  base::Result<std::unique_ptr<sessionProc>> start(uint32_t session, Clock::time_point started) override {
    return startSessionProc(session, o_, started);
  }

 private:
  app::options o_;
};

}  // namespace

void superviseSession(const base::Context& ctx, const app::options& o) {
  winTerminal t(o);
  superviseWith(ctx, t);
}

}  // namespace service
