// What both platforms' questions share: the viewer's rights as the question window lists them.
#pragma once

#include "question/layout.h"
#include "rights/rights.h"

namespace session {

question::Rights rightsOf(const rights::Perms& p);

}  // namespace session
