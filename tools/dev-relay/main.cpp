// vq-dev-relay: a relay for one machine (see dev_relay.h for its API).
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "internal/proto/atomic_file.h"
#include "tools/cliutil/cliutil.h"
#include "tools/dev-relay/dev_relay.h"

namespace {

constexpr const char* kUsage = R"(usage: vq-dev-relay --state-dir DIR [options]

A relay for one machine, for local runs and tests (not for production). It serves
the host API and an operator API over TLS 1.3 with a self-signed certificate, whose
SHA-256 pin it prints. It keeps its certificate, its operator token (0600) and its
registry of invitations in DIR, so a relay restarted on the same DIR and port takes
its hosts back.

options:
  --state-dir DIR       where the relay keeps its files (required)
  --listen ADDR:PORT    address to listen on (default 127.0.0.1:0, a free port)
  --cert-name NAME      one more DNS name or IP address for the certificate
  --ping-interval DUR   "ping" events on idle event streams (default 15s)
  --dial-timeout DUR    how long an operator tunnel waits for the host (default 20s)
  --max-session DUR     longest session granted (default 24h)
  --quiet               no log lines
  -h, --help            this text

On start it prints the relay URL and pin on stdout and writes them to
DIR/relay.json; the operator token is in DIR/operator-token. SIGINT or SIGTERM end
every event stream with "server_shutdown" and stop the relay.
)";

int Usage(const std::string& err) {
  std::fprintf(stderr, "vq-dev-relay: %s\n(see vq-dev-relay --help)\n", err.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  vq::devrelay::Options o;
  std::string listen = "127.0.0.1:0";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--quiet") {
      o.verbose = false;
    } else if (a == "--state-dir" || a == "--listen" || a == "--cert-name" ||
               a == "--ping-interval" || a == "--dial-timeout" || a == "--max-session") {
      if (!value(&v)) return Usage(a + " needs a value");
      if (a == "--state-dir") {
        o.state_dir = v;
      } else if (a == "--listen") {
        listen = v;
      } else if (a == "--cert-name") {
        o.cert_name = v;
      } else {
        auto d = vq::cliutil::ParseDuration(v);
        if (!d) return Usage(a + ": " + d.error().message());
        if (a == "--ping-interval") o.ping_interval = *d;
        if (a == "--dial-timeout") o.dial_timeout = *d;
        if (a == "--max-session") {
          o.max_session = std::chrono::duration_cast<std::chrono::seconds>(*d);
        }
      }
    } else {
      return Usage("unknown argument " + a);
    }
  }
  if (o.state_dir.empty()) return Usage("--state-dir is required");
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return Usage("--listen wants ADDR:PORT");
  o.host = listen.substr(0, colon);
  if (o.host.size() >= 2 && o.host.front() == '[' && o.host.back() == ']') {
    o.host = o.host.substr(1, o.host.size() - 2);
  }
  try {
    std::size_t used = 0;
    o.port = std::stoi(listen.substr(colon + 1), &used);
    if (used != listen.size() - colon - 1 || o.port < 0 || o.port > 65535) throw 1;
  } catch (...) {
    return Usage("--listen: bad port in " + listen);
  }

  // Signals are taken by sigwait on this thread, so every other thread must have
  // them blocked from the start.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto relay = vq::devrelay::DevRelay::Start(o);
  if (!relay) {
    std::fprintf(stderr, "vq-dev-relay: %s\n", relay.error().message().c_str());
    return 1;
  }
  std::string dir = vq::cliutil::AbsolutePath(o.state_dir);
  std::string info = "{\"relay_url\":\"" + (*relay)->URL() + "\",\"tls_pin\":\"" + (*relay)->Pin() +
                     "\",\"operator_token_file\":\"" + (*relay)->OperatorTokenPath() +
                     "\",\"pid\":" + std::to_string(getpid()) + "}\n";
  if (auto st = vq::proto::WriteFileAtomic(dir + "/relay.json", info, 0644); !st) {
    std::fprintf(stderr, "vq-dev-relay: writing relay.json: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("relay_url %s\ntls_pin %s\noperator_token_file %s\n", (*relay)->URL().c_str(),
              (*relay)->Pin().c_str(), (*relay)->OperatorTokenPath().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&sigs, &sig);
  std::fprintf(stderr, "vq-dev-relay: %s, stopping\n",
               sig == SIGINT ? "interrupted" : "terminated");
  (*relay)->Stop();
  std::remove((dir + "/relay.json").c_str());
  return 0;
}
