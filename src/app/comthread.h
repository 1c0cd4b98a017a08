// COM in the multithreaded model for the life of a scope on a thread that uses COM objects
// (the media loop). Nothing on Linux.
#pragma once

namespace app {

class comScope {
 public:
  comScope();
  ~comScope();
  comScope(const comScope&) = delete;
  comScope& operator=(const comScope&) = delete;

 private:
  bool initialised_ = false;
};

}  // namespace app
