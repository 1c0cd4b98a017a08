/*
 * Turns the oldest queued OpenSSL error into one wrapped with the failed step, or names the step
 * alone when nothing is queued.
 */
#include "identity/openssl_error.h"

#include <openssl/err.h>

namespace identity {

base::Error sslError(const char* what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return base::Error::New(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return base::Error::New(buf).Wrap(what);
}

}  // namespace identity
