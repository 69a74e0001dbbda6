// The connection a successful tunnel upgrade hands over: bytes the relay sent right
// behind its 101 head were already read into the response reader's buffer, so they
// are delivered first, in order, before anything new from the TLS connection.
#pragma once

#include <memory>
#include <string>

#include "internal/base/conn.h"
#include "internal/base/mutex.h"

namespace vq::sshcore {

// Ends a connection at once: every read and write blocked on it fails. Safe from
// any thread, more than once, and with an empty pointer. The socket itself is
// released only when its last owner lets go. The one way the tunnel's connection is
// stopped, by its dialer and by the SSH server that owns it.
void ForceCloseConn(const std::shared_ptr<Conn>& conn);

class bufferedConn final : public Conn, NonBlockingConn {
 public:
  bufferedConn(std::shared_ptr<Conn> conn, std::string buffered)
      : conn_(std::move(conn)), buffered_(std::move(buffered)) {}

  Result<std::size_t> Read(char* buf, std::size_t len) override;
  // Writing, half-closing, deadlines and closing go straight to the connection.
  Status Write(std::string_view data) override { return conn_->Write(data); }
  Status CloseWrite() override { return conn_->CloseWrite(); }
  void SetReadDeadline(Deadline t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(Deadline t) override { conn_->SetWriteDeadline(t); }
  void ForceClose() override { conn_->ForceClose(); }
  // The connection's own non-blocking face, behind the buffered bytes; none where
  // the connection has none.
  NonBlockingConn* NonBlocking() override { return conn_->NonBlocking() ? this : nullptr; }

  int Descriptor() const override { return conn_->NonBlocking()->Descriptor(); }
  Result<TryStep> TryRead(char* buf, std::size_t len) override;
  Result<TryStep> TryWrite(std::string_view data) override {
    return conn_->NonBlocking()->TryWrite(data);
  }
  Result<TryStep> TryFlush() override { return conn_->NonBlocking()->TryFlush(); }
  Result<TryStep> TryCloseWrite() override { return conn_->NonBlocking()->TryCloseWrite(); }

 private:
  // Takes up to len of the buffered bytes.
  std::size_t takeBuffered(char* buf, std::size_t len);

  const std::shared_ptr<Conn> conn_;
  Mutex mu_;  // one reader at a time, but ForceClose may come from anywhere
  std::string buffered_ VQ_GUARDED_BY(mu_);
};

}  // namespace vq::sshcore
