#include "testing/postgres/postgres.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "internal/base/env.h"
#include "testing/ports/ports.h"

namespace vq::testpg {
namespace {

constexpr char kDefaultBin[] = "/usr/lib/postgresql/15/bin";
// A slow, shared machine still starts a new cluster well within this.
constexpr auto kStartTimeout = std::chrono::seconds(60);
// Another test may take the port between our pick and the server's bind.
constexpr int kPortTries = 5;

std::string binDir() {
  std::string dir = env::Get("VQ_POSTGRES_BIN");
  return dir.empty() ? kDefaultBin : dir;
}

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// The user the cluster runs as: `postgres` under root, else whoever we are.
struct RunAs {
  bool change = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

Result<RunAs> runAs() {
  RunAs r;
  if (::geteuid() != 0) return r;
  struct passwd* pw = ::getpwnam("postgres");
  if (pw == nullptr) {
    return Error(
        "running as root and there is no system user postgres to run PostgreSQL as "
        "(scripts/setup installs postgresql-15, which makes it)");
  }
  r.change = true;
  r.uid = pw->pw_uid;
  r.gid = pw->pw_gid;
  return r;
}

std::string tail(const std::string& path, std::size_t n) {
  std::ifstream f(path, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), {});
  return s.size() > n ? s.substr(s.size() - n) : s;
}

// Starts `argv` as the cluster's user, its output appended to `log`, in `dir`.
// `die_with_parent`: the child gets SIGQUIT when the calling thread ends.
Result<pid_t> spawn(const RunAs& as, const std::string& dir, const std::string& log,
                    const std::vector<std::string>& argv, bool die_with_parent) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) return Error(fmt::format("open {}: {}", log, std::strerror(errno)));
  if (as.change && ::fchown(log_fd, as.uid, as.gid) != 0) {
    ::close(log_fd);
    return Error(fmt::format("chown {}: {}", log, std::strerror(errno)));
  }
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log_fd);
    return Error(fmt::format("fork: {}", std::strerror(errno)));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here: the parent may have threads.
    if (as.change) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(as.gid) != 0 || ::setuid(as.uid) != 0) {
        ::_exit(120);
      }
    }
    // After the change of user, which clears it.
    if (die_with_parent && (::prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0 || ::getppid() != parent)) {
      ::_exit(121);
    }
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(log_fd, 1) < 0 || ::dup2(log_fd, 2) < 0 ||
        ::chdir(dir.c_str()) != 0) {
      ::_exit(122);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(log_fd);
  return pid;
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return fmt::format("status {}", status);
}

}  // namespace

std::string Server::Unavailable() {
  const std::string bin = binDir();
  for (const char* prog : {"initdb", "postgres"}) {
    if (!executable(bin + "/" + prog)) {
      return fmt::format(
          "PostgreSQL 15 is not installed: no {}/{} (scripts/setup installs postgresql-15; "
          "VQ_POSTGRES_BIN names another folder)",
          bin, prog);
    }
  }
  auto as = runAs();
  if (!as) return as.error().message();
  return {};
}

Server::Server(Options options, testing::TempDir dir) : options_(options), dir_(std::move(dir)) {}

Result<std::unique_ptr<Server>> Server::Start(Options options) {
  if (std::string why = Unavailable(); !why.empty()) return Error(why);
  VQ_ASSIGN_OR_RETURN(RunAs as, runAs());
  std::unique_ptr<Server> s(new Server(options, testing::TempDir("vq-pg-")));
  if (as.change && ::chown(s->dir().c_str(), as.uid, as.gid) != 0) {
    return Error(fmt::format("chown {}: {}", s->dir(), std::strerror(errno)));
  }
  const std::string log = s->dir() + "/server.log";
  std::vector<std::string> initdb = {binDir() + "/initdb",
                                     "--pgdata=" + s->dir() + "/data",
                                     "--username=postgres",
                                     "--auth=trust",
                                     "--encoding=UTF8",
                                     "--no-locale",
                                     "--no-sync"};
  VQ_ASSIGN_OR_RETURN(pid_t pid, spawn(as, s->dir(), log, initdb, /*die_with_parent=*/false));
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error(fmt::format("initdb: {}; its output:\n{}", exitText(status), tail(log, 4000)));
  }
  Status started = Ok();
  for (int i = 0; i < kPortTries; ++i) {
    s->port_ = testports::UnusedLoopbackPort();
    started = s->launch();
    if (started) return s;
  }
  return started.error();
}

Server::~Server() { (void)Stop(); }

Status Server::launch() {
  VQ_ASSIGN_OR_RETURN(RunAs as, runAs());
  const std::string log = dir() + "/server.log";
  std::vector<std::string> argv = {binDir() + "/postgres",
                                   "-D",
                                   dir() + "/data",
                                   "-p",
                                   std::to_string(port_),
                                   "-k",
                                   dir(),
                                   "-c",
                                   "listen_addresses=127.0.0.1",
                                   "-c",
                                   "max_connections=200",
                                   "-c",
                                   "shared_buffers=32MB",
                                   "-c",
                                   options_.fsync ? "fsync=on" : "fsync=off"};
  VQ_ASSIGN_OR_RETURN(pid_, spawn(as, dir(), log, argv, /*die_with_parent=*/true));
  const std::string conninfo = ConnInfo("postgres");
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  for (;;) {
    if (PQping(conninfo.c_str()) == PQPING_OK) return Ok();
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Error(fmt::format("postgres on port {} ended: {}; its log:\n{}", port_,
                               exitText(status), tail(log, 4000)));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGQUIT);
      (void)waitExit();
      return Error(
          fmt::format("postgres on port {} did not accept connections within {} s; its "
                      "log:\n{}",
                      port_, kStartTimeout.count(), tail(log, 4000)));
    }
    // What it waits for is the server's own start-up, which sends us nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Status Server::waitExit() {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  pid_ = -1;
  if (got < 0) return Error(fmt::format("waitpid: {}", std::strerror(errno)));
  return Ok();
}

std::string Server::ConnInfo(std::string_view dbname) const {
  return fmt::format("host=127.0.0.1 port={} user=postgres dbname={}", port_, dbname);
}

Status Server::CreateDatabase(std::string_view name) {
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      return Error(fmt::format("database name {}: only a-z, 0-9 and _", name));
    }
  }
  PGconn* c = PQconnectdb(ConnInfo("postgres").c_str());
  Status st = Ok();
  if (PQstatus(c) != CONNECTION_OK) {
    st = Error(fmt::format("connect: {}", PQerrorMessage(c)));
  } else {
    PGresult* r = PQexec(c, fmt::format("CREATE DATABASE {}", name).c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      st = Error(fmt::format("create database {}: {}", name, PQresultErrorMessage(r)));
    }
    PQclear(r);
  }
  PQfinish(c);
  return st;
}

Status Server::Stop() {
  if (pid_ <= 0) return Ok();
  ::kill(pid_, SIGINT);  // the fast shutdown
  return waitExit();
}

Status Server::Kill() {
  if (pid_ <= 0) return Ok();
  ::kill(pid_, SIGQUIT);  // the immediate shutdown
  return waitExit();
}

Status Server::Resume() {
  if (pid_ > 0) return Error("the server is running");
  return launch();
}

}  // namespace vq::testpg
