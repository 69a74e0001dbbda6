#include "internal/relay/bodies.h"

#include <nlohmann/json.hpp>

#include "internal/base/rfc3339.h"
#include "internal/proto/invitation.h"

namespace vq::relay {
namespace {

using json = nlohmann::json;

Error bad(const char* what) { return Error(std::string("bad request body: ") + what); }

Result<json> object(std::string_view text) {
  json in = json::parse(text, nullptr, false);
  if (!in.is_object()) return bad("not a JSON object");
  return in;
}

Result<std::string> stringField(const json& in, const char* key) {
  auto it = in.find(key);
  if (it == in.end() || !it->is_string()) return bad(key);
  return it->get<std::string>();
}

}  // namespace

Result<InvitationBody> DecodeInvitationBody(std::string_view text) {
  VQ_ASSIGN_OR_RETURN(json in, object(text));
  InvitationBody b;
  VQ_ASSIGN_OR_RETURN(b.peer_id, stringField(in, "peer_id"));
  VQ_ASSIGN_OR_RETURN(b.claim_token, stringField(in, "claim_token"));
  VQ_ASSIGN_OR_RETURN(std::string expires, stringField(in, "expires_at"));
  auto t = rfc3339::Parse(expires);
  if (!proto::ValidateID(b.peer_id)) return bad("peer_id");
  if (b.claim_token.size() < 32 || b.claim_token.size() > 128) return bad("claim_token");
  if (!t) return bad("expires_at");
  b.expires_at = *t;
  return b;
}

Result<std::string> DecodePeerBody(std::string_view text) {
  VQ_ASSIGN_OR_RETURN(json in, object(text));
  VQ_ASSIGN_OR_RETURN(std::string id, stringField(in, "peer_id"));
  if (!proto::ValidateID(id)) return bad("peer_id");
  return id;
}

Result<std::vector<std::string>> DecodeRecheckBody(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  VQ_ASSIGN_OR_RETURN(json in, object(text));
  auto it = in.find("peer_ids");
  if (it == in.end()) return out;
  if (!it->is_array() || it->size() > 100000) return bad("peer_ids");
  for (const auto& v : *it) {
    if (!v.is_string() || !proto::ValidateID(v.get<std::string>())) return bad("peer_ids");
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace vq::relay
