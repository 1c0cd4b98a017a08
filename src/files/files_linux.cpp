// The file channel's look-ups on Linux: the user's XDG folders and the mounted file systems.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>

#include "base/text.h"
#include "files/files.h"

namespace files {

namespace fs = std::filesystem;

namespace {

// An unset variable and one set to nothing both come back as "", so callers test only for empty.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The error_code form keeps a missing or unreadable path from throwing; it counts as no folder.
bool isDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The value of XDG_<KEY>_DIR in user-dirs.dirs: "$HOME/Desktop" or "/abs/path".
std::string xdgValue(const std::string& home, std::string_view key) {
  std::string config = env("XDG_CONFIG_HOME");
  if (config.empty()) config = home + "/.config";
  std::ifstream in(config + "/user-dirs.dirs");
  const std::string want = "XDG_" + std::string(key) + "_DIR=";
  std::string line;
  while (std::getline(in, line)) {
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#') continue;
    line = line.substr(b);
    if (!line.starts_with(want)) continue;
    std::string v = line.substr(want.size());
    // The closing quote must end the line: trailing blanks or a remark after it make the value
    // unusable.
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return "";
    v = v.substr(1, v.size() - 2);
    // With home "/home/u", "$HOME/Desktop" loses its first five characters and becomes
    // "/home/u/Desktop".
    if (v.starts_with("$HOME")) return home + v.substr(5);
    if (v.starts_with("/")) return v;
    return "";
  }
  return "";
}

// Mount points use octal escapes for blanks and the like ("\040").
std::string unescapeMount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Three more characters must follow the backslash, else it is copied as it stands. "\040" is
    // read as octal 40, which is 32, a blank; i then skips the three digits.
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out += static_cast<char>(std::strtol(std::string(s.substr(i + 1, 3)).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// The user's own setting wins if it names an existing folder; otherwise the English name under
// HOME is tried, and failing that the call is an error. Nothing is created.
base::Result<std::string> userFolder(std::string_view kind) {
  const std::string home = env("HOME");
  if (home.empty()) return base::Fail("no one is signed in on this computer");
  static constexpr std::pair<std::string_view, std::pair<const char*, const char*>> kKeys[] = {
      {"desktop", {"DESKTOP", "Desktop"}},
      {"documents", {"DOCUMENTS", "Documents"}},
      {"downloads", {"DOWNLOAD", "Downloads"}},
      {"pictures", {"PICTURES", "Pictures"}}};
  for (const auto& [k, v] : kKeys) {
    if (k != kind) continue;
    std::string dir = xdgValue(home, v.first);
    // A folder set to the home folder itself means "not set up" for all but the desktop.
    if (!dir.empty() && (dir != home || kind == "desktop") && isDir(dir)) return dir;
    dir = home + "/" + v.second;
    if (isDir(dir)) return dir;
    return base::Fail(base::Format("couldn't find the folder %s", base::Quote(dir).c_str()));
  }
  return base::Fail(base::Format("unknown folder %s", base::Quote(kind).c_str()));
}

std::vector<std::string> listDrives() {
  std::vector<std::string> out{"/"};
  // Seeded with "/" so that the root's own mount line doesn't list it twice; a point mounted over
  // repeatedly also shows once.
  std::set<std::string> seen{"/"};
  std::ifstream in("/proc/self/mounts");
  std::string source, point, type, rest;
  static const std::set<std::string> kRemote = {"nfs", "nfs4", "cifs", "smb3", "fuse.sshfs"};
  // getline takes the remaining fields, so the next round starts at a new line.
  while (in >> source >> point >> type && std::getline(in, rest)) {
    point = unescapeMount(point);
    // Keeps file systems on real devices; loop devices and virtual ones such as tmpfs drop out,
    // unless the type is in kRemote.
    const bool device = source.starts_with("/dev/") && !source.starts_with("/dev/loop");
    if (!device && !kRemote.count(type)) continue;
    // Under /run only /run/media/ stays: "/run/media/u/disk" is listed, "/run/user/1000" is not.
    if (type == "squashfs" || point.starts_with("/boot") || point.starts_with("/snap") || point.starts_with("/proc") ||
        point.starts_with("/sys") || point.starts_with("/dev") || (point.starts_with("/run") && !point.starts_with("/run/media/")))
      continue;
    if (seen.insert(point).second) out.push_back(point);
  }
  return out;
}

bool hiddenOrSystem(const fs::path& p) { return fromPath(p.filename()).starts_with("."); }

// Compares whole parts between slashes: "/a/../b" is refused at its third part, while "/a..b"
// passes, as do the empty parts of "/" or "//". A NUL is refused because C calls would end the
// path there.
bool acceptablePath(std::string_view path) {
  if (!path.starts_with("/") || path.find('\0') != std::string_view::npos) return false;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (part == "." || part == "..") return false;
    i = j + 1;
  }
  return true;
}

base::Status renameNoReplace(const fs::path& from, const fs::path& to) {
  // The kernel checks the name and renames in one step. Only EINVAL and ENOSYS, meaning the flag
  // or call isn't supported, lead on to the fallbacks; other errors end here.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EEXIST) return base::Fail(ErrExists);
  if (errno != EINVAL && errno != ENOSYS) return base::Fail(lastFileError());
  // File systems without the flag: a hard link fails when the name is taken.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  if (errno == EEXIST) return base::Fail(ErrExists);
  std::error_code ec;
  // symlink_status doesn't follow links, so a dangling link also counts as a taken name.
  if (fs::exists(fs::symlink_status(to, ec))) return base::Fail(ErrExists);
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(lastFileError());
  return {};
}

// The caller owns the returned FILE and must close it. Both modes set close-on-exec, so child
// programs don't inherit the file.
base::Result<FILE*> openFile(const fs::path& p, bool write) {
  FILE* f = nullptr;
  if (write) {
    // O_EXCL makes the open fail if anything, even a dangling link, already has the name.
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return base::Fail(lastFileError());
    f = ::fdopen(fd, "w+b");
    if (!f) {
      // Taken before close, which may overwrite errno.
      const base::Error err = lastFileError();
      ::close(fd);
      return base::Fail(err);
    }
  } else {
    f = std::fopen(p.c_str(), "rbe");
    if (!f) return base::Fail(lastFileError());
  }
  return f;
}

// fsync covers only data that has left the stdio buffer, so callers need to fflush f first.
base::Status syncFile(FILE* f) {
  if (::fsync(::fileno(f)) != 0) return base::Fail(lastFileError());
  return {};
}

}  // namespace files
