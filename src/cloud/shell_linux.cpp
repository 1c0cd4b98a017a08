#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "base/env.h"
#include "base/log.h"
#include "cloud/link.h"

namespace cloud {

namespace {

// The full path of a program found in PATH, or empty.
std::string findProgram(const std::string& name) {
  const std::string path = base::EnvOr("PATH", "/usr/local/bin:/usr/bin:/bin");
  std::string_view rest = path;
  for (;;) {
    const size_t end = rest.find(':');
    std::string full(end == 0 ? std::string_view(".") : rest.substr(0, end));
    full.push_back('/');
    full.append(name);
    if (::access(full.c_str(), X_OK) == 0) return full;
    if (end == std::string_view::npos) return "";
    rest.remove_prefix(end + 1);
  }
}

}  // namespace

const char* platformName() { return "linux"; }

std::string osDescription() {
  static const std::string name = [] {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
      std::ifstream f(path, std::ios::binary);
      if (!f) continue;
      std::string text(64 << 10, '\0');
      f.read(text.data(), static_cast<std::streamsize>(text.size()));
      text.resize(static_cast<size_t>(f.gcount()));
      if (std::string n = osReleaseName(text); !n.empty()) return n;
    }
    // No os-release: the kernel's name and release.
    struct utsname u {};
    if (::uname(&u) == 0) return std::string(u.sysname) + " " + u.release;
    return std::string("Linux");
  }();
  return name;
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

void openBrowser(const std::string& url) {
  if (!browsableURL(url)) return;
  const std::string prog = findProgram("xdg-open");
  if (prog.empty()) {
    base::Log("couldn't open a browser (xdg-open not found); open the dashboard yourself");
    return;
  }
  // xdg-open may wait for the browser: it runs as a grandchild that nobody waits for, and the
  // intermediate child is reaped here at once. The URL is one argument; no shell is involved.
  const char* argv[] = {prog.c_str(), url.c_str(), nullptr};
  const pid_t child = ::fork();
  if (child < 0) {
    base::Logf("couldn't open a browser (%s); open the dashboard yourself", std::strerror(errno));
    return;
  }
  if (child == 0) {
    if (::fork() == 0) {
      ::setsid();
      // The browser keeps none of the agent's descriptors (sockets, the X connection).
      ::close_range(3, ~0U, 0);
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace cloud
