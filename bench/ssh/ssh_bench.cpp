// Throughput of our SSH server against OpenSSH's sshd, same client, same cipher,
// one run: sftp put and get of one file, and the stdout of one command.
//
//   ssh_bench [--file-mib 512] [--exec-mib 1024] [--cipher chacha20-poly1305@openssh.com]
//
// sshd runs in the foreground with its own configuration and host key in a temporary
// directory, inside a private mount namespace that gives it the runtime directory
// it insists on, so nothing on the machine changes. Both servers run commands with
// /bin/sh -c and the same environment.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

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

bool accepting(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

struct Target {
  std::string name;
  int port;
  std::string user;
};

struct Figures {
  double put = 0, get = 0, exec = 0;  // MB/s
};

double mbps(std::size_t bytes, std::chrono::steady_clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

Figures measure(OpenSshClient& client, const Target& t, const std::string& dir,
                const std::string& cipher, std::size_t file_bytes, std::size_t exec_bytes) {
  Figures f;
  OpenSshClient::RunOptions o;
  o.user = t.user;
  o.extra_args = {"-o", "Ciphers=" + cipher, "-o", "Compression=no"};
  o.timeout = 600s;
  auto timed = [&](auto fn) {
    auto start = std::chrono::steady_clock::now();
    vq::testing::Outcome out = must(fn(), "client");
    auto d = std::chrono::steady_clock::now() - start;
    if (out.exit_code != 0) die(t.name + ": client failed: " + out.err);
    return d;
  };
  std::string src = dir + "/src.bin";
  std::string put_dst = dir + "/put-" + t.name + ".bin";
  std::string get_dst = dir + "/get-" + t.name + ".bin";
  f.put = mbps(file_bytes,
               timed([&] { return client.Sftp(t.port, "put " + src + " " + put_dst + "\n", o); }));
  f.get =
      mbps(file_bytes,
           timed([&] { return client.Sftp(t.port, "get " + put_dst + " " + get_dst + "\n", o); }));
  auto e = o;
  e.stdout_file = "/dev/null";
  f.exec =
      mbps(exec_bytes, timed([&] {
             return client.Ssh(t.port, {"head -c " + std::to_string(exec_bytes) + " /dev/zero"}, e);
           }));
  std::remove(put_dst.c_str());
  std::remove(get_dst.c_str());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t file_mib = 512, exec_mib = 1024;
  std::string cipher = "chacha20-poly1305@openssh.com";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--file-mib")
      file_mib = std::strtoul(argv[i + 1], nullptr, 10);
    else if (k == "--exec-mib")
      exec_mib = std::strtoul(argv[i + 1], nullptr, 10);
    else if (k == "--cipher")
      cipher = argv[i + 1];
    else
      die("unknown option " + k);
  }
  const std::size_t file_bytes = file_mib << 20, exec_bytes = exec_mib << 20;

  auto dir = std::make_unique<vq::testing::TempDir>("vq-bench-");
  auto host_key = must(vq::sshcore::HostKey::Generate(), "host key");
  auto client = must(OpenSshClient::Create(host_key->PublicBlob()), "client");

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
  int sshd_port = vq::testports::UnusedLoopbackPort();
  std::string config = "Port " + std::to_string(sshd_port) + "\nListenAddress 127.0.0.1\nHostKey " +
                       sshd_key + "\nAuthorizedKeysFile " + dir->Join("authorized_keys") +
                       "\nPidFile none\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
                       "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                       "Subsystem sftp /usr/lib/openssh/sftp-server\n";
  if (!vq::testing::WriteFile(dir->Join("sshd_config"), config)) die("sshd_config");
  auto sshd = must(vq::testing::Process::Start(
                       {{"unshare", "-m", "sh", "-c",
                         "mount -t tmpfs tmpfs /run && mkdir -p /run/sshd && exec /usr/sbin/sshd "
                         "-D -e -f " +
                             dir->Join("sshd_config")},
                        {},
                        {},
                        {}}),
                   "start sshd");
  for (int i = 0; !accepting(sshd_port); ++i) {
    if (i > 500) die("sshd did not start: " + sshd->Stderr());
    std::this_thread::sleep_for(10ms);
  }

  // Ours, on a loopback port (the product serves tunnels; the bytes are the same).
  auto listener = must(LoopbackListener::Start([&](std::shared_ptr<vq::Conn> conn) {
                         vq::sshcore::ServeOptions opts;
                         opts.host_key = host_key;
                         opts.operator_key = client->OperatorKey().public_blob;
                         vq::sshcore::ServeOneSSHConn(vq::Context(), std::move(conn), opts);
                       }),
                       "listener");

  const char* user = std::getenv("USER");
  Target theirs{"sshd", sshd_port, user != nullptr ? user : "root"};
  Target ours{"ours", listener->Port(), "quillan"};

  std::printf("cipher %s, file %zu MiB, exec %zu MiB\n", cipher.c_str(), file_mib, exec_mib);
  Figures a = measure(*client, theirs, dir->path(), cipher, file_bytes, exec_bytes);
  Figures b = measure(*client, ours, dir->path(), cipher, file_bytes, exec_bytes);
  std::printf("%-12s %10s %10s %8s\n", "", "sshd MB/s", "ours MB/s", "ratio");
  std::printf("%-12s %10.1f %10.1f %7.2fx\n", "sftp put", a.put, b.put, b.put / a.put);
  std::printf("%-12s %10.1f %10.1f %7.2fx\n", "sftp get", a.get, b.get, b.get / a.get);
  std::printf("%-12s %10.1f %10.1f %7.2fx\n", "exec stdout", a.exec, b.exec, b.exec / a.exec);
  sshd->Kill(SIGTERM);
  return 0;
}
