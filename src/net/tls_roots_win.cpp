/*
 * Copies the certificates of the Windows ROOT store into an OpenSSL context's own store.
 */
#include <windows.h>
#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "net/tls_roots.h"

namespace net {

base::Status LoadSystemRoots(SSL_CTX* ctx) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return base::Fail(base::Error::Win32(GetLastError(), "").Wrap("open the system's certificate store"));
  X509_STORE* dst = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  // Each call frees the certificate context passed in, so the loop frees none itself.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c;
       c = CertEnumCertificatesInStore(store, c)) {
    const unsigned char* der = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (!x) continue;
    if (X509_STORE_add_cert(dst, x) == 1) added++;
    // The store holds its own reference, so this one is dropped whether or not the certificate was
    // added.
    X509_free(x);
  }
  CertCloseStore(store, 0);
  if (added == 0) return base::Fail("tls: the system's certificate store is empty");
  return {};
}

}  // namespace net
