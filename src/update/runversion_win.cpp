/*
 * Runs a downloaded program with the argument version in a hidden window and returns what it
 * prints. The loop looks at the pipe and the process in turn without blocking on either for long;
 * afterwards the exit code decides between output and error.
 */
#include <windows.h>

#include "base/text.h"
#include "update/update.h"

namespace update {

base::Result<std::string> runVersion(const std::filesystem::path& exe, std::chrono::seconds limit) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return base::Fail(base::Error::Win32(GetLastError(), "CreatePipe"));
  // The security attributes make both ends inheritable; the child should get only the write end.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  si.hStdInput = nullptr;
  // The quotes keep a path with spaces in one argument. CreateProcessW may modify its command
  // line, so it gets a writable buffer.
  std::wstring cmd = L"\"" + exe.wstring() + L"\" version";
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessW(exe.wstring().c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                 nullptr, &si, &pi);
  // Saved at once, because the CloseHandle below may overwrite the thread's last error.
  const DWORD startErr = GetLastError();
  // With the parent's copy closed, PeekNamedPipe fails once the last writer has gone.
  CloseHandle(writeEnd);
  if (!ok) {
    CloseHandle(readEnd);
    return base::Fail(base::Error::Win32(startErr, "CreateProcess"));
  }
  CloseHandle(pi.hThread);
  // The output is read on this thread; the process is killed when the limit passes.
  std::string out;
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(limit.count()) * 1000;
  bool killed = false;
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr)) break;  // the writer is gone
    if (avail > 0) {
      char buf[4096];
      DWORD n = 0;
      if (!ReadFile(readEnd, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr) || n == 0) break;
      if (out.size() < 65536) out.append(buf, n);
      continue;
    }
    if (GetTickCount64() >= deadline) {
      TerminateProcess(pi.hProcess, 1);
      killed = true;
      break;
    }
    // The 20 ms wait also sets the polling interval while the pipe is empty.
    if (WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0) {
      // Ended: what it wrote is still in the pipe.
      while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
        char buf[4096];
        DWORD n = 0;
        if (!ReadFile(readEnd, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr) || n == 0) break;
        if (out.size() < 65536) out.append(buf, n);
      }
      break;
    }
  }
  CloseHandle(readEnd);
  // The pipe can close before the process has ended, and TerminateProcess doesn't wait for the
  // end. A process still running after 5 seconds gives the code STILL_ACTIVE (259), which is
  // reported as a failure.
  WaitForSingleObject(pi.hProcess, 5000);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  if (killed) return base::Fail(base::Errorf("killed after %llds", static_cast<long long>(limit.count())));
  if (code != 0) return base::Fail(base::Errorf("exit status %lu", static_cast<unsigned long>(code)));
  return out;
}

}  // namespace update
