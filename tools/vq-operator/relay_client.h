// The operator's side of the relay's API: register an invitation, read the current
// session's sealed ticket, end the session, list the operator's peers, revoke one,
// and open an operator tunnel that the relay bridges to the host's SSH server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/tlscfg/dialer.h"
#include "tools/vq-operator/peer_table.h"

namespace vq::opclient {

// A refusal by the relay, found with errors::As<RelayError>.
struct RelayError {
  int Status = 0;
  std::string Code;
};

// The current session as the relay keeps it; the relay cannot open the ticket.
struct SessionInfo {
  std::string PeerID;
  std::string SessionID;
  std::int64_t SessionSeq = 0;
  std::string TicketCipher;
  std::string ExpiresAt;
  std::int64_t RemainingSeconds = 0;
  bool HostOnline = false;
};

class RelayClient {
 public:
  // relay_url "https://host:port", pin the relay leaf's SHA-256 (empty: the
  // system's roots), operator_token the relay's operator credential.
  static Result<std::unique_ptr<RelayClient>> New(std::string_view relay_url, std::string_view pin,
                                                  std::string operator_token);

  Status RegisterInvitation(const Context& ctx, std::string_view peer_id,
                            std::string_view claim_token, std::string_view expires_at);
  Result<SessionInfo> Session(const Context& ctx, std::string_view peer_id);
  Status EndSession(const Context& ctx, std::string_view peer_id);
  // The peers this operator registered (an admin: every peer).
  Result<std::vector<PeerRow>> Peers(const Context& ctx);
  // Ends the peer's session with "peer_revoked" and has the relay refuse it from now on.
  Status Revoke(const Context& ctx, std::string_view peer_id);
  // A byte stream to the host's SSH server; the caller owns it.
  Result<std::shared_ptr<Conn>> OpenTunnel(const Context& ctx, std::string_view peer_id);

 private:
  RelayClient() = default;
  Result<std::string> Call(const Context& ctx, const std::string& method, const std::string& path,
                           const std::string& body);

  std::shared_ptr<tlscfg::EndpointDialer> dialer_;
  std::string base_;
  std::string token_;
};

// What a failed call means for the operator, in one line: the relay unreachable, its
// certificate not the pinned one, the token refused, the peer unknown, or the
// relay's own refusal. `relay_url` names the relay in the text when given.
std::string Explain(const Error& err, std::string_view relay_url = {});

}  // namespace vq::opclient
