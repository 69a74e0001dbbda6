// What the relay's tests share: a stand-in host speaking the host's wire protocol
// over the project's own HTTP client, tunnel dialer and SSH server, a fixture that
// runs a relay on a scratch state folder with its SQLite store, and an operator's
// requests.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/base64url.h"
#include "internal/base/mutex.h"
#include "internal/base/rfc3339.h"
#include "internal/base/task_group.h"
#include "internal/httpc/client.h"
#include "internal/proto/invitation.h"
#include "internal/proto/records.h"
#include "internal/proto/ticket.h"
#include "internal/relay/files.h"
#include "internal/relay/relay.h"
#include "internal/relayproto/tunnel_upgrade.h"
#include "internal/sshcore/host_key.h"
#include "internal/sshcore/server.h"
#include "internal/sshcore/tunnel.h"
#include "internal/tlscfg/dialer.h"
#include "testing/sshclient/sshclient.h"
#include "testing/tempdir/temp_dir.h"

namespace vq::relay::testing {

using namespace std::chrono_literals;
using json = nlohmann::json;

struct Reply {
  int status = 0;
  std::string code;
  std::string body;
  std::string retry_after;
};

// One request through a dialer pinned to the relay.
inline Reply Request(const tlscfg::EndpointDialer& d, const std::string& url,
                     const std::string& method, const std::string& path, const std::string& body,
                     const std::string& bearer) {
  httpc::Client c(d.HTTPTransport(), 10s);
  httpc::Request req{method, url + path, {}, body};
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);
  auto resp = c.Do(Context(), req);
  if (!resp) return {0, resp.error().message(), "", ""};
  Reply r;
  r.status = (*resp)->Status();
  r.retry_after = (*resp)->Header("Retry-After");
  if (auto text = (*resp)->ReadAtMost(1 << 20)) r.body = *text;
  if (r.status != 200) {
    if (auto env = proto::DecodeErrorEnvelope(r.body)) r.code = env->Code;
  }
  return r;
}

struct Event {
  std::string name;
  std::string data;
};

// Plays the host: claim, session start with a sealed ticket, the event stream, and
// an SSH server on every tunnel a "dial" asks for.
class StandInHost {
 public:
  explicit StandInHost(proto::Invitation inv) : inv_(std::move(inv)) {
    auto d = tlscfg::NewEndpointDialer(inv_.RelayURL, "", "", "", inv_.TLSPin, std::nullopt, true);
    EXPECT_TRUE(d) << d.error().message();
    dialer_ = *d;
    host_token_ = *proto::RandomToken(32);
    auto key = sshcore::HostKey::Generate();
    EXPECT_TRUE(key);
    key_ = *key;
    std::tie(ctx_, cancel_) = WithCancel(Context());
  }
  ~StandInHost() {
    cancel_();
    CloseSilentTunnels();
    tasks_.Wait();
  }

  Reply Post(const std::string& path, const std::string& body, const std::string& bearer) {
    return Request(*dialer_, inv_.RelayURL, "POST", path, body, bearer);
  }
  Reply Claim(const std::string& claim_token) {
    return Post("/v1/host/claim",
                proto::EncodeJSON(proto::HostClaimRequest{inv_.PeerID, claim_token, host_token_}),
                "");
  }
  Reply Claim() { return Claim(inv_.ClaimToken); }
  Reply Start(std::int64_t seq, std::int64_t duration = 7200) {
    std::string id = *proto::RandomID(16);
    proto::SessionTicket t{std::string(proto::kTicketProtocol),
                           id,
                           seq,
                           base64url::Encode(key_->PublicBlob()),
                           "linux",
                           "amd64",
                           "2099-01-01T00:00:00Z"};
    auto cipher = proto::EncryptTicket(inv_.PairKey, inv_.PeerID, t);
    EXPECT_TRUE(cipher);
    proto::HostSessionStartRequest r{inv_.PeerID, id, seq, *cipher, duration};
    auto out = Post("/v1/host/sessions/start", proto::EncodeJSON(r), host_token_);
    if (out.status == 200) session_id_ = id;
    return out;
  }
  Reply End() {
    return Post("/v1/host/sessions/end",
                proto::EncodeJSON(proto::HostSessionEndRequest{inv_.PeerID, session_id_}),
                host_token_);
  }

  // Opens the event stream: its status, and on 200 a reader that records events and
  // serves dials until the stream ends.
  Reply OpenEvents(std::string bearer = "") {
    if (bearer.empty()) bearer = host_token_;
    auto client = std::make_shared<httpc::Client>(dialer_->HTTPTransport());
    httpc::Request req{
        "GET",
        inv_.RelayURL + "/v1/host/events?peer_id=" + inv_.PeerID + "&session_id=" + session_id_,
        {{"Authorization", "Bearer " + bearer}, {"Accept", "text/event-stream"}},
        ""};
    auto resp = client->Do(ctx_, req);
    if (!resp) return {0, resp.error().message(), "", ""};
    int status = (*resp)->Status();
    if (status != 200) {
      Reply r{status, "", "", ""};
      if (auto text = (*resp)->ReadAtMost(4096)) {
        if (auto env = proto::DecodeErrorEnvelope(*text)) r.code = env->Code;
      }
      return r;
    }
    std::shared_ptr<httpc::Response> body = std::move(*resp);
    tasks_.Go([this, body, client] {
      std::string name, data;
      for (;;) {
        auto line = body->ReadLine();
        if (!line) break;
        std::string l = *line;
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        if (l.rfind("event:", 0) == 0) {
          name = l.substr(6);
          name.erase(0, name.find_first_not_of(' '));
        } else if (l.rfind("data:", 0) == 0) {
          data = l.substr(5);
          data.erase(0, data.find_first_not_of(' '));
        } else if (l.empty() && !name.empty()) {
          if (name == "dial") dial(json::parse(data)["tunnel_id"]);
          MutexLock lk(mu_);
          events_.push_back({name, data});
          cv_.NotifyAll();
          name.clear();
          data.clear();
        }
      }
      MutexLock lk(mu_);
      ++streams_ended_;
      cv_.NotifyAll();
    });
    return {200, "", "", ""};
  }

  bool WaitEvent(const std::string& name, int count, std::chrono::milliseconds timeout,
                 std::string* data = nullptr) {
    MutexLock lk(mu_);
    return cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + timeout,
                         [&]() VQ_NO_THREAD_SAFETY_ANALYSIS {
                           int n = 0;
                           for (const auto& e : events_) {
                             if (e.name == name && ++n == count) {
                               if (data) *data = e.data;
                               return true;
                             }
                           }
                           return false;
                         });
  }
  int Count(const std::string& name) {
    MutexLock lk(mu_);
    int n = 0;
    for (const auto& e : events_) n += e.name == name;
    return n;
  }
  bool WaitStreamsEnded(int n, std::chrono::milliseconds timeout) {
    MutexLock lk(mu_);
    return cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + timeout,
                         [&]() VQ_NO_THREAD_SAFETY_ANALYSIS { return streams_ended_ >= n; });
  }
  int Connected() {
    MutexLock lk(mu_);
    return connected_;
  }
  // Tunnels are dialled and then left alone: never read, never written.
  void GoSilent() {
    MutexLock lk(mu_);
    silent_ = true;
  }
  bool WaitSilentTunnels(std::size_t n, std::chrono::milliseconds timeout) {
    MutexLock lk(mu_);
    return cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + timeout,
                         [&]() VQ_NO_THREAD_SAFETY_ANALYSIS { return held_.size() >= n; });
  }
  void CloseSilentTunnels() {
    MutexLock lk(mu_);
    for (auto& c : held_) c->ForceClose();
  }
  // The last tunnel dial's error, if it failed.
  std::string DialError() {
    MutexLock lk(mu_);
    return dial_error_;
  }

  // Takes over another stand-in's claim and session (a host that restarted).
  void Adopt(std::string host_token, std::string session_id) {
    host_token_ = std::move(host_token);
    session_id_ = std::move(session_id);
  }
  const std::string& HostToken() const { return host_token_; }
  const std::string& SessionID() const { return session_id_; }
  const tlscfg::EndpointDialer& Dialer() const { return *dialer_; }
  const proto::Invitation& Invitation() const { return inv_; }
  void SetTunnelTimings(relayproto::TunnelTimings t) { timings_ = std::move(t); }

 private:
  void dial(const std::string& tunnel_id) {
    tasks_.Go([this, tunnel_id] {
      auto conn =
          sshcore::DialRelayTunnel(ctx_, *dialer_, host_token_,
                                   "/v1/tunnel/host?peer_id=" + inv_.PeerID +
                                       "&session_id=" + session_id_ + "&tunnel_id=" + tunnel_id,
                                   timings_);
      if (!conn) {
        MutexLock lk(mu_);
        dial_error_ = conn.error().message();
        cv_.NotifyAll();
        return;
      }
      {
        MutexLock lk(mu_);
        if (silent_) {
          held_.push_back(*conn);
          cv_.NotifyAll();
          return;
        }
      }
      sshcore::ServeOptions o;
      o.host_key = key_;
      o.operator_key = *base64url::Decode(inv_.OperatorPubKey);
      o.services = services_;
      o.on_connected = [this] {
        MutexLock lk(mu_);
        ++connected_;
        cv_.NotifyAll();
      };
      sshcore::ServeOneSSHConn(ctx_, *conn, o);
    });
  }

  proto::Invitation inv_;
  std::shared_ptr<tlscfg::EndpointDialer> dialer_;
  std::string host_token_;
  std::string session_id_;
  std::shared_ptr<sshcore::HostKey> key_;
  relayproto::TunnelTimings timings_;
  // Commands answer with their own text and status 7; nothing else is served.
  const std::shared_ptr<const sshcore::SessionServices> services_ = [] {
    auto sv = std::make_shared<sshcore::SessionServices>();
    sv->run_command = [](const Context&, std::string_view command, const sshcore::ChannelReader&,
                         const sshcore::ChannelWriter& out,
                         const sshcore::ChannelWriter&) -> std::int64_t {
      [[maybe_unused]] auto st = out("ran: " + std::string(command) + "\n");
      return 7;
    };
    return std::shared_ptr<const sshcore::SessionServices>(std::move(sv));
  }();
  Context ctx_;
  CancelFunc cancel_;
  Mutex mu_;
  CondVar cv_;
  std::vector<Event> events_ VQ_GUARDED_BY(mu_);
  int streams_ended_ VQ_GUARDED_BY(mu_) = 0;
  int connected_ VQ_GUARDED_BY(mu_) = 0;
  bool silent_ VQ_GUARDED_BY(mu_) = false;
  std::string dial_error_ VQ_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Conn>> held_ VQ_GUARDED_BY(mu_);
  TaskGroup tasks_;
};

// An invitation for `peer_id` made here (the operator tool's work), registered by
// `token` through the operator API.
inline proto::Invitation MakeInvitation(const std::string& url, const std::string& pin,
                                        const std::string& peer_id, const std::string& op_pub) {
  proto::Invitation inv;
  inv.Version = 1;
  inv.PeerID = peer_id;
  inv.RelayURL = url;
  inv.TLSPin = pin;
  inv.ClaimToken = *proto::RandomToken(32);
  inv.PairKey = *proto::RandomToken(32);
  inv.OperatorPubKey = op_pub;
  inv.ExpiresAt = rfc3339::FormatUTC(
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now() + 1h));
  return inv;
}

}  // namespace vq::relay::testing
