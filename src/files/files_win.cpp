// The file channel's look-ups on Windows: known folders (of the console user when the agent
// runs as LocalSystem) and the drives.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shlobj.h>
#include <wtsapi32.h>

#include <cctype>
#include <cwctype>

#include "base/text.h"
#include "files/files.h"
#include "win/dll.h"

namespace files {

namespace fs = std::filesystem;

namespace {

using SHGetKnownFolderPathFn = HRESULT(WINAPI*)(const GUID&, DWORD, HANDLE, PWSTR*);
using CoTaskMemFreeFn = void(WINAPI*)(LPVOID);
using WTSQueryUserTokenFn = BOOL(WINAPI*)(ULONG, PHANDLE);

// Bound by name at run time: userFolder asks each for its pointer with Get() and checks the result
// before calling through it.
win::LateFunction<SHGetKnownFolderPathFn> shGetKnownFolderPath(L"shell32.dll", "SHGetKnownFolderPath");
win::LateFunction<CoTaskMemFreeFn> coTaskMemFree(L"ole32.dll", "CoTaskMemFree");
win::LateFunction<WTSQueryUserTokenFn> wtsQueryUserToken(L"wtsapi32.dll", "WTSQueryUserToken");

// FOLDERID_Desktop, FOLDERID_Documents, FOLDERID_Downloads, FOLDERID_Pictures.
constexpr GUID kDesktop = {0xB4BFCC3A, 0xDB2C, 0x424C, {0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41}};
constexpr GUID kDocuments = {0xFDD39AD0, 0x238F, 0x46AF, {0xAD, 0xB4, 0x6C, 0x85, 0x48, 0x03, 0x69, 0xC7}};
constexpr GUID kDownloads = {0x374DE290, 0x123F, 0x4565, {0x91, 0x64, 0x39, 0xC4, 0x92, 0x5E, 0x46, 0x7B}};
constexpr GUID kPictures = {0x33E28130, 0x4E1E, 0x4676, {0x83, 0x5A, 0x98, 0x39, 0x5C, 0x3B, 0xC3, 0xBB}};

// The process runs as LocalSystem.
bool isSystem() {
  HANDLE token = nullptr;
  // A token that can't be opened counts as not LocalSystem, so userFolder then looks up the
  // folders of the process's own account.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // TokenUser fills in a TOKEN_USER and, behind it in the same buffer, the SID it points to. In a
  // 64-bit build that is at most 16 + 68 = 84 bytes, so 256 is enough. The cast below needs the
  // alignment.
  alignas(TOKEN_USER) BYTE buf[256];
  DWORD n = 0;
  bool system = false;
  if (GetTokenInformation(token, TokenUser, buf, sizeof(buf), &n)) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof(sid);
    if (CreateWellKnownSid(WinLocalSystemSid, nullptr, sid, &sidSize))
      system = EqualSid(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, sid);
  }
  CloseHandle(token);
  return system;
}

// Takes one path component by value, because it trims and upper-cases its own copy. The cut at the
// first dot comes before the trimming, so "nul .txt" becomes "nul ", then "nul", and matches NUL.
// A name such as ".profile" is cut to nothing and matches no device.
bool reservedName(std::wstring part) {
  // The device names apply with any extension and trailing blanks: "con.txt", "nul ".
  if (auto dot = part.find(L'.'); dot != std::wstring::npos) part = part.substr(0, dot);
  while (!part.empty() && part.back() == L' ') part.pop_back();
  for (auto& c : part) c = static_cast<wchar_t>(std::towupper(c));
  static const wchar_t* const kNames[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$", L"CLOCK$"};
  for (const auto* n : kNames)
    if (part == n) return true;
  // COM and LPT count only with exactly one digit after them: "com1.log" is refused, "com10" is
  // not. The three codes are the superscript digits one, two and three, which Windows also accepts
  // in these names.
  if (part.size() == 4 && (part.starts_with(L"COM") || part.starts_with(L"LPT")) &&
      ((part[3] >= L'0' && part[3] <= L'9') || part[3] == 0xB9 || part[3] == 0xB2 || part[3] == 0xB3))
    return true;
  return false;
}

}  // namespace

base::Result<std::string> userFolder(std::string_view kind) {
  const GUID* id = nullptr;
  if (kind == "desktop") id = &kDesktop;
  else if (kind == "documents") id = &kDocuments;
  else if (kind == "downloads") id = &kDownloads;
  else if (kind == "pictures") id = &kPictures;
  else return base::Fail(base::Format("unknown folder %s", base::Quote(kind).c_str()));
  // Both functions are resolved before the look-up, so a path that Windows allocates can be freed
  // again.
  auto get = shGetKnownFolderPath.Get();
  if (!get) return base::Fail(get.error());
  auto release = coTaskMemFree.Get();
  if (!release) return base::Fail(release.error());
  HANDLE token = nullptr;
  // With a null token the look-up answers for the process's own account, which for LocalSystem is
  // not the person at the screen. The token of the console session's user directs it to that
  // person's folders. Session 0xFFFFFFFF means that no session is attached to the console.
  if (isSystem()) {
    auto query = wtsQueryUserToken.Get();
    const DWORD console = WTSGetActiveConsoleSessionId();
    if (!query || console == 0xFFFFFFFF || !(*query)(console, &token))
      return base::Fail("no one is signed in to Windows on this computer");
  }
  PWSTR path = nullptr;
  const HRESULT hr = (*get)(*id, 0, token, &path);
  // The token is needed only for the look-up. Closing it here covers both the success and the
  // failure returns below.
  if (token) CloseHandle(token);
  std::string out;
  if (hr == S_OK && path) out = base::Narrow(path);
  // Freed whatever hr says, and only after Narrow has made its copy.
  if (path) (*release)(path);
  if (hr != S_OK || out.empty())
    return base::Fail(base::Format("couldn't find the folder (0x%x)", static_cast<unsigned>(hr)));
  return out;
}

// Returns roots such as "C:\" in letter order. Optical drives, RAM disks and letters of unknown
// type are left out.
std::vector<std::string> listDrives() {
  std::vector<std::string> out;
  // Bit 0 stands for A:, bit 1 for B: and so on, so a mask of 0xC yields C: and D:. A failed call
  // returns 0 and gives an empty list.
  const DWORD mask = GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if (!(mask & (1u << i))) continue;
    const wchar_t root[] = {static_cast<wchar_t>(L'A' + i), L':', L'\\', 0};
    const UINT type = GetDriveTypeW(root);
    if (type == DRIVE_REMOVABLE || type == DRIVE_FIXED || type == DRIVE_REMOTE)
      out.push_back(std::string{static_cast<char>('A' + i), ':', '\\'});
  }
  return out;
}

bool hiddenOrSystem(const fs::path& p) {
  const DWORD a = GetFileAttributesW(p.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing or unreadable
  // path would pass for hidden.
  return a != INVALID_FILE_ATTRIBUTES && (a & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
}

bool acceptablePath(std::string_view path) {
  // Only drive-absolute paths ("C:\..."): no relative, UNC ("\\server\share", which would
  // send the user's credentials to that server) or device ("\\.\", "\\?\") forms.
  if (path.size() < 3 || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':' ||
      (path[2] != '\\' && path[2] != '/'))
    return false;
  // The check goes on behind the drive prefix, so the colon of "C:" doesn't trip the search for
  // stream names below.
  const std::wstring w = base::Wide(path.substr(3));
  size_t i = 0;
  // With <= the last component is examined too, and "C:\" alone makes one pass with an empty part.
  // For "a\b" the parts are "a" and "b", then i becomes 4, past the size of 3. Empty parts from
  // doubled or trailing separators are let through.
  while (i <= w.size()) {
    size_t j = w.find_first_of(L"\\/", i);
    if (j == std::wstring::npos) j = w.size();
    const std::wstring part = w.substr(i, j - i);
    if (part == L"." || part == L"..") return false;
    if (!part.empty() && reservedName(part)) return false;
    i = j + 1;
  }
  // Stream names ("file:stream"), wildcards and control characters.
  for (wchar_t c : w)
    if (c < 32 || std::wstring_view(L":*?\"<>|").find(c) != std::wstring_view::npos) return false;
  return true;
}

base::Status renameNoReplace(const fs::path& from, const fs::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING Windows itself refuses an existing target, so there is no
  // gap between a check and the move. Without MOVEFILE_COPY_ALLOWED a move to another volume fails
  // as well.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  const DWORD err = GetLastError();
  // Both codes become ErrExists, so a caller can tell a taken name from other failures.
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return base::Fail(ErrExists);
  return base::Fail(win::Win32Error(err));
}

base::Result<FILE*> openFile(const fs::path& p, bool write) {
  // Writing creates a new file and fails if the name exists; meanwhile others may only read it.
  // Reading tolerates other programs that write, rename or delete the file.
  HANDLE h = CreateFileW(p.c_str(), write ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ,
                         write ? FILE_SHARE_READ : (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE), nullptr,
                         write ? CREATE_NEW : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(win::LastError());
  // Ownership moves up step by step: once this succeeds the descriptor owns the handle, and after
  // _fdopen the stream owns the descriptor. Each failure path therefore closes only the topmost
  // owner, and the caller ends with fclose.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | (write ? 0 : _O_RDONLY));
  if (fd < 0) {
    CloseHandle(h);
    return base::Fail("couldn't open the file");
  }
  FILE* f = _fdopen(fd, write ? "w+b" : "rb");
  if (!f) {
    _close(fd);
    return base::Fail("couldn't open the file");
  }
  return f;
}

base::Status syncFile(FILE* f) {
  // Works beneath the C stream: bytes still in f's own buffer are not covered, so flush f first.
  // Windows also requires a handle with write access, as openFile gives when write is true.
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))))) return base::Fail(win::LastError());
  return {};
}

}  // namespace files
