#include "internal/sshcore/buffered_conn.h"

#include <algorithm>

namespace vq::sshcore {

void ForceCloseConn(const std::shared_ptr<Conn>& conn) {
  // Every connection we hand out shuts its socket down in ForceClose (a buffered
  // tunnel forwards to the TLS connection inside), which fails every blocked call
  // at once while the descriptor stays allocated until the last owner is gone.
  if (conn) conn->ForceClose();
}

std::size_t bufferedConn::takeBuffered(char* buf, std::size_t len) {
  MutexLock lk(mu_);
  std::size_t n = std::min(len, buffered_.size());
  std::copy_n(buffered_.data(), n, buf);
  buffered_.erase(0, n);
  return n;
}

Result<std::size_t> bufferedConn::Read(char* buf, std::size_t len) {
  if (std::size_t n = takeBuffered(buf, len); n > 0 || len == 0) return n;
  return conn_->Read(buf, len);
}

Result<TryStep> bufferedConn::TryRead(char* buf, std::size_t len) {
  std::size_t n = takeBuffered(buf, len);
  if (n == len) return TryStep{n, TryStep::Wait::none, false};
  auto more = conn_->NonBlocking()->TryRead(buf + n, len - n);
  // The buffered bytes count even when the connection has failed behind them; the
  // failure comes again at the next call.
  if (!more) return n > 0 ? Result<TryStep>(TryStep{n, TryStep::Wait::none, false}) : more;
  more->n += n;
  if (more->n > 0 && more->eof) more->eof = false;
  return more;
}

}  // namespace vq::sshcore
