#include <fcntl.h>
#include <unistd.h>

#include "appbase/paths.h"
#include "base/env.h"

// Linux homes of the same folders: the program below /opt, data below /var/lib, per-user logs
// in the XDG state folder. KESTRELVANE_INSTALL_ROOT and KESTRELVANE_DATA_ROOT replace /opt and
// /var/lib (tests and local runs use private folders).

namespace app {

fs::path installDir() { return utf8Path(base::EnvOr("KESTRELVANE_INSTALL_ROOT", "/opt")) / "kestrelvane"; }
fs::path installedExe() { return installDir() / "kestrelvane-agent"; }
fs::path dataDir() { return utf8Path(base::EnvOr("KESTRELVANE_DATA_ROOT", "/var/lib")) / "kestrelvane"; }

std::optional<fs::path> userLogDir() {
  std::string state = base::EnvOr("XDG_STATE_HOME", "");
  if (state.empty()) {
    const std::string home = base::EnvOr("HOME", "");
    if (home.empty()) return std::nullopt;
    state = home + "/.local/state";
  }
  return utf8Path(state) / "kestrelvane" / "logs";
}

using P = fs::perms;
const accessRule kUsersReadAccess{"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)",
                                  P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec};
const accessRule kAdminsOnlyAccess{"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", P::owner_all};

base::Status setAccess(const fs::path& dir, const accessRule& rule) {
  std::error_code ec;
  fs::permissions(dir, rule.mode, fs::perm_options::replace, ec);
  if (ec) return base::Fail(base::Error::New(ec.message()));
  return {};
}

bool logStdout() { return fcntl(STDOUT_FILENO, F_GETFD) != -1; }

std::FILE* openFile(const fs::path& p, const char* mode) { return std::fopen(p.c_str(), mode); }

bool samePathText(const fs::path& a, const fs::path& b) { return a.native() == b.native(); }

}  // namespace app
