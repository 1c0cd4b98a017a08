// The certificates the system trusts, loaded into an OpenSSL context for verifying servers.
#pragma once

#include "base/errors.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace net {

// Linux: OpenSSL's default locations (the distribution's bundle). Windows: the "ROOT" store of
// the system, copied certificate by certificate.
base::Status LoadSystemRoots(SSL_CTX* ctx);

}  // namespace net
