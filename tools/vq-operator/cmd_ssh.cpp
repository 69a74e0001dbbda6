// vq-operator ssh and sftp: the system's OpenSSH client to the host through the relay.
#include <cstdio>

#include "tools/vq-operator/commands.h"
#include "tools/vq-operator/platform.h"

namespace vq::opclient {
namespace {

constexpr const char* kSshUsage =
    R"(usage: vq-operator ssh [--dir DIR] [--identity KEY] [ssh options] [command ...]

Runs ssh as user "quillan" with your key, a known_hosts file made from the session
ticket (StrictHostKeyChecking=yes) and "vq-operator proxy" as ProxyCommand. Options
before the command go to ssh (-t, -v, -o ..., -F none); the rest is the command.
Without a command it opens the host's persistent shell, which needs a terminal (from a
script or a pipe, pass -tt); ssh's exit status is passed on.
)";

constexpr const char* kSftpUsage =
    R"(usage: vq-operator sftp [--dir DIR] [--identity KEY] [sftp options]

Runs sftp to the host (working folder: the user's home) the same way as "ssh";
options (-b batchfile, -o ..., -F none) go to sftp.
)";

}  // namespace

int cmdSshOrSftp(int argc, char** argv, bool sftp) {
  const char* cmd = sftp ? "sftp" : "ssh";
  auto a = parseArgs(argc, argv, 2, {"--dir", "--identity"}, {}, false);
  if (!a) return usageError(cmd, a.error().message());
  if (a->help) return std::fputs(sftp ? kSftpUsage : kSshUsage, stdout), 0;
  auto p = loadFolder(a->flags.count("--dir") ? a->flags["--dir"] : defaultDir());
  if (!p) return fail(p.error().message());
  std::vector<std::string> opts, rest;
  // OpenSSH's flags that take a value.
  splitSshArgs(a->rest, sftp ? "BbcDFiJloPRSs" : "BbcDEeFIiJLlmOoPpQRSWw", &opts, &rest);
  if (sftp && !rest.empty()) {
    return usageError(cmd, "unexpected argument " + rest[0] + " (the host is implied)");
  }
  // The client first: without it nothing else matters.
  auto program = findSshProgram(cmd);
  if (!program) return fail(program.error().message());
  auto base = sshOptions(*p, a->flags.count("--identity") ? a->flags["--identity"] : "");
  if (!base) return fail(base.error().message());
  std::vector<std::string> argvv = {cmd};
  argvv.insert(argvv.end(), base->begin(), base->end());
  argvv.insert(argvv.end(), opts.begin(), opts.end());
  argvv.push_back(hostAlias(*p));
  if (!sftp) argvv.insert(argvv.end(), rest.begin(), rest.end());
  auto status = runProgram(*program, argvv);
  if (!status) return fail(status.error().message());
  return *status;
}

}  // namespace vq::opclient
