// The operator's view of its peers: the relay's GET /v1/operator/peers reply read
// into rows, and the rows shown as a table for people or as JSON for scripts.
//
//   auto rows = opclient::DecodePeerList(body);          // outside input: bounded, typed
//   std::fputs(opclient::FormatPeerTable(*rows).c_str(), stdout);
//   std::puts(opclient::EncodePeerListJSON(*rows).c_str());
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace vq::opclient {

struct PeerRow {
  std::string PeerID;                 // "peer_id"
  std::string Operator;               // "operator": who registered the invitation
  std::string State;                  // "state": invited, claimed, active, ended, revoked, expired
  std::string InviteExpiresAt;        // "invite_expires_at"
  std::string SessionID;              // "session_id", empty without a session
  std::int64_t SessionSeq = 0;        // "session_seq"
  std::string ExpiresAt;              // "expires_at" of the session
  std::int64_t RemainingSeconds = 0;  // "remaining_seconds" of the session
  bool HostOnline = false;            // "host_online": its event stream is held now
  std::string ClaimedFrom;            // "claimed_from": the address the claim came from

  bool operator==(const PeerRow&) const = default;
};

// More rows than a relay reply may carry; the reply itself is read at most 1 MiB.
inline constexpr std::size_t kMaxPeerRows = 10000;

// {"peers":[{...}, ...]}, read leniently (unknown keys ignored) but typed: a row
// that is not an object or a field of the wrong type refuses the whole reply.
Result<std::vector<PeerRow>> DecodePeerList(std::string_view text);

// The same rows written back in the reply's own form, keys in the order above.
std::string EncodePeerListJSON(const std::vector<PeerRow>& rows);

// "1h02m", "5m07s", "45s", "3d04h"; "-" for nothing left.
std::string FormatRemaining(std::int64_t seconds);

// One header line and one line per row, columns padded to their widest cell (a
// CJK character counts two columns). The relay's texts are shown with every control
// character and invalid byte replaced, so a reply cannot drive the terminal.
std::string FormatPeerTable(const std::vector<PeerRow>& rows);

}  // namespace vq::opclient
