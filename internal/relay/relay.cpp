#include "internal/relay/relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <future>

#include "internal/base/fs.h"
#include "internal/relay/files.h"
#include "internal/relay/log.h"
#include "internal/relay/proxied.h"
#include "internal/relay/relay_impl.h"

namespace vq::relay {
namespace {

std::string urlOf(const std::string& host, int port, bool tls) {
  return (tls ? "https://" : "http://") +
         (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

// The host part of an https URL.
std::string urlHost(const std::string& url) {
  std::string rest = url.substr(url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
  rest = rest.substr(0, rest.find('/'));
  if (!rest.empty() && rest[0] == '[') return rest.substr(1, rest.find(']') - 1);
  return rest.substr(0, rest.rfind(':') == std::string::npos ? rest.size() : rest.rfind(':'));
}

Result<std::unique_ptr<asio::ssl::context>> makeContext(const Identity& id) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->use_certificate_chain(asio::buffer(id.cert_pem), ec);
  if (!ec) ctx->use_private_key(asio::buffer(id.key_pem), asio::ssl::context::pem, ec);
  if (ec) return Error("TLS identity: " + ec.message());
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  // Idle connections keep no buffers; nothing resumes sessions, so no tickets.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_num_tickets(c, 0);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  return ctx;
}

void tuneSocket(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::keep_alive(true), ec);
  int fd = s.native_handle();
  int idle = 15, intvl = 15, cnt = 4;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
  // Data the peer does not acknowledge for a minute ends the connection: a host
  // gone without a word does not hold its slot for the kernel's quarter hour.
  unsigned user_timeout = 60000;
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

}  // namespace

Result<Identity> ListenerIdentity(const Options& o, const ListenerOptions& lo) {
  if (!lo.cert_file.empty() || !lo.key_file.empty()) {
    if (lo.cert_file.empty() || lo.key_file.empty()) {
      return Error("a certificate file needs its key file, and the other way round");
    }
    return LoadIdentityFiles(lo.cert_file, lo.key_file);
  }
  std::vector<std::string> dns = {"localhost"}, ips = {"127.0.0.1"};
  if (!o.public_url.empty()) AddName(urlHost(o.public_url), dns, ips);
  for (const auto& l : o.listeners) {
    if (l.host != "0.0.0.0" && l.host != "::") AddName(l.host, dns, ips);
  }
  return LoadOrMakeIdentity(AbsolutePath(o.state_dir), lo.identity, dns, ips);
}

Result<std::unique_ptr<Relay>> Relay::Start(const Options& options,
                                            std::shared_ptr<store::Store> store) {
  auto r = std::make_unique<RelayImpl>(options, std::move(store));
  VQ_TRY(r->Init());
  return std::unique_ptr<Relay>(std::move(r));
}

RelayImpl::RelayImpl(Options o, std::shared_ptr<store::Store> st)
    : opt_(std::move(o)),
      store_(std::move(st)),
      conn_rate_(opt_.limits.new_connections, opt_.limits_clock),
      unauth_rate_(opt_.limits.unauthenticated_requests, opt_.limits_clock),
      conns_(opt_.limits.connections_per_address, [&] {
        // Below the descriptor limit, with room for the store, logs and listeners.
        std::size_t cap = opt_.limits.connections_total;
        rlimit rl{};
        if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
            rl.rlim_cur > 128) {
          cap = std::min<std::size_t>(cap, rl.rlim_cur - 64);
        }
        return cap;
      }()) {}

RelayImpl::~RelayImpl() { Drain(); }

Status RelayImpl::Init() {
  if (opt_.state_dir.empty()) return Error("a state folder is required");
  if (!store_) return Error("no store");
  if (opt_.listeners.empty()) return Error("no listener");
  opt_.state_dir = AbsolutePath(opt_.state_dir);
  VQ_TRY(fs::MkdirAll(opt_.state_dir, 0700));
  int n = opt_.threads > 0 ? opt_.threads : static_cast<int>(std::thread::hardware_concurrency());
  if (n <= 0) n = 2;
  for (int i = 0; i < n; ++i) iocs_.push_back(std::make_unique<asio::io_context>(1));
  for (const auto& lo : opt_.listeners) {
    Listener l;
    l.opt = lo;
    if (lo.tls) {
      VQ_ASSIGN_OR_RETURN(l.identity, ListenerIdentity(opt_, lo));
      VQ_ASSIGN_OR_RETURN(l.tls, makeContext(l.identity));
    }
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(lo.host, ec);
    if (ec) return Error("listen address must be an IP address: " + lo.host);
    tcp::endpoint ep(addr, static_cast<unsigned short>(lo.port));
    l.acceptor = std::make_unique<tcp::acceptor>(ioc());
    l.acceptor->open(ep.protocol(), ec);
    if (!ec) l.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) l.acceptor->bind(ep, ec);
    if (!ec) l.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return Error("cannot listen on " + lo.host + ":" + std::to_string(lo.port) + ": " +
                   ec.message());
    }
    l.info.port = l.acceptor->local_endpoint().port();
    l.info.url = urlOf(lo.host, l.info.port, lo.tls);
    if (lo.tls) l.info.pin = l.identity.Pin();
    listeners_.push_back(std::move(l));
  }
  if (opt_.admin_port >= 0) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(opt_.admin_host, ec);
    if (ec) return Error("admin listen address must be an IP address: " + opt_.admin_host);
    tcp::endpoint ep(addr, static_cast<unsigned short>(opt_.admin_port));
    admin_ = std::make_unique<tcp::acceptor>(ioc());
    admin_->open(ep.protocol(), ec);
    if (!ec) admin_->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) admin_->bind(ep, ec);
    if (!ec) admin_->listen(64, ec);
    if (ec) {
      return Error("cannot listen on " + opt_.admin_host + ":" + std::to_string(opt_.admin_port) +
                   ": " + ec.message());
    }
    std::string h = opt_.admin_host.find(':') != std::string::npos ? "[" + opt_.admin_host + "]"
                                                                   : opt_.admin_host;
    admin_url_ = "http://" + h + ":" + std::to_string(admin_->local_endpoint().port());
    asio::co_spawn(ioc(), adminLoop(), asio::detached);
  }
  for (auto& l : listeners_) asio::co_spawn(ioc(), acceptLoop(&l), asio::detached);
  VQ_TRY(startHeartbeat());
  VQ_TRY(startFeed());
  for (auto& c : iocs_) {
    threads_.emplace_back([ctx = c.get()] {
      // Runs until Drain stops it, with or without work.
      auto guard = asio::make_work_guard(*ctx);
      ctx->run();
    });
  }
  for (const auto& l : listeners_) {
    Log("listening", {{"url", l.info.url}, {"tls_pin", l.info.pin}});
  }
  if (!admin_url_.empty()) Log("admin_listening", {{"url", admin_url_}});
  if (inFleet()) Log("fleet_node", {{"node", opt_.node_id}});
  return Ok();
}

std::vector<ListenerInfo> RelayImpl::Listeners() const {
  std::vector<ListenerInfo> out;
  for (const auto& l : listeners_) out.push_back(l.info);
  return out;
}

std::string RelayImpl::URL() const {
  return opt_.public_url.empty() ? listeners_.front().info.url : opt_.public_url;
}

void RelayImpl::Drain() {
  if (drained_.exchange(true)) return;
  draining_ = true;
  if (threads_.empty()) {
    // Init failed on the way: what it started before that.
    stopFeed();
    stopHeartbeat();
    return;
  }
  // Acceptors belong to the I/O threads' side: closed there.
  std::promise<void> closed;
  asio::post(ioc(), [&] {
    boost::system::error_code ec;
    for (auto& l : listeners_) l.acceptor->close(ec);
    if (admin_) admin_->close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
  stopFeed();
  stopHeartbeat();
  for (auto& [id, live] : peers_.All()) {
    MutexLock lk(live->mu);
    if (live->stream) live->stream->Close(std::nullopt);
    for (auto& w : live->tunnel_legs) {
      if (auto t = w.lock()) t->Kill();
    }
    for (auto& [tid, pt] : live->pending) {
      pt->cancelled = true;
      pt->Signal();
    }
  }
  // The streams' last chunks go out; idle connections are dropped with the context.
  auto until = Steady::now() + std::chrono::seconds(2);
  while (Steady::now() < until &&
         (metrics_.hosts_online.load() > 0 || metrics_.tunnels_active.load() > 0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& c : iocs_) c->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  Log("stopped", {});
}

Awaitable<void> RelayImpl::acceptLoop(Listener* l) {
  for (;;) {
    auto [ec, socket] =
        co_await l->acceptor->async_accept(asio::make_strand(nextContext()), kTuple);
    if (draining_ || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, most likely: the caps keep that rare; do not spin.
      Log("accept_failed", {{"error", ec.message()}});
      asio::steady_timer t(ioc(), std::chrono::milliseconds(50));
      co_await t.async_wait(kTuple);
      continue;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serveConn(std::move(socket), l), asio::detached);
  }
}

Awaitable<void> RelayImpl::serveConn(tcp::socket socket, Listener* l) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) co_return;
  std::string address = ClientAddress(ep.address());
  const bool proxied = std::find(l->opt.proxy_from.begin(), l->opt.proxy_from.end(), address) !=
                       l->opt.proxy_from.end();
  if (proxied) {
    // Counted as the proxy's own while its header is read: connections that never
    // send one still meet the caps.
    if (!conns_.Add(address)) {
      metrics_.connections_refused++;
      co_return;
    }
    auto named = co_await ReadProxyHeader(socket, opt_.limits.handshake_time);
    conns_.Remove(address);
    if (!named) {
      metrics_.Refused("bad_proxy_header");
      Log("request_refused", {{"from", address}, {"code", "bad_proxy_header"}});
      co_return;
    }
    if (!named->empty()) address = std::move(*named);
  }
  if (!conns_.Add(address)) {
    metrics_.connections_refused++;
    co_return;
  }
  struct Count {
    RelayImpl* r;
    std::string address;
    ~Count() {
      r->conns_.Remove(address);
      r->metrics_.connections--;
    }
  } count{this, address};
  metrics_.connections++;
  tuneSocket(socket);
  auto made =
      TlsStream::New(std::move(socket), l->tls ? l->tls->native_handle() : nullptr, address);
  if (!made) co_return;
  Conn c(std::move(*made), co_await asio::this_coro::executor);
  // The proxy's connections to a node are not its clients' (it opens one per node a
  // client's requests go to): the rate of new connections is the proxy's to keep.
  c.over_rate = !proxied && conn_rate_.Take(address).count() > 0;

  c.deadline.Arm(opt_.limits.handshake_time);
  if (Status st = co_await c.tls->Handshake(); !st) {
    metrics_.tls_handshake_failures++;
    c.tls->Kill();
    co_return;
  }
  metrics_.tls_handshakes++;
  for (;;) {
    if (draining_) break;
    auto req = co_await readRequest(c);
    if (!req) break;
    c.deadline.Disarm();
    Next n = co_await route(c, *req);
    if (n == Next::handed_over) co_return;
    if (n == Next::close) break;
  }
  c.tls->Kill();
}

Awaitable<std::optional<HttpRequest>> RelayImpl::readRequest(Conn& c) {
  RequestReader rr(HttpLimits{opt_.limits.head_bytes, opt_.limits.body_bytes});
  auto st = RequestReader::State::more;
  bool started = !c.carry.empty(), head = false;
  c.deadline.Arm(started ? opt_.limits.head_time : opt_.limits.idle_time);
  if (started) st = rr.Feed(std::exchange(c.carry, std::string()));
  constexpr std::size_t kChunk = 4096;
  auto buf = std::make_unique<char[]>(kChunk);
  for (;;) {
    if (!head && rr.HeadDone()) {
      head = true;
      c.deadline.Arm(opt_.limits.body_time);
    }
    if (st != RequestReader::State::more) break;
    auto n = co_await c.tls->ReadSome(buf.get(), kChunk);
    if (!n || *n == 0) co_return std::nullopt;
    if (!started) {
      started = true;
      c.deadline.Arm(opt_.limits.head_time);
    }
    st = rr.Feed(std::string_view(buf.get(), *n));
  }
  if (st == RequestReader::State::bad || st == RequestReader::State::too_large) {
    bool large = st == RequestReader::State::too_large;
    std::string code = large ? "too_large" : "bad_request";
    metrics_.Refused(code);
    Log("request_refused", {{"from", c.address}, {"code", code}});
    [[maybe_unused]] Status sent =
        co_await send(c, ErrorReply(large ? (rr.HeadDone() ? 413 : 431) : 400, code, false));
    co_return std::nullopt;
  }
  HttpRequest req = rr.Take();
  c.carry = std::move(rr.Leftover());
  co_return req;
}

Awaitable<Status> RelayImpl::send(Conn& c, std::string_view bytes) {
  c.deadline.Arm(opt_.limits.write_stall);
  Status st = co_await c.tls->Write(bytes);
  c.deadline.Disarm();
  co_return st;
}

Awaitable<Next> RelayImpl::reply(Conn& c, const HttpRequest& req, int status, std::string body) {
  bool keep = keepAlive(req);
  if (!co_await send(c, JsonReply(status, body, keep))) co_return Next::close;
  co_return keep ? Next::keep : Next::close;
}

Awaitable<Next> RelayImpl::fail(Conn& c, const HttpRequest& req, int status,
                                const std::string& code, const HeaderList& extra) {
  metrics_.Refused(code);
  bool keep = keepAlive(req) && status != 429;
  if (!co_await send(c, ErrorReply(status, code, keep, extra))) co_return Next::close;
  co_return keep ? Next::keep : Next::close;
}

Awaitable<Next> RelayImpl::limited(Conn& c, const HttpRequest& req, std::chrono::seconds retry) {
  Log("rate_limited", {{"from", c.address}, {"path", req.path}});
  HeaderList extra;
  extra.emplace_back("Retry-After", std::to_string(retry.count()));
  co_return co_await fail(c, req, 429, "rate_limited", extra);
}

Awaitable<Next> RelayImpl::refuseAuth(Conn& c, const HttpRequest& req, const std::string& code) {
  if (auto wait = unauth_rate_.Take(c.address); wait.count() > 0) {
    co_return co_await limited(c, req, wait);
  }
  co_return co_await fail(c, req, 401, code);
}

Awaitable<Next> RelayImpl::route(Conn& c, HttpRequest& req) {
  const std::string& p = req.path;
  // A connection over its address's rate serves only the event stream of a held
  // session: the host ends its session on any refusal there, and retries the rest.
  if (c.over_rate && p != "/v1/host/events") {
    if (auto wait = conn_rate_.Take(c.address); wait.count() > 0) {
      co_return co_await limited(c, req, wait);
    }
    c.over_rate = false;
  }
  auto method = [&](const char* m) { return req.method == m; };
  if (p == "/v1/host/claim") {
    if (!method("POST")) co_return co_await fail(c, req, 405, "method_not_allowed");
    co_return co_await claim(c, req);
  }
  if (p == "/v1/host/sessions/start") {
    if (!method("POST")) co_return co_await fail(c, req, 405, "method_not_allowed");
    co_return co_await sessionStart(c, req);
  }
  if (p == "/v1/host/sessions/end") {
    if (!method("POST")) co_return co_await fail(c, req, 405, "method_not_allowed");
    co_return co_await sessionEnd(c, req);
  }
  if (p == "/v1/host/events") {
    if (!method("GET")) co_return co_await fail(c, req, 405, "method_not_allowed");
    co_return co_await events(c, req);
  }
  if (p == "/v1/tunnel/host") {
    if (!method("GET") || !req.upgrade) co_return co_await fail(c, req, 400, "upgrade_required");
    co_return co_await hostTunnel(c, req);
  }
  if (p.rfind("/v1/operator/", 0) == 0 || p == "/v1/tunnel/operator") {
    co_return co_await operatorRequest(c, req);
  }
  if (auto wait = unauth_rate_.Take(c.address); wait.count() > 0) {
    co_return co_await limited(c, req, wait);
  }
  co_return co_await fail(c, req, 404, "not_found");
}

Awaitable<void> RelayImpl::audit(std::string event, std::string peer_id, std::string actor,
                                 std::string address, std::string detail) {
  Log(event, {{"peer", peer_id}, {"by", actor}, {"from", address}, {"detail", detail}});
  store::AuditEntry e;
  e.at = std::chrono::time_point_cast<std::chrono::seconds>(Wall::now());
  e.event = std::move(event);
  e.peer_id = std::move(peer_id);
  e.actor = std::move(actor);
  e.address = std::move(address);
  e.detail = std::move(detail);
  auto* st = store_.get();
  auto q1 = [st, e] { return st->AppendAudit(e); };
  Status s = co_await db(q1);
  if (!s) Log("audit_failed", {{"error", s.error().message()}});
}

}  // namespace vq::relay
