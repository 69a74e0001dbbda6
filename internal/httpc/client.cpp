#include "internal/httpc/client.h"

#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "internal/httpc/beast_stream.h"

namespace vq::httpc {

namespace http = boost::beast::http;

// ---------------------------------------------------------------- Transport

Transport::Transport(DialFunc dial, TransportOptions options)
    : dial_(std::move(dial)), options_(options) {}

std::shared_ptr<Transport> Transport::New(DialFunc dial, TransportOptions options) {
  return std::shared_ptr<Transport>(new Transport(std::move(dial), options));
}

Transport::~Transport() { CloseIdleConnections(); }

void Transport::CloseIdleConnections() {
  std::list<Idle> idle;
  {
    MutexLock lk(mu_);
    idle.swap(idle_);
  }
  for (auto& i : idle) {
    i.timer.Stop();
    i.conn->ForceClose();
  }
}

int Transport::IdleCount() {
  MutexLock lk(mu_);
  return static_cast<int>(idle_.size());
}

// An idle connection is sound when nothing at all has arrived on it: a peer that
// closed it, or bytes nobody asked for, make it unusable.
static bool StillSound(Conn& c) {
  c.SetReadDeadline(std::chrono::steady_clock::now());
  char b;
  auto r = c.Read(&b, 1);
  c.SetReadDeadline(std::nullopt);
  return !r && r.error().kind() == ErrorKind::timeout;
}

Result<std::shared_ptr<Conn>> Transport::Get(const Context& ctx, bool* reused) {
  for (;;) {
    std::optional<Idle> got;
    {
      MutexLock lk(mu_);
      if (idle_.empty()) break;
      got.emplace(std::move(idle_.back()));
      idle_.pop_back();
    }
    got->timer.Stop();
    if (StillSound(*got->conn)) {
      *reused = true;
      return got->conn;
    }
    got->conn->ForceClose();
  }
  *reused = false;
  auto [dial_ctx, cancel] = WithTimeout(ctx, options_.tls_handshake_timeout);
  auto conn = dial_(dial_ctx);
  cancel();
  return conn;
}

void Transport::Put(std::shared_ptr<Conn> conn) {
  std::optional<Idle> evicted;
  {
    MutexLock lk(mu_);
    std::uint64_t id = next_id_++;
    std::weak_ptr<Transport> weak = weak_from_this();
    Timer t = AfterFunc(options_.idle_timeout, [weak, id] {
      if (auto self = weak.lock()) self->Expire(id);
    });
    idle_.push_back(Idle{id, std::move(conn), t});
    if (static_cast<int>(idle_.size()) > options_.max_idle) {
      evicted.emplace(std::move(idle_.front()));
      idle_.pop_front();
    }
  }
  if (evicted) {
    evicted->timer.Stop();
    evicted->conn->ForceClose();
  }
}

void Transport::Expire(std::uint64_t id) {
  std::shared_ptr<Conn> gone;
  {
    MutexLock lk(mu_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->id == id) {
        gone = std::move(it->conn);
        idle_.erase(it);
        break;
      }
    }
  }
  if (gone) gone->ForceClose();
}

// ---------------------------------------------------------------- Response

Response::~Response() {
  Close();
  // A Close that cut a blocked read left the clean-up to the owner.
  cancel_reg_.Reset();
  cancel_();
}

Error Response::Fail(const Error& cause) {
  // After the request's context fired, the context's error is the cause, not the
  // closed connection it left behind.
  Error why = ctx_.Err().value_or(cause);
  return Error::WrapWithDetail(where_, where_.op + " \"" + where_.url + "\": %w", why);
}

// Marks a public read as running, so that Close from another thread cuts it
// instead of touching the state it uses.
class Response::ReadScope {
 public:
  explicit ReadScope(Response& r) : r_(r) {
    MutexLock lk(r_.mu_);
    ok_ = !r_.closed_;
    if (ok_) r_.reading_ = true;
  }
  ~ReadScope() {
    if (!ok_) return;
    MutexLock lk(r_.mu_);
    r_.reading_ = false;
  }
  bool ok() const { return ok_; }

 private:
  Response& r_;
  bool ok_ = false;
};

static Error ClosedBodyError() {
  return Error("http: read on closed response body", ErrorKind::canceled);
}

Result<std::size_t> Response::ReadRaw(char* buf, std::size_t len) {
  auto n = reader_->ReadBody(buf, len);
  if (n) return n;
  {
    MutexLock lk(mu_);
    if (closed_) return ClosedBodyError();
  }
  if (errors::Is(n.error(), ErrEOF)) return ErrEOF;
  return Fail(n.error());
}

Result<std::size_t> Response::ReadLocked(char* buf, std::size_t len) {
  if (!pending_.empty()) {
    std::size_t n = std::min(len, pending_.size());
    std::copy_n(pending_.data(), n, buf);
    pending_.erase(0, n);
    return n;
  }
  return ReadRaw(buf, len);
}

Result<std::size_t> Response::Read(char* buf, std::size_t len) {
  ReadScope scope(*this);
  if (!scope.ok()) return ClosedBodyError();
  return ReadLocked(buf, len);
}

Result<std::string> Response::ReadLine() {
  ReadScope scope(*this);
  if (!scope.ok()) return ClosedBodyError();
  std::size_t scanned = 0;
  for (;;) {
    auto nl = pending_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl + 1);
      pending_.erase(0, nl + 1);
      return line;
    }
    scanned = pending_.size();
    char buf[4096];
    auto n = ReadRaw(buf, sizeof buf);
    if (!n) {
      if (errors::Is(n.error(), ErrEOF) && !pending_.empty()) {
        std::string line = std::move(pending_);
        pending_.clear();
        return line;
      }
      return n.error();
    }
    pending_.append(buf, *n);
  }
}

Result<std::string> Response::ReadAtMost(std::size_t n) {
  ReadScope scope(*this);
  if (!scope.ok()) return ClosedBodyError();
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    auto got = ReadLocked(buf, std::min(sizeof buf, n - out.size()));
    if (!got) {
      if (errors::Is(got.error(), ErrEOF)) break;
      return got.error();
    }
    out.append(buf, *got);
  }
  return out;
}

void Response::Close() {
  bool reuse = false;
  {
    MutexLock lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (!conn_) return;  // never handed out
    if (reading_) {
      // A read is running on another thread: cut it; its owner cleans up.
      conn_->ForceClose();
      return;
    }
    reuse = reader_->BodyDone() && reader_->KeepAlive() && pending_.empty() && !ctx_.Done() &&
            reader_->TakeBuffered().empty();
  }
  cancel_reg_.Reset();
  cancel_();
  if (reuse) {
    transport_->Put(conn_);
  } else {
    conn_->ForceClose();
  }
}

// ---------------------------------------------------------------- Client

namespace {

struct Target {
  std::string authority;
  std::string target;
};

Result<Target> SplitURL(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (url.compare(0, kScheme.size(), kScheme) != 0) {
    return Error("unsupported protocol scheme in \"" + url + "\"");
  }
  std::string rest = url.substr(kScheme.size());
  auto slash = rest.find_first_of("/?");
  Target t;
  t.authority = rest.substr(0, slash);
  t.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!t.target.empty() && t.target.front() == '?') t.target = "/" + t.target;
  if (t.authority.empty()) return Error("no host in request URL");
  return t;
}

std::string OpName(const std::string& method) {
  std::string op;
  for (std::size_t i = 0; i < method.size(); ++i) {
    op.push_back(i == 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(method[i])))
                        : static_cast<char>(std::tolower(static_cast<unsigned char>(method[i]))));
  }
  return op;
}

Status WriteRequest(Conn& conn, const Request& req, const Target& t) {
  http::request<http::string_body> msg;
  msg.method_string(req.method);
  msg.target(t.target);
  msg.version(11);
  msg.set(http::field::host, t.authority);
  for (const auto& [k, v] : req.headers) msg.insert(k, v);
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    msg.body() = req.body;
    msg.prepare_payload();
  }
  ConnStream stream(conn);
  boost::system::error_code ec;
  http::write(stream, msg, ec);
  if (ec) {
    if (auto e = stream.TakeError()) return *e;
    return Error("write request: " + ec.message());
  }
  return Ok();
}

}  // namespace

Result<std::unique_ptr<Response>> Client::Do(const Context& ctx, const Request& req) const {
  URLError where{OpName(req.method), req.url};
  auto fail = [&](const Context& c, const Error& cause) {
    Error why = c.Err().value_or(cause);
    return Error::WrapWithDetail(where, where.op + " \"" + where.url + "\": %w", why);
  };
  auto target = SplitURL(req.url);
  if (!target) return fail(ctx, target.error());
  for (char c : req.method) {
    if (!std::isalpha(static_cast<unsigned char>(c))) {
      return fail(ctx, Error("invalid method \"" + req.method + "\""));
    }
  }

  auto [rctx, cancel] = timeout_ > std::chrono::steady_clock::duration::zero()
                            ? WithTimeout(ctx, timeout_)
                            : WithCancel(ctx);
  const bool idempotent = req.method == "GET" || req.method == "HEAD";
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    auto conn = transport_->Get(rctx, &reused);
    if (!conn) {
      // The cause is read before the request's own context is released: once
      // cancelled, it would report "context canceled" in place of the failure.
      Error why = fail(rctx, conn.error());
      cancel();
      return why;
    }
    std::shared_ptr<Conn> c = *conn;
    auto reg = rctx.OnCancel([c] { c->ForceClose(); });
    auto resp = std::unique_ptr<Response>(new Response());
    resp->reader_ = std::make_unique<ResponseReader>(*c);
    Status wrote = WriteRequest(*c, req, *target);
    Result<ResponseHead> head =
        wrote ? resp->reader_->ReadHead(req.method == "HEAD") : Result<ResponseHead>(wrote.error());
    if (!head) {
      reg.Reset();
      c->ForceClose();
      // A pooled connection the relay had already closed: the request never got
      // anywhere, so try once more on a fresh one.
      const Error& e = head.error();
      bool never_answered = errors::Is(e, ErrEOF) || errors::HasKind(e, ErrorKind::reset);
      if (reused && attempt == 0 && !rctx.Done() && never_answered && (idempotent || !wrote)) {
        continue;
      }
      Error why = fail(rctx, e);
      cancel();
      return why;
    }
    resp->head_ = std::move(*head);
    resp->conn_ = c;
    resp->transport_ = transport_;
    resp->ctx_ = rctx;
    resp->cancel_ = cancel;
    resp->cancel_reg_ = std::move(reg);
    resp->where_ = where;
    return resp;
  }
}

}  // namespace vq::httpc
