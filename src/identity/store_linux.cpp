/*
 * Reads a whole file into a string, replaces one in a single rename, deletes one, and builds the
 * path of the user's store from the environment. The functions share no state. writeFileReplacing
 * expects the folder to exist, so makeParentDirs has to succeed first for a new path. A missing
 * file is a normal outcome for reading and removing, while other failures come back wrapped with
 * the operation and path.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/env.h"
#include "identity/files.h"
#include "identity/identity.h"

namespace identity {

namespace {

// Takes err as a value because close may change errno; callers that close first save it
// beforehand.
base::Error pathError(const char* op, const std::string& path, int err) {
  return base::Error::Posix(err).Wrap(base::Format("%s %s", op, path.c_str()));
}

}  // namespace

base::Result<Store> UserStore() {
  std::string dir = base::EnvOr("XDG_CONFIG_HOME", "");
  if (dir.empty()) {
    const std::string home = base::EnvOr("HOME", "");
    if (home.empty()) return base::Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    dir = home + "/.config";
  }
  return Store(dir + "/kestrelvane/device.json", false);
}

base::Result<std::optional<std::string>> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // An empty optional means there is no file, unlike an existing empty file, which gives an
    // empty string.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return base::Fail(pathError("open", path, errno));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return base::Fail(pathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

base::Status makeParentDirs(const std::string& path) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) return {};
  // Each missing folder is made owner-only; existing ones are left as they are.
  std::filesystem::path cur;
  // For /a/b this tries /, /a and /a/b in turn, since mkdir makes one level at a time.
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(pathError("mkdir", cur.string(), errno));
  }
  // EEXIST also covers a plain file of that name, so the last level is checked to be a folder.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(pathError("stat", dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(pathError("mkdir", dir.string(), ENOTDIR));
  return {};
}

base::Status writeFileReplacing(const std::string& path, const std::string& bytes) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(pathError("open", tmp, errno));
  // A left-over temporary file may carry other modes.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(pathError("chmod", tmp, err));
  }
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so done marks where the next call resumes.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return base::Fail(pathError("write", tmp, err));
    }
    done += size_t(n);
  }
  // The data must reach the disk before the rename, or a crash could leave path naming an
  // incomplete file.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(pathError("sync", tmp, err));
  }
  if (::close(fd) != 0) return base::Fail(pathError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::Fail(pathError("rename", tmp, errno));
  return {};
}

base::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(pathError("remove", path, errno));
  return {};
}

}  // namespace identity
