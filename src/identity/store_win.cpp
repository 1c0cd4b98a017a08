/*
 * Does the identity store's file work through Win32 calls: loads a whole file, swaps in new
 * contents, deletes, and builds the user's store path under %AppData%. Paths are widened before
 * they reach the system. New contents go to a sibling .tmp file that takes the final name only
 * after a flush, so the folder must exist before writing; makeParentDirs sees to that.
 */
#include <windows.h>

#include <filesystem>

#include "base/env.h"
#include "base/text.h"
#include "identity/files.h"
#include "identity/identity.h"
#include "win/dll.h"

namespace identity {

namespace {

base::Error pathError(const char* op, const std::string& path, DWORD code) {
  return win::Win32Error(code).Wrap(base::Format("%s %s", op, path.c_str()));
}

}  // namespace

base::Result<Store> UserStore() {
  const std::string dir = base::EnvOr("AppData", "");
  if (dir.empty()) return base::Fail("%AppData% is not defined");
  return Store(dir + "\\Kestrelvane\\device.json", false);
}

base::Result<std::optional<std::string>> readWholeFile(const std::string& path) {
  HANDLE h = CreateFileW(base::Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // Only these two codes mean no file, reported as an empty optional; a locked or forbidden file
    // stays an error.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
    return base::Fail(pathError("open", path, err));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      const DWORD err = GetLastError();
      CloseHandle(h);
      return base::Fail(pathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
  return std::optional<std::string>(std::move(out));
}

base::Status makeParentDirs(const std::string& path) {
  const std::filesystem::path dir = std::filesystem::path(base::Wide(path)).parent_path();
  if (dir.empty()) return {};
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing, and folders that exist
  // already are no error.
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(base::Error::New(ec.message()).Wrap(base::Format("mkdir %s", base::Narrow(dir.native()).c_str())));
  return {};
}

base::Status writeFileReplacing(const std::string& path, const std::string& bytes) {
  const std::string tmp = path + ".tmp";
  const std::wstring wtmp = base::Wide(tmp);
  // Share mode 0 keeps others from opening the file while it is half written; CREATE_ALWAYS
  // empties a left-over one.
  HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(pathError("open", tmp, GetLastError()));
  DWORD n = 0;
  // A short write counts as failure, and the && chain flushes only after a complete one.
  const bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) && n == bytes.size() &&
                  FlushFileBuffers(h);
  // Read before CloseHandle, which may replace the last error.
  const DWORD err = ok ? 0 : GetLastError();
  // The handle was opened without delete sharing, so it must be closed before the file can be
  // renamed.
  CloseHandle(h);
  if (!ok) return base::Fail(pathError("write", tmp, err));
  if (!MoveFileExW(wtmp.c_str(), base::Wide(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return base::Fail(pathError("rename", tmp, GetLastError()));
  }
  return {};
}

base::Status removeFile(const std::string& path) {
  if (!DeleteFileW(base::Wide(path).c_str())) {
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return base::Fail(pathError("remove", path, err));
  }
  return {};
}

}  // namespace identity
