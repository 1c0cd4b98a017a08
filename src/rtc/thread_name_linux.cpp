#include <pthread.h>

#include "rtc/threads.h"

namespace rtc {

void NameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace rtc
