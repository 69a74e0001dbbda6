// vq-relay: the relay a helpdesk runs (see kUsage).
#include <signal.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/vq-relay/config.h"
#include "internal/base/fs.h"
#include "internal/base/rfc3339.h"
#include "internal/proto/atomic_file.h"
#include "internal/proto/invitation.h"
#include "internal/relay/files.h"
#include "internal/relay/identity.h"
#include "internal/relay/log.h"
#include "internal/relay/relay.h"

namespace {

using namespace vq;
using json = nlohmann::json;

constexpr const char* kUsage = R"(usage: vq-relay COMMAND [options]

The relay a helpdesk runs: hosts hold their event stream to it, operators reach
them through it. It serves TLS 1.3 with a long-lived self-signed ECDSA P-256 leaf
made on first start (or given files), whose SHA-256 pin every invitation carries.
Its state (operators, peers, sessions, audit trail) is a SQLite database in the
state folder, or a PostgreSQL database that several relays behind one proxy
share (a fleet: what one node decides reaches the others' hosts).

commands:
  serve [options]              run the relay
  operator add NAME [--admin]  add an operator; prints its token once (keep it:
                               only its digest is stored)
  operator list                the operators
  operator remove NAME         remove an operator (its token stops working)
  pin [--identity NAME]        the pin invitations must carry
  peers                        every peer with its state
  revoke PEER                  withdraw a peer's invitation; its running host ends
  end-all                      end every session (hosts may start again)
  audit [--limit N] [--peer PEER]   the audit trail, newest last

options of every command:
  --state-dir DIR       the state folder (default ./relay-state)
  --config FILE         a config file (JSON, below); its state_dir counts too

options of serve (over the config file):
  --listen ADDR:PORT    a listener (repeatable; default 127.0.0.1:8443; port 0:
                        a free one); ADDR:PORT=NAME uses the kept identity NAME
  --admin-listen ADDR:PORT|off   /metrics and /healthz (default 127.0.0.1:9443)
  --public-url URL      the URL invitations carry (its host goes into a made
                        certificate)
  --cert FILE --key FILE   the first listener's identity from files
  --database CONNINFO   a PostgreSQL database that the nodes of a fleet share
                        ("postgresql://vq@db.internal/vq"; libpq's password file
                        or PGPASSWORD for a password) instead of SQLite in the
                        state folder; every command takes it
  --no-tls              plain HTTP on every listener, for a node behind a proxy
                        that ends TLS with the pinned leaf
  --proxy-from ADDR     connections from ADDR (the proxy) start with a PROXY
                        protocol v2 header naming the client (repeatable)
  --threads N           I/O threads (default: one per core)
  --ping-interval DUR   "ping" on idle event streams (default 15s)
  --dial-timeout DUR    how long an operator's tunnel waits for the host (20s)
  --max-session DUR     the longest session granted (24h)
  --quiet               no log lines

The config file (every key optional; flags win):
  {"state_dir": "/var/lib/vq-relay", "public_url": "https://relay.example.com",
   "listen": ["0.0.0.0:443", {"address": "0.0.0.0:8443", "identity": "next"},
              {"address": "[::]:9000", "cert": "cert.pem", "key": "key.pem"},
              {"address": "10.0.0.11:8080", "tls": false, "proxy_from": ["10.0.0.2"]}],
   "database": "postgresql://vq-relay@10.0.0.3/vq",
   "admin_listen": "127.0.0.1:9443", "threads": 0,
   "ping_interval": "15s", "dial_timeout": "20s", "max_session": "24h",
   "limits": {"new_connections_per_second": 20, "new_connections_burst": 200,
              "unauthenticated_per_second": 5, "unauthenticated_burst": 60,
              "connections_per_address": 1024, "connections_total": 100000,
              "head_bytes": 16384, "body_bytes": 65536, "handshake_time": "10s",
              "head_time": "10s", "body_time": "10s", "idle_time": "90s",
              "write_stall": "30s", "tunnel_idle": "1h", "tunnels_per_session": 32}}
Durations: a number with ms, s, m, h or d ("1h30m").

Rotation: add a listener with a new identity name (a new port or address); new
invitations carry its pin (vq-relay pin --identity NAME) while those pinned to
the old leaf run out; then drop the old listener.

serve prints "relay_url URL", "tls_pin PIN" and "admin_url URL" lines when it
listens and writes them to DIR/relay.json (removed on a clean stop). Log lines
(key=value) go to stderr, never a token. SIGTERM or SIGINT drain: event streams
are closed without "end", so hosts come back to the restarted relay and keep their
sessions; "end-all" is the command that ends them. revoke and end-all change the
database directly; running relays on it learn of that from the database within
a second (the one whose relay.json is in the state folder is told at once too).
)";

int usage(const std::string& err) {
  std::fprintf(stderr, "vq-relay: %s\n(see vq-relay --help)\n", err.c_str());
  return 2;
}

int fail(const std::string& err) {
  std::fprintf(stderr, "vq-relay: %s\n", err.c_str());
  return 1;
}

struct Args {
  std::vector<std::string> positional;
  std::string state_dir;
  std::string config;
  std::vector<std::string> listen, proxy_from;
  std::string database;
  bool no_tls = false;
  std::string admin_listen, public_url, cert, key, identity, peer;
  std::string ping, dial, max_session, threads, limit;
  bool admin = false, quiet = false, help = false;
};

Result<Args> parseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    auto value = [&](std::string& out) -> Status {
      if (i + 1 >= argc) return Error(s + " needs a value");
      out = argv[++i];
      return Ok();
    };
    if (s == "-h" || s == "--help")
      a.help = true;
    else if (s == "--admin")
      a.admin = true;
    else if (s == "--quiet")
      a.quiet = true;
    else if (s == "--no-tls")
      a.no_tls = true;
    else if (s == "--database")
      VQ_TRY(value(a.database));
    else if (s == "--proxy-from") {
      std::string v;
      VQ_TRY(value(v));
      VQ_TRY(relaycmd::ParseAddress(v));
      a.proxy_from.push_back(v);
    } else if (s == "--state-dir")
      VQ_TRY(value(a.state_dir));
    else if (s == "--config")
      VQ_TRY(value(a.config));
    else if (s == "--listen") {
      std::string v;
      VQ_TRY(value(v));
      a.listen.push_back(v);
    } else if (s == "--admin-listen")
      VQ_TRY(value(a.admin_listen));
    else if (s == "--public-url")
      VQ_TRY(value(a.public_url));
    else if (s == "--cert")
      VQ_TRY(value(a.cert));
    else if (s == "--key")
      VQ_TRY(value(a.key));
    else if (s == "--identity")
      VQ_TRY(value(a.identity));
    else if (s == "--peer")
      VQ_TRY(value(a.peer));
    else if (s == "--limit")
      VQ_TRY(value(a.limit));
    else if (s == "--threads")
      VQ_TRY(value(a.threads));
    else if (s == "--ping-interval")
      VQ_TRY(value(a.ping));
    else if (s == "--dial-timeout")
      VQ_TRY(value(a.dial));
    else if (s == "--max-session")
      VQ_TRY(value(a.max_session));
    else if (s.size() > 1 && s[0] == '-')
      return Error("unknown option " + s);
    else
      a.positional.push_back(s);
  }
  return a;
}

// The options of serve (and the state folder of every command): defaults, then the
// config file, then the flags.
Result<relay::Options> options(const Args& a) {
  relay::Options o;
  o.state_dir = "./relay-state";
  if (!a.config.empty()) {
    VQ_ASSIGN_OR_RETURN(std::string text, relay::ReadWholeFile(a.config));
    if (Status st = relaycmd::ApplyConfig(text, o); !st) {
      return Error(a.config + ": " + st.error().message());
    }
  }
  if (!a.state_dir.empty()) o.state_dir = a.state_dir;
  if (!a.listen.empty()) {
    o.listeners.clear();
    for (const auto& l : a.listen) {
      relay::ListenerOptions lo;
      std::string addr = l;
      if (auto eq = l.find('='); eq != std::string::npos) {
        addr = l.substr(0, eq);
        lo.identity = l.substr(eq + 1);
      }
      VQ_TRY(relaycmd::ParseListen(addr, lo.host, lo.port));
      o.listeners.push_back(lo);
    }
  }
  if (!a.cert.empty() || !a.key.empty()) {
    o.listeners.front().cert_file = a.cert;
    o.listeners.front().key_file = a.key;
  }
  if (a.admin_listen == "off") {
    o.admin_port = -1;
  } else if (!a.admin_listen.empty()) {
    VQ_TRY(relaycmd::ParseListen(a.admin_listen, o.admin_host, o.admin_port));
  }
  if (!a.public_url.empty()) o.public_url = a.public_url;
  if (!a.database.empty()) o.database = a.database;
  for (auto& l : o.listeners) {
    if (a.no_tls) l.tls = false;
    l.proxy_from.insert(l.proxy_from.end(), a.proxy_from.begin(), a.proxy_from.end());
  }
  auto dur = [](const std::string& text, const char* flag) -> Result<std::chrono::milliseconds> {
    auto d = relaycmd::ParseDuration(text);
    if (!d) return Error(std::string(flag) + ": " + d.error().message());
    return *d;
  };
  if (!a.ping.empty()) {
    VQ_ASSIGN_OR_RETURN(o.ping_interval, dur(a.ping, "--ping-interval"));
  }
  if (!a.dial.empty()) {
    VQ_ASSIGN_OR_RETURN(o.dial_timeout, dur(a.dial, "--dial-timeout"));
  }
  if (!a.max_session.empty()) {
    VQ_ASSIGN_OR_RETURN(auto d, dur(a.max_session, "--max-session"));
    o.max_session = std::chrono::duration_cast<std::chrono::seconds>(d);
  }
  if (!a.threads.empty()) {
    try {
      o.threads = std::stoi(a.threads);
    } catch (...) {
      return Error("--threads: a number");
    }
  }
  o.state_dir = relay::AbsolutePath(o.state_dir);
  return o;
}

Result<std::shared_ptr<relay::store::Store>> openStore(const std::string& dir,
                                                       const std::string& database) {
  if (!database.empty()) {
    VQ_ASSIGN_OR_RETURN(auto st, relay::store::OpenPostgres(database));
    return std::shared_ptr<relay::store::Store>(std::move(st));
  }
  VQ_TRY(fs::MkdirAll(dir, 0700));
  VQ_ASSIGN_OR_RETURN(auto st, relay::store::OpenSQLite(dir + "/relay.db"));
  return std::shared_ptr<relay::store::Store>(std::move(st));
}

// Tells a running relay (found through DIR/relay.json) to read these peers' rows
// again; quiet when no relay runs.
void tellRelay(const std::string& dir, const std::vector<std::string>& peer_ids) {
  auto text = relay::ReadWholeFile(dir + "/relay.json");
  if (!text) return;
  json info = json::parse(*text, nullptr, false);
  if (!info.is_object() || !info.contains("admin_url") || !info["admin_url"].is_string()) return;
  std::string url = info["admin_url"];
  if (url.rfind("http://", 0) != 0) return;
  std::string hostport = url.substr(7);
  std::string host, port_text;
  int port = 0;
  if (!relaycmd::ParseListen(hostport, host, port)) return;
  json body = {{"peer_ids", peer_ids}};
  std::string b = body.dump();
  std::string req =
      "POST /v1/admin/recheck HTTP/1.1\r\nHost: " + hostport +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(b.size()) +
      "\r\nConnection: close\r\n\r\n" + b;
  try {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket s(ioc);
    s.connect({boost::asio::ip::make_address(host), static_cast<unsigned short>(port)});
    boost::asio::write(s, boost::asio::buffer(req));
    boost::system::error_code ec;
    std::string reply;
    boost::asio::read(s, boost::asio::dynamic_buffer(reply), ec);
    if (reply.rfind("HTTP/1.1 200", 0) != 0) {
      std::fprintf(stderr,
                   "vq-relay: the running relay did not take the change at once; it "
                   "acts on it when the host next comes back\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vq-relay: no running relay answered on %s (%s)\n", url.c_str(), e.what());
  }
}

std::string when(relay::store::WallTime t) {
  return rfc3339::FormatUTC(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

void cliAudit(relay::store::Store& st, const std::string& event, const std::string& peer,
              const std::string& detail) {
  relay::store::AuditEntry e;
  e.at = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  e.event = event;
  e.peer_id = peer;
  e.actor = "admin";
  e.detail = detail;
  if (auto s = st.AppendAudit(e); !s) {
    std::fprintf(stderr, "vq-relay: audit: %s\n", s.error().message().c_str());
  }
  relay::Log(event, {{"peer", peer}, {"by", "admin"}, {"detail", detail}});
}

int serve(const Args& a) {
  auto o = options(a);
  if (!o) return usage(o.error().message());
  relay::SetLogQuiet(a.quiet);
  // Signals are taken by sigwait on this thread; every other thread starts with
  // them blocked.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto st = openStore(o->state_dir, o->database);
  if (!st) return fail(st.error().message());
  if (!o->database.empty()) {
    // A shared database: this run is one node of a fleet, under a name of its own.
    auto id = proto::RandomID(12);
    if (!id) return fail(id.error().message());
    o->node_id = "node-" + *id;
  }
  auto r = relay::Relay::Start(*o, *st);
  if (!r) return fail(r.error().message());
  auto ls = (*r)->Listeners();
  json info = {{"relay_url", (*r)->URL()},
               {"tls_pin", ls.front().pin},
               {"admin_url", (*r)->AdminURL()},
               {"pid", getpid()}};
  json listeners = json::array();
  for (const auto& l : ls) listeners.push_back({{"url", l.url}, {"tls_pin", l.pin}});
  info["listeners"] = listeners;
  std::string path = o->state_dir + "/relay.json";
  if (auto w = proto::WriteFileAtomic(path, info.dump() + "\n", 0644); !w) {
    return fail("writing relay.json: " + w.error().message());
  }
  std::printf("relay_url %s\ntls_pin %s\n", (*r)->URL().c_str(), ls.front().pin.c_str());
  if (!(*r)->AdminURL().empty()) std::printf("admin_url %s\n", (*r)->AdminURL().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&sigs, &sig);
  relay::Log("draining", {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"}});
  (*r)->Drain();
  std::remove(path.c_str());
  return 0;
}

int operatorCmd(const Args& a, relay::store::Store& st) {
  if (a.positional.size() < 2) return usage("operator add NAME | list | remove NAME");
  const std::string& sub = a.positional[1];
  if (sub == "add" || sub == "remove") {
    if (a.positional.size() != 3) return usage("operator " + sub + " NAME");
    const std::string& name = a.positional[2];
    if (!proto::ValidateID(name) && (name.size() < 2 || name.size() > 80)) {
      return usage("an operator's name: 2 to 80 letters, digits, - or _");
    }
    for (char c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') {
        return usage("an operator's name: letters, digits, '.', '-' or '_'");
      }
    }
    if (sub == "remove") {
      if (auto s = st.RemoveOperator(name); !s) return fail(s.error().message());
      cliAudit(st, "operator_removed", "", "operator=" + name);
      return 0;
    }
    auto token = proto::RandomToken(32);
    if (!token) return fail(token.error().message());
    auto op = st.AddOperator(name, relay::TokenDigest(*token), a.admin);
    if (!op) {
      if (errors::Is(op.error(), relay::store::ErrExists)) {
        return fail("an operator named " + name + " exists already");
      }
      return fail(op.error().message());
    }
    cliAudit(st, "operator_added", "", "operator=" + name + (a.admin ? " admin" : ""));
    std::printf("%s\n", token->c_str());
    return 0;
  }
  if (sub == "list") {
    auto ops = st.ListOperators();
    if (!ops) return fail(ops.error().message());
    for (const auto& op : *ops) {
      std::printf("%s\t%s\t%s\n", op.name.c_str(), op.admin ? "admin" : "operator",
                  when(op.created_at).c_str());
    }
    return 0;
  }
  return usage("unknown operator command " + sub);
}

int peersCmd(relay::store::Store& st) {
  auto peers = st.ListPeers(std::nullopt);
  auto ops = st.ListOperators();
  if (!peers) return fail(peers.error().message());
  if (!ops) return fail(ops.error().message());
  std::map<std::int64_t, std::string> names;
  for (const auto& o : *ops) names[o.id] = o.name;
  auto now = std::chrono::system_clock::now();
  std::printf("PEER\tOPERATOR\tSTATE\tSESSION_ENDS\tCLAIMED_FROM\n");
  for (const auto& p : *peers) {
    bool active = p.session_active && now < p.session_expires_at;
    const char* state = p.revoked                    ? "revoked"
                        : active                     ? "active"
                        : now >= p.invite_expires_at ? "expired"
                        : !p.session_id.empty()      ? "ended"
                        : !p.host_digest.empty()     ? "claimed"
                                                     : "invited";
    std::printf("%s\t%s\t%s\t%s\t%s\n", p.peer_id.c_str(), names[p.operator_id].c_str(), state,
                active ? when(p.session_expires_at).c_str() : "-",
                p.claimed_from.empty() ? "-" : p.claimed_from.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto a = parseArgs(argc, argv);
  if (!a) return usage(a.error().message());
  if (a->help || a->positional.empty()) {
    std::fputs(kUsage, a->help ? stdout : stderr);
    return a->help ? 0 : 2;
  }
  const std::string& cmd = a->positional[0];
  if (cmd == "serve") {
    if (a->positional.size() != 1) return usage("serve takes options only");
    return serve(*a);
  }
  auto o = options(*a);
  if (!o) return usage(o.error().message());
  if (cmd == "pin") {
    relay::ListenerOptions lo = o->listeners.front();
    if (!a->identity.empty()) {
      lo = relay::ListenerOptions{};
      lo.identity = a->identity;
    }
    if (auto made = fs::MkdirAll(o->state_dir, 0700); !made) return fail(made.error().message());
    auto id = relay::ListenerIdentity(*o, lo);
    if (!id) return fail(id.error().message());
    std::printf("%s\n", id->Pin().c_str());
    return 0;
  }
  auto st = openStore(o->state_dir, o->database);
  if (!st) return fail(st.error().message());
  if (cmd == "operator") return operatorCmd(*a, **st);
  if (cmd == "peers") return peersCmd(**st);
  if (cmd == "revoke") {
    if (a->positional.size() != 2 || !proto::ValidateID(a->positional[1])) {
      return usage("revoke PEER");
    }
    const std::string& peer = a->positional[1];
    auto p = (*st)->GetPeer(peer);
    if (!p) return fail(p.error().message());
    if (!*p) return fail("no peer " + peer);
    auto done = (*st)->RevokePeer(peer);
    if (!done) return fail(done.error().message());
    if (*done) cliAudit(**st, "revoked", peer, "");
    tellRelay(o->state_dir, {peer});
    return 0;
  }
  if (cmd == "end-all") {
    // The hosts hear that the relay is being looked after, from whichever node holds
    // their stream.
    auto ended = (*st)->EndAllSessions("server_shutdown");
    if (!ended) return fail(ended.error().message());
    for (const auto& p : *ended) cliAudit(**st, "ended", p, "end-all");
    std::printf("%zu session(s) ended\n", ended->size());
    if (!ended->empty()) tellRelay(o->state_dir, *ended);
    return 0;
  }
  if (cmd == "audit") {
    std::size_t limit = 100;
    if (!a->limit.empty()) limit = static_cast<std::size_t>(std::atol(a->limit.c_str()));
    auto rows = (*st)->ListAudit(limit, a->peer);
    if (!rows) return fail(rows.error().message());
    for (const auto& e : *rows) {
      std::printf(
          "%s %s\n", when(e.at).c_str(),
          relay::LogLine(
              e.event,
              {{"peer", e.peer_id}, {"by", e.actor}, {"from", e.address}, {"detail", e.detail}})
              .c_str());
    }
    return 0;
  }
  return usage("unknown command " + cmd);
}
