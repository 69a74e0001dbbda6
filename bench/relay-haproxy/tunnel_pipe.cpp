// tunnel_pipe: what relaying one tunnel's bytes costs the relay, against HAProxy
// terminating TLS on both sides for the same bytes (bench/relay-haproxy/run starts
// both and this measures).
//
// Through the relay: a host (invitation, claim, session start, event stream) and an
// operator whose tunnel upgrade the host dials back, so the relay decrypts every
// byte from one leg and encrypts it into the other. Through HAProxy: a client to
// its TLS frontend, which forwards in TCP mode over TLS to the sink/source served
// here. Every leg offers TLS 1.3 with AES-256-GCM only and both servers show the
// same certificate (the pin is checked on both).
//
// A round moves SIZE bytes each way through each, the proxy that goes first
// alternating between rounds; each transfer is a stream of pseudo-random bytes
// whose SHA-256 the receiver checks against the sender's, and the proxy's CPU
// (utime + stime of its pid) is read around it.
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "bench/relay-load/bench_support.h"
#include "bench/relay-load/relay_client.h"
#include "internal/base/rfc3339.h"
#include "internal/proto/invitation.h"

using namespace vq;
using namespace vq::relaybench;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kLimit = 20s;
constexpr std::size_t kBlock = 256 * 1024;

// One end of a tunnel and what was read behind its upgrade reply.
struct End {
  std::unique_ptr<TlsStream> s;
  std::string buffered;
};

struct Pair {
  End a, b;  // a sends "up" (operator, client), b "down" (host, sink)
  // Held open while the tunnel is used: the relay's session lives by its stream.
  std::vector<std::unique_ptr<TlsStream>> kept;
};

Error Fail(const std::string& what, const Result<Response>& r) {
  if (!r) return Error::Wrap(what + ": %w", r.error());
  return Error(what + ": " + std::to_string(r->status) + " " + r->body);
}

// Runs `a` on `io`'s threads; its result comes through the future.
template <typename T>
std::future<T> Spawn(asio::io_context& io, asio::awaitable<T> a) {
  auto done = std::make_shared<std::promise<T>>();
  auto f = done->get_future();
  asio::co_spawn(
      io,
      [done, a = std::move(a)]() mutable -> asio::awaitable<void> {
        done->set_value(co_await std::move(a));
      },
      asio::detached);
  return f;
}

// The relay's tunnel: operator -> relay -> host, both legs TLS to the relay.
asio::awaitable<Result<Pair>> RelayTunnel(asio::any_io_executor ex, TlsClient& tls,
                                          std::string token) {
  auto id = proto::RandomID(12);
  auto claim = proto::RandomToken(32);
  auto host_token = proto::RandomToken(32);
  auto session = proto::RandomID(16);
  auto ticket = proto::RandomToken(300);
  if (!id || !claim || !host_token || !session || !ticket) co_return Error("random source");
  std::string peer = "pipe-" + *id;
  std::string expires = rfc3339::FormatUTC(
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now() + 24h));

  auto op = co_await tls.Connect(ex, kLimit);
  if (!op) co_return op.error();
  std::string op_buf;
  json inv = {{"peer_id", peer}, {"claim_token", *claim}, {"expires_at", expires}};
  auto r =
      co_await Exchange(**op, Post("/v1/operator/invitations", token, inv.dump()), op_buf, kLimit);
  if (!r || r->status != 200) co_return Fail("registering the invitation", r);

  auto host = co_await tls.Connect(ex, kLimit);
  if (!host) co_return host.error();
  std::string hbuf;
  json cl = {{"peer_id", peer}, {"claim_token", *claim}, {"host_token", *host_token}};
  r = co_await Exchange(**host, Post("/v1/host/claim", "", cl.dump()), hbuf, kLimit);
  if (!r || r->status != 200) co_return Fail("claim", r);
  json st = {{"peer_id", peer},
             {"session_id", *session},
             {"session_seq", 1},
             {"ticket_cipher", *ticket},
             {"duration_seconds", 7200}};
  r = co_await Exchange(**host, Post("/v1/host/sessions/start", *host_token, st.dump()), hbuf,
                        kLimit);
  if (!r || r->status != 200) co_return Fail("session start", r);
  r = co_await Exchange(
      **host, Get("/v1/host/events?peer_id=" + peer + "&session_id=" + *session, *host_token), hbuf,
      kLimit);
  if (!r || r->status != 200) co_return Fail("event stream", r);

  // The operator's upgrade goes out; the host's stream then carries the dial.
  auto dial = co_await tls.Connect(ex, kLimit);
  if (!dial) co_return dial.error();
  std::string req = Upgrade("/v1/tunnel/operator?peer_id=" + peer, token);
  auto [werr, wn] = co_await asio::async_write(**dial, asio::buffer(req), kTuple);
  if (werr) co_return Error("operator tunnel: " + werr.message());
  EventReader events;
  if (!events.Feed(hbuf)) co_return Error("event stream: malformed");
  std::string tunnel_id;
  while (tunnel_id.empty()) {
    EventReader::Event ev;
    while (tunnel_id.empty() && events.Next(&ev)) {
      if (ev.name != "dial") continue;
      json d = json::parse(ev.data, nullptr, false);
      if (d.is_object() && d.contains("tunnel_id") && d["tunnel_id"].is_string()) {
        tunnel_id = d["tunnel_id"];
      }
    }
    if (!tunnel_id.empty()) break;
    if (events.Ended()) co_return Error("event stream ended before the dial");
    std::array<char, 4096> tmp;
    auto [err, n] = co_await ReadSome(**host, asio::buffer(tmp), kLimit);
    if (err) co_return Error("event stream: " + err.message());
    if (!events.Feed(std::string_view(tmp.data(), n))) co_return Error("event stream: malformed");
  }
  auto back = co_await tls.Connect(ex, kLimit);
  if (!back) co_return back.error();
  std::string back_buf;
  r = co_await Exchange(**back,
                        Upgrade("/v1/tunnel/host?peer_id=" + peer + "&session_id=" + *session +
                                    "&tunnel_id=" + tunnel_id,
                                *host_token),
                        back_buf, kLimit);
  if (!r || r->status != 101) co_return Fail("host tunnel", r);
  std::string dial_buf;
  r = co_await ReadHead(**dial, dial_buf, kLimit);
  if (!r || r->status != 101) co_return Fail("operator tunnel", r);
  Pair p{
      End{std::move(*dial), std::move(dial_buf)}, End{std::move(*back), std::move(back_buf)}, {}};
  // Its pings wait unread.
  p.kept.push_back(std::move(*host));
  p.kept.push_back(std::move(*op));
  co_return p;
}

// HAProxy's: client -> HAProxy -> the sink/source accepted on `acceptor`.
asio::awaitable<Result<Pair>> ProxyTunnel(asio::any_io_executor ex, TlsClient& tls,
                                          tcp::acceptor& acceptor, ssl::context& server_ctx) {
  auto client = co_await tls.Connect(ex, kLimit);
  if (!client) co_return client.error();
  auto sink = std::make_unique<TlsStream>(ex, server_ctx);
  auto [aerr] = co_await acceptor.async_accept(sink->lowest_layer(), kTuple);
  if (aerr) co_return Error("accepting HAProxy's connection: " + aerr.message());
  sink->lowest_layer().set_option(tcp::no_delay(true));
  auto [herr] = co_await sink->async_handshake(ssl::stream_base::server, kTuple);
  if (herr) co_return Error("HAProxy's TLS handshake: " + herr.message());
  co_return Pair{End{std::move(*client), ""}, End{std::move(sink), ""}, {}};
}

// A reproducible pseudo-random stream (xorshift64*), cheap next to the ciphers.
void Fill(std::uint64_t& state, char* p, std::size_t n) {
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    std::uint64_t v = state * 0x2545F4914F6CDD1DULL;
    std::memcpy(p + i, &v, 8);
  }
}

std::string Digest(EVP_MD_CTX* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

asio::awaitable<Result<std::string>> Send(TlsStream& s, std::uint64_t bytes, std::uint64_t seed) {
  std::vector<char> block(kBlock);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::uint64_t state = seed | 1;
  for (std::uint64_t sent = 0; sent < bytes;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, bytes - sent));
    Fill(state, block.data(), n);
    EVP_DigestUpdate(md, block.data(), n);
    auto [err, w] = co_await asio::async_write(s, asio::buffer(block.data(), n), kTuple);
    if (err) {
      EVP_MD_CTX_free(md);
      co_return Error("sending: " + err.message());
    }
    sent += n;
  }
  std::string d = Digest(md);
  EVP_MD_CTX_free(md);
  co_return d;
}

asio::awaitable<Result<std::string>> Receive(End& e, std::uint64_t bytes) {
  std::vector<char> block(kBlock);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::uint64_t got = std::min<std::uint64_t>(e.buffered.size(), bytes);
  EVP_DigestUpdate(md, e.buffered.data(), got);
  e.buffered.erase(0, got);
  while (got < bytes) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, bytes - got));
    auto [err, n] = co_await e.s->async_read_some(asio::buffer(block.data(), want), kTuple);
    if (err) {
      EVP_MD_CTX_free(md);
      co_return Error("receiving after " + std::to_string(got) + " bytes: " + err.message());
    }
    EVP_DigestUpdate(md, block.data(), n);
    got += n;
  }
  std::string d = Digest(md);
  EVP_MD_CTX_free(md);
  co_return d;
}

struct Sample {
  double cpu_s_per_gib = 0;
  double mb_per_s = 0;
};

std::string Spread(std::vector<double> v, const char* f) {
  std::sort(v.begin(), v.end());
  double m = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  char b[96];
  std::string fmt = std::string(f) + " (" + f + "-" + f + ")";
  std::snprintf(b, sizeof b, fmt.c_str(), m, v.front(), v.back());
  return b;
}

int Usage() {
  std::fprintf(stderr,
               "usage: tunnel_pipe --relay-json FILE --token-file FILE --relay-pid PID\n"
               "                   --haproxy-port PORT --haproxy-pid PID --backend-port PORT\n"
               "                   --cert FILE --key FILE [--size-mib 1024] [--rounds 5]\n"
               "                   [--relay-name NAME]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string relay_json, token_file, cert, key, relay_name = "relay";
  int relay_pid = 0, haproxy_pid = 0, haproxy_port = 0, backend_port = 0, rounds = 5;
  std::uint64_t size_mib = 1024;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--relay-json")
      relay_json = v;
    else if (a == "--token-file")
      token_file = v;
    else if (a == "--relay-pid")
      relay_pid = std::atoi(v.c_str());
    else if (a == "--haproxy-pid")
      haproxy_pid = std::atoi(v.c_str());
    else if (a == "--haproxy-port")
      haproxy_port = std::atoi(v.c_str());
    else if (a == "--backend-port")
      backend_port = std::atoi(v.c_str());
    else if (a == "--cert")
      cert = v;
    else if (a == "--key")
      key = v;
    else if (a == "--size-mib")
      size_mib = std::strtoull(v.c_str(), nullptr, 10);
    else if (a == "--rounds")
      rounds = std::atoi(v.c_str());
    else if (a == "--relay-name")
      relay_name = v;
    else
      return Usage();
  }
  if (relay_json.empty() || token_file.empty() || relay_pid <= 0 || haproxy_pid <= 0 ||
      haproxy_port <= 0 || backend_port <= 0 || cert.empty() || key.empty() || rounds <= 0 ||
      size_mib == 0) {
    return Usage();
  }
  auto relay = ReadRelayInfo(relay_json, token_file);
  if (!relay) {
    std::fprintf(stderr, "tunnel_pipe: %s\n", relay.error().message().c_str());
    return 1;
  }
  std::string pin = relay->pin;
  auto hp = SplitURL(relay->url);
  if (!hp) return 1;
  auto relay_tls = TlsClient::Make(hp->first, hp->second, pin);
  // HAProxy shows the relay's certificate: the same pin.
  auto proxy_tls = TlsClient::Make("127.0.0.1", std::to_string(haproxy_port), pin);
  if (!relay_tls || !proxy_tls) return 1;

  ssl::context server_ctx(ssl::context::tls_server);
  boost::system::error_code ec;
  server_ctx.use_certificate_chain_file(cert, ec);
  if (!ec) server_ctx.use_private_key_file(key, ssl::context::pem, ec);
  if (ec || SSL_CTX_set_min_proto_version(server_ctx.native_handle(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(server_ctx.native_handle(), kCipherSuite) != 1) {
    std::fprintf(stderr, "tunnel_pipe: the sink's TLS configuration failed %s\n",
                 ec.message().c_str());
    return 1;
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  tcp::acceptor acceptor(io);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(backend_port));
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(4, ec);
  if (ec) {
    std::fprintf(stderr, "tunnel_pipe: listening on %d: %s\n", backend_port, ec.message().c_str());
    return 1;
  }
  // Each end's coroutine may run on either thread; one end is only ever used by
  // one coroutine at a time.
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  auto finish = [&](int rc) {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    return rc;
  };

  auto relay_pair = Spawn(io, RelayTunnel(io.get_executor(), **relay_tls, relay->token)).get();
  if (!relay_pair) {
    std::fprintf(stderr, "tunnel_pipe: the relay's tunnel: %s\n",
                 relay_pair.error().message().c_str());
    return finish(1);
  }
  auto proxy_pair =
      Spawn(io, ProxyTunnel(io.get_executor(), **proxy_tls, acceptor, server_ctx)).get();
  if (!proxy_pair) {
    std::fprintf(stderr, "tunnel_pipe: HAProxy's tunnel: %s\n",
                 proxy_pair.error().message().c_str());
    return finish(1);
  }

  const std::uint64_t bytes = size_mib << 20;
  const double gib = static_cast<double>(bytes) / (1ull << 30);
  const long clk = ::sysconf(_SC_CLK_TCK);
  // [proxy][direction] -> samples; proxy 0 the relay, 1 HAProxy; direction 0 up.
  std::vector<Sample> samples[2][2];
  std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
  auto transfer = [&](int proxy, int dir) -> bool {
    Pair& p = proxy == 0 ? *relay_pair : *proxy_pair;
    End& from = dir == 0 ? p.a : p.b;
    End& to = dir == 0 ? p.b : p.a;
    int pid = proxy == 0 ? relay_pid : haproxy_pid;
    seed += 0x9E3779B97F4A7C15ULL;
    long c0 = CpuTicks(pid);
    auto t0 = Clock::now();
    auto recv = Spawn(io, Receive(to, bytes));
    auto sent = Spawn(io, Send(*from.s, bytes, seed)).get();
    auto got = recv.get();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    long c1 = CpuTicks(pid);
    if (!sent || !got) {
      std::fprintf(stderr, "tunnel_pipe: %s %s: %s\n", proxy == 0 ? relay_name.c_str() : "haproxy",
                   dir == 0 ? "up" : "down",
                   (!sent ? sent.error() : got.error()).message().c_str());
      return false;
    }
    if (*sent != *got) {
      std::fprintf(stderr, "tunnel_pipe: %s %s: the data arrived changed\n",
                   proxy == 0 ? relay_name.c_str() : "haproxy", dir == 0 ? "up" : "down");
      return false;
    }
    samples[proxy][dir].push_back({static_cast<double>(c1 - c0) / static_cast<double>(clk) / gib,
                                   static_cast<double>(bytes) / 1e6 / secs});
    return true;
  };
  for (int r = 1; r <= rounds; ++r) {
    int first = (r % 2) ? 0 : 1;
    for (int proxy : {first, 1 - first}) {
      for (int dir : {0, 1}) {
        if (!transfer(proxy, dir)) return finish(1);
      }
    }
  }

  std::printf(
      "%s and HAProxy, one tunnel, TLS 1.3 %s on all four legs, %llu MiB each way, "
      "median (range) of %d paired rounds\n",
      relay_name.c_str(), kCipherSuite, static_cast<unsigned long long>(size_mib), rounds);
  std::printf("%-5s %-24s %-24s %-24s %-18s %-18s\n", "", (relay_name + " cpu s/GiB").c_str(),
              "haproxy cpu s/GiB", "ratio (paired)", (relay_name + " MB/s").c_str(),
              "haproxy MB/s");
  for (int dir : {0, 1}) {
    std::vector<double> rc, hc, ratio, rm, hm;
    for (std::size_t i = 0; i < samples[0][dir].size(); ++i) {
      rc.push_back(samples[0][dir][i].cpu_s_per_gib);
      hc.push_back(samples[1][dir][i].cpu_s_per_gib);
      ratio.push_back(samples[1][dir][i].cpu_s_per_gib > 0
                          ? samples[0][dir][i].cpu_s_per_gib / samples[1][dir][i].cpu_s_per_gib
                          : NAN);
      rm.push_back(samples[0][dir][i].mb_per_s);
      hm.push_back(samples[1][dir][i].mb_per_s);
    }
    std::printf("%-5s %-24s %-24s %-24s %-18s %-18s\n", dir == 0 ? "up" : "down",
                Spread(rc, "%.3f").c_str(), Spread(hc, "%.3f").c_str(),
                Spread(ratio, "%.2f").c_str(), Spread(rm, "%.0f").c_str(),
                Spread(hm, "%.0f").c_str());
  }
  std::printf(
      "(up: operator -> host, client -> sink; down: the other way. CPU: utime + stime of "
      "the\n relay's and HAProxy's process over each transfer; every transfer's SHA-256 "
      "checked)\n");
  return finish(0);
}
