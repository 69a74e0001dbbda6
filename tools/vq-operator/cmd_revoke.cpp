// vq-operator revoke: ends a peer's session and locks it out at the relay.
#include <cstdio>

#include "tools/vq-operator/commands.h"

namespace vq::opclient {
namespace {

constexpr const char* kRevokeUsage = R"(usage: vq-operator revoke PEER [relay]

Revokes the peer PEER (its peer_id, as "sessions" lists it): a running session ends
at once, the user's window says the help package was withdrawn, and the relay
refuses the host from now on. It cannot be undone; make a new invitation instead.

)";

}  // namespace

int cmdRevoke(int argc, char** argv) {
  auto a = parseArgs(argc, argv, 2, kRelayFlags, {}, false);
  if (!a) return usageError("revoke", a.error().message());
  if (a->help) return std::printf("%s%s", kRevokeUsage, kRelayFlagsUsage), 0;
  if (a->rest.size() != 1 || a->rest[0].rfind("-", 0) == 0) {
    return usageError("revoke", a->rest.empty() ? "which peer? (vq-operator revoke PEER)"
                                                : "unexpected argument " + a->rest.back());
  }
  const std::string& peer = a->rest[0];
  auto target = resolveRelay(a->flags);
  if (!target) return fail(target.error().message());
  auto client = clientFor(target->url, target->pin, target->token);
  if (!client) return fail(client.error().message());
  if (auto st = (*client)->Revoke(vq::Context(), peer); !st) {
    return fail("revoking " + peer + ": " + Explain(st.error(), target->url));
  }
  std::printf("peer %s revoked: its session ends and the relay refuses it from now on\n",
              peer.c_str());
  return 0;
}

}  // namespace vq::opclient
