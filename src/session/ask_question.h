// What both platforms' questions share: the viewer's rights as the question window lists them.
#pragma once

#include "question/layout.h"
#include "session/access.h"

namespace session {

question::Rights rightsOf(const Perms& p);

}  // namespace session
