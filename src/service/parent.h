// The session process's side of supervision: it ends itself when the service's process is
// gone, so that a service that ends without stopping it (a crash, a kill) leaves no orphan.
#pragma once

#include <cstdint>
#include <memory>

#include "appbase/options.h"

namespace service {

// Watches the process; while the returned watch lives, the parent's end ends this process
// with status 0 ("service stopped; exiting"). When the process cannot be opened (it is gone),
// logs "service process %d is gone; exiting" and ends this process at once with status 0.
class parentWatch {
 public:
  virtual ~parentWatch() = default;
};
std::unique_ptr<parentWatch> watchParent(uint32_t pid);

// The first steps of the session role: logging to the file "session", the start line, and
// the parent watch when the options name a parent (none otherwise).
std::unique_ptr<parentWatch> beginSession(const app::options& o);

}  // namespace service
