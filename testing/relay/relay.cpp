#include "testing/relay/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "internal/base/pump.h"
#include "internal/relayproto/tunnel_upgrade.h"
#include "internal/sshcore/buffered_conn.h"

namespace vq::testrelay {

using namespace std::chrono_literals;

namespace {

Endpoint EndpointOf(std::string_view path) {
  for (Endpoint e : {Endpoint::claim, Endpoint::session_start, Endpoint::session_end,
                     Endpoint::events, Endpoint::tunnel}) {
    if (path == PathOf(e)) return e;
  }
  return Endpoint::other;
}

std::string Rfc3339(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The default reply to a session start: the request's identifiers echoed back.
std::string StartReplyBody(const std::string& request_body) {
  nlohmann::json in = nlohmann::json::parse(request_body, nullptr, false);
  nlohmann::ordered_json out;
  std::int64_t duration = 7200;
  out["session_id"] = "";
  out["session_seq"] = 0;
  if (in.is_object()) {
    if (in.contains("session_id") && in["session_id"].is_string())
      out["session_id"] = in["session_id"];
    if (in.contains("session_seq") && in["session_seq"].is_number_integer()) {
      out["session_seq"] = in["session_seq"];
    }
    if (in.contains("duration_seconds") && in["duration_seconds"].is_number_integer()) {
      duration = in["duration_seconds"].get<std::int64_t>();
    }
  }
  out["expires_at"] = Rfc3339(std::time(nullptr) + duration);
  out["remaining_seconds"] = duration;
  return out.dump();
}

}  // namespace

std::string PathOf(Endpoint e) {
  switch (e) {
    case Endpoint::claim:
      return "/v1/host/claim";
    case Endpoint::session_start:
      return "/v1/host/sessions/start";
    case Endpoint::session_end:
      return "/v1/host/sessions/end";
    case Endpoint::events:
      return "/v1/host/events";
    case Endpoint::tunnel:
      return "/v1/tunnel/host";
    case Endpoint::other:
      return "";
  }
  return "";
}

Reply NeverAnswer() {
  Reply r;
  r.never_answer = true;
  return r;
}

Reply CloseWithoutAnswer() {
  Reply r;
  r.close_without_answer = true;
  return r;
}

Reply WithStatus(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Chunked(std::vector<std::string> chunks) {
  Reply r;
  r.chunks = std::move(chunks);
  return r;
}

Reply Upgrade(std::string early_bytes) {
  Reply r;
  r.status = 101;
  r.early_bytes = std::move(early_bytes);
  return r;
}

Reply Delayed(Reply r, std::chrono::milliseconds delay) {
  r.delay = delay;
  return r;
}

Reply CutOff(Reply r, std::size_t bytes, Cut how) {
  r.body_cut_at = bytes;
  r.cut = how;
  return r;
}

Reply Refusal(int status, std::string code, std::string retry_after) {
  Reply r;
  r.status = status;
  if (!code.empty()) {
    r.body = nlohmann::json{{"code", code}}.dump();
    r.headers.emplace_back("Content-Type", "application/json");
  }
  if (!retry_after.empty()) r.headers.emplace_back("Retry-After", retry_after);
  return r;
}

Relay::Relay(RelayOptions options) : options_(std::move(options)) {
  server_ = std::make_unique<TlsServer>(
      options_.tls, [this](std::shared_ptr<tlscfg::TlsConn> c, std::uint64_t id) {
        return Serve(std::move(c), id);
      });
}

Relay::~Relay() {
  std::vector<std::weak_ptr<Conn>> handed;
  std::vector<int> listeners;
  {
    MutexLock lk(mu_);
    stopping_ = true;
    cv_.NotifyAll();
    handed = handed_over_;
    listeners = bridge_listeners_;
    tunnels_.clear();
  }
  for (auto& w : handed) {
    if (auto c = w.lock()) c->ForceClose();
  }
  for (int fd : listeners) ::shutdown(fd, SHUT_RDWR);
  server_.reset();
  bridges_.Wait();
  for (int fd : listeners) ::close(fd);
}

std::string Relay::URL() const { return "https://127.0.0.1:" + std::to_string(Port()); }

void Relay::SetReply(Endpoint e, Reply r) {
  MutexLock lk(mu_);
  set_[PathOf(e)] = std::move(r);
}

void Relay::QueueReply(Endpoint e, Reply r) {
  MutexLock lk(mu_);
  queued_[PathOf(e)].push_back(std::move(r));
}

void Relay::ClearReplies() {
  MutexLock lk(mu_);
  set_.clear();
  queued_.clear();
}

std::optional<Reply> Relay::ScriptedReply(Endpoint e) {
  MutexLock lk(mu_);
  auto& q = queued_[PathOf(e)];
  if (!q.empty()) {
    Reply r = std::move(q.front());
    q.pop_front();
    return r;
  }
  if (auto it = set_.find(PathOf(e)); it != set_.end()) return it->second;
  return std::nullopt;
}

void Relay::PushEvent(std::string_view name, std::string_view data) {
  std::string block;
  if (!name.empty()) block += "event: " + std::string(name) + "\n";
  block += "data: " + std::string(data) + "\n\n";
  PushRaw(std::move(block));
}

void Relay::PushRaw(std::string bytes) {
  MutexLock lk(mu_);
  events_.push_back(std::move(bytes));
  cv_.NotifyAll();
}

void Relay::CutEventStreams() {
  MutexLock lk(mu_);
  ++cut_gen_;
  cv_.NotifyAll();
}

void Relay::StallEventStreams(bool stalled) {
  MutexLock lk(mu_);
  stalled_ = stalled;
  cv_.NotifyAll();
}

void Relay::EndEventStreams() {
  MutexLock lk(mu_);
  ++end_gen_;
  cv_.NotifyAll();
}

bool Relay::WaitEventStreams(int n, std::chrono::milliseconds timeout) {
  MutexLock lk(mu_);
  return cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + timeout,
                       [&]() VQ_NO_THREAD_SAFETY_ANALYSIS { return streams_opened_ >= n; });
}

int Relay::OpenEventStreams() {
  MutexLock lk(mu_);
  return streams_open_;
}

std::shared_ptr<Tunnel> Relay::NextTunnel(std::chrono::milliseconds timeout) {
  MutexLock lk(mu_);
  if (!cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + timeout,
                     [&]() VQ_NO_THREAD_SAFETY_ANALYSIS { return !tunnels_.empty(); })) {
    return nullptr;
  }
  auto t = tunnels_.front();
  tunnels_.pop_front();
  return t;
}

std::vector<RecordedRequest> Relay::Requests() {
  MutexLock lk(mu_);
  return requests_;
}

std::vector<RecordedRequest> Relay::RequestsTo(Endpoint e) {
  MutexLock lk(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.endpoint == e) out.push_back(r);
  }
  return out;
}

bool Relay::WaitRequests(Endpoint e, int n, std::chrono::milliseconds timeout) {
  MutexLock lk(mu_);
  return cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + timeout,
                       [&]() VQ_NO_THREAD_SAFETY_ANALYSIS {
                         int count = 0;
                         for (const auto& r : requests_) count += r.endpoint == e;
                         return count >= n;
                       });
}

void Relay::CloseAllConnections() {
  std::vector<std::weak_ptr<Conn>> handed;
  {
    MutexLock lk(mu_);
    handed = handed_over_;
  }
  for (auto& w : handed) {
    if (auto c = w.lock()) c->ForceClose();
  }
  server_->CloseAll();
}

bool Relay::Sleep(std::chrono::milliseconds d) {
  MutexLock lk(mu_);
  return !cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + d,
                        [&]() VQ_NO_THREAD_SAFETY_ANALYSIS { return stopping_; });
}

void Relay::HoldSilent(Conn& c) {
  // Reading notices when the client gives up (or the relay closes everything).
  char buf[512];
  while (c.Read(buf, sizeof buf)) {
  }
}

bool Relay::Serve(std::shared_ptr<tlscfg::TlsConn> tls, std::uint64_t id) {
  std::shared_ptr<Conn> conn = tls;
  std::string sni = tls->RequestedServerName();
  return ServeRequests(*conn, {}, [&](Request& msg) { return Answer(conn, id, sni, msg); });
}

Next Relay::Answer(const std::shared_ptr<Conn>& conn, std::uint64_t id, const std::string& sni,
                   Request& msg) {
  std::string leftover = std::move(msg.leftover);
  RecordedRequest req;
  static_cast<Request&>(req) = std::move(msg);
  req.conn_id = id;
  req.sni = sni;
  req.received = std::chrono::steady_clock::now();
  req.endpoint = EndpointOf(req.path);
  bool upgrade = !req.Header("Upgrade").empty();
  {
    MutexLock lk(mu_);
    requests_.push_back(req);
    cv_.NotifyAll();
  }

  std::optional<Reply> scripted = ScriptedReply(req.endpoint);
  if (scripted) {
    if (scripted->delay > 0ms && !Sleep(scripted->delay)) return Next::close;
    if (scripted->close_without_answer) return Next::close;
    if (scripted->never_answer) {
      HoldSilent(*conn);
      return Next::close;
    }
  }

  if (req.endpoint == Endpoint::tunnel && upgrade && (!scripted || scripted->status == 101)) {
    return ServeTunnel(conn, std::move(req), std::move(leftover), scripted) ? Next::handed_over
                                                                            : Next::close;
  }
  if (req.endpoint == Endpoint::events && !scripted) {
    ServeEvents(conn);
    return Next::close;
  }

  Reply r;
  if (scripted) {
    r = *scripted;
  } else if (req.endpoint == Endpoint::session_start) {
    r.body = StartReplyBody(req.body);
    r.headers.emplace_back("Content-Type", "application/json");
  } else if (req.endpoint == Endpoint::other) {
    r = Refusal(404, "not_found");
  } else {
    r.body = "{}";
    r.headers.emplace_back("Content-Type", "application/json");
  }
  std::string out = Head(r.status, r.headers);
  if (!r.chunks.empty()) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    for (const auto& c : r.chunks) out += Chunk(c);
    out += kLastChunk;
  } else {
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" +
           r.body.substr(0, r.body_cut_at.value_or(r.body.size()));
  }
  if (!conn->Write(out)) return Next::close;
  if (r.body_cut_at) {
    if (r.cut == Cut::reset) server_->Reset(id);
    if (r.cut == Cut::stall) HoldSilent(*conn);
    return Next::close;
  }
  return Next::keep;
}

void Relay::ServeEvents(const std::shared_ptr<Conn>& c) {
  std::uint64_t gen;
  std::uint64_t cut;
  std::uint64_t end;
  {
    MutexLock lk(mu_);
    gen = ++stream_gen_;
    cut = cut_gen_;
    end = end_gen_;
    ++streams_opened_;
    ++streams_open_;
    cv_.NotifyAll();
  }
  struct Closing {
    Relay* r;
    ~Closing() {
      MutexLock lk(r->mu_);
      --r->streams_open_;
      r->cv_.NotifyAll();
    }
  } closing{this};
  if (!c->Write(EventStreamHead())) return;
  for (;;) {
    std::string next;
    {
      MutexLock lk(mu_);
      cv_.Wait(mu_, [&]() VQ_NO_THREAD_SAFETY_ANALYSIS {
        return stopping_ || cut_gen_ != cut || end_gen_ != end ||
               (!stalled_ && !events_.empty() && stream_gen_ == gen);
      });
      if (stopping_ || cut_gen_ != cut) {
        c->ForceClose();
        return;
      }
      // What was pushed before the end still goes out first.
      if (stalled_ || events_.empty() || stream_gen_ != gen) break;
      next = std::move(events_.front());
      events_.pop_front();
    }
    if (!c->Write(Chunk(next))) {
      // The stream was gone already: the next one gets the bytes.
      MutexLock lk(mu_);
      events_.push_front(std::move(next));
      cv_.NotifyAll();
      return;
    }
  }
  [[maybe_unused]] auto st = c->Write(kLastChunk);
}

bool Relay::ServeTunnel(const std::shared_ptr<Conn>& c, RecordedRequest req, std::string leftover,
                        const std::optional<Reply>& scripted) {
  Headers h = {{"Upgrade", std::string(relayproto::kTunnelUpgradeToken)},
               {"Connection", "Upgrade"}};
  std::string early;
  if (scripted) {
    h = scripted->headers.empty() ? h : scripted->headers;
    early = scripted->early_bytes;
  }
  if (!c->Write(Head(101, h) + "\r\n" + early)) return false;
  auto tconn = std::make_shared<sshcore::bufferedConn>(c, std::move(leftover));
  std::shared_ptr<Tunnel> t(new Tunnel(this, tconn, std::move(req)));
  MutexLock lk(mu_);
  if (stopping_) return false;
  handed_over_.push_back(c);
  tunnels_.push_back(std::move(t));
  cv_.NotifyAll();
  return true;
}

int Tunnel::ListenLocal() { return relay_->Bridge(conn_); }

int Relay::Bridge(std::shared_ptr<Conn> tunnel) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(lfd, 1);
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  {
    MutexLock lk(mu_);
    bridge_listeners_.push_back(lfd);
  }
  bridges_.Go([this, lfd, tunnel] {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      tunnel->ForceClose();
      return;
    }
    std::shared_ptr<Conn> local = net::AdoptSocket(fd);
    {
      MutexLock lk(mu_);
      if (stopping_) {
        local->ForceClose();
        tunnel->ForceClose();
        return;
      }
      handed_over_.push_back(local);
      // One client per port: the listener goes now, so that tests counting the
      // process's descriptors see only what is in use (once stopping, the
      // destructor closes it).
      std::erase(bridge_listeners_, lfd);
      ::close(lfd);
    }
    net::Splice(*local, *tunnel);
  });
  return ntohs(addr.sin_port);
}

}  // namespace vq::testrelay
