// vq-operator: the operator's command-line tool. It mints invitations, opens the
// host's session ticket, and runs the real OpenSSH client against the host through
// the relay. Each command is a file of its own (cmd_*.cpp); what differs between
// systems is in platform.h.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/vq-operator/commands.h"
#include "tools/vq-operator/platform.h"

namespace {

constexpr const char* kMainUsage = R"(usage: vq-operator COMMAND [options]

commands:
  invite       mint an invitation for a host, register it with the relay, print its code
  known-hosts  open the session ticket and print (or write) the host's known_hosts line
  ssh          run ssh to the host through the relay (a shell, or a command)
  sftp         run sftp to the host through the relay
  screenshot   take one screenshot of the host's screen and save it
  end          ask the relay to end the current session
  sessions     list your peers at the relay: state, time left, host online or not
  revoke       revoke a peer: its session ends and the relay refuses it from now on
  profile      set or show the operator profile (relay URL, pin, your token)
  package      make the zip the user receives: the Windows program, invite.json, readme
  kit          make the helpdesk's zip: vq-operator.exe, velmoro-quist-host.exe, readme
  proxy        the ProxyCommand that ssh and sftp use (not run by hand)

invite, sessions and revoke reach the relay named by the operator profile
(~/.config/vq-operator/profile.json; on Windows %AppData%\vq-operator\profile.json;
yours alone) unless flags name another. The commands that reach a host work on an
operator folder (--dir, default $VQ_OPERATOR_DIR, else the current folder; on
Windows %AppData%\vq-operator\operator) that invite filled: operator.json and
invite.json, yours alone, hold the pair key and the claim token. On Windows, ssh,
sftp and screenshot run the system's OpenSSH client (System32\OpenSSH, else PATH).
"vq-operator COMMAND --help" says more.
)";

}  // namespace

int main(int argc_in, char** argv_in) {
  std::vector<std::string> args = vq::opclient::startProcess(argc_in, argv_in);
  std::vector<char*> ptrs;
  for (std::string& s : args) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  char** argv = ptrs.data();
  if (argc < 2) {
    std::fputs(kMainUsage, stderr);
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "-h" || cmd == "--help" || cmd == "help") return std::fputs(kMainUsage, stdout), 0;
  if (cmd == "invite") return vq::opclient::cmdInvite(argc, argv);
  if (cmd == "known-hosts") return vq::opclient::cmdKnownHosts(argc, argv);
  if (cmd == "ssh") return vq::opclient::cmdSshOrSftp(argc, argv, false);
  if (cmd == "sftp") return vq::opclient::cmdSshOrSftp(argc, argv, true);
  if (cmd == "screenshot") return vq::opclient::cmdScreenshot(argc, argv);
  if (cmd == "end") return vq::opclient::cmdEnd(argc, argv);
  if (cmd == "sessions") return vq::opclient::cmdSessions(argc, argv);
  if (cmd == "revoke") return vq::opclient::cmdRevoke(argc, argv);
  if (cmd == "profile") return vq::opclient::cmdProfile(argc, argv);
  if (cmd == "proxy") return vq::opclient::cmdProxy(argc, argv);
  if (cmd == "package") return vq::opclient::cmdPackage(argc, argv);
  if (cmd == "kit") return vq::opclient::cmdKit(argc, argv);
  std::fprintf(stderr, "vq-operator: unknown command \"%s\"\n\n%s", cmd.c_str(), kMainUsage);
  return 2;
}
