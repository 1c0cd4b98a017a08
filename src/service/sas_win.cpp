/*
 * Opens the machine policy to services, then waits on a named event and sends the sequence once
 * per wake. serveSASWith does all of this on the calling thread, and serveSAS is the same loop
 * with the real sender. A policy failure is logged and serving goes on, but without the descriptor
 * or the event the server logs and returns.
 */
#include <windows.h>
// after windows.h
#include <sddl.h>

#include "base/log.h"
#include "base/text.h"
#include "service/sas.h"
#include "win/dll.h"

namespace service {

namespace {
using sendSASFn = VOID(WINAPI*)(BOOL);
win::LateFunction<sendSASFn> sendSASProc(L"sas.dll", "SendSAS");
}  // namespace

void allowServiceSAS() {
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, base::Wide(kPolicyKey).c_str(), 0, nullptr, 0,
                               KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    base::Logf("ctrl+alt+del policy: %s", win::Win32Error(rc).Message().c_str());
    return;
  }
  const std::wstring name = base::Wide(kPolicyValue);
  DWORD value = 0, type = 0, size = sizeof value;
  std::optional<uint32_t> found;
  rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  // A value of another type or size counts as missing, so a REG_DWORD of 1 replaces it.
  if (rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value) found = value;
  if (auto write = sasPolicyToWrite(found)) {
    const DWORD v = *write;
    rc = RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    if (rc != ERROR_SUCCESS) base::Logf("ctrl+alt+del policy: %s", win::Win32Error(rc).Message().c_str());
  }
  RegCloseKey(key);
}

base::Status sendSAS() {
  auto fn = sendSASProc.Get();
  if (!fn) return base::Fail(fn.error());
  (*fn)(FALSE);  // the caller is a service
  return {};
}

void serveSAS(const base::Context& ctx) { serveSASWith(ctx, sendSAS); }

void serveSASWith(const base::Context& ctx, const sasSender& send, const char* sddl) {
  allowServiceSAS();
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(base::Wide(sddl).c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    base::Logf("ctrl+alt+del: %s", win::LastError().Message().c_str());
    return;
  }
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;  // 24 bytes
  sa.lpSecurityDescriptor = sd;
  sa.bInheritHandle = FALSE;
  HANDLE ev = CreateEventW(&sa, FALSE, FALSE, base::Wide(kSASEvent).c_str());
  // Taken before LocalFree, which could overwrite the thread's last error.
  const base::Error createErr = ev ? base::Error() : win::LastError();
  LocalFree(sd);
  if (!ev) {
    base::Logf("ctrl+alt+del event: %s", createErr.Message().c_str());
    return;
  }
  for (;;) {
    const DWORD w = WaitForSingleObject(ev, 1000);
    // The one-second timeout bounds how long the end of ctx goes unnoticed. Looking at ctx before
    // the wait's result means a signal that arrives together with the end is dropped, not sent.
    if (ctx.Done()) break;
    if (w != WAIT_OBJECT_0) continue;
    // Auto-reset: signals that come while this call runs collapse into the next wake.
    if (auto st = send(); !st) {
      base::Logf("ctrl+alt+del: %s", st.error().Message().c_str());
    } else {
      base::Log("sent ctrl+alt+del");
    }
  }
  CloseHandle(ev);
}

}  // namespace service
