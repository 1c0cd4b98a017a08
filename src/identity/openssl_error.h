// OpenSSL's first queued error as ours (the queue is cleared); what names the step that failed.
#pragma once

#include "base/errors.h"

namespace identity {

base::Error sslError(const char* what);

}  // namespace identity
