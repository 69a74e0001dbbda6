// Drives the real OpenSSH client (`ssh`, `sftp`, `ssh-keygen`) against our server.
//
//   auto listener = LoopbackListener::Start(
//       [&](std::shared_ptr<Conn> c) { ServeOneSSHConn(...); });
//   auto client = OpenSshClient::Create(host_key->PublicBlob());
//   auto out = client->Ssh(listener->Port(), {"echo hi"});  // out->exit_code, ->out, ->err
//   auto shell = client->StartSsh(listener->Port(), {"-tt"});  // interactive, with pipes
//
// Every file (keys, known_hosts, batch files) lives in a temporary directory that
// goes with the object. The client never reads the user's or the system's SSH
// configuration, agent or keys.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/conn.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "testing/tempdir/temp_dir.h"

namespace vq::testing {

Status WriteFile(const std::string& path, std::string_view data);
Result<std::string> ReadFile(const std::string& path);

// A child process with its standard streams on pipes; output is collected as it
// comes. The child is killed and reaped when the object goes.
class Process {
 public:
  struct Spec {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH
    // Extra "NAME=value" entries on top of the current environment.
    std::vector<std::string> env;
    std::string dir;  // working directory; empty: the current one
    // Standard output to this file instead of the collected text (large outputs).
    std::string stdout_file = {};
  };
  static Result<std::unique_ptr<Process>> Start(const Spec& spec);
  ~Process();

  pid_t pid() const { return pid_; }
  Status WriteStdin(std::string_view data);
  void CloseStdin();
  // True once the collected stdout (or stderr) contains `needle`; false after `timeout`.
  bool WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout);
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout);
  std::string Stdout() const;
  std::string Stderr() const;
  // The exit code (128 + signal for a killed child); an error after `timeout`.
  Result<int> Wait(std::chrono::milliseconds timeout);
  void Kill(int sig);

 private:
  Process() = default;
  bool waitFor(const std::string& which, std::string_view needle, std::chrono::milliseconds t);
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::thread out_reader_;
  std::thread err_reader_;
  mutable Mutex mu_;
  CondVar cv_;
  std::string out_ VQ_GUARDED_BY(mu_);
  std::string err_ VQ_GUARDED_BY(mu_);
  bool out_done_ VQ_GUARDED_BY(mu_) = false;
  bool err_done_ VQ_GUARDED_BY(mu_) = false;
  bool reaped_ = false;
  int status_ = 0;
};

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end with the given stdin; an error when it outlives `timeout`.
Result<Outcome> RunProgram(const Process::Spec& spec, std::string_view stdin_data,
                           std::chrono::milliseconds timeout);

// Accepts loopback TCP connections (test and benchmark use only: the product never
// listens) and serves each on its own thread. TCP_NODELAY is set on each.
class LoopbackListener {
 public:
  using ServeFn = std::function<void(std::shared_ptr<Conn> conn)>;
  static Result<std::unique_ptr<LoopbackListener>> Start(ServeFn serve);
  // Stops accepting and joins every serving thread.
  ~LoopbackListener();
  int Port() const { return port_; }
  // Connections accepted so far.
  int Accepted() const;

 private:
  LoopbackListener() = default;
  void acceptLoop();
  ServeFn serve_;
  int fd_ = -1;
  int wake_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable Mutex mu_;
  std::vector<std::thread> servers_ VQ_GUARDED_BY(mu_);
  int accepted_ VQ_GUARDED_BY(mu_) = 0;
};

// The operator's side: the OpenSSH client with its own keys and known_hosts.
class OpenSshClient {
 public:
  struct Key {
    std::string path;         // private key file
    std::string public_blob;  // SSH wire form of the public key
  };
  struct RunOptions {
    std::string user = "quillan";
    // Identity files to offer, in order; empty: the operator key.
    std::vector<std::string> identities;
    // Further ssh/sftp options, before the destination (e.g. "-o", "SendEnv=LANG").
    std::vector<std::string> extra_args;
    std::vector<std::string> env;  // extra environment of the client process
    std::string stdin_data;
    std::string stdout_file;  // see Process::Spec
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
  };

  // Makes the temporary directory, the operator's ed25519 key and a known_hosts that
  // trusts `host_key_blob` (the server's public host key in wire form).
  static Result<std::unique_ptr<OpenSshClient>> Create(std::string_view host_key_blob);

  const std::string& Dir() const { return dir_->path(); }
  const Key& OperatorKey() const { return operator_key_; }
  // Trusts one more host key (wire form) for the same server name, e.g. a second
  // server that the same client talks to.
  Status TrustHostKey(std::string_view host_key_blob);
  // A further ed25519 key in the directory.
  Result<Key> GenerateKey(const std::string& name);

  // `ssh` options for batch use against 127.0.0.1:port (no destination).
  std::vector<std::string> CommonOptions(const RunOptions& o) const;
  // ssh [common options] [extra] -p PORT USER@127.0.0.1 [remote...]
  std::vector<std::string> SshArgv(int port, const std::vector<std::string>& remote,
                                   const RunOptions& o) const;

  // Runs ssh to its end.
  Result<Outcome> Ssh(int port, const std::vector<std::string>& remote, RunOptions o);
  Result<Outcome> Ssh(int port, const std::vector<std::string>& remote) {
    return Ssh(port, remote, RunOptions{});
  }
  // Starts ssh with pipes (add "-tt" to extra_args for a terminal).
  Result<std::unique_ptr<Process>> StartSsh(int port, const std::vector<std::string>& remote,
                                            RunOptions o);
  // Runs `sftp -b` with the given batch lines; several may run at once.
  Result<Outcome> Sftp(int port, std::string_view batch, RunOptions o);
  Result<Outcome> Sftp(int port, std::string_view batch) { return Sftp(port, batch, RunOptions{}); }

 private:
  OpenSshClient() = default;
  std::unique_ptr<TempDir> dir_;
  Key operator_key_;
  std::string known_hosts_;
};

}  // namespace vq::testing
