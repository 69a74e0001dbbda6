// vq-operator package: the help package the user receives.
#include <cstdio>
#include <ctime>

#include "internal/proto/invitation.h"
#include "tools/cliutil/cliutil.h"
#include "tools/helppackage/help_package.h"
#include "tools/vq-operator/commands.h"
#include "tools/vq-operator/platform.h"

namespace vq::opclient {
namespace {

constexpr const char* kPackageUsage =
    R"(usage: vq-operator package [--exe FILE] [--dir DIR] [--out ZIP]

Makes the help package for the invitation in DIR: one zip holding the Windows
program (FILE, the velmoro-quist-host.exe that scripts/build-windows builds; by
default the one beside this program, as the helpdesk kit has it), the
invitation beside it as invite.json (where the program looks first) and a short
readme in Chinese, 先读我.txt. Send it to the user; it holds the claim token, so it
is written 0600 (default ZIP: DIR/velmoro-quist-host-PEER.zip).
)";

}  // namespace

int cmdPackage(int argc, char** argv) {
  auto a = parseArgs(argc, argv, 2, {"--dir", "--exe", "--out"}, {}, true);
  if (!a) return usageError("package", a.error().message());
  if (a->help) return std::fputs(kPackageUsage, stdout), 0;
  std::string exe = a->flags.count("--exe") ? a->flags["--exe"]
                                            : joinPath(selfDir(), vq::helppackage::kProgramName);
  std::string dir = a->flags.count("--dir") ? a->flags["--dir"] : defaultDir();
  std::string invite = joinPath(dir, "invite.json");
  auto json = vq::cliutil::ReadSecretFile(invite);
  if (!json) return fail(json.error().message());
  vq::proto::Invitation inv;
  if (auto st = vq::proto::DecodeStrictJSON(*json, vq::proto::kInviteFileLimit, inv); !st) {
    return fail(invite + ": " + st.error().message());
  }
  if (auto st = vq::proto::ValidateInvitation(inv, true); !st) {
    return fail(invite + ": " + st.error().message());
  }
  auto program = vq::cliutil::ReadFile(exe);
  if (!program) {
    return fail(a->flags.count("--exe") ? program.error().message()
                                        : "no " + exe + " beside this program: pass --exe FILE");
  }
  if (program->rfind("MZ", 0) != 0) return fail(exe + " is not a Windows program");
  auto zip = vq::helppackage::MakeHelpPackage(inv, *json, *program, std::time(nullptr));
  if (!zip) return fail(zip.error().message());
  std::string out = a->flags.count("--out")
                        ? a->flags["--out"]
                        : joinPath(dir, "velmoro-quist-host-" + inv.PeerID + ".zip");
  if (auto st = vq::cliutil::WriteSecretFile(out, *zip); !st) return fail(st.error().message());
  std::printf("%s\n", out.c_str());
  return 0;
}

}  // namespace vq::opclient
