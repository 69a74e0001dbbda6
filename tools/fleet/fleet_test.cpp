// A relay fleet on this machine, as a helpdesk would run one: HAProxy with the
// shipped configuration in front (TLS with the fleet's pinned leaf, peers placed by
// consistent hashing on peer_id and kept where their stream is), three vq-relay
// nodes in plain HTTP behind it with the shipped node settings, and one PostgreSQL
// they share. Real hosts (the controller in this process, headless, with the fault
// suite's scaled timings) and the real OpenSSH client through vq-operator. Nodes are
// killed, restarted one after another, the database and the proxy restarted, and
// what one node decides must reach hosts whose stream is on another.
//
// The test places each host's peer on a node of its choosing through the proxy's
// runtime API (the stick table that holds placements), so that every node serves a
// host whatever the hash of the random peer ids.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/hex.h"
#include "internal/base/random.h"
#include "internal/hostui/controller.h"
#include "internal/proto/crypto.h"
#include "testing/controller/controller_testing.h"
#include "testing/env/env_guard.h"
#include "testing/ports/ports.h"
#include "testing/postgres/postgres.h"
#include "testing/sshclient/sshclient.h"
#include "testing/tempdir/temp_dir.h"
#include "tools/e2e/xvfb.h"

namespace vq::fleet {
namespace {

using namespace std::chrono_literals;
using hostui::UIState;
using vq::testing::Outcome;
using vq::testing::Process;
using Clock = std::chrono::steady_clock;

constexpr int kNodes = 3;
// HAProxy connects to the nodes from this loopback address, which the nodes trust
// for PROXY headers; the test's own direct requests come from 127.0.0.1.
constexpr const char* kProxySource = "127.0.0.2";
constexpr const char* kRevokedText = "此协助包已被撤回失效，请联系协助者重新发送新的协助包。";
constexpr const char* kShutdownText = "协助服务器正在维护重启，请稍后重新开始。";
constexpr const char* kStoppedText =
    "协助者已结束本次协助会话，所有连接和终端已关闭。如需重新协助请点击「重新开始」，或关闭"
    "窗口并删除本程序。";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Sha256OfFile(const std::string& path) {
  auto data = vq::testing::ReadFile(path);
  return data ? hex::Encode(proto::Sha256(*data)) : "unreadable " + path;
}

std::uintmax_t FileSize(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  while (!pred()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// One request to a loopback port and the whole reply (the connection closes after it).
std::string Exchange(sockaddr* addr, socklen_t len, int family, const std::string& request) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  if (::connect(fd, addr, len) == 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                                           static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
  }
  ::close(fd);
  return reply;
}

// The proxy's runtime API: one command, its answer.
std::string ProxyCommand(const std::string& socket_path, const std::string& command) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
  return Exchange(reinterpret_cast<sockaddr*>(&a), sizeof a, AF_UNIX, command + "\n");
}

// A host: the controller with the user's consent, its invitation's operator folder
// and the node the test placed its peer on.
struct Host {
  std::string name;
  std::string op_dir;
  std::string peer_id;
  int node = 0;
  hostui::testing::Recorder rec;  // before the controller, which calls into it
  std::unique_ptr<hostui::Controller> c;
  std::unique_ptr<Process> shell;

  std::string Describe() {
    auto s = c->Snapshot();
    return name + ": " + std::string(hostui::UIStateName(s.State)) + " / " + s.StatusLine + " / " +
           s.DetailLine;
  }
  // No state since `from` but those of a session that goes on.
  bool KeptItsSession(std::size_t from) {
    auto states = rec.States();
    for (std::size_t i = from; i < states.size(); ++i) {
      if (states[i] != UIState::reconnecting && states[i] != UIState::waiting &&
          states[i] != UIState::assisting) {
        return false;
      }
    }
    return true;
  }
  bool NeverLeftTheRelay(std::size_t from) {
    auto states = rec.States();
    for (std::size_t i = from; i < states.size(); ++i) {
      if (states[i] != UIState::waiting && states[i] != UIState::assisting) return false;
    }
    return true;
  }
};

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testpg::Server::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (::access("/usr/sbin/haproxy", X_OK) != 0) GTEST_SKIP() << "no haproxy (scripts/setup)";
    std::filesystem::create_directories(home_);
    auto pg = testpg::Server::Start();
    ASSERT_TRUE(pg) << pg.error().message();
    pg_ = std::move(*pg);
    ASSERT_TRUE(pg_->CreateDatabase("fleet"));

    proxy_port_ = proxy_hold_.Port();
    public_url_ = "https://127.0.0.1:" + std::to_string(proxy_port_);
    // The fleet's one leaf, made by vq-relay and given to the proxy whole.
    auto pin = RunChecked(
        {VQ_RELAY_BIN, "pin", "--state-dir", dir_.Join("leaf"), "--public-url", public_url_});
    pin_ = pin.out.substr(0, pin.out.find('\n'));
    ASSERT_EQ(pin_.size(), 64u) << pin.out << pin.err;
    ASSERT_TRUE(vq::testing::WriteFile(
        dir_.Join("leaf.pem"),
        ReadText(dir_.Join("leaf/cert.pem")) + ReadText(dir_.Join("leaf/key.pem"))));
    ::chmod(dir_.Join("leaf.pem").c_str(), 0600);

    for (int i = 0; i < kNodes; ++i) {
      ASSERT_NO_FATAL_FAILURE(WriteNodeConfig(i));
      ASSERT_NO_FATAL_FAILURE(StartNode(i));
    }
    ASSERT_NO_FATAL_FAILURE(StartProxy());

    auto token = RunChecked({VQ_RELAY_BIN, "operator", "add", "helpdesk", "--config", Conf(0)});
    ASSERT_EQ(token.exit_code, 0) << token.err;
    token_ = token.out.substr(0, token.out.find('\n'));
    auto prof = Operator("",
                         {"profile", "set", "--profile", Profile(), "--relay", public_url_, "--pin",
                          pin_, "--token", "-"},
                         token.out);
    ASSERT_EQ(prof.exit_code, 0) << prof.err;
    auto keygen = RunChecked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "operator", "-f",
                              dir_.Join("op_key")});
    ASSERT_EQ(keygen.exit_code, 0) << keygen.err;
  }

  void TearDown() override {
    // Hosts first: their stop reaches the fleet while it still runs.
    hosts_.clear();
    proxy_.reset();
    for (auto& n : nodes_) n.reset();
  }

  std::string Conf(int i) { return dir_.Join("node" + std::to_string(i + 1) + ".conf"); }
  std::string Profile() { return dir_.Join("op-profile.json"); }
  std::string AdminSocket() { return dir_.Join("run/admin.sock"); }

  // The shipped node settings with this machine's addresses in place of the
  // examples: the file a node of a real fleet reads, but for them. The node's ports
  // are its own picks (port 0), read back once it listens: a port picked here and
  // let go could be another test's by the time the node binds it.
  void WriteNodeConfig(int i) {
    std::string text = ReadText(VQ_FLEET_NODE_CONF);
    ASSERT_FALSE(text.empty()) << VQ_FLEET_NODE_CONF;
    ReplaceAll(text, "https://relay.example.invalid", public_url_);
    ReplaceAll(text, "postgresql://vq-relay@10.0.0.3/vq", pg_->ConnInfo("fleet"));
    ReplaceAll(text, "10.0.0.11:8080", "127.0.0.1:0");
    ReplaceAll(text, "10.0.0.11:9443", "127.0.0.1:0");
    ReplaceAll(text, "\"10.0.0.2\"", std::string("\"") + kProxySource + "\"");
    ReplaceAll(text, "/var/lib/vq-relay", dir_.Join("node" + std::to_string(i + 1)));
    ASSERT_EQ(text.find("10.0.0."), std::string::npos) << "an example address left in\n" << text;
    ASSERT_TRUE(vq::testing::WriteFile(Conf(i), text));
  }

  void StartNode(int i) {
    auto p = Process::Start(
        {{VQ_RELAY_BIN, "serve", "--config", Conf(i), "--ping-interval", "300ms"}, {}, ""});
    ASSERT_TRUE(p) << p.error().message();
    nodes_[i] = std::move(*p);
    ASSERT_TRUE(nodes_[i]->WaitForStdout("admin_url ", 20s)) << nodes_[i]->Stderr();
    std::string admin;
    ASSERT_TRUE(Eventually(
        [&] {
          std::string out = nodes_[i]->Stdout();
          auto at = out.find("admin_url ");
          auto end = out.find('\n', at);
          if (end == std::string::npos) return false;
          admin = out.substr(at, end - at);
          return true;
        },
        10s));
    admin_ports_[i] = PortOf(admin);
    // Written before the node says it listens.
    auto info = nlohmann::json::parse(
        ReadText(dir_.Join("node" + std::to_string(i + 1) + "/relay.json")), nullptr, false);
    ASSERT_TRUE(info.contains("listeners")) << info.dump();
    ports_[i] = PortOf(info["listeners"][0].value("url", ""));
    ASSERT_GT(ports_[i], 0) << info.dump();
    ASSERT_GT(admin_ports_[i], 0) << admin;
    if (proxy_) {
      // A node started again listens elsewhere: the proxy is told where.
      std::string server = "vq_nodes/node" + std::to_string(i + 1);
      std::string moved =
          ProxyCommand(AdminSocket(), "set server " + server + " addr 127.0.0.1 port " +
                                          std::to_string(ports_[i]));
      std::string checked = ProxyCommand(
          AdminSocket(), "set server " + server + " check-port " + std::to_string(admin_ports_[i]));
      ASSERT_NE(moved.find("port changed"), std::string::npos) << moved;
      ASSERT_EQ(checked.find_first_not_of("\n"), std::string::npos) << checked;
    }
  }
  static int PortOf(const std::string& url) {
    auto colon = url.rfind(':');
    if (colon == std::string::npos) return 0;
    return std::atoi(url.c_str() + colon + 1);
  }

  void StartProxy() {
    std::filesystem::create_directories(dir_.Join("run"));
    std::vector<std::string> env = {
        "VQ_FLEET_BIND=127.0.0.1:" + std::to_string(proxy_port_),
        "VQ_FLEET_PEM=" + dir_.Join("leaf.pem"),
        "VQ_FLEET_RUN=" + dir_.Join("run"),
        std::string("VQ_FLEET_SOURCE=") + kProxySource,
        "VQ_FLEET_MAXCONN=2000",
    };
    for (int i = 0; i < kNodes; ++i) {
      std::string n = std::to_string(i + 1);
      env.push_back("VQ_NODE" + n + "=127.0.0.1:" + std::to_string(ports_[i]));
      env.push_back("VQ_NODE" + n + "_ADMIN_PORT=" + std::to_string(admin_ports_[i]));
    }
    auto p = Process::Start({{"/usr/sbin/haproxy", "-db", "-f", VQ_FLEET_HAPROXY_CFG}, env, ""});
    ASSERT_TRUE(p) << p.error().message();
    proxy_ = std::move(*p);
    for (int i = 0; i < kNodes; ++i) {
      ASSERT_TRUE(WaitNodeState(i, "UP", 20s))
          << ProxyCommand(AdminSocket(), "show stat") << proxy_->Stdout() << proxy_->Stderr();
    }
  }

  // The proxy's view of node i: "UP", "DOWN", ... (empty while it cannot say).
  std::string NodeState(int i) {
    std::istringstream stat(ProxyCommand(AdminSocket(), "show stat"));
    std::string want = "vq_nodes,node" + std::to_string(i + 1) + ",";
    for (std::string line; std::getline(stat, line);) {
      if (!line.starts_with(want)) continue;
      std::vector<std::string> f;
      std::stringstream cells(line);
      for (std::string cell; std::getline(cells, cell, ',');) f.push_back(cell);
      return f.size() > 17 ? f[17] : "";
    }
    return "";
  }
  bool WaitNodeState(int i, const std::string& state, std::chrono::milliseconds bound) {
    return Eventually([&] { return NodeState(i) == state; }, bound);
  }

  // The node whose current process holds the peer's event stream, or -1.
  int HeldOn(const std::string& peer_id) {
    int on = -1;
    for (int i = 0; i < kNodes; ++i) {
      if (!nodes_[i]) continue;
      std::string log = nodes_[i]->Stderr();
      if (Count(log, "event=stream_opened peer=" + peer_id) >
          Count(log, "event=stream_closed peer=" + peer_id)) {
        on = i;
      }
    }
    return on;
  }
  std::size_t Closes(int node, const std::string& peer_id) {
    return Count(nodes_[node]->Stderr(), "event=stream_closed peer=" + peer_id);
  }

  Outcome RunChecked(std::vector<std::string> argv, const std::string& stdin_data = "") {
    auto out = vq::testing::RunProgram({argv, {}, ""}, stdin_data, 60s);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : Outcome{};
  }

  Outcome Operator(const std::string& op_dir, std::vector<std::string> args,
                   const std::string& stdin_data = "") {
    args.insert(args.begin(), VQ_OPERATOR_BIN);
    std::vector<std::string> env;
    if (!op_dir.empty()) env.push_back("VQ_OPERATOR_DIR=" + op_dir);
    auto out = vq::testing::RunProgram({args, env, ""}, stdin_data, 120s);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : Outcome{};
  }
  std::unique_ptr<Process> StartOperator(const Host& h, std::vector<std::string> args) {
    args.insert(args.begin(), VQ_OPERATOR_BIN);
    auto p = Process::Start({args, {"VQ_OPERATOR_DIR=" + h.op_dir}, ""});
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }

  // A third of the real durations: a host gives up after 15 s without the relay
  // instead of 45 s.
  static hostui::Timings Scaled() { return hostui::testing::ScaledTimings(3); }

  // A new invitation placed on `node`, and its host started with the user's consent.
  Host& AddHost(int node) {
    auto h = std::make_unique<Host>();
    h->name = "host" + std::to_string(hosts_.size() + 1);
    h->op_dir = dir_.Join("op-" + h->name);
    h->node = node;
    auto inv = Operator(h->op_dir, {"invite", "--profile", Profile(), "--key",
                                    dir_.Join("op_key.pub"), "--alias", "舰队-" + h->name});
    EXPECT_EQ(inv.exit_code, 0) << inv.err;
    auto loaded = hostui::LoadInvitation(h->op_dir + "/invite.json");
    EXPECT_TRUE(loaded) << loaded.error().message();
    if (loaded) {
      h->peer_id = loaded->PeerID;
      std::string placed =
          ProxyCommand(AdminSocket(), "set table vq_nodes key " + h->peer_id + " data.server_id " +
                                          std::to_string(node + 1));
      EXPECT_TRUE(placed.find_first_not_of("\n") == std::string::npos) << placed;
      hostui::ControllerOptions o;
      o.timings = Scaled();
      auto c =
          hostui::NewController(dir_.Join("state/" + h->peer_id), nullptr, nullptr, *loaded, o);
      EXPECT_TRUE(c) << c.error().message();
      if (c) {
        h->c = std::move(*c);
        h->rec.Attach(*h->c);
        h->c->ConsentAndStart();
        EXPECT_TRUE(h->rec.WaitState(UIState::waiting, 30s)) << h->Describe();
        EXPECT_TRUE(Eventually([&] { return HeldOn(h->peer_id) == node; }, 10s))
            << h->name << " is on node " << HeldOn(h->peer_id) + 1 << ", placed on " << node + 1;
      }
    }
    hosts_.push_back(std::move(h));
    return *hosts_.back();
  }

  // A shell whose state a later login must still see.
  void MarkTheShell(Host& h) {
    auto sh = StartOperator(h, {"ssh", "-F", "none", "-tt"});
    ASSERT_TRUE(sh);
    ASSERT_TRUE(sh->WriteStdin("export VQ_MARK=kept-" + h.name + "\recho set-$VQ_MARK\r"));
    ASSERT_TRUE(sh->WaitForStdout("set-kept-" + h.name, 30s)) << sh->Stdout() << sh->Stderr();
    h.shell = std::move(sh);
  }
  void ExpectTheSameShell(Host& h) {
    // One login holds the shell at a time: the earlier one goes first.
    if (h.shell) {
      h.shell->Kill(SIGTERM);
      [[maybe_unused]] auto gone = h.shell->Wait(10s);
      h.shell.reset();
    }
    ASSERT_TRUE(h.rec.WaitFor([](const hostui::Snapshot& s) { return s.ActiveSSH == 0; }, 20s))
        << h.Describe();
    auto sh = StartOperator(h, {"ssh", "-F", "none", "-tt"});
    ASSERT_TRUE(sh);
    ASSERT_TRUE(sh->WriteStdin("echo got-$VQ_MARK\r"));
    EXPECT_TRUE(sh->WaitForStdout("got-kept-" + h.name, 30s))
        << h.name << ": " << sh->Stdout() << sh->Stderr();
    h.shell = std::move(sh);
  }
  void ExpectACommand(Host& h) {
    auto out = Operator(h.op_dir, {"ssh", "-F", "none", "--", "echo on-" + h.name + "; exit 7"});
    EXPECT_EQ(out.exit_code, 7) << h.name << ": " << out.err;
    EXPECT_EQ(out.out, "on-" + h.name + "\n");
  }
  // An sftp put and get of `src` through the fleet, byte for byte.
  void ExpectATransfer(Host& h, const std::string& src, const std::string& as) {
    const std::string batch = dir_.Join("batch-" + h.name);
    const std::string back = dir_.Join("back-" + as);
    std::ofstream(batch) << "put " << src << " " << as << "\nget " << as << " " << back << "\n";
    auto out = Operator(h.op_dir, {"sftp", "-F", "none", "-b", batch});
    ASSERT_EQ(out.exit_code, 0) << h.name << ": " << out.err;
    const std::string want = Sha256OfFile(src);
    EXPECT_EQ(Sha256OfFile(home_ + "/" + as), want) << h.name;
    EXPECT_EQ(Sha256OfFile(back), want) << h.name;
  }

  // An operator's request to one node directly (not through the proxy).
  std::string PostToNode(int node, const std::string& path, const std::string& body) {
    std::string req =
        "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(ports_[node]));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return Exchange(reinterpret_cast<sockaddr*>(&a), sizeof a, AF_INET, req);
  }

  // The operator's list of peers as node `node` answers it: peer id -> host_online.
  std::map<std::string, bool> OnlineOn(int node) {
    std::string req =
        "GET /v1/operator/peers HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ +
        "\r\nConnection: close\r\n\r\n";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(ports_[node]));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply = Exchange(reinterpret_cast<sockaddr*>(&a), sizeof a, AF_INET, req);
    std::map<std::string, bool> out;
    auto body = reply.find("\r\n\r\n");
    auto list = nlohmann::json::parse(body == std::string::npos ? "" : reply.substr(body + 4),
                                      nullptr, false);
    EXPECT_TRUE(list.contains("peers")) << reply;
    if (!list.contains("peers")) return out;
    for (const auto& e : list["peers"]) out[e.value("peer_id", "")] = e.value("host_online", false);
    return out;
  }
  // Each of these nodes says of every host that it is online.
  void ExpectOnlineOn(std::initializer_list<int> nodes) {
    for (int i : nodes) {
      auto online = OnlineOn(i);
      for (auto& h : hosts_) {
        EXPECT_TRUE(online[h->peer_id]) << h->name << " (held on node " << HeldOn(h->peer_id) + 1
                                        << ") is offline as node " << i + 1 << " answers";
      }
    }
  }

  std::string RandomFile(const std::string& name, std::size_t size) {
    std::string path = dir_.Join(name);
    EXPECT_TRUE(vq::testing::WriteFile(path, SecureRandomBytes(size).value()));
    return path;
  }

  vq::testing::TempDir dir_{"vq-fleet-"};
  std::string home_ = dir_.Join("home");
  // The hosts serve SFTP and start their shells in the user's home.
  vq::testing::EnvGuard home_env_{"HOME", home_.c_str()};
  vq::testing::EnvGuard state_home_{"VELMORO_QUIST_HOST_HOME", dir_.Join("states").c_str()};
  vq::testing::EnvGuard override_{"VELMORO_QUIST_RELAY_OVERRIDE", nullptr};
  std::unique_ptr<testpg::Server> pg_;
  // Hosts' invitations carry the proxy's port, which it must get back when it is
  // started again: held for the whole test, shared with the proxy's listener.
  testports::HeldLoopbackPort proxy_hold_{testports::HeldLoopbackPort::kSharedWithListener};
  int proxy_port_ = 0;
  std::array<int, kNodes> ports_{}, admin_ports_{};
  std::string public_url_, pin_, token_;
  std::array<std::unique_ptr<Process>, kNodes> nodes_;
  std::unique_ptr<Process> proxy_;
  std::vector<std::unique_ptr<Host>> hosts_;
};

TEST_F(FleetTest, SessionsOnEveryNodeWorkAndDecisionsReachOtherNodes) {
  e2e::Xvfb x;
  ASSERT_TRUE(x.Start()) << "no Xvfb";
  vq::testing::EnvGuard display("DISPLAY", x.Display().c_str());
  for (int i = 0; i < kNodes; ++i) ASSERT_NO_FATAL_FAILURE(AddHost(i));
  // Each node holds one host's stream and knows of the other two from the rows.
  ASSERT_NO_FATAL_FAILURE(ExpectOnlineOn({0, 1, 2}));
  const std::string src = RandomFile("four.bin", 4u << 20);
  for (auto& h : hosts_) {
    SCOPED_TRACE(h->name);
    ASSERT_NO_FATAL_FAILURE(MarkTheShell(*h));
    ASSERT_NO_FATAL_FAILURE(ExpectTheSameShell(*h));
    ASSERT_NO_FATAL_FAILURE(ExpectACommand(*h));
    ASSERT_NO_FATAL_FAILURE(ExpectATransfer(*h, src, "four-" + h->name + ".bin"));
    const std::string shot = dir_.Join("shot-" + h->name + ".png");
    auto out = Operator(h->op_dir, {"screenshot", "-F", "none", "--out", shot});
    ASSERT_EQ(out.exit_code, 0) << out.err;
    EXPECT_NE(out.out.find("png 1024x768"), std::string::npos) << out.out;
    EXPECT_EQ(ReadText(shot).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    h->shell.reset();
  }
  display.Unset();

  // A revocation made on node 3 for the host held on node 1, and an operator's end
  // made on node 3 for the host held on node 2.
  Host& revoked = *hosts_[0];
  Host& ended = *hosts_[1];
  std::string r = PostToNode(2, "/v1/operator/revoke", "{\"peer_id\":\"" + revoked.peer_id + "\"}");
  ASSERT_TRUE(r.starts_with("HTTP/1.1 200")) << r;
  std::string e = PostToNode(2, "/v1/operator/end", "{\"peer_id\":\"" + ended.peer_id + "\"}");
  ASSERT_TRUE(e.starts_with("HTTP/1.1 200")) << e;
  ASSERT_TRUE(revoked.rec.WaitState(UIState::fatal_error, 20s)) << revoked.Describe();
  EXPECT_EQ(revoked.c->Snapshot().DetailLine, kRevokedText);
  ASSERT_TRUE(ended.rec.WaitState(UIState::ended_retryable, 20s)) << ended.Describe();
  EXPECT_EQ(ended.c->Snapshot().DetailLine, kStoppedText);
  // The third went on.
  ASSERT_NO_FATAL_FAILURE(ExpectACommand(*hosts_[2]));
  // A revoked peer stays refused, on every node.
  auto again = Operator(revoked.op_dir, {"ssh", "-F", "none", "--", "true"});
  EXPECT_NE(again.exit_code, 0);

  // The command line, on node 1's settings, revoking a peer held on node 2.
  Host& by_command = AddHost(1);
  auto rv = RunChecked({VQ_RELAY_BIN, "revoke", by_command.peer_id, "--config", Conf(0)});
  ASSERT_EQ(rv.exit_code, 0) << rv.err;
  ASSERT_TRUE(by_command.rec.WaitState(UIState::fatal_error, 20s)) << by_command.Describe();
  EXPECT_EQ(by_command.c->Snapshot().DetailLine, kRevokedText);

  // end-all on node 1's settings, with hosts held on nodes 2 and 3: each hears that
  // the relay is being looked after, as node 1's own would.
  Host& on_two = AddHost(1);
  Host& on_three = *hosts_[2];
  auto all = RunChecked({VQ_RELAY_BIN, "end-all", "--config", Conf(0)});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  for (Host* h : {&on_two, &on_three}) {
    ASSERT_TRUE(h->rec.WaitState(UIState::ended_retryable, 20s)) << h->Describe();
    EXPECT_EQ(h->c->Snapshot().DetailLine, kShutdownText) << h->name;
  }
}

TEST_F(FleetTest, ANodeKilledInATransferAndARollingRestartEndNoSession) {
  for (int i = 0; i < kNodes; ++i) ASSERT_NO_FATAL_FAILURE(AddHost(i));
  ASSERT_NO_FATAL_FAILURE(AddHost(0));
  for (auto& h : hosts_) ASSERT_NO_FATAL_FAILURE(MarkTheShell(*h));
  const std::string src = RandomFile("eight.bin", 8u << 20);
  Host& victim = *hosts_[0];

  // 2 MiB/s: node 1 dies in the middle of the transfer.
  const std::string batch = dir_.Join("put-slow");
  std::ofstream(batch) << "put " << src << " during.bin\n";
  auto put = StartOperator(victim, {"sftp", "-F", "none", "-l", "16384", "-b", batch});
  ASSERT_TRUE(put);
  ASSERT_TRUE(Eventually([&] { return FileSize(home_ + "/during.bin") >= (1u << 20); }, 60s))
      << put->Stderr();
  std::vector<std::size_t> seen, closes;
  for (auto& h : hosts_) {
    seen.push_back(h->rec.States().size());
    closes.push_back(h->node == 0 ? 0 : Closes(h->node, h->peer_id));
  }
  nodes_[0]->Kill(SIGKILL);
  ASSERT_TRUE(nodes_[0]->Wait(10s));
  const auto killed_at = Clock::now();
  auto put_code = put->Wait(60s);
  ASSERT_TRUE(put_code) << "the transfer outlived its node";
  EXPECT_NE(*put_code, 0);

  // Node 1's hosts come back on the other nodes, within their loss limit.
  for (auto& h : hosts_) {
    if (h->node != 0) continue;
    auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(Scaled().disconnect_cutoff);
    ASSERT_TRUE(Eventually([&] { return HeldOn(h->peer_id) > 0; }, bound)) << h->Describe();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed_at);
    std::printf("fleet: %s back on node %d %lld ms after node 1 was killed\n", h->name.c_str(),
                HeldOn(h->peer_id) + 1, static_cast<long long>(took.count()));
    ASSERT_TRUE(h->rec.WaitState(UIState::waiting, 20s)) << h->Describe();
  }
  for (std::size_t i = 0; i < hosts_.size(); ++i) {
    Host& h = *hosts_[i];
    if (h.node == 0) {
      EXPECT_TRUE(h.KeptItsSession(seen[i])) << h.Describe();
    } else {
      // Untouched: the stream never dropped, the host never noticed.
      EXPECT_TRUE(h.NeverLeftTheRelay(seen[i])) << h.Describe();
      EXPECT_EQ(Closes(h.node, h.peer_id), closes[i]) << h.name;
      EXPECT_EQ(HeldOn(h.peer_id), h.node) << h.name;
    }
  }
  // Back online as the two nodes left say, node 1's rows of them overwritten.
  ASSERT_NO_FATAL_FAILURE(ExpectOnlineOn({1, 2}));
  ASSERT_NO_FATAL_FAILURE(ExpectTheSameShell(victim));
  ASSERT_NO_FATAL_FAILURE(ExpectATransfer(victim, src, "after.bin"));
  ASSERT_NO_FATAL_FAILURE(ExpectTheSameShell(*hosts_[3]));

  // Node 1 back, then every node restarted in turn (SIGTERM drains).
  ASSERT_NO_FATAL_FAILURE(StartNode(0));
  ASSERT_TRUE(WaitNodeState(0, "UP", 20s));
  seen.clear();
  for (auto& h : hosts_) seen.push_back(h->rec.States().size());
  for (int i = 0; i < kNodes; ++i) {
    SCOPED_TRACE("restarting node " + std::to_string(i + 1));
    nodes_[i]->Kill(SIGTERM);
    auto code = nodes_[i]->Wait(20s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << nodes_[i]->Stderr();
    ASSERT_NO_FATAL_FAILURE(StartNode(i));
    ASSERT_TRUE(WaitNodeState(i, "UP", 20s));
    for (auto& h : hosts_) {
      ASSERT_TRUE(Eventually([&] { return HeldOn(h->peer_id) >= 0; }, 15s)) << h->Describe();
    }
  }
  for (std::size_t i = 0; i < hosts_.size(); ++i) {
    Host& h = *hosts_[i];
    ASSERT_TRUE(h.rec.WaitState(UIState::waiting, 20s)) << h.Describe();
    EXPECT_TRUE(h.KeptItsSession(seen[i])) << h.Describe();
    ASSERT_NO_FATAL_FAILURE(ExpectTheSameShell(h));
    ASSERT_NO_FATAL_FAILURE(ExpectACommand(h));
  }
}

TEST_F(FleetTest, TheDatabaseAndTheProxyRestartedLoseNothing) {
  for (int i = 0; i < kNodes; ++i) ASSERT_NO_FATAL_FAILURE(AddHost(i));
  ASSERT_NO_FATAL_FAILURE(MarkTheShell(*hosts_[0]));
  // Acknowledged before the database goes: a session ended by its operator.
  Host& ended = *hosts_[2];
  auto end = Operator(ended.op_dir, {"end"});
  ASSERT_EQ(end.exit_code, 0) << end.err;
  ASSERT_TRUE(ended.rec.WaitState(UIState::ended_retryable, 20s)) << ended.Describe();

  // PostgreSQL killed (no checkpoint: its next start recovers from the log) and
  // started again: held streams go on meanwhile, and every node's change feed
  // comes back.
  std::vector<std::size_t> seen;
  for (auto& h : hosts_) seen.push_back(h->rec.States().size());
  std::vector<std::size_t> back;
  for (auto& n : nodes_) back.push_back(Count(n->Stderr(), "event=store_feed_back"));
  ASSERT_TRUE(pg_->Kill());
  for (auto& n : nodes_) {
    ASSERT_TRUE(n->WaitForStderr("event=store_feed_lost", 20s)) << n->Stderr();
  }
  ASSERT_TRUE(pg_->Resume());
  for (int i = 0; i < kNodes; ++i) {
    ASSERT_TRUE(Eventually(
        [&] { return Count(nodes_[i]->Stderr(), "event=store_feed_back") > back[i]; }, 20s))
        << nodes_[i]->Stderr();
  }
  for (int i = 0; i < 2; ++i) {
    Host& h = *hosts_[i];
    EXPECT_TRUE(h.NeverLeftTheRelay(seen[i])) << h.Describe();
    ASSERT_NO_FATAL_FAILURE(ExpectACommand(h));
  }
  auto refused = Operator(ended.op_dir, {"ssh", "-F", "none", "--", "true"});
  EXPECT_NE(refused.exit_code, 0) << "the ended session came back";
  // A decision on one node reaches another through the database it reconnected to.
  std::string e = PostToNode(2, "/v1/operator/end", "{\"peer_id\":\"" + hosts_[1]->peer_id + "\"}");
  ASSERT_TRUE(e.starts_with("HTTP/1.1 200")) << e;
  ASSERT_TRUE(hosts_[1]->rec.WaitState(UIState::ended_retryable, 20s)) << hosts_[1]->Describe();
  EXPECT_EQ(hosts_[1]->c->Snapshot().DetailLine, kStoppedText);

  // The proxy killed and started again: every stream through it is cut, hosts
  // reconnect and keep their sessions.
  Host& kept = *hosts_[0];
  std::size_t from = kept.rec.States().size();
  proxy_->Kill(SIGKILL);
  ASSERT_TRUE(proxy_->Wait(10s));
  ASSERT_TRUE(kept.rec.WaitSeen(
      [](const hostui::Snapshot& s) { return s.State == UIState::reconnecting; }, 20s))
      << kept.Describe();
  ASSERT_NO_FATAL_FAILURE(StartProxy());
  ASSERT_TRUE(kept.rec.WaitState(UIState::waiting, 20s)) << kept.Describe();
  EXPECT_TRUE(kept.KeptItsSession(from)) << kept.Describe();
  ASSERT_NO_FATAL_FAILURE(ExpectTheSameShell(kept));
  ASSERT_NO_FATAL_FAILURE(ExpectACommand(kept));
}

TEST_F(FleetTest, TheProxyHoldsAnAddresssRatesButNeverRefusesAnEventStream) {
  // Guessing from an address of its own (the test's other clients share
  // 127.0.0.1): more refused requests than its rate allows, on one connection.
  std::vector<std::string> argv = {"curl",      "-sk", "--interface",
                                   "127.0.0.3", "-w",  "\\n@ %{http_code} %header{retry-after}\\n"};
  for (int i = 0; i < 70; ++i) {
    argv.push_back(public_url_ + "/v1/operator/peers?try=" + std::to_string(i));
  }
  // After the limit: the event stream still reaches a node, which answers it itself.
  argv.push_back(public_url_ + "/v1/host/events?peer_id=unknown&session_id=unknown");
  auto out = RunChecked(argv);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  std::vector<std::string> codes;
  std::istringstream lines(out.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("@ ")) codes.push_back(line.substr(2));
  }
  ASSERT_EQ(codes.size(), 71u) << out.out;
  EXPECT_EQ(codes.front(), "401 ") << out.out;
  EXPECT_EQ(codes[69], "429 10") << out.out;
  EXPECT_EQ(codes.back(), "401 ") << out.out;
  // Other addresses are not held back.
  ASSERT_NO_FATAL_FAILURE(AddHost(0));
  ASSERT_NO_FATAL_FAILURE(ExpectACommand(*hosts_[0]));
}

}  // namespace
}  // namespace vq::fleet
