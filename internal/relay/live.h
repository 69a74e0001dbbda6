// What the relay holds in memory for a peer while its host is connected: the event
// stream, the operator tunnels waiting for the host to dial back, the tunnels
// spliced. The rows of the store are the truth; this is only who is connected.
//
// The registry is split into shards by peer, each with its own lock, and every peer
// has its own lock for its streams and tunnels: a dial or an end touches one peer,
// and wakes one event stream (by posting to that stream's strand), never all.
//
// Thread safety: PeerRegistry from any thread. A PeerLive's fields under its mu; a
// HeldStream's queue and flags only on its own strand (through Push and Close, which
// post there).
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/relay/tls_stream.h"

namespace vq::relay {

// A host's event stream, served by its connection's coroutine on `strand`.
class HeldStream : public std::enable_shared_from_this<HeldStream> {
 public:
  HeldStream(asio::any_io_executor strand, std::string session_id, std::shared_ptr<TlsStream> tls,
             std::int64_t serial = 0)
      : strand_(strand),
        wake_(strand),
        session_id_(std::move(session_id)),
        serial_(serial),
        tls_(std::move(tls)) {}

  // Queues one event chunk and wakes the stream.
  void Push(std::string chunk);
  // Ends the stream: with a last "end" event of that reason, or silently (the host
  // takes it for a lost stream and comes back).
  void Close(std::optional<std::string> end_reason);

  const std::string& SessionID() const { return session_id_; }
  // Which of this relay's streams it is, as the peer's row names it in a fleet.
  std::int64_t Serial() const { return serial_; }
  const asio::any_io_executor& Strand() const { return strand_; }

  // On the strand, for the stream's own loop.
  std::deque<std::string>& Queue() { return queue_; }
  bool Closing() const { return closing_; }
  asio::steady_timer& Wake() { return wake_; }
  TlsStream& Tls() { return *tls_; }

 private:
  asio::any_io_executor strand_;
  asio::steady_timer wake_;
  std::string session_id_;
  std::int64_t serial_;
  std::shared_ptr<TlsStream> tls_;
  std::deque<std::string> queue_;
  bool closing_ = false;
};

// An operator's tunnel request waiting for the host's tunnel.
struct PendingTunnel : std::enable_shared_from_this<PendingTunnel> {
  PendingTunnel(asio::any_io_executor strand, std::string id, std::string session)
      : strand(strand), wake(strand), tunnel_id(std::move(id)), session_id(std::move(session)) {}
  asio::any_io_executor strand;  // the operator connection's
  asio::steady_timer wake;       // on strand: cancelled when something happened
  std::string tunnel_id;
  std::string session_id;
  std::chrono::steady_clock::time_point asked = std::chrono::steady_clock::now();
  // Under the peer's mu:
  bool dialled = false;    // the "dial" went to a stream
  bool taken = false;      // a host tunnel answered it
  bool abandoned = false;  // the operator's side gave up
  bool cancelled = false;  // the session ended
  std::shared_ptr<TlsStream> host;
  std::string host_leftover;

  void Signal();  // wakes the operator's side
};

struct PeerLive {
  Mutex mu;
  std::shared_ptr<HeldStream> stream VQ_GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<PendingTunnel>> pending VQ_GUARDED_BY(mu);
  std::vector<std::weak_ptr<TlsStream>> tunnel_legs VQ_GUARDED_BY(mu);
  int tunnels VQ_GUARDED_BY(mu) = 0;
  int users VQ_GUARDED_BY(mu) = 0;  // handlers holding this entry
};

class PeerRegistry {
 public:
  // The entry of a peer, made when there is none; the caller holds it (Release).
  std::shared_ptr<PeerLive> Acquire(const std::string& peer_id);
  // Lets go of an entry; it is dropped once nobody holds it and it holds nothing.
  void Release(const std::string& peer_id, const std::shared_ptr<PeerLive>& live);
  // The entry, when there is one (not held: for a look).
  std::shared_ptr<PeerLive> Find(const std::string& peer_id);
  // Every entry (a copy of the pointers, each shard locked in turn).
  std::vector<std::pair<std::string, std::shared_ptr<PeerLive>>> All();

 private:
  struct Shard {
    Mutex mu;
    std::unordered_map<std::string, std::shared_ptr<PeerLive>> peers VQ_GUARDED_BY(mu);
  };
  static constexpr std::size_t kShards = 64;
  std::array<Shard, kShards> shards_;
};

// Holds a registry entry for the scope of a handler.
class LiveRef {
 public:
  LiveRef(PeerRegistry& reg, std::string peer_id)
      : reg_(reg), peer_id_(std::move(peer_id)), live_(reg_.Acquire(peer_id_)) {}
  ~LiveRef() { reg_.Release(peer_id_, live_); }
  LiveRef(const LiveRef&) = delete;
  LiveRef& operator=(const LiveRef&) = delete;
  PeerLive* operator->() const { return live_.get(); }
  PeerLive& operator*() const { return *live_; }

 private:
  PeerRegistry& reg_;
  std::string peer_id_;
  std::shared_ptr<PeerLive> live_;
};

}  // namespace vq::relay
