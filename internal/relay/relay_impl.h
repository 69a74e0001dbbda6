// The relay's server, shared by its files: relay.cpp (listeners, connections,
// request reading and routing), host_api.cpp, operator_api.cpp, tunnel.cpp (the
// splice), admin.cpp (metrics, health, recheck).
//
// Each connection is one coroutine on a strand of its own; every handler runs
// there. What crosses connections goes through the PeerRegistry (one peer's lock)
// and through posts to the other connection's strand.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/task_group.h"
#include "internal/relay/http.h"
#include "internal/relay/identity.h"
#include "internal/relay/limits.h"
#include "internal/relay/live.h"
#include "internal/relay/metrics.h"
#include "internal/relay/relay.h"
#include "internal/relay/tls_stream.h"

namespace vq::relay {

using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

enum class Next { keep, close, handed_over };

// The "dial" event of one tunnel.
std::string DialChunk(const std::string& tunnel_id, const std::string& session_id);

// What a stream held for `session` does once its peer's row was read again (`p`;
// nullptr: the row is gone): go on, or end, with the "end" event of `reason` or
// closed without one.
struct StreamEnding {
  bool end = false;
  std::optional<std::string> reason;
};
StreamEnding EndingOf(const store::Peer* p, const std::string& session,
                      std::chrono::system_clock::time_point now);

struct Conn {
  Conn(std::shared_ptr<TlsStream> t, asio::any_io_executor s)
      : tls(std::move(t)),
        strand(s),
        address(tls->Address()),
        deadline(s, [p = tls.get()] { p->Kill(); }) {}
  std::shared_ptr<TlsStream> tls;
  asio::any_io_executor strand;
  std::string address;
  // Declared after tls, whose stream it kills: gone first.
  Deadline deadline;
  // The address opened connections faster than its rate when this one came.
  bool over_rate = false;
  // Bytes read behind the last request (pipelined, or a tunnel's first bytes).
  std::string carry;
};

struct Listener {
  ListenerOptions opt;
  Identity identity;
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<tcp::acceptor> acceptor;
  ListenerInfo info;
};

class RelayImpl final : public Relay {
 public:
  RelayImpl(Options o, std::shared_ptr<store::Store> st);
  ~RelayImpl() override;
  Status Init();

  std::vector<ListenerInfo> Listeners() const override;
  std::string URL() const override;
  std::string AdminURL() const override { return admin_url_; }
  void Drain() override;

  // relay.cpp
  Awaitable<void> acceptLoop(Listener* l);
  Awaitable<void> serveConn(tcp::socket socket, Listener* l);
  Awaitable<std::optional<HttpRequest>> readRequest(Conn& c);
  Awaitable<Next> route(Conn& c, HttpRequest& req);
  Awaitable<Status> send(Conn& c, std::string_view bytes);
  Awaitable<Next> reply(Conn& c, const HttpRequest& req, int status, std::string body);
  Awaitable<Next> fail(Conn& c, const HttpRequest& req, int status, const std::string& code,
                       const HeaderList& extra = {});
  // A request that failed its authentication: 401 with `code`, or 429 once the
  // address has used up its unauthenticated requests.
  Awaitable<Next> refuseAuth(Conn& c, const HttpRequest& req, const std::string& code);
  Awaitable<Next> limited(Conn& c, const HttpRequest& req, std::chrono::seconds retry);
  bool keepAlive(const HttpRequest& req) const { return req.keep_alive && !draining_; }

  // Runs a store call on the store's pool; resumes on the caller's strand. The call
  // is taken by reference, never as a temporary: GCC 12 destroys a lambda
  // temporary of a co_await expression twice.
  template <typename F>
  Awaitable<std::invoke_result_t<F&>> db(F& f) {
    using R = std::invoke_result_t<F&>;
    std::function<R()> fn(f);
    std::optional<R> out =
        co_await asio::co_spawn(store_pool_, runOn<R>(std::move(fn)), asio::use_awaitable);
    co_return std::move(*out);
  }
  template <typename R>
  static Awaitable<std::optional<R>> runOn(std::function<R()> f) {
    co_return std::optional<R>(f());
  }
  // One audit row and its log line; awaited where the event was acknowledged.
  Awaitable<void> audit(std::string event, std::string peer_id, std::string actor,
                        std::string address, std::string detail);

  // host_api.cpp
  Awaitable<Next> claim(Conn& c, HttpRequest& req);
  Awaitable<Next> sessionStart(Conn& c, HttpRequest& req);
  Awaitable<Next> sessionEnd(Conn& c, HttpRequest& req);
  Awaitable<Next> events(Conn& c, HttpRequest& req);
  Awaitable<Next> hostTunnel(Conn& c, HttpRequest& req);
  // The peer whose host token the request carries; empty when none (an unknown
  // peer, a wrong token). A store failure is an error.
  Awaitable<Result<std::optional<store::Peer>>> hostPeer(const HttpRequest& req,
                                                         const std::string& peer_id);
  Awaitable<void> holdStream(Conn& c, const std::shared_ptr<HeldStream>& s, std::string peer_id,
                             Wall::time_point expires);
  // True while the peer's session (session_id, or the current one when empty) is
  // active and not expired; an expired one is ended on the way.
  Awaitable<bool> sessionLive(const store::Peer& p, const std::string& session_id);
  Awaitable<void> expireSession(std::string peer_id, std::string session_id);
  // The connected side of a session that ended: its stream gets `reason` as its
  // "end" (none: closed without one), its tunnels are cut, its waiting dials fail.
  void endLive(const std::string& peer_id, const std::string& session_id,
               std::optional<std::string> reason);

  // nodes.cpp: who holds which stream, told to the other nodes of a fleet through
  // the store, and this node's heartbeat on a thread of its own.
  bool inFleet() const { return !opt_.node_id.empty(); }
  // The rows say that this stream holds the peer's stream (hold) or no longer does.
  Awaitable<void> holdInStore(std::string peer_id, std::string session_id, std::int64_t serial);
  Awaitable<void> releaseInStore(std::string peer_id, std::int64_t serial);
  // The fleet's nodes and until when each runs; empty alone, or when the store fails.
  Awaitable<std::map<std::string, Wall::time_point>> aliveNodes();
  // Whether the host of `p` holds an event stream of its current session: here, or
  // on a node whose heartbeat in `alive` is still good.
  bool hostOnline(const store::Peer& p, const std::map<std::string, Wall::time_point>& alive,
                  Wall::time_point now);
  Status startHeartbeat();
  void stopHeartbeat();
  void heartbeatLoop();
  void beat();
  // Retries the rows whose write failed, as what this relay holds now says.
  void syncUnsynced();

  // operator_api.cpp
  Awaitable<Result<std::optional<store::Operator>>> operatorOf(const HttpRequest& req);
  Awaitable<Next> operatorRequest(Conn& c, HttpRequest& req);
  Awaitable<Next> invitations(Conn& c, HttpRequest& req, const store::Operator& op);
  Awaitable<Next> opSession(Conn& c, HttpRequest& req, const store::Operator& op);
  Awaitable<Next> opPeers(Conn& c, HttpRequest& req, const store::Operator& op);
  Awaitable<Next> opEnd(Conn& c, HttpRequest& req, const store::Operator& op);
  Awaitable<Next> opRevoke(Conn& c, HttpRequest& req, const store::Operator& op);
  Awaitable<Next> opTunnel(Conn& c, HttpRequest& req, const store::Operator& op);
  // The peer, if this operator may see it.
  Awaitable<Result<std::optional<store::Peer>>> visiblePeer(const store::Operator& op,
                                                            const std::string& peer_id);

  // tunnel.cpp
  Awaitable<void> splice(std::shared_ptr<TlsStream> op, std::string op_first,
                         std::shared_ptr<TlsStream> host, std::string host_first);
  Awaitable<void> pump(std::shared_ptr<TlsStream> from, std::shared_ptr<TlsStream> to,
                       std::string first, std::atomic<std::uint64_t>& counter);

  // admin.cpp
  Awaitable<void> adminLoop();
  Awaitable<void> serveAdmin(tcp::socket socket);
  Awaitable<std::string> adminReply(const HttpRequest& req);
  Awaitable<void> recheck(std::vector<std::string> peer_ids);

  // feed.cpp: the store's change feed on a thread of its own.
  Status startFeed();
  void stopFeed();
  void watchFeed();
  // Ends what this relay holds of the peers whose rows changed (all: every peer it
  // holds a stream of); from the feed's thread.
  void actOnChanges(const store::PeerChanges& ch);

  Options opt_;
  std::shared_ptr<store::Store> store_;
  Metrics metrics_;
  RateLimiter conn_rate_;
  RateLimiter unauth_rate_;
  ConnCounter conns_;
  PeerRegistry peers_;
  std::atomic<bool> draining_{false};
  std::atomic<bool> drained_{false};
  std::string admin_url_;

  // One context per I/O thread, each connection on one of them in turn: a thread
  // runs its own connections' handlers and never wakes another for them (one shared
  // context signals an idle thread for nearly every handler). After everything
  // their coroutines use, so that frames still held at destruction find their state.
  std::vector<std::unique_ptr<asio::io_context>> iocs_;
  std::atomic<std::size_t> next_ioc_{0};
  asio::io_context& ioc() { return *iocs_.front(); }
  // The context of the next accepted connection.
  asio::io_context& nextContext() {
    return *iocs_[next_ioc_.fetch_add(1, std::memory_order_relaxed) % iocs_.size()];
  }
  std::vector<Listener> listeners_;
  std::unique_ptr<tcp::acceptor> admin_;
  std::vector<std::thread> threads_;
  std::unique_ptr<store::ChangeFeed> feed_;
  // After the feed it reads: joined (stopFeed, or the destructor) before it goes.
  TaskGroup feed_group_;

  std::atomic<std::int64_t> next_stream_serial_{0};
  Mutex beat_mu_;
  CondVar beat_cv_;
  bool beat_stop_ VQ_GUARDED_BY(beat_mu_) = false;
  bool beat_failing_ VQ_GUARDED_BY(beat_mu_) = false;
  // Streams (peer, serial) whose hold or release did not reach the store (it was
  // away): retried with each heartbeat until they do. At most the streams this
  // relay opened or closed while the store was failing.
  std::set<std::pair<std::string, std::int64_t>> unsynced_ VQ_GUARDED_BY(beat_mu_);
  // After what its thread uses.
  TaskGroup beat_group_;
  // Before iocs_ in destruction: a store call in flight finishes before the frame
  // waiting for it goes.
  asio::thread_pool store_pool_{4};
};

}  // namespace vq::relay
