/*
 * Makes a downloaded program executable, runs it with the argument version and returns what it
 * prints on standard output. One loop reads the pipe until end of file or the deadline; the child
 * is then reaped, and only a normal exit with status 0 yields the text.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "update/update.h"

extern char** environ;

namespace update {

base::Result<std::string> runVersion(const std::filesystem::path& exe, std::chrono::seconds limit) {
  // The download is written as an ordinary file; it runs as the agent's own user only.
  if (chmod(exe.c_str(), 0700) != 0) return base::Fail(base::Error::Posix(errno).Wrap("chmod"));
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::Error::Posix(errno).Wrap("pipe"));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const std::string path = exe.string();
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("version"), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // As long as the parent kept this write end open, read would never report end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return base::Fail(base::Error::Posix(rc));
  }
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // A timeout and an interrupted poll both go round again, and the deadline check above decides.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    // Output past the cap is still read but dropped, so the child doesn't block on a full pipe.
    // The size is tested before appending, so at most 65535 + 4096 = 69631 bytes are kept.
    if (out.size() < 65536) out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (killed) return base::Fail(base::Errorf("killed after %llds", static_cast<long long>(limit.count())));
  if (!WIFEXITED(status)) return base::Fail("ended by a signal");
  if (WEXITSTATUS(status) != 0) return base::Fail(base::Errorf("exit status %d", WEXITSTATUS(status)));
  return out;
}

}  // namespace update
