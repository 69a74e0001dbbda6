// vq-operator proxy: the ProxyCommand that joins ssh to an operator tunnel.
#include <cstdio>

#include "tools/vq-operator/commands.h"
#include "tools/vq-operator/platform.h"

namespace vq::opclient {
namespace {

constexpr const char* kProxyUsage = R"(usage: vq-operator proxy [--dir DIR]

Opens an operator tunnel at the relay and joins it to stdin and stdout; ssh runs it
as ProxyCommand.
)";

}  // namespace

int cmdProxy(int argc, char** argv) {
  auto a = parseArgs(argc, argv, 2, {"--dir"}, {}, true);
  if (!a) return usageError("proxy", a.error().message());
  if (a->help) return std::fputs(kProxyUsage, stdout), 0;
  auto p = loadFolder(a->flags.count("--dir") ? a->flags["--dir"] : defaultDir());
  if (!p) return fail(p.error().message());
  auto client = clientFor(*p);
  if (!client) return fail(client.error().message());
  auto conn = (*client)->OpenTunnel(vq::Context(), p->peer_id);
  if (!conn) return fail(Explain(conn.error()));
  proxyStdio(std::move(*conn));
}

}  // namespace vq::opclient
