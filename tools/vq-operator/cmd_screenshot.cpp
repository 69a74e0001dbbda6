// vq-operator screenshot: one picture over the host's screenshot subsystem, checked and saved.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>

#include "internal/base/hex.h"
#include "internal/proto/crypto.h"
#include "internal/proto/screenshot_records.h"
#include "tools/cliutil/cliutil.h"
#include "tools/vq-operator/commands.h"
#include "tools/vq-operator/platform.h"

namespace vq::opclient {
namespace {

constexpr const char* kShotUsage =
    R"(usage: vq-operator screenshot [--dir DIR] [--out FILE] [options] [ssh options]

Asks the host for one picture over the "velmoro-quist-screenshot-v1" subsystem,
checks its length and SHA-256 and writes it to FILE (default
screenshot-YYYYMMDD-HHMMSS.png or .jpg, mode 0600).
options:
  --format png|jpeg   (default png)
  --max-width N       scale down to N pixels wide
  --quality N         JPEG quality 1..100
  --display NAME      display selector passed to the host
  --identity KEY      private key (default: the one the invitation names)
)";

constexpr const char* kScreenshotSubsystem = "velmoro-quist-screenshot-v1";
constexpr std::size_t kScreenshotLimit = 10 * 1024 * 1024;

}  // namespace

int cmdScreenshot(int argc, char** argv) {
  auto a = parseArgs(argc, argv, 2,
                     {"--dir", "--identity", "--out", "--output", "--format", "--max-width",
                      "--quality", "--display"},
                     {}, false);
  if (!a) return usageError("screenshot", a.error().message());
  if (a->help) return std::fputs(kShotUsage, stdout), 0;
  auto flag = [&](const char* k) { return a->flags.count(k) ? a->flags.at(k) : std::string(); };
  proto::ScreenshotRequest req;
  std::string format = flag("--format").empty() ? "png" : flag("--format");
  if (format == "jpg") format = "jpeg";
  if (format != "png" && format != "jpeg") {
    return usageError("screenshot", "--format must be png or jpeg");
  }
  req.Format = format;
  for (auto [k, field] : {std::pair{"--max-width", &req.MaxWidth}, {"--quality", &req.Quality}}) {
    if (flag(k).empty()) continue;
    try {
      std::size_t used = 0;
      long v = std::stol(flag(k), &used);
      if (used != flag(k).size() || v <= 0 || v > 100000) throw 1;
      *field = v;
    } catch (...) {
      return usageError("screenshot", std::string(k) + " wants a positive number");
    }
  }
  req.Display = flag("--display");
  std::string out = !flag("--out").empty() ? flag("--out") : flag("--output");
  if (out.empty()) {
    out = localTime("screenshot-%Y%m%d-%H%M%S") + (format == "png" ? ".png" : ".jpg");
  }
  auto p = loadFolder(flag("--dir").empty() ? defaultDir() : flag("--dir"));
  if (!p) return fail(p.error().message());
  std::vector<std::string> opts, rest;
  splitSshArgs(a->rest, "BbcDEeFIiJLlmOoPpQRSWw", &opts, &rest);
  if (!rest.empty()) return usageError("screenshot", "unexpected argument " + rest[0]);
  auto program = findSshProgram("ssh");
  if (!program) return fail(program.error().message());
  auto base = sshOptions(*p, flag("--identity"));
  if (!base) return fail(base.error().message());
  std::vector<std::string> argvv = {"ssh"};
  argvv.insert(argvv.end(), base->begin(), base->end());
  argvv.insert(argvv.end(), opts.begin(), opts.end());
  argvv.insert(argvv.end(), {"-T", "-s", hostAlias(*p), kScreenshotSubsystem});

  auto run = runCaptured(*program, argvv, proto::EncodeScreenshotRequest(req) + "\n",
                         kScreenshotLimit + 8192);
  if (!run) return fail(run.error().message());
  if (run->truncated) return fail("the host sent more than a screenshot can hold");
  const std::string& data = run->out;
  auto nl = data.find('\n');
  if (nl == std::string::npos) {
    return fail("no screenshot reply from the host (ssh exit status " +
                std::to_string(run->exit_status) + ")");
  }
  auto resp = proto::DecodeScreenshotResponse(std::string_view(data).substr(0, nl));
  if (!resp) {
    return fail("the host's screenshot reply is not JSON: " +
                data.substr(0, std::min<std::size_t>(nl, 200)));
  }
  if (!resp->OK) {
    return fail("the host refused the screenshot: " + resp->Code + ": " + resp->Message);
  }
  std::string image = data.substr(nl + 1);
  if (resp->Bytes < 0 || static_cast<std::uint64_t>(resp->Bytes) != image.size()) {
    return fail("the screenshot arrived incomplete: " + std::to_string(image.size()) + " of " +
                std::to_string(resp->Bytes) + " bytes");
  }
  std::string digest = hex::Encode(proto::Sha256(image));
  if (digest != resp->SHA256) {
    return fail("the screenshot's SHA-256 does not match (got " + digest + ", announced " +
                resp->SHA256 + ")");
  }
  if (auto st = vq::cliutil::WriteSecretFile(vq::cliutil::AbsolutePath(out), image); !st) {
    return fail(st.error().message());
  }
  std::printf("%s: %s %lldx%lld, %zu bytes, sha256 %s, captured %s\n", out.c_str(),
              resp->Format.c_str(), static_cast<long long>(resp->Width),
              static_cast<long long>(resp->Height), image.size(), digest.c_str(),
              resp->CapturedAt.c_str());
  return 0;
}

}  // namespace vq::opclient
