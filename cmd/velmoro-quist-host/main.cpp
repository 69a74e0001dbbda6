// velmoro-quist-host: the program a user runs. Turns the command line into one
// controller, shows it in the window, and turns the outcome into the exit status:
// 0 after a normal end or -h; 1 after a start-up failure window or a failed main
// loop; 2 for a malformed command line. Nothing is printed on a normal run.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "cmd/velmoro-quist-host/entry.h"
#include "cmd/velmoro-quist-host/options.h"
#include "internal/base/fs.h"
#include "internal/base/utf8.h"
#include "internal/filelock/filelock.h"
#include "internal/hostui/controller.h"
#include "internal/hostui/window.h"
#include "internal/proto/invite_code.h"

namespace {

using namespace vq;

// Ends the process at once. A teardown that a stop started on a background task gets
// no further than it has come; the system releases what the process held.
[[noreturn]] void exitNow(int status) {
  std::fflush(stderr);
  std::_Exit(status);
}

// Shows a start-up failure and ends the process with status 1.
[[noreturn]] void runFatal(const std::string& message) {
  std::unique_ptr<hostui::Controller> controller = hostui::NewFatalController(message);
  (void)hostui::Run(*controller);
  exitNow(1);
}

std::string discoverBuiltinInvitePath() {
  return entry::FindBuiltinInvitation(entry::ExecutablePath());
}

// Runs the window over `controller`, then releases its lock and ends the process.
[[noreturn]] void runWindow(hostui::Controller& controller) {
  Status st = hostui::Run(controller);
  if (!st.has_value()) {
    std::fprintf(stderr, "host ui error: %s\n", st.error().message().c_str());
    exitNow(1);
  }
  controller.ReleaseLock();
  exitNow(0);
}

const char* const kAlreadyRunning =
    "本协助包已有一个窗口正在运行，请勿重复打开。\n如桌面看不到原窗口，请检查任务栏、程序坞（Dock）"
    "或\n任务管理器 / 活动监视器，关闭原窗口后再重试。";

}  // namespace

int main(int argc, char** argv) {
  entry::ParseResult parsed = entry::ParseCommandLine(entry::ProgramArguments(argc, argv));
  switch (parsed.action) {
    case entry::ParseResult::Action::help:
      std::fputs(entry::Usage().c_str(), stderr);
      return 0;
    case entry::ParseResult::Action::fail:
      std::fprintf(stderr, "velmoro-quist-host: %s\n%s", parsed.message.c_str(),
                   entry::Usage().c_str());
      return 2;
    case entry::ParseResult::Action::run:
      break;
  }
  const std::string invite_path(utf8::TrimSpace(parsed.options.invite));
  const std::string code(utf8::TrimSpace(parsed.options.code));
  if (!invite_path.empty() && !code.empty()) {
    runFatal("参数冲突：--invite 与 --code 不能同时传入，请只指定其中一项。");
  }

  std::optional<proto::Invitation> invitation;
  if (!invite_path.empty()) {
    Result<proto::Invitation> r = hostui::LoadInvitation(invite_path);
    if (!r.has_value()) runFatal(r.error().message());
    invitation = std::move(*r);
  } else if (!code.empty()) {
    Result<proto::Invitation> r = proto::DecodeInviteCode(code);
    if (!r.has_value()) runFatal(r.error().message());
    invitation = std::move(*r);
  } else if (std::string builtin = discoverBuiltinInvitePath(); !builtin.empty()) {
    Result<proto::Invitation> r = hostui::LoadInvitation(builtin);
    if (!r.has_value()) runFatal(r.error().message());
    invitation = std::move(*r);
  }

  if (!invitation) {
    std::unique_ptr<hostui::Controller> controller = hostui::NewGenericController();
    runWindow(*controller);
  }

  Result<std::string> dir = hostui::ResolveHostStateDir(invitation->PeerID);
  if (!dir.has_value()) runFatal("无法解析本地状态目录：" + dir.error().message());
  // Only probed here: the lock itself is taken at consent.
  const std::string lock_path = fs::JoinPath(*dir, "session.lock");
  Result<bool> locked = filelock::IsLockedIfExists(lock_path);
  if (!locked.has_value()) runFatal("检查单实例锁失败：" + locked.error().message());
  if (*locked) runFatal(kAlreadyRunning);

  Result<std::unique_ptr<hostui::Controller>> controller =
      hostui::NewController(*dir, nullptr, nullptr, *invitation);
  if (!controller.has_value()) runFatal(controller.error().message());
  (*controller)->SetDeferredLock(lock_path);
  runWindow(**controller);
}
