#include "internal/tlscfg/system_roots.h"

namespace vq::tlscfg {

void UseSystemRoots(SSL_CTX* ctx) { SSL_CTX_set_default_verify_paths(ctx); }

}  // namespace vq::tlscfg
