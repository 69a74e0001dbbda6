#include <windows.h>

#include <mutex>

#include "internal/base/assert.h"
#include "internal/hostui/platform.h"

namespace vq::hostui {
namespace {

// The console control handler runs on a thread of its own that the system creates.
std::mutex g_mu;
std::function<void()>* g_onSignal = nullptr;

BOOL WINAPI onConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::lock_guard<std::mutex> lock(g_mu);
      if (g_onSignal != nullptr) (*g_onSignal)();
      return TRUE;
    }
    default:
      return FALSE;
  }
}

class WindowsSignalWatch final : public SignalWatch {
 public:
  explicit WindowsSignalWatch(std::function<void()> on_signal) : on_signal_(std::move(on_signal)) {}

  Status install() {
    {
      std::lock_guard<std::mutex> lock(g_mu);
      VQ_ASSERT(g_onSignal == nullptr);
      g_onSignal = &on_signal_;
    }
    if (!SetConsoleCtrlHandler(onConsoleControl, TRUE)) {
      std::lock_guard<std::mutex> lock(g_mu);
      g_onSignal = nullptr;
      return Error("SetConsoleCtrlHandler failed");
    }
    installed_ = true;
    return Ok();
  }

  ~WindowsSignalWatch() override {
    if (installed_) SetConsoleCtrlHandler(onConsoleControl, FALSE);
    std::lock_guard<std::mutex> lock(g_mu);
    g_onSignal = nullptr;
  }

 private:
  std::function<void()> on_signal_;
  bool installed_ = false;
};

}  // namespace

Result<std::unique_ptr<SignalWatch>> SignalWatch::Start(std::function<void()> on_signal) {
  auto watch = std::make_unique<WindowsSignalWatch>(std::move(on_signal));
  VQ_TRY(watch->install());
  return std::unique_ptr<SignalWatch>(std::move(watch));
}

DisplayHold::~DisplayHold() = default;

// A Windows session always has a desktop to show the window on.
Result<DisplayHold> CheckDisplayAvailable() { return DisplayHold(); }

void OnDisplayLost(void (*)()) {}

}  // namespace vq::hostui
