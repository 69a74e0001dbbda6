// The relay tunnel: one TLS connection to the relay that, after the relay's HTTP/1.1
// upgrade (internal/relayproto), carries one raw SSH connection between the operator
// and the host.
//
//   auto conn = sshcore::DialRelayTunnel(ctx, *dialer, host_token,
//                                        "/v1/tunnel/host?" + query);
//   if (!conn) { if (auto* api = errors::As<relayproto::APIError>(conn.error())) ... }
//   // serve SSH on *conn; sshcore::ForceCloseConn(*conn) ends it from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/relayproto/tunnel_upgrade.h"
#include "internal/sshcore/buffered_conn.h"  // ForceCloseConn
#include "internal/tlscfg/dialer.h"

namespace vq::sshcore {

// Opens a tunnel (relayproto::UpgradeTunnel, with its retry of a relay that is busy)
// and hands back its byte stream: what the relay sent behind its 101 head first. The
// connection comes back with no deadline and no cancellation hook: the caller owns
// it. Errors are UpgradeTunnel's.
Result<std::shared_ptr<Conn>> DialRelayTunnel(const Context& ctx,
                                              const tlscfg::EndpointDialer& dialer,
                                              std::string_view bearer_token,
                                              std::string_view target,
                                              const relayproto::TunnelTimings& timings = {});

}  // namespace vq::sshcore
