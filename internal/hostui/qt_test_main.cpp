// GoogleTest entry for the window's tests: a QApplication must exist before any widget,
// and test discovery runs the binary on machines without a display, so the offscreen
// platform is the default unless the caller chose one. Windows always has a desktop,
// and the Windows build's toolkit brings only its own platform.
#include <gtest/gtest.h>

#include <QApplication>

#include "internal/hostui/fonts.h"
#include "internal/hostui/toolkit_texts.h"

int main(int argc, char** argv) {
#ifndef _WIN32
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
  QApplication app(argc, argv);
  vq::hostui::ApplyChineseFont(app);
  vq::hostui::InstallChineseToolkitTexts(app);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
