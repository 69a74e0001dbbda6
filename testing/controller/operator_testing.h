// The operator's side of a test session: once the host has started its session at
// the test relay, the operator opens the sealed ticket from that start request and
// trusts the host key it names, as the real operator's tool does.
#pragma once

#include <memory>
#include <string>

#include "internal/base/base64url.h"
#include "internal/base/result.h"
#include "internal/operatorlib/operatorlib.h"
#include "internal/proto/invitation.h"
#include "internal/proto/records.h"
#include "testing/relay/relay.h"
#include "testing/sshclient/sshclient.h"

namespace vq::hostui::testing {

struct OperatorSide {
  std::string session_id;
  std::unique_ptr<vq::testing::OpenSshClient> client;
};

// From the first session start the relay received.
inline Result<OperatorSide> OperatorOfFirstStart(testrelay::Relay& relay,
                                                 const proto::Invitation& inv) {
  auto starts = relay.RequestsTo(testrelay::Endpoint::session_start);
  if (starts.empty()) return Error("no session start reached the relay");
  auto start = proto::DecodeHostSessionStartRequest(starts.front().body);
  if (!start) return start.error();
  auto ticket =
      operatorlib::OpenTicket(inv.PairKey, inv.PeerID, start->SessionID, start->TicketCipher);
  if (!ticket) return ticket.error();
  auto host_key = base64url::Decode(ticket->HostPubKey);
  if (!host_key) return host_key.error();
  auto client = vq::testing::OpenSshClient::Create(*host_key);
  if (!client) return client.error();
  return OperatorSide{start->SessionID, std::move(*client)};
}

}  // namespace vq::hostui::testing
