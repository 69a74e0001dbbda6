#include "internal/relay/metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace vq::relay {
namespace {

void line(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += " ";
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += " ";
  out += type;
  out += "\n";
}

std::string num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

}  // namespace

void Metrics::Refused(const std::string& code) {
  MutexLock lk(mu_);
  // Codes are the relay's own constants, a handful of them.
  ++refusals_[code];
}

void Metrics::Dialled(std::chrono::steady_clock::duration d) {
  double s = std::chrono::duration<double>(d).count();
  std::size_t i = 0;
  while (i < kBounds.size() && s > kBounds[i]) ++i;
  dial_buckets_[i].fetch_add(1, std::memory_order_relaxed);
  dial_count_.fetch_add(1, std::memory_order_relaxed);
  dial_micros_.fetch_add(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()),
      std::memory_order_relaxed);
}

std::string Metrics::Text(std::int64_t sessions_active) const {
  std::string out;
  auto gauge = [&](const char* name, const char* help, double v) {
    line(out, name, "gauge", help);
    out += std::string(name) + " " + num(v) + "\n";
  };
  auto counter = [&](const char* name, const char* help, double v) {
    line(out, name, "counter", help);
    out += std::string(name) + " " + num(v) + "\n";
  };
  gauge("vq_relay_hosts_online", "Hosts holding their event stream.",
        static_cast<double>(hosts_online.load()));
  gauge("vq_relay_sessions_active", "Sessions started and neither ended nor expired.",
        static_cast<double>(sessions_active));
  gauge("vq_relay_tunnels_active", "Tunnels between an operator and a host.",
        static_cast<double>(tunnels_active.load()));
  gauge("vq_relay_connections", "Client connections held.",
        static_cast<double>(connections.load()));
  line(out, "vq_relay_bytes_relayed_total", "counter", "Bytes relayed through tunnels.");
  out += "vq_relay_bytes_relayed_total{direction=\"to_host\"} " +
         num(static_cast<double>(bytes_to_host.load())) + "\n";
  out += "vq_relay_bytes_relayed_total{direction=\"to_operator\"} " +
         num(static_cast<double>(bytes_to_operator.load())) + "\n";
  counter("vq_relay_tls_handshakes_total", "TLS handshakes completed.",
          static_cast<double>(tls_handshakes.load()));
  counter("vq_relay_tls_handshake_failures_total", "TLS handshakes that failed or timed out.",
          static_cast<double>(tls_handshake_failures.load()));
  counter("vq_relay_connections_refused_total", "Connections closed at once by a cap.",
          static_cast<double>(connections_refused.load()));
  line(out, "vq_relay_refusals_total", "counter", "Error replies by code.");
  {
    MutexLock lk(mu_);
    for (const auto& [code, n] : refusals_) {
      out += "vq_relay_refusals_total{code=\"" + code + "\"} " + num(static_cast<double>(n)) + "\n";
    }
  }
  line(out, "vq_relay_dial_seconds", "histogram",
       "From an operator's tunnel request to the host's tunnel arriving.");
  std::uint64_t cum = 0;
  for (std::size_t i = 0; i < kBounds.size(); ++i) {
    cum += dial_buckets_[i].load();
    out += "vq_relay_dial_seconds_bucket{le=\"" + num(kBounds[i]) + "\"} " +
           num(static_cast<double>(cum)) + "\n";
  }
  cum += dial_buckets_[kBounds.size()].load();
  out += "vq_relay_dial_seconds_bucket{le=\"+Inf\"} " + num(static_cast<double>(cum)) + "\n";
  out += "vq_relay_dial_seconds_sum " + num(static_cast<double>(dial_micros_.load()) / 1e6) + "\n";
  out += "vq_relay_dial_seconds_count " + num(static_cast<double>(dial_count_.load())) + "\n";

  // Process figures from /proc.
  std::ifstream stat("/proc/self/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close != std::string::npos) {
    std::istringstream f(s.substr(close + 2));
    std::string field[24];
    for (auto& x : field) f >> x;
    // After the name: state(0) ... utime(11) stime(12) ... num_threads(17) ... rss(21)
    double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    counter("process_cpu_seconds_total", "User and system CPU time.",
            (std::stod(field[11].empty() ? "0" : field[11]) +
             std::stod(field[12].empty() ? "0" : field[12])) /
                tick);
    gauge("process_threads", "Threads.", std::stod(field[17].empty() ? "0" : field[17]));
    gauge("process_resident_memory_bytes", "Resident memory.",
          std::stod(field[21].empty() ? "0" : field[21]) *
              static_cast<double>(sysconf(_SC_PAGESIZE)));
  }
  int fds = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++fds;
    closedir(d);
    fds -= 3;  // ".", ".." and the directory's own descriptor
  }
  gauge("process_open_fds", "Open descriptors.", fds);
  return out;
}

}  // namespace vq::relay
