// The admin listener: plain HTTP on loopback (by default) for /metrics, /healthz and
// the recheck that the sub-commands changing the store directly ask for.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "internal/relay/bodies.h"
#include "internal/relay/log.h"
#include "internal/relay/relay_impl.h"

namespace vq::relay {

Awaitable<void> RelayImpl::adminLoop() {
  for (;;) {
    auto [ec, socket] = co_await admin_->async_accept(asio::make_strand(nextContext()), kTuple);
    if (draining_ || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      asio::steady_timer t(ioc(), std::chrono::milliseconds(50));
      co_await t.async_wait(kTuple);
      continue;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serveAdmin(std::move(socket)), asio::detached);
  }
}

Awaitable<void> RelayImpl::serveAdmin(tcp::socket socket) {
  // One request per connection, under one deadline.
  asio::steady_timer deadline(socket.get_executor());
  deadline.expires_after(opt_.limits.head_time + opt_.limits.body_time);
  int fd = socket.native_handle();
  deadline.async_wait([fd](boost::system::error_code ec) {
    if (!ec) ::shutdown(fd, SHUT_RDWR);
  });
  RequestReader rr(HttpLimits{opt_.limits.head_bytes, opt_.limits.body_bytes});
  char buf[4096];
  auto st = RequestReader::State::more;
  while (st == RequestReader::State::more) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
    if (ec || n == 0) co_return;
    st = rr.Feed(std::string_view(buf, n));
  }
  std::string out;
  if (st != RequestReader::State::done) {
    out = ErrorReply(400, "bad_request", false);
  } else {
    HttpRequest req = rr.Take();
    out = co_await adminReply(req);
  }
  co_await asio::async_write(socket, asio::buffer(out), kTuple);
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  deadline.cancel();
}

Awaitable<std::string> RelayImpl::adminReply(const HttpRequest& req) {
  if (req.path == "/healthz" && req.method == "GET") {
    co_return Reply(200, "text/plain", "ok\n", false);
  }
  if (req.path == "/metrics" && req.method == "GET") {
    auto* st = store_.get();
    auto q1 = [st] { return st->ListPeers(std::nullopt); };
    auto peers = co_await db(q1);
    std::int64_t active = 0;
    auto now = Wall::now();
    if (peers) {
      for (const auto& p : *peers)
        active += p.session_active && !p.revoked && now < p.session_expires_at;
    }
    co_return Reply(200, "text/plain; version=0.0.4", metrics_.Text(active), false);
  }
  if (req.path == "/v1/admin/recheck" && req.method == "POST") {
    auto ids = DecodeRecheckBody(req.body);
    if (!ids) co_return ErrorReply(400, "bad_request", false);
    co_await recheck(std::move(*ids));
    co_return JsonReply(200, "{}", false);
  }
  co_return ErrorReply(404, "not_found", false);
}

Awaitable<void> RelayImpl::recheck(std::vector<std::string> peer_ids) {
  if (peer_ids.empty()) {
    for (auto& [id, live] : peers_.All()) peer_ids.push_back(id);
  }
  auto* st = store_.get();
  for (const auto& id : peer_ids) {
    auto live = peers_.Find(id);
    if (!live) continue;
    std::string held;
    {
      MutexLock lk(live->mu);
      if (live->stream) held = live->stream->SessionID();
    }
    auto q2 = [st, id] { return st->GetPeer(id); };
    auto p = co_await db(q2);
    if (!p) continue;
    if (!*p || (*p)->revoked) {
      endLive(id, "", std::nullopt);
      continue;
    }
    // Without a stream, what is left of the session (tunnels, waiting dials) goes
    // with it.
    StreamEnding ending = EndingOf(&**p, held.empty() ? (*p)->session_id : held, Wall::now());
    if (ending.end) endLive(id, held, ending.reason);
  }
}

}  // namespace vq::relay
