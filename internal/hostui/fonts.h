// The window's fonts. Chinese must render with Chinese glyph forms whatever the
// locale: fontconfig picks a CJK variant from LANG (under C.UTF-8 the Japanese one),
// so the families are named explicitly, Simplified Chinese first.
#pragma once

#include <QFont>
#include <QStringList>

class QApplication;

namespace vq::hostui {

// Simplified Chinese UI families in order of preference across the platforms.
QStringList ChineseFontFamilies();

// The application font with ChineseFontFamilies() in front of the platform default.
void ApplyChineseFont(QApplication& app);

// The application font at `pixels` pixels: the window's sizes are layout units, and
// pixels keep them independent of the screen's DPI setting.
QFont FontOfSize(int pixels);

}  // namespace vq::hostui
