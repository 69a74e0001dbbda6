// GoogleTest entry for the window's tests: a QApplication must exist before any widget,
// and test discovery runs the binary on machines without a display, so the offscreen
// platform is the default unless the caller chose one.
#include <gtest/gtest.h>

#include <QApplication>

#include "internal/hostui/fonts.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  vq::hostui::ApplyChineseFont(app);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// Qt is not built with ThreadSanitizer, so the reference counts of its shared data,
// copied between its own threads (the file dialog's directory gatherer), look like
// races. Only accesses made by Qt's code on Qt's own data are passed over.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n";
}
