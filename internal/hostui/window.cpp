#include "internal/hostui/window.h"

#include <QApplication>
#include <memory>
#include <string>

#include "internal/hostui/fonts.h"
#include "internal/hostui/host_window.h"
#include "internal/hostui/platform.h"
#include "internal/hostui/toolkit_texts.h"

namespace vq::hostui {
namespace {

// The program prints nothing on a normal run; the toolkit's own diagnostics
// (XDG_RUNTIME_DIR not set, missing input methods, ...) are not for the user.
void dropToolkitMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

}  // namespace

Status Run(Controller& controller) {
  std::unique_ptr<QApplication> ownApp;
  if (QApplication::instance() == nullptr) {
    // Without a display the toolkit would abort the process; this way the caller
    // reports it.
    VQ_TRY(CheckDisplayAvailable());
    qInstallMessageHandler(dropToolkitMessage);
    // The toolkit keeps references to these for the application's lifetime.
    static int argc = 1;
    static char name[] = "velmoro-quist-host";
    static char* argv[] = {name, nullptr};
    ownApp = std::make_unique<QApplication>(argc, argv);
  }
  ApplyChineseFont(*qApp);
  // Without the file the toolkit's few own texts stay English; the window still works.
  (void)InstallChineseToolkitTexts(*qApp);
  // No handler for "all windows closed" is installed: closing the window ends the loop.
  QApplication::setQuitOnLastWindowClosed(true);

  std::unique_ptr<ControllerPort> port = PortOf(controller);
  WindowOptions options;
  options.capturePath = qEnvironmentVariable("VELMORO_QUIST_UI_CAPTURE_PNG");
  HostWindow window(*port, options);
  Result<std::unique_ptr<SignalWatch>> signalWatch =
      SignalWatch::Start([&window] { window.StopOnSignal(); });
  if (!signalWatch.has_value()) return Error::Wrap("watching signals: %w", signalWatch.error());
  window.show();

  int status = QApplication::exec();
  signalWatch->reset();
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
