/*
 * Names the calling thread; Linux takes at most 15 bytes.
 */
#include <pthread.h>

#include "base/worker.h"

namespace base {

void NameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace base
