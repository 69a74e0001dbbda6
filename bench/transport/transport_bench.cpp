// Relay transport figures on this machine: TLS dial time through the pinned dialer,
// round trips and bulk throughput over an upgraded tunnel, each next to its anchor
// (a plain local socket pair) measured in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "internal/base/conn.h"
#include "internal/sshcore/tunnel.h"
#include "internal/tlscfg/dialer.h"
#include "testing/relay/relay.h"

using namespace vq;
using Clock = std::chrono::steady_clock;

static double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

static double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Round trips of one byte and the throughput of `bulk` bytes from a to b.
static void Measure(const char* name, Conn& a, Conn& b, std::size_t bulk) {
  std::vector<double> rtt;
  char c = 'x';
  for (int i = 0; i < 500; ++i) {
    auto t0 = Clock::now();
    if (!a.Write(std::string_view(&c, 1)) || !ReadFull(b, &c, 1) ||
        !b.Write(std::string_view(&c, 1)) || !ReadFull(a, &c, 1)) {
      std::printf("%s: round trip failed\n", name);
      return;
    }
    rtt.push_back(Ms(Clock::now() - t0));
  }
  std::string block(64 * 1024, 'b');
  auto t0 = Clock::now();
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < bulk; sent += block.size()) {
      if (!a.Write(block)) return;
    }
  });
  std::vector<char> buf(64 * 1024);
  std::size_t got = 0;
  while (got < bulk) {
    auto n = b.Read(buf.data(), buf.size());
    if (!n) break;
    got += *n;
  }
  writer.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%-22s round trip median %.3f ms, %zu MiB at %.0f MiB/s\n", name, Median(rtt),
              got >> 20, static_cast<double>(got) / (1 << 20) / secs);
}

int main() {
  testrelay::Relay relay;
  auto dialer = tlscfg::NewEndpointDialer(relay.URL(), "", "", "", relay.Pin(), std::nullopt, true);
  if (!dialer) return 1;

  std::vector<double> dial;
  for (int i = 0; i < 50; ++i) {
    auto t0 = Clock::now();
    auto c = (*dialer)->DialTLS(Context());
    if (!c) return 1;
    dial.push_back(Ms(Clock::now() - t0));
  }
  std::printf("DialTLS (TCP + TLS 1.3, pinned) median %.2f ms over %zu dials\n", Median(dial),
              dial.size());

  std::vector<double> up;
  std::shared_ptr<Conn> host;
  std::shared_ptr<testrelay::Tunnel> tunnel;
  for (int i = 0; i < 20; ++i) {
    auto t0 = Clock::now();
    auto c = sshcore::DialRelayTunnel(Context(), **dialer, "tok", "/v1/tunnel/host?t=1");
    if (!c) return 1;
    up.push_back(Ms(Clock::now() - t0));
    host = *c;
    tunnel = relay.NextTunnel(std::chrono::seconds(5));
  }
  std::printf("DialRelayTunnel (dial + upgrade) median %.2f ms\n", Median(up));

  const std::size_t bulk = 256u << 20;
  auto pair = net::SocketPair();
  if (!pair) return 1;
  Measure("anchor: socket pair", *pair->first, *pair->second, bulk);
  Measure("tunnel: host -> relay", *host, *tunnel->conn(), bulk);
  Measure("tunnel: relay -> host", *tunnel->conn(), *host, bulk);
  return 0;
}
