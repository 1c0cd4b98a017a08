#include "base/worker.h"

namespace base {

// Thread names are for the Linux tests' inspection of /proc; Windows threads stay unnamed.
void NameThisThread(const char*) {}

}  // namespace base
