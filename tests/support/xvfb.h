// A private Xvfb server for one test fixture, on a free display number.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

class Xvfb {
 public:
  // Starts Xvfb with one screen of the given size (24-bit); extra arguments are appended.
  explicit Xvfb(int width = 1280, int height = 720, const std::string& extraArgs = "");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !name_.empty(); }
  // ":N", for XOpenDisplay or DISPLAY.
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Runs a shell command with DISPLAY set to the given display; returns its exit status.
int RunWithDisplay(const std::string& display, const std::string& command);

}  // namespace testsupport
