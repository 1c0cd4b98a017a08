/*
 * Supplies the Windows folders, access lists, file opening and path comparison that the shared
 * path code calls. Folders come from the environment or the shell, and access rules are applied
 * from their SDDL text.
 */
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include "appbase/paths.h"
#include "base/env.h"
#include "base/text.h"
#include "win/dll.h"

namespace app {

namespace {
// An empty variable counts as missing, and secondary may be null.
fs::path envDir(const char* primary, const char* secondary, const char* fallback) {
  std::string v = base::EnvOr(primary, "");
  if (v.empty() && secondary) v = base::EnvOr(secondary, "");
  if (v.empty()) v = fallback;
  return utf8Path(v);
}
}  // namespace

// In a 32-bit process ProgramFiles names the x86 folder, so ProgramW6432, which names the 64-bit
// one, is asked first.
fs::path installDir() { return envDir("ProgramW6432", "ProgramFiles", "C:\\Program Files") / "Kestrelvane"; }
fs::path installedExe() { return installDir() / "kestrelvane-agent.exe"; }
fs::path dataDir() { return envDir("ProgramData", nullptr, "C:\\ProgramData") / "Kestrelvane"; }

std::optional<fs::path> userLogDir() {
  static win::LateFunction<decltype(&::SHGetKnownFolderPath)> known(L"shell32.dll", "SHGetKnownFolderPath");
  auto fn = known.Get();
  if (!fn) return std::nullopt;
  PWSTR p = nullptr;
  if (FAILED((*fn)(FOLDERID_LocalAppData, 0, nullptr, &p))) {
    // The shell requires this release even after a failure; a null pointer is accepted.
    CoTaskMemFree(p);
    return std::nullopt;
  }
  fs::path dir = fs::path(p) / "Kestrelvane" / "logs";
  CoTaskMemFree(p);
  return dir;
}

// P blocks entries inherited from the parent, and OICI passes each entry on to files and
// subfolders. setAccess reads only the SDDL here, not the mode.
const accessRule kUsersReadAccess{"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", fs::perms::all};
const accessRule kAdminsOnlyAccess{"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", fs::perms::all};

// The SDDL text becomes the folder's complete, protected access list.
base::Status setDACL(const fs::path& path, const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(base::Wide(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr))
    return base::Fail(win::LastError());
  BOOL present = FALSE, defaulted = FALSE;
  // Points into sd, so sd may be freed only after the list has been applied.
  PACL dacl = nullptr;
  base::Status result;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    result = base::Fail(win::LastError());
  } else if (!present || !dacl) {
    // A null list would grant everyone full access, so it is refused rather than applied.
    result = base::Fail(win::Win32Error(ERROR_OBJECT_NOT_FOUND));
  } else {
    // The call takes a non-const pointer, hence the mutable copy.
    std::wstring p = path.wstring();
    DWORD rc = SetNamedSecurityInfoW(p.data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     dacl, nullptr);
    if (rc != ERROR_SUCCESS) result = base::Fail(win::Win32Error(rc));
  }
  LocalFree(sd);
  return result;
}

base::Status setAccess(const fs::path& dir, const accessRule& rule) { return setDACL(dir, rule.sddl); }

bool logStdout() {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

std::FILE* openFile(const fs::path& p, const char* mode) {
  return _wfopen(p.c_str(), base::Wide(mode).c_str());
}

bool samePathText(const fs::path& a, const fs::path& b) {
  const std::wstring& x = a.native();
  const std::wstring& y = b.native();
  // TRUE ignores case, and the ordinal comparison does not depend on the locale. A failed call
  // returns 0, which counts as different.
  return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace app
