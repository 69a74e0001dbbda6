// The operating system's trusted root certificates, for a context given no roots.
#pragma once

#include <openssl/ssl.h>

namespace vq::tlscfg {

// Adds the system's roots to ctx's certificate store. Where they cannot be read the
// store stays as it is, and the standard verification then refuses every server
// with its certificate error: the failure the user is told about.
void UseSystemRoots(SSL_CTX* ctx);

}  // namespace vq::tlscfg
