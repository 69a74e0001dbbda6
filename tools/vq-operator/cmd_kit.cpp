// vq-operator kit: the helpdesk's zip of both Windows programs.
#include <cstdio>
#include <ctime>

#include "internal/proto/atomic_file.h"
#include "tools/cliutil/cliutil.h"
#include "tools/helppackage/help_package.h"
#include "tools/vq-operator/commands.h"
#include "tools/vq-operator/helpdesk_kit.h"
#include "tools/vq-operator/platform.h"

namespace vq::opclient {
namespace {

constexpr const char* kKitUsage =
    R"(usage: vq-operator kit [--operator-exe FILE] [--host-exe FILE] --out ZIP

Makes the helpdesk kit: one zip holding vq-operator.exe, velmoro-quist-host.exe
and a short readme for helpdesk staff in Chinese and English (first run, minting,
sending the package, connecting, ending, revoking). Both programs default to the
ones beside this program (scripts/build-windows puts them side by side).
)";

}  // namespace

int cmdKit(int argc, char** argv) {
  auto a = parseArgs(argc, argv, 2, {"--operator-exe", "--host-exe", "--out"}, {}, true);
  if (!a) return usageError("kit", a.error().message());
  if (a->help) return std::fputs(kKitUsage, stdout), 0;
  if (!a->flags.count("--out")) return usageError("kit", "--out ZIP is required");
  auto beside = [&](const char* flag, const char* name) {
    return a->flags.count(flag) ? a->flags[flag] : joinPath(selfDir(), name);
  };
  std::vector<std::pair<std::string, std::string>> programs = {
      {beside("--operator-exe", kOperatorProgramName), ""},
      {beside("--host-exe", vq::helppackage::kProgramName), ""}};
  for (auto& [path, data] : programs) {
    auto bytes = vq::cliutil::ReadFile(path);
    if (!bytes) return fail(bytes.error().message() + " (pass --operator-exe and --host-exe)");
    if (bytes->rfind("MZ", 0) != 0) return fail(path + " is not a Windows program");
    data = std::move(*bytes);
  }
  auto zip = MakeHelpdeskKit(programs[0].second, programs[1].second, std::time(nullptr));
  if (!zip) return fail(zip.error().message());
  // It holds no secret: the programs and a readme.
  if (auto st = vq::proto::WriteFileAtomic(a->flags["--out"], *zip, 0644); !st) {
    return fail(st.error().message());
  }
  std::printf("%s\n", a->flags["--out"].c_str());
  return 0;
}

}  // namespace vq::opclient
