// vq-operator sessions: the operator's peers at the relay.
#include <cstdio>

#include "tools/vq-operator/commands.h"
#include "tools/vq-operator/peer_table.h"

namespace vq::opclient {
namespace {

constexpr const char* kSessionsUsage = R"(usage: vq-operator sessions [--json] [relay]

Lists the peers you registered at the relay (an admin operator: all of them): the
state ("invited", "claimed", "active", "ended", "revoked", "expired"), the time left
of a running session, whether the host is connected to the relay now, where it
claimed from and when its invitation expires. --json prints them as one JSON object
{"peers":[...]} for scripts.

)";

}  // namespace

int cmdSessions(int argc, char** argv) {
  std::vector<std::string> valued = kRelayFlags;
  auto a = parseArgs(argc, argv, 2, valued, {"--json"}, true);
  if (!a) return usageError("sessions", a.error().message());
  if (a->help) return std::printf("%s%s", kSessionsUsage, kRelayFlagsUsage), 0;
  auto target = resolveRelay(a->flags);
  if (!target) return fail(target.error().message());
  auto client = clientFor(target->url, target->pin, target->token);
  if (!client) return fail(client.error().message());
  auto rows = (*client)->Peers(vq::Context());
  if (!rows) return fail(Explain(rows.error(), target->url));
  if (a->flags.count("--json")) {
    std::printf("%s\n", EncodePeerListJSON(*rows).c_str());
  } else if (rows->empty()) {
    std::printf("no peers at %s yet: \"vq-operator invite\" makes one\n", target->url.c_str());
  } else {
    std::fputs(FormatPeerTable(*rows).c_str(), stdout);
  }
  return 0;
}

}  // namespace vq::opclient
