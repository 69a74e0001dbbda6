// The SSH server of one relay tunnel.
//
// The host never listens: every tunnel the host dials to the relay carries one SSH
// connection in which the host is the server. ServeOneSSHConn serves that connection
// for as long as it lasts: it authenticates the operator (user "quillan", the one
// public key of the invitation, public-key authentication only, at most 2 failed
// attempts), answers global requests, accepts session channels only (at most
// kMaxSessionChannels at once) and hands each to the session's services as a shell,
// a command, SFTP or a screenshot exchange.
//
// Threads: the calling thread owns the libssh session (handshake, channel loop, both
// callbacks) and carries the tunnel to libssh's socket in the same loop (a
// connection without a non-blocking face gets two pump threads for that instead);
// every channel's work runs on worker threads that never call libssh. All of them
// are joined before ServeOneSSHConn returns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/sshcore/host_key.h"
#include "internal/sshcore/session.h"

namespace vq::sshcore {

// The only user name that may log in.
inline constexpr const char* kOperatorUser = "quillan";
// Failed authentication attempts after which the connection is cut (a first "none"
// probe does not count).
inline constexpr int kMaxAuthFailures = 2;
// Session channels a connection may hold at once, as many as OpenSSH's server grants
// by default: a channel holds its place from its open until the client has closed it
// and its work has returned. Further opens are refused (resource shortage, "too many
// session channels") and the connection goes on.
inline constexpr int kMaxSessionChannels = 10;

struct ServerTimings {
  // Key exchange and authentication together.
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(20);
};

struct ServeOptions {
  // The session's host key (one for every tunnel of the session). Required.
  std::shared_ptr<HostKey> host_key;
  // The operator's public key in SSH wire form (the invitation's 51-byte ed25519
  // blob). The offered key must equal it byte for byte.
  std::string operator_key;
  // What session channels may become, built once by the host for the whole session
  // and shared by its connections; none refuses every channel's request.
  std::shared_ptr<const SessionServices> services;
  // Called once on the calling thread after a successful handshake, before any
  // channel is served. May be empty.
  std::function<void()> on_connected;
  // Called once on the calling thread at the very end, after every channel worker
  // returned; only when the handshake had succeeded. May be empty.
  std::function<void()> on_disconnected;
  ServerTimings timings;
};

// Serves one SSH connection over `conn` until it ends; owns `conn` from the call on
// and always force-closes it. `ctx` firing cuts the connection at once. Returns
// when the connection is over and every channel's work has returned.
void ServeOneSSHConn(const Context& ctx, std::shared_ptr<Conn> conn, ServeOptions opts);

}  // namespace vq::sshcore
