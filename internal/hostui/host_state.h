// The host's persisted record of one invitation: its relay credential, whether the
// claim went through, the last session number, and what binds it to the invitation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/proto/invitation.h"

namespace vq::hostui {

// host_state.json, keys in this order.
struct HostState {
  std::string PeerID;               // "peer_id"
  std::string RelayURL;             // "relay_url", canonical
  std::string TLSPin;               // "tls_pin", normalised, may be empty
  std::string InviteFingerprint;    // "invite_fingerprint", left out when empty
  std::string HostToken;            // "host_token"
  bool Claimed = false;             // "claimed"
  std::int64_t LastSessionSeq = 0;  // "last_session_seq"
  bool operator==(const HostState&) const = default;
};

// Indented by two blanks, keys in declaration order, one final line feed.
std::string encodeHostState(const HostState& s);
// Lenient: unknown keys ignored, absent keys zero; bad JSON or a wrong type fails.
Result<HostState> decodeHostState(std::string_view text);

// Reads the record at `state_file`: found false (and no error) when the file or its
// directory does not exist.
struct LoadedHostState {
  bool found = false;
  HostState state;
};
Result<LoadedHostState> loadHostState(const std::string& state_file);
// Replaces the record at `state_file` atomically (0600, directory 0700), first
// removing the temporary files that saves killed midway left in its folder. Called
// only while holding the folder's session lock (the start-up task of a session, or
// a test in its place): another save into the folder cannot be under way then.
Status saveHostState(const std::string& state_file, const HostState& s);

// Whether a stored record belongs to `inv`; the error names the first mismatch.
Status verifyHostStateBinding(const HostState& stored, const proto::Invitation& inv);

}  // namespace vq::hostui
