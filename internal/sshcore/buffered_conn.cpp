#include "internal/sshcore/buffered_conn.h"

#include <algorithm>

namespace vq::sshcore {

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
