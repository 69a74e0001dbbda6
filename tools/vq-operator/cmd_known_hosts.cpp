// vq-operator known-hosts: the host's key from the session ticket, as a known_hosts line.
#include <cstdio>

#include "tools/cliutil/cliutil.h"
#include "tools/vq-operator/commands.h"

namespace vq::opclient {
namespace {

constexpr const char* kKnownHostsUsage =
    R"(usage: vq-operator known-hosts [--dir DIR] [--write FILE]

Fetches the current session's ticket from the relay, opens it with the pair key and
prints the host's key as a known_hosts line ("vq-PEER ssh-ed25519 ..."), or writes it
to FILE. The key is new for every session.
)";

}  // namespace

int cmdKnownHosts(int argc, char** argv) {
  auto a = parseArgs(argc, argv, 2, {"--dir", "--write"}, {}, true);
  if (!a) return usageError("known-hosts", a.error().message());
  if (a->help) return std::fputs(kKnownHostsUsage, stdout), 0;
  auto p = loadFolder(a->flags.count("--dir") ? a->flags["--dir"] : defaultDir());
  if (!p) return fail(p.error().message());
  auto line = knownHostsLine(*p);
  if (!line) return fail(line.error().message());
  if (a->flags.count("--write")) {
    if (auto st = vq::cliutil::WriteSecretFile(a->flags["--write"], *line); !st) {
      return fail(st.error().message());
    }
    return 0;
  }
  std::fputs(line->c_str(), stdout);
  return 0;
}

}  // namespace vq::opclient
