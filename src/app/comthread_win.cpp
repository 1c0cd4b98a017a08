/*
 * Each successful CoInitializeEx is paired with one CoUninitialize.
 */
#include <objbase.h>

#include "app/comthread.h"

namespace app {

// S_FALSE, for a thread already initialised, counts as success and needs balancing too.
comScope::comScope() { initialised_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }

comScope::~comScope() {
  if (initialised_) CoUninitialize();
}

}  // namespace app
