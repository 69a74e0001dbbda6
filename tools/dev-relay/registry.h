// The dev relay's registry: the peers it knows, each with its host-token digest and
// current session, and their record in state.json. Tokens are kept only as digests.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/conn.h"
#include "internal/base/result.h"
#include "internal/tlscfg/tls_conn.h"

namespace vq::devrelay {

// One host event stream. Its serving thread writes what is queued here.
struct Stream {
  std::uint64_t id = 0;
  std::string session_id;
  std::deque<std::string> out;
  bool closing = false;  // write what is queued, then end the stream
};

struct PendingTunnel {
  std::shared_ptr<tlscfg::TlsConn> host;  // set when the host's tunnel arrived
  std::string host_buffered;              // what the host sent behind its request
};

struct Peer {
  std::string id;
  std::string claim_digest;
  std::chrono::system_clock::time_point invite_expires;
  bool claimed = false;
  std::string host_digest;
  std::int64_t last_seq = 0;
  // The current session.
  bool active = false;
  std::string session_id;
  std::int64_t session_seq = 0;
  std::string ticket;
  std::chrono::system_clock::time_point session_expires;
  std::uint64_t session_gen = 0;  // raised whenever the session changes or ends

  // Live state, never saved.
  std::shared_ptr<Stream> stream;
  std::map<std::string, std::shared_ptr<PendingTunnel>> pending;
  std::vector<std::weak_ptr<Conn>> bridged;
};

using Peers = std::map<std::string, Peer>;

// Writes the peers' lasting part to `path` (0600, atomically).
Status SaveRegistry(const std::string& path, const Peers& peers);
// The peers saved in `path`; none when there is no such file.
Result<Peers> LoadRegistry(const std::string& path);

}  // namespace vq::devrelay
