#include "testing/sshclient/sshclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/sshcore/host_key.h"

extern char** environ;

namespace vq::testing {
namespace {

Error sysError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// The alias under which known_hosts trusts the server, whatever the port.
constexpr const char* kHostAlias = "vq-host";

}  // namespace

// --- files ---------------------------------------------------------------------------

Status WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  f.close();
  if (!f) return Error("write " + path + " failed");
  return Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error("open " + path + " failed");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// --- processes -------------------------------------------------------------------------

Result<std::unique_ptr<Process>> Process::Start(const Spec& spec) {
  if (spec.argv.empty()) return Error("no program");
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return sysError("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) return sysError("pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) return sysError("pipe");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  if (spec.stdout_file.empty()) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, spec.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  for (const auto& e : spec.env) envs.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = spec.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    errno = rc;
    return sysError("spawn " + spec.argv[0]);
  }
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->stdin_fd_ = in[1];
  Process* self = p.get();
  auto reader = [self](int fd, bool is_out) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      MutexLock lk(self->mu_);
      if (n <= 0) {
        (is_out ? self->out_done_ : self->err_done_) = true;
        self->cv_.NotifyAll();
        break;
      }
      (is_out ? self->out_ : self->err_).append(buf, static_cast<std::size_t>(n));
      self->cv_.NotifyAll();
    }
    ::close(fd);
  };
  p->out_reader_ = std::thread(reader, out[0], true);
  p->err_reader_ = std::thread(reader, err[0], false);
  return p;
}

Process::~Process() {
  CloseStdin();
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

Status Process::WriteStdin(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(stdin_fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write stdin");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

void Process::CloseStdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

bool Process::waitFor(const std::string& which, std::string_view needle,
                      std::chrono::milliseconds timeout) {
  MutexLock lk(mu_);
  return cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + timeout, [&]() VQ_REQUIRES(mu_) {
    const std::string& s = which == "out" ? out_ : err_;
    return s.find(needle) != std::string::npos;
  });
}

bool Process::WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout) {
  return waitFor("out", needle, timeout);
}
bool Process::WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout) {
  return waitFor("err", needle, timeout);
}

std::string Process::Stdout() const {
  MutexLock lk(mu_);
  return out_;
}
std::string Process::Stderr() const {
  MutexLock lk(mu_);
  return err_;
}

Result<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (!reaped_) {
    // A pidfd turns the child's exit into something poll can wait for.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0) return sysError("pidfd_open");
    pollfd p{pidfd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    ::close(pidfd);
    if (r == 0) {
      return Error("process " + std::to_string(pid_) + " still running", ErrorKind::timeout);
    }
    int st = 0;
    if (::waitpid(pid_, &st, 0) != pid_) return sysError("waitpid");
    reaped_ = true;
    status_ = st;
  }
  // Output is complete once both pipes reached their end.
  {
    MutexLock lk(mu_);
    cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + timeout,
                  [&]() VQ_REQUIRES(mu_) { return out_done_ && err_done_; });
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

void Process::Kill(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

Result<Outcome> RunProgram(const Process::Spec& spec, std::string_view stdin_data,
                           std::chrono::milliseconds timeout) {
  VQ_ASSIGN_OR_RETURN(auto p, Process::Start(spec));
  std::thread feeder([&] {
    (void)p->WriteStdin(stdin_data);
    p->CloseStdin();
  });
  auto code = p->Wait(timeout);
  if (!code) p->Kill(SIGKILL);
  feeder.join();
  if (!code) return Error::Wrap("%w: " + spec.argv[0] + "; stderr: " + p->Stderr(), code.error());
  return Outcome{*code, p->Stdout(), p->Stderr()};
}

// --- loopback listener -----------------------------------------------------------------

Result<std::unique_ptr<LoopbackListener>> LoopbackListener::Start(ServeFn serve) {
  std::unique_ptr<LoopbackListener> l(new LoopbackListener());
  l->serve_ = std::move(serve);
  l->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l->fd_ < 0) return sysError("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(l->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return sysError("bind");
  if (::listen(l->fd_, 16) != 0) return sysError("listen");
  socklen_t len = sizeof addr;
  ::getsockname(l->fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  l->port_ = ntohs(addr.sin_port);
  l->wake_ = ::eventfd(0, EFD_CLOEXEC);
  LoopbackListener* self = l.get();
  l->acceptor_ = std::thread([self] { self->acceptLoop(); });
  return l;
}

void LoopbackListener::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    auto conn = net::AdoptSocket(c);  // sets TCP_NODELAY
    MutexLock lk(mu_);
    ++accepted_;
    servers_.emplace_back([this, conn] { serve_(conn); });
  }
}

int LoopbackListener::Accepted() const {
  MutexLock lk(mu_);
  return accepted_;
}

LoopbackListener::~LoopbackListener() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(fd_);
  ::close(wake_);
  std::vector<std::thread> servers;
  {
    MutexLock lk(mu_);
    servers.swap(servers_);
  }
  for (auto& t : servers) t.join();
}

// --- the OpenSSH client ------------------------------------------------------------------

Result<std::unique_ptr<OpenSshClient>> OpenSshClient::Create(std::string_view host_key_blob) {
  std::unique_ptr<OpenSshClient> c(new OpenSshClient());
  c->dir_ = std::make_unique<TempDir>("vq-ssh-");
  VQ_ASSIGN_OR_RETURN(c->operator_key_, c->GenerateKey("operator"));
  VQ_ASSIGN_OR_RETURN(std::string line, sshcore::AuthorizedKeyLine(host_key_blob));
  c->known_hosts_ = c->dir_->Join("known_hosts");
  VQ_TRY(WriteFile(c->known_hosts_, std::string(kHostAlias) + " " + line + "\n"));
  return c;
}

Status OpenSshClient::TrustHostKey(std::string_view host_key_blob) {
  VQ_ASSIGN_OR_RETURN(std::string line, sshcore::AuthorizedKeyLine(host_key_blob));
  VQ_ASSIGN_OR_RETURN(std::string known, ReadFile(known_hosts_));
  return WriteFile(known_hosts_, known + kHostAlias + " " + line + "\n");
}

Result<OpenSshClient::Key> OpenSshClient::GenerateKey(const std::string& name) {
  std::string path = dir_->Join(name);
  VQ_ASSIGN_OR_RETURN(
      Outcome o,
      RunProgram(
          {{"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", path}, {}, {}, {}}, "",
          std::chrono::seconds(30)));
  if (o.exit_code != 0) return Error("ssh-keygen failed: " + o.err);
  VQ_ASSIGN_OR_RETURN(std::string pub, ReadFile(path + ".pub"));
  VQ_ASSIGN_OR_RETURN(std::string blob, sshcore::ParseAuthorizedKey(pub));
  return Key{path, blob};
}

std::vector<std::string> OpenSshClient::CommonOptions(const RunOptions& o) const {
  std::vector<std::string> a = {
      "-F", "/dev/null",
      "-o", "BatchMode=yes",
      "-o", "IdentitiesOnly=yes",
      "-o", "IdentityAgent=none",
      "-o", "UserKnownHostsFile=" + known_hosts_,
      "-o", "GlobalKnownHostsFile=/dev/null",
      "-o", "StrictHostKeyChecking=yes",
      "-o", std::string("HostKeyAlias=") + kHostAlias,
      "-o", "ConnectTimeout=20",
      "-o", "User=" + o.user,
  };
  const auto& ids =
      o.identities.empty() ? std::vector<std::string>{operator_key_.path} : o.identities;
  for (const auto& id : ids) {
    a.push_back("-o");
    a.push_back("IdentityFile=" + id);
  }
  a.insert(a.end(), o.extra_args.begin(), o.extra_args.end());
  return a;
}

std::vector<std::string> OpenSshClient::SshArgv(int port, const std::vector<std::string>& remote,
                                                const RunOptions& o) const {
  std::vector<std::string> argv = {"ssh"};
  auto common = CommonOptions(o);
  argv.insert(argv.end(), common.begin(), common.end());
  argv.push_back("-p");
  argv.push_back(std::to_string(port));
  argv.push_back("127.0.0.1");
  argv.insert(argv.end(), remote.begin(), remote.end());
  return argv;
}

Result<Outcome> OpenSshClient::Ssh(int port, const std::vector<std::string>& remote, RunOptions o) {
  return RunProgram({SshArgv(port, remote, o), o.env, {}, o.stdout_file}, o.stdin_data, o.timeout);
}

Result<std::unique_ptr<Process>> OpenSshClient::StartSsh(int port,
                                                         const std::vector<std::string>& remote,
                                                         RunOptions o) {
  return Process::Start({SshArgv(port, remote, o), o.env, {}, o.stdout_file});
}

Result<Outcome> OpenSshClient::Sftp(int port, std::string_view batch, RunOptions o) {
  // A file of its own for each run, so that several may run at once.
  static std::atomic<unsigned> runs{0};
  std::string batch_file = dir_->Join("batch-" + std::to_string(runs++));
  VQ_TRY(WriteFile(batch_file, batch));
  std::vector<std::string> argv = {"sftp"};
  auto common = CommonOptions(o);
  argv.insert(argv.end(), common.begin(), common.end());
  argv.insert(argv.end(), {"-P", std::to_string(port), "-b", batch_file, "127.0.0.1"});
  return RunProgram({argv, o.env, {}, o.stdout_file}, o.stdin_data, o.timeout);
}

}  // namespace vq::testing
