#include "tools/dev-relay/registry.h"

#include <nlohmann/json.hpp>

#include "internal/base/rfc3339.h"
#include "internal/proto/atomic_file.h"
#include "tools/cliutil/cliutil.h"

namespace vq::devrelay {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

Status SaveRegistry(const std::string& path, const Peers& peers) {
  ojson list = ojson::array();
  for (const auto& [id, p] : peers) {
    ojson j;
    j["peer_id"] = p.id;
    j["claim_digest"] = p.claim_digest;
    j["invite_expires_at"] = rfc3339::FormatUTC(p.invite_expires);
    j["claimed"] = p.claimed;
    j["host_digest"] = p.host_digest;
    j["last_seq"] = p.last_seq;
    if (p.active) {
      j["session"] = ojson{{"session_id", p.session_id},
                           {"session_seq", p.session_seq},
                           {"ticket_cipher", p.ticket},
                           {"expires_at", rfc3339::FormatUTC(p.session_expires)}};
    }
    list.push_back(std::move(j));
  }
  return proto::WriteFileAtomic(path, ojson{{"peers", list}}.dump(2) + "\n", 0600);
}

Result<Peers> LoadRegistry(const std::string& path) {
  auto text = cliutil::ReadSecretFile(path);
  if (!text) {
    if (text.error().kind() == ErrorKind::not_found) return Peers{};
    return text.error();
  }
  json in = json::parse(*text, nullptr, false);
  if (!in.is_object() || !in.contains("peers") || !in["peers"].is_array()) {
    return Error(path + " is not a relay state file");
  }
  Peers peers;
  try {
    for (const auto& j : in["peers"]) {
      Peer p;
      p.id = j.at("peer_id").get<std::string>();
      p.claim_digest = j.at("claim_digest").get<std::string>();
      auto exp = rfc3339::Parse(j.at("invite_expires_at").get<std::string>());
      if (!exp) return Error("state.json: bad invite_expires_at");
      p.invite_expires = *exp;
      p.claimed = j.at("claimed").get<bool>();
      p.host_digest = j.at("host_digest").get<std::string>();
      p.last_seq = j.at("last_seq").get<std::int64_t>();
      if (j.contains("session")) {
        const auto& s = j["session"];
        auto sexp = rfc3339::Parse(s.at("expires_at").get<std::string>());
        if (!sexp) return Error("state.json: bad session expires_at");
        p.active = true;
        p.session_id = s.at("session_id").get<std::string>();
        p.session_seq = s.at("session_seq").get<std::int64_t>();
        p.ticket = s.at("ticket_cipher").get<std::string>();
        p.session_expires = *sexp;
      }
      peers[p.id] = std::move(p);
    }
  } catch (const json::exception& e) {
    return Error(std::string("state.json: ") + e.what());
  }
  return peers;
}

}  // namespace vq::devrelay
