#include "internal/base/conn.h"

#include "internal/base/conn_socket.h"

namespace vq {

Error ClosedConnError() { return Error("use of closed network connection", ErrorKind::canceled); }
Error TimeoutError() { return Error("i/o timeout", ErrorKind::timeout); }

Status ByteStream::ReadExactly(char* buf, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    auto n = Read(buf + got, len - got);
    if (!n) {
      if (got > 0 && errors::Is(n.error(), ErrEOF)) {
        return Error("unexpected EOF", ErrorKind::eof);
      }
      return n.error();
    }
    got += *n;
  }
  return Ok();
}

namespace net {

void Deadlines::Set(Dir d, Deadline t) {
  MutexLock lk(mu_);
  at_[static_cast<int>(d)] = t;
}

Result<std::optional<std::chrono::milliseconds>> Deadlines::Left(Dir d) {
  Deadline t;
  {
    MutexLock lk(mu_);
    t = at_[static_cast<int>(d)];
  }
  if (!t) return std::optional<std::chrono::milliseconds>();
  int ms = PollTimeoutMs(*t);
  if (ms == 0) return TimeoutError();
  return std::optional<std::chrono::milliseconds>(ms);
}

namespace {

class SocketConn final : public SocketBacked<Conn> {
 public:
  explicit SocketConn(std::unique_ptr<Socket> sock) : SocketBacked(std::move(sock)) {}

  Result<std::size_t> Read(char* buf, std::size_t len) override {
    for (;;) {
      if (sock_->Closed()) return ClosedConnError();
      WaitMark mark = sock_->Mark();
      auto step = sock_->Recv(buf, len);
      if (!step) return sock_->Closed() ? ClosedConnError() : step.error();
      if (!step->would_block) {
        if (step->n > 0) return step->n;
        return sock_->Closed() ? ClosedConnError() : ErrEOF;
      }
      VQ_TRY(sock_->Wait(Dir::read, Dir::read, mark));
    }
  }

  Status Write(std::string_view data) override {
    while (!data.empty()) {
      if (sock_->Closed()) return ClosedConnError();
      WaitMark mark = sock_->Mark();
      auto step = sock_->Send(data);
      if (!step) return sock_->Closed() ? ClosedConnError() : step.error();
      if (!step->would_block) {
        data.remove_prefix(step->n);
        continue;
      }
      VQ_TRY(sock_->Wait(Dir::write, Dir::write, mark));
    }
    return Ok();
  }

  Status CloseWrite() override { return sock_->ShutdownWrite(); }

  Result<TryStep> TryRead(char* buf, std::size_t len) override {
    if (sock_->Closed()) return ClosedConnError();
    auto step = sock_->Recv(buf, len);
    if (!step) return sock_->Closed() ? ClosedConnError() : step.error();
    if (step->would_block) return TryStep{0, TryStep::Wait::readable, false};
    if (step->n == 0 && sock_->Closed()) return ClosedConnError();
    return TryStep{step->n, TryStep::Wait::none, step->n == 0};
  }

  Result<TryStep> TryWrite(std::string_view data) override {
    TryStep done;
    while (done.n < data.size()) {
      if (sock_->Closed()) return ClosedConnError();
      auto step = sock_->Send(data.substr(done.n));
      if (!step) return sock_->Closed() ? ClosedConnError() : step.error();
      if (step->would_block) {
        done.wait = TryStep::Wait::writable;
        break;
      }
      done.n += step->n;
    }
    return done;
  }

  // A socket holds nothing back.
  Result<TryStep> TryFlush() override { return TryStep{}; }
  Result<TryStep> TryCloseWrite() override {
    if (sock_->Closed()) return ClosedConnError();
    VQ_TRY(sock_->ShutdownWrite());
    return TryStep{};
  }
};

}  // namespace

std::shared_ptr<Conn> AdoptSocket(int fd) {
  return std::make_shared<SocketConn>(Socket::Adopt(fd));
}

Result<std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>>> SocketPair() {
  VQ_ASSIGN_OR_RETURN(auto fds, SocketPairFds());
  return std::make_pair(AdoptSocket(fds.first), AdoptSocket(fds.second));
}

}  // namespace net
}  // namespace vq
