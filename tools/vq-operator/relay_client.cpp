#include "tools/vq-operator/relay_client.h"

#include <nlohmann/json.hpp>

#include "internal/httpc/client.h"
#include "internal/proto/records.h"
#include "internal/relayproto/tunnel_upgrade.h"
#include "internal/sshcore/tunnel.h"

namespace vq::opclient {
namespace {

using json = nlohmann::json;

std::string QueryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A reply that came but cannot be read: the relay was reached, so this is no
// network failure.
Error BadReply(const Error& cause) {
  return Error::WrapWithDetail(RelayError{200, "bad_reply"}, "%w", cause);
}

Error Refused(int status, std::string code) {
  std::string msg = "relay HTTP " + std::to_string(status);
  if (!code.empty()) msg += " (" + code + ")";
  return Error::WithDetail(RelayError{status, std::move(code)}, msg);
}

}  // namespace

Result<std::unique_ptr<RelayClient>> RelayClient::New(std::string_view relay_url,
                                                      std::string_view pin,
                                                      std::string operator_token) {
  std::unique_ptr<RelayClient> c(new RelayClient());
  VQ_ASSIGN_OR_RETURN(c->dialer_,
                      tlscfg::NewEndpointDialer(relay_url, "", "", "", pin, std::nullopt, true));
  c->base_ = c->dialer_->PrimaryURL().String();
  c->token_ = std::move(operator_token);
  return c;
}

Result<std::string> RelayClient::Call(const Context& ctx, const std::string& method,
                                      const std::string& path, const std::string& body) {
  httpc::Client client(dialer_->HTTPTransport(), std::chrono::seconds(15));
  httpc::Request req;
  req.method = method;
  req.url = base_ + path;
  req.headers = {{"Authorization", "Bearer " + token_}};
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  req.body = body;
  VQ_ASSIGN_OR_RETURN(auto resp, client.Do(ctx, req));
  auto text = resp->ReadAtMost(1 << 20);
  int status = resp->Status();
  resp->Close();
  if (status != 200) {
    std::string code;
    if (text) {
      if (auto env = proto::DecodeErrorEnvelope(*text)) code = env->Code;
    }
    return Refused(status, code);
  }
  if (!text) return text.error();
  return *text;
}

Status RelayClient::RegisterInvitation(const Context& ctx, std::string_view peer_id,
                                       std::string_view claim_token, std::string_view expires_at) {
  json body = {{"peer_id", peer_id}, {"claim_token", claim_token}, {"expires_at", expires_at}};
  VQ_ASSIGN_OR_RETURN(auto text, Call(ctx, "POST", "/v1/operator/invitations", body.dump()));
  (void)text;
  return Ok();
}

Result<SessionInfo> RelayClient::Session(const Context& ctx, std::string_view peer_id) {
  VQ_ASSIGN_OR_RETURN(auto text,
                      Call(ctx, "GET", "/v1/operator/session?peer_id=" + QueryEscape(peer_id), ""));
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return BadReply(Error("the relay's session reply is not JSON"));
  SessionInfo s;
  auto str = [&](const char* k) {
    return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
  };
  s.PeerID = str("peer_id");
  s.SessionID = str("session_id");
  s.TicketCipher = str("ticket_cipher");
  s.ExpiresAt = str("expires_at");
  if (j.contains("session_seq") && j["session_seq"].is_number_integer()) {
    s.SessionSeq = j["session_seq"].get<std::int64_t>();
  }
  if (j.contains("remaining_seconds") && j["remaining_seconds"].is_number_integer()) {
    s.RemainingSeconds = j["remaining_seconds"].get<std::int64_t>();
  }
  s.HostOnline =
      j.contains("host_online") && j["host_online"].is_boolean() && j["host_online"].get<bool>();
  if (s.SessionID.empty() || s.TicketCipher.empty()) {
    return BadReply(Error("the relay's session reply lacks session_id or ticket_cipher"));
  }
  return s;
}

Status RelayClient::EndSession(const Context& ctx, std::string_view peer_id) {
  VQ_ASSIGN_OR_RETURN(auto text,
                      Call(ctx, "POST", "/v1/operator/end", json{{"peer_id", peer_id}}.dump()));
  (void)text;
  return Ok();
}

Result<std::vector<PeerRow>> RelayClient::Peers(const Context& ctx) {
  VQ_ASSIGN_OR_RETURN(auto text, Call(ctx, "GET", "/v1/operator/peers", ""));
  auto rows = DecodePeerList(text);
  if (!rows) return BadReply(rows.error());
  return rows;
}

Status RelayClient::Revoke(const Context& ctx, std::string_view peer_id) {
  VQ_ASSIGN_OR_RETURN(auto text,
                      Call(ctx, "POST", "/v1/operator/revoke", json{{"peer_id", peer_id}}.dump()));
  (void)text;
  return Ok();
}

Result<std::shared_ptr<Conn>> RelayClient::OpenTunnel(const Context& ctx,
                                                      std::string_view peer_id) {
  // The upgrade waits for the host to dial back, which the relay bounds itself.
  relayproto::TunnelTimings t;
  t.upgrade_deadline = std::chrono::seconds(40);
  auto conn = sshcore::DialRelayTunnel(ctx, *dialer_, token_,
                                       "/v1/tunnel/operator?peer_id=" + QueryEscape(peer_id), t);
  if (!conn) {
    if (const auto* api = errors::As<relayproto::APIError>(conn.error())) {
      return Refused(api->Status, api->Code);
    }
    return conn.error();
  }
  return *conn;
}

std::string Explain(const Error& err, std::string_view relay_url) {
  std::string where = relay_url.empty() ? "the relay" : "the relay at " + std::string(relay_url);
  const auto* r = errors::As<RelayError>(err);
  if (r == nullptr) {
    if (errors::HasKind(err, ErrorKind::certificate)) {
      return where + " does not show the pinned certificate (pin mismatch: " + err.message() +
             "); compare the pin with what \"vq-relay pin\" prints there";
    }
    return "cannot reach " + where + ": " + err.message();
  }
  const std::string& c = r->Code;
  if (c == "unknown_peer") {
    return where + " knows no such peer of yours (" + err.message() + ")";
  }
  if (r->Status == 401) {
    return where + " refused the operator token (" + err.message() +
           "): unauthorized; is it this relay's token, and is the operator still there?";
  }
  if (c == "peer_revoked") return "this peer has been revoked (" + err.message() + ")";
  if (c == "session_not_active") {
    return "no session is running for this invitation: the user has not started it, or it "
           "has ended (" +
           err.message() + ")";
  }
  if (c == "host_offline") {
    return "the host is not connected to the relay right now (" + err.message() + ")";
  }
  if (c == "host_dial_timeout") {
    return "the host did not answer the relay's dial in time (" + err.message() + ")";
  }
  if (c == "bad_reply") {
    return where + " answered something this tool cannot read (" + err.message() +
           "); is it a velmoro-quist relay of this version?";
  }
  if (c == "peer_exists") return "the relay already has this invitation (" + err.message() + ")";
  if (c == "rate_limited") {
    return where + " asks to slow down (" + err.message() + "); try again in a moment";
  }
  if (r->Status == 404 && c == "not_found") {
    return where + " does not offer this request (" + err.message() + "); it may be an older relay";
  }
  return where + " refused the request: " + err.message();
}

}  // namespace vq::opclient
