/*
 * Linux has no COM, so entering and leaving do nothing.
 */
#include "app/comthread.h"

namespace app {

comScope::comScope() = default;
comScope::~comScope() = default;

}  // namespace app
