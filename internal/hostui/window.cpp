#include "internal/hostui/window.h"

#include <QApplication>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/hostui/fonts.h"
#include "internal/hostui/host_window.h"
#include "internal/hostui/platform.h"
#include "internal/hostui/toolkit_texts.h"

namespace vq::hostui {
namespace {

// The program prints nothing on a normal run; the toolkit's own diagnostics
// (XDG_RUNTIME_DIR not set, missing input methods, ...) are not for the user. The
// last few are kept: they are the reason when the toolkit then gives up.
class ToolkitMessages {
 public:
  void Keep(const QString& message) {
    std::lock_guard<std::mutex> lock(mu_);
    if (kept_.size() == kKept) kept_.pop_front();
    kept_.push_back(firstLine(message));
  }
  std::string Recent() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const std::string& m : kept_) out += (out.empty() ? "" : "; ") + m;
    return out;
  }
  static std::string firstLine(const QString& message) {
    QString line = message.section('\n', 0, 0).trimmed();
    if (line.size() > kLineLimit) line = line.left(kLineLimit) + QString::fromUtf8("…");
    return line.toStdString();
  }

 private:
  static constexpr std::size_t kKept = 2;
  static constexpr qsizetype kLineLimit = 300;
  std::mutex mu_;
  std::deque<std::string> kept_;
};

ToolkitMessages& toolkitMessages() {
  static auto* messages = new ToolkitMessages;  // never destroyed: any thread may log late
  return *messages;
}

// The toolkit cannot return a failure it deems fatal (no platform plugin could start,
// for one: its display connection was refused) and would abort the process without a
// word. The failure ends the program the way a failed main loop does.
[[noreturn]] void failWithToolkit(const std::string& what) {
  std::string recent = toolkitMessages().Recent();
  std::string line = "host ui error: " + what + (recent.empty() ? "" : " (" + recent + ")") + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

void onToolkitMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtFatalMsg) failWithToolkit(ToolkitMessages::firstLine(message));
  toolkitMessages().Keep(message);
}

// The toolkit and the display library end the process with exit(1) when the display
// connection breaks while the window is up. The program itself always ends with
// _Exit, so an exit() while the main loop runs is such a failure.
std::atomic<bool> g_loopRunning{false};
void onExitDuringLoop() {
  if (g_loopRunning.load()) failWithToolkit("the toolkit ended the program");
}

}  // namespace

Status Run(Controller& controller) {
  std::unique_ptr<QApplication> own_app;
  if (QApplication::instance() == nullptr) {
    // Without a display the toolkit would abort the process; this way the caller
    // reports it.
    Result<DisplayHold> display = CheckDisplayAvailable();
    if (!display.has_value()) return display.error();
    qInstallMessageHandler(onToolkitMessage);
    // The toolkit keeps references to these for the application's lifetime.
    static int argc = 1;
    static char name[] = "velmoro-quist-host";
    static char* argv[] = {name, nullptr};
    own_app = std::make_unique<QApplication>(argc, argv);
    OnDisplayLost([] { toolkitMessages().Keep("the connection to the display broke"); });
    // Only now is the checked connection closed: the toolkit holds its own.
  }
  ApplyChineseFont(*qApp);
  // Without the file the toolkit's few own texts stay English; the window still works.
  (void)InstallChineseToolkitTexts(*qApp);
  // No handler for "all windows closed" is installed: closing the window ends the loop.
  QApplication::setQuitOnLastWindowClosed(true);

  std::unique_ptr<ControllerPort> port = PortOf(controller);
  WindowOptions options;
  options.capture_path = qEnvironmentVariable("VELMORO_QUIST_UI_CAPTURE_PNG");
  HostWindow window(*port, options);
  Result<std::unique_ptr<SignalWatch>> signal_watch =
      SignalWatch::Start([&window] { window.StopOnSignal(); });
  if (!signal_watch.has_value()) return Error::Wrap("watching signals: %w", signal_watch.error());
  window.show();

  if (own_app) {
    // Registered last, just before the loop: exit() runs the handlers in reverse, so
    // this one comes before the toolkit's own clean-up and ends the process at once.
    static const bool exit_hook = std::atexit(onExitDuringLoop) == 0;
    (void)exit_hook;
  }
  g_loopRunning.store(true);
  int status = QApplication::exec();
  g_loopRunning.store(false);
  signal_watch->reset();
  if (status != 0) return Error("main loop ended with status " + std::to_string(status));
  return Ok();
}

}  // namespace vq::hostui

// Qt is not built with ThreadSanitizer, so the reference counts of its shared data,
// handed between its own threads (the session bus connection, the file dialog's
// directory gatherer), look like races. Only accesses made by Qt's own code are
// passed over; the hook has no effect outside a ThreadSanitizer build.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n"
         "called_from_lib:libQt6DBus.so.6\n";
}
