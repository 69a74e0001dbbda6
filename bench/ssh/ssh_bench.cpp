// Throughput of our SSH server against OpenSSH's sshd, same client, same cipher,
// one run: sftp put and get of one file, and the stdout of one command. Rounds are
// paired and alternate which server goes first; every transfer is checked; it prints
// each side's median and spread, the median of the paired ratios and each server's
// CPU per GiB. Wants a quiet machine; about 2 minutes with the defaults.
//
//   ssh_bench [--file-mib 512] [--exec-mib 1024] [--rounds 5]
//             [--cipher chacha20-poly1305@openssh.com]
//
// sshd runs in the foreground with its own configuration and host key in a temporary
// directory, inside a private mount namespace that gives it the runtime directory
// it insists on, so nothing on the machine changes. sshd runs commands with the
// user's login shell (-c), ours with /bin/sh -c; the command is the same for both.
// Both servers are counted as whole trees, the same way: the process and the
// children it reaped (sshd's connection processes with the shells and sftp-servers
// they reaped; our server's commands). Ours runs in a process forked off for it, so
// the clients, which this process starts, count on neither side. The cores are those
// this process may run on (taskset pins it and what it starts).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/env.h"
#include "internal/hostui/session_services.h"
#include "internal/sshcore/server.h"
#include "testing/ports/ports.h"
#include "testing/sshclient/sshclient.h"

using namespace std::chrono_literals;
using vq::testing::LoopbackListener;
using vq::testing::OpenSshClient;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ssh_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T must(vq::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}

struct Target {
  std::string name;
  int port;
  std::string user;
};

enum Test { kPut, kGet, kExec, kTests };
const char* const kTestNames[kTests] = {"sftp put", "sftp get", "exec stdout"};

struct Round {
  double seconds[kTests] = {};
  double cpu[kTests] = {};  // the serving side's CPU seconds
};

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// CPU seconds of process `pid` and the children it has reaped.
double treeCPU(int pid) {
  auto stat = vq::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) die("read a server's CPU: " + stat.error().message());
  std::string rest = stat->substr(stat->rfind(')') + 2);
  std::vector<double> f;
  std::size_t at = 0;
  while (at < rest.size()) {
    std::size_t end = rest.find(' ', at);
    if (end == std::string::npos) end = rest.size();
    f.push_back(std::strtod(rest.c_str() + at, nullptr));
    at = end + 1;
  }
  // utime, stime, cutime, cstime: fields 14-17, 12-15 after the name.
  if (f.size() < 16) die("short /proc stat");
  return (f[11] + f[12] + f[13] + f[14]) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool sameFile(const std::string& a, const std::string& b) {
  auto r = vq::testing::RunProgram({{"cmp", "-s", a, b}, {}, {}, {}}, "", 600s);
  return r && r->exit_code == 0;
}

std::size_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

Round measure(OpenSshClient& client, const Target& t, const std::string& dir,
              const std::string& cipher, std::size_t exec_bytes, int server_pid) {
  Round r;
  OpenSshClient::RunOptions o;
  o.user = t.user;
  o.extra_args = {"-o", "Ciphers=" + cipher, "-o", "Compression=no"};
  o.timeout = 600s;
  auto cpu = [&] { return treeCPU(server_pid); };
  auto timed = [&](Test test, auto fn) {
    double c0 = cpu();
    auto start = std::chrono::steady_clock::now();
    vq::testing::Outcome out = must(fn(), "client");
    r.seconds[test] = seconds(std::chrono::steady_clock::now() - start);
    if (out.exit_code != 0) die(t.name + ": client failed: " + out.err);
    std::this_thread::sleep_for(300ms);  // the server reaps what the connection started
    r.cpu[test] = cpu() - c0;
  };
  std::string src = dir + "/src.bin";
  std::string put_dst = dir + "/put-" + t.name + ".bin";
  std::string get_dst = dir + "/get-" + t.name + ".bin";
  std::string exec_out = dir + "/exec-" + t.name + ".out";
  timed(kPut, [&] { return client.Sftp(t.port, "put " + src + " " + put_dst + "\n", o); });
  if (!sameFile(src, put_dst)) die(t.name + ": the file put differs");
  timed(kGet, [&] { return client.Sftp(t.port, "get " + put_dst + " " + get_dst + "\n", o); });
  if (!sameFile(src, get_dst)) die(t.name + ": the file got differs");
  auto e = o;
  e.stdout_file = exec_out;
  timed(kExec, [&] {
    return client.Ssh(t.port, {"head -c " + std::to_string(exec_bytes) + " /dev/zero"}, e);
  });
  if (fileSize(exec_out) != exec_bytes) die(t.name + ": the command's output was cut short");
  std::remove(put_dst.c_str());
  std::remove(get_dst.c_str());
  std::remove(exec_out.c_str());
  return r;
}

// Median, lowest and highest.
struct Spread {
  double median, low, high;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  double m = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {m, v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t file_mib = 512, exec_mib = 1024;
  int rounds = 5;
  std::string cipher = "chacha20-poly1305@openssh.com";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--file-mib")
      file_mib = std::strtoul(argv[i + 1], nullptr, 10);
    else if (k == "--exec-mib")
      exec_mib = std::strtoul(argv[i + 1], nullptr, 10);
    else if (k == "--rounds")
      rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (k == "--cipher")
      cipher = argv[i + 1];
    else
      die("unknown option " + k);
  }
  const std::size_t file_bytes = file_mib << 20, exec_bytes = exec_mib << 20;

  auto dir = std::make_unique<vq::testing::TempDir>("vq-bench-");
  auto host_key = must(vq::sshcore::HostKey::Generate(), "host key");
  auto client = must(OpenSshClient::Create(host_key->PublicBlob()), "client");

  // Ours, on a loopback port (the product serves tunnels; the bytes are the same), in
  // a process of its own, forked before this one starts threads for sshd. It ends
  // when this one does: its read of the pipe then sees the end.
  int to_ours[2], from_ours[2];
  if (::pipe(to_ours) != 0 || ::pipe(from_ours) != 0) die("pipe");
  const pid_t ours_pid = ::fork();
  if (ours_pid < 0) die("fork");
  if (ours_pid == 0) {
    ::close(to_ours[1]);
    ::close(from_ours[0]);
    // What a session serves, commands and SFTP in the user's home as the host does.
    auto services =
        std::make_shared<const vq::sshcore::SessionServices>(vq::hostui::NewSessionServices(
            nullptr, nullptr, vq::env::UserHomeDir().value_or(std::string())));
    auto listener = LoopbackListener::Start([&](std::shared_ptr<vq::Conn> conn) {
      vq::sshcore::ServeOptions opts;
      opts.host_key = host_key;
      opts.operator_key = client->OperatorKey().public_blob;
      opts.services = services;
      vq::sshcore::ServeOneSSHConn(vq::Context(), std::move(conn), opts);
    });
    int port = listener ? (*listener)->Port() : 0;
    if (::write(from_ours[1], &port, sizeof port) != sizeof port) ::_exit(1);
    char b;
    while (::read(to_ours[0], &b, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(to_ours[0]);
  ::close(from_ours[1]);
  int ours_port = 0;
  if (::read(from_ours[0], &ours_port, sizeof ours_port) != sizeof ours_port || ours_port == 0) {
    die("our server did not start");
  }

  // The file both servers move: random, so nothing on the way can shrink it.
  auto made = must(vq::testing::RunProgram({{"sh", "-c",
                                             "head -c " + std::to_string(file_bytes) +
                                                 " /dev/urandom > " + dir->Join("src.bin")},
                                            {},
                                            {},
                                            {}},
                                           "", 600s),
                   "make file");
  if (made.exit_code != 0) die("make file: " + made.err);

  // OpenSSH's sshd.
  std::string sshd_key = dir->Join("sshd_host_ed25519");
  auto kg = must(
      vq::testing::RunProgram(
          {{"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", sshd_key}, {}, {}, {}}, "", 30s),
      "sshd host key");
  if (kg.exit_code != 0) die("ssh-keygen: " + kg.err);
  auto sshd_pub = must(vq::testing::ReadFile(sshd_key + ".pub"), "sshd host key");
  if (!client->TrustHostKey(must(vq::sshcore::ParseAuthorizedKey(sshd_pub), "sshd key"))) {
    die("known_hosts");
  }
  auto op_pub = must(vq::testing::ReadFile(client->OperatorKey().path + ".pub"), "operator key");
  if (!vq::testing::WriteFile(dir->Join("authorized_keys"), op_pub)) die("authorized_keys");
  // sshd binds its port itself: when another program took the port in between, sshd
  // says so and ends, and it is started again on another one.
  int sshd_port = 0;
  std::unique_ptr<vq::testing::Process> sshd;
  for (int attempt = 0; !sshd; ++attempt) {
    sshd_port = vq::testports::HeldLoopbackPort().Release();
    std::string config = "Port " + std::to_string(sshd_port) +
                         "\nListenAddress 127.0.0.1\nHostKey " + sshd_key +
                         "\nAuthorizedKeysFile " + dir->Join("authorized_keys") +
                         "\nPidFile none\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
                         "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                         "Subsystem sftp /usr/lib/openssh/sftp-server\n";
    if (!vq::testing::WriteFile(dir->Join("sshd_config"), config)) die("sshd_config");
    auto started = must(
        vq::testing::Process::Start({{"unshare", "-m", "sh", "-c",
                                      "mount -t tmpfs tmpfs /run && mkdir -p /run/sshd && exec "
                                      "/usr/sbin/sshd -D -e -f " +
                                          dir->Join("sshd_config")},
                                     {},
                                     {},
                                     {}}),
        "start sshd");
    if (started->WaitForStderr("Server listening on 127.0.0.1 port " + std::to_string(sshd_port),
                               5s)) {
      sshd = std::move(started);
    } else if (attempt == 4) {
      die("sshd did not start: " + started->Stderr());
    } else {
      started->Kill(SIGKILL);
      (void)started->Wait(5s);
    }
  }

  const char* user = std::getenv("USER");
  Target theirs{"sshd", sshd_port, user != nullptr ? user : "root"};
  Target ours{"ours", ours_port, "quillan"};

  cpu_set_t cores;
  CPU_ZERO(&cores);
  int ncores = ::sched_getaffinity(0, sizeof cores, &cores) == 0
                   ? CPU_COUNT(&cores)
                   : static_cast<int>(std::thread::hardware_concurrency());
  std::printf("cipher %s, file %zu MiB, exec %zu MiB, %d paired rounds (cores %d of %u)\n",
              cipher.c_str(), file_mib, exec_mib, rounds, ncores,
              std::thread::hardware_concurrency());
  std::vector<Round> theirs_r, ours_r;
  for (int i = 0; i < rounds; ++i) {
    // The side that goes first alternates, so drift of the machine touches both alike.
    if (i % 2 == 0) {
      theirs_r.push_back(measure(*client, theirs, dir->path(), cipher, exec_bytes, sshd->pid()));
      ours_r.push_back(measure(*client, ours, dir->path(), cipher, exec_bytes, ours_pid));
    } else {
      ours_r.push_back(measure(*client, ours, dir->path(), cipher, exec_bytes, ours_pid));
      theirs_r.push_back(measure(*client, theirs, dir->path(), cipher, exec_bytes, sshd->pid()));
    }
  }
  std::printf("%-12s %-22s %-22s %-18s %s\n", "", "sshd MB/s (range)", "ours MB/s (range)",
              "ratio (range)", "CPU s/GiB of each tree: sshd, ours");
  for (int t = 0; t < kTests; ++t) {
    double bytes = static_cast<double>(t == kExec ? exec_bytes : file_bytes);
    std::vector<double> a, b, ratio, ca, cb;
    for (int i = 0; i < rounds; ++i) {
      a.push_back(bytes / 1e6 / theirs_r[i].seconds[t]);
      b.push_back(bytes / 1e6 / ours_r[i].seconds[t]);
      ratio.push_back(theirs_r[i].seconds[t] / ours_r[i].seconds[t]);
      ca.push_back(theirs_r[i].cpu[t] / (bytes / (1 << 30)));
      cb.push_back(ours_r[i].cpu[t] / (bytes / (1 << 30)));
    }
    Spread sa = spread(a), sb = spread(b), sr = spread(ratio);
    std::printf(
        "%-12s %6.0f (%4.0f-%4.0f)      %6.0f (%4.0f-%4.0f)      %5.2fx (%.2f-%.2f)  %.2f, %.2f\n",
        kTestNames[t], sa.median, sa.low, sa.high, sb.median, sb.low, sb.high, sr.median, sr.low,
        sr.high, spread(ca).median, spread(cb).median);
  }
  sshd->Kill(SIGTERM);
  ::close(to_ours[1]);
  ::waitpid(ours_pid, nullptr, 0);
  return 0;
}
