#include "internal/sshcore/buffered_conn.h"

#include <algorithm>

namespace vq::sshcore {

void ForceCloseConn(const std::shared_ptr<Conn>& conn) {
  // Every connection we hand out shuts its socket down in ForceClose (a buffered
  // tunnel forwards to the TLS connection inside), which fails every blocked call
  // at once while the descriptor stays allocated until the last owner is gone.
  if (conn) conn->ForceClose();
}

Result<std::size_t> bufferedConn::Read(char* buf, std::size_t len) {
  {
    MutexLock lk(mu_);
    if (!buffered_.empty()) {
      std::size_t n = std::min(len, buffered_.size());
      std::copy_n(buffered_.data(), n, buf);
      buffered_.erase(0, n);
      return n;
    }
  }
  return conn_->Read(buf, len);
}

}  // namespace vq::sshcore
