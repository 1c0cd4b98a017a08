#include "rtc/threads.h"

namespace rtc {

// Thread names are for the Linux tests' inspection of /proc; Windows threads stay unnamed.
void NameThisThread(const char*) {}

}  // namespace rtc
