// Host state: the record's file format, its atomic replacement and the binding check.
#include "internal/hostui/host_state.h"

#include "internal/base/constant_time.h"
#include "internal/filelock/filelock.h"
#include "internal/proto/atomic_file.h"
#include "internal/proto/fingerprint.h"
#include "internal/proto/json_fields.h"

namespace vq::hostui {

std::string encodeHostState(const HostState& s) {
  proto::json::Value v = proto::json::Value::object();
  v["peer_id"] = s.PeerID;
  v["relay_url"] = s.RelayURL;
  v["tls_pin"] = s.TLSPin;
  if (!s.InviteFingerprint.empty()) v["invite_fingerprint"] = s.InviteFingerprint;
  v["host_token"] = s.HostToken;
  v["claimed"] = s.Claimed;
  v["last_session_seq"] = s.LastSessionSeq;
  return proto::json::WriteIndented(v, 2) + "\n";
}

Result<HostState> decodeHostState(std::string_view text) {
  HostState s;
  VQ_TRY(proto::json::Decode(text, proto::json::Keys::lenient, proto::json::Rest::refuse,
                             {{"peer_id", &s.PeerID},
                              {"relay_url", &s.RelayURL},
                              {"tls_pin", &s.TLSPin},
                              {"invite_fingerprint", &s.InviteFingerprint},
                              {"host_token", &s.HostToken},
                              {"claimed", &s.Claimed},
                              {"last_session_seq", &s.LastSessionSeq}}));
  return s;
}

Result<LoadedHostState> loadHostState(const std::string& state_file) {
  auto data = filelock::ReadShared(state_file);
  if (!data) {
    if (errors::HasKind(data.error(), ErrorKind::not_found)) return LoadedHostState{};
    return data.error();
  }
  VQ_ASSIGN_OR_RETURN(HostState s, decodeHostState(*data));
  return LoadedHostState{true, std::move(s)};
}

Status saveHostState(const std::string& state_file, const HostState& s) {
  // Only the holder of the session lock saves, so a temporary file in the folder is
  // not a write under way but what a killed one left. One that will not go costs
  // nothing but room; it does not stop the save.
  (void)proto::RemoveStaleTemporaries(state_file);
  return proto::WriteFileAtomic(state_file, encodeHostState(s), 0600);
}

Status verifyHostStateBinding(const HostState& stored, const proto::Invitation& inv) {
  if (stored.PeerID != inv.PeerID) return Error("peer_id 不一致");
  auto stored_url = proto::ParseServerURL(stored.RelayURL);
  if (!stored_url) return Error("历史记录中继地址损坏");
  auto invite_url = proto::ParseServerURL(inv.RelayURL);
  if (!invite_url) return Error("当前邀请中继地址无效");
  if (stored_url->String() != invite_url->String()) return Error("中继服务器地址不一致");
  auto stored_pin = proto::NormalizePin(stored.TLSPin);
  if (!stored_pin) return Error("历史记录证书指纹损坏");
  auto invite_pin = proto::NormalizePin(inv.TLSPin);
  if (!invite_pin) return Error("当前邀请证书指纹无效");
  if (*stored_pin != *invite_pin) return Error("证书指纹不一致");
  // Records written before fingerprints existed are bound by address and pin alone.
  if (stored.InviteFingerprint.empty()) return Ok();
  VQ_ASSIGN_OR_RETURN(std::string fp, proto::ComputeInviteFingerprint(inv));
  if (fp.size() != stored.InviteFingerprint.size() ||
      !ConstantTimeEqual(fp, stored.InviteFingerprint)) {
    return Error("邀请指纹（5 元组）不一致");
  }
  return Ok();
}

}  // namespace vq::hostui
