// wincrypt.h defines X509_NAME and other names OpenSSL uses; OpenSSL's headers undo
// those definitions only when they come after it.
// clang-format off
#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/x509.h>
// clang-format on

#include "internal/tlscfg/system_roots.h"

namespace vq::tlscfg {

// OpenSSL does not read the Windows certificate stores, so the "ROOT" store of the
// CryptoAPI is copied into the context's store.
void UseSystemRoots(SSL_CTX* ctx) {
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(roots, cert)) != nullptr) {
    if (cert->dwCertEncodingType != X509_ASN_ENCODING) continue;
    const unsigned char* der = cert->pbCertEncoded;
    // A certificate OpenSSL cannot parse is left out; the others still count.
    if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
      X509_STORE_add_cert(store, x);
      X509_free(x);
    }
  }
  CertCloseStore(roots, 0);
  ERR_clear_error();
}

}  // namespace vq::tlscfg
