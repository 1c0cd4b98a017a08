/*
 * Points an OpenSSL context at OpenSSL's default certificate file and directory.
 */
#include <openssl/ssl.h>

#include "net/tls_roots.h"

namespace net {

base::Status LoadSystemRoots(SSL_CTX* ctx) {
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return base::Fail("tls: cannot load the system's certificates");
  return {};
}

}  // namespace net
