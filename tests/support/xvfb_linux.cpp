/*
 * Runs an X server as a child process for as long as its object lives, learning the display number
 * through a pipe; if no number arrives, the name stays empty and ok() is false.
 */
#include "xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <vector>

namespace testsupport {

Xvfb::Xvfb(int width, int height, const std::string& extraArgs) {
  int fds[2];
  if (pipe(fds) != 0) return;
  // With -displayfd the server picks a free display itself and writes its number and a newline to
  // this descriptor, which stays open across exec.
  std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                   std::to_string(width) + "x" + std::to_string(height) + "x24",
                                   "-nolisten", "tcp", "-noreset", "+extension", "RANDR"};
  std::istringstream extra(extraArgs);
  for (std::string a; extra >> a;) args.push_back(a);
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0), dup2(devnull, 1), dup2(devnull, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("Xvfb", argv.data());
    _exit(127);
  }
  // Without closing this end, the read below would see no end of file when the child dies early,
  // and would wait out the ten seconds.
  close(fds[1]);
  std::string num;
  pollfd p{fds[0], POLLIN, 0};
  char c;
  while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') num.push_back(c);
  close(fds[0]);
  if (!num.empty()) name_ = ":" + num;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
  }
}

int RunWithDisplay(const std::string& display, const std::string& command) {
  std::string cmd = "DISPLAY=" + display + " " + command;
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace testsupport
