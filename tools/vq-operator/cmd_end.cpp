// vq-operator end: asks the relay to end the current session.
#include <cstdio>

#include "tools/vq-operator/commands.h"

namespace vq::opclient {
namespace {

constexpr const char* kEndUsage = R"(usage: vq-operator end [--dir DIR]

Asks the relay to end the current session: the host is told "stopped_by_operator"
and closes every connection and terminal.
)";

}  // namespace

int cmdEnd(int argc, char** argv) {
  auto a = parseArgs(argc, argv, 2, {"--dir"}, {}, true);
  if (!a) return usageError("end", a.error().message());
  if (a->help) return std::fputs(kEndUsage, stdout), 0;
  auto p = loadFolder(a->flags.count("--dir") ? a->flags["--dir"] : defaultDir());
  if (!p) return fail(p.error().message());
  auto client = clientFor(*p);
  if (!client) return fail(client.error().message());
  auto st = (*client)->EndSession(vq::Context(), p->peer_id);
  if (!st) return fail(Explain(st.error()));
  std::printf("session of %s ended\n", p->peer_id.c_str());
  return 0;
}

}  // namespace vq::opclient
