#include "internal/sshcore/tunnel.h"

#include "internal/sshcore/buffered_conn.h"

namespace vq::sshcore {

Result<std::shared_ptr<Conn>> DialRelayTunnel(const Context& ctx,
                                              const tlscfg::EndpointDialer& dialer,
                                              std::string_view bearer_token,
                                              std::string_view target,
                                              const relayproto::TunnelTimings& timings) {
  VQ_ASSIGN_OR_RETURN(relayproto::Upgraded up,
                      relayproto::UpgradeTunnel(ctx, dialer, bearer_token, target, timings));
  return std::shared_ptr<Conn>(
      std::make_shared<bufferedConn>(std::move(up.conn), std::move(up.buffered)));
}

}  // namespace vq::sshcore
