#include "internal/hostui/fonts.h"

#include <QApplication>

namespace vq::hostui {

QStringList ChineseFontFamilies() {
  return {
      "Noto Sans CJK SC",     // Debian's fonts-noto-cjk, many Linux desktops
      "Source Han Sans SC",   // the same design under its other name
      "Microsoft YaHei UI",   // Windows 8 and later
      "Microsoft YaHei",      // Windows 7
      "PingFang SC",          // macOS
      "Hiragino Sans GB",     // older macOS
      "WenQuanYi Micro Hei",  // older Linux desktops
      "Noto Sans SC",        "SimHei", "SimSun",
  };
}

void ApplyChineseFont(QApplication& app) {
  QFont font = QApplication::font();
  QStringList families = ChineseFontFamilies();
  // The platform's own families stay as the last resort.
  for (const QString& f :
       font.families().isEmpty() ? QStringList{font.family()} : font.families()) {
    if (!families.contains(f)) families.append(f);
  }
  font.setFamilies(families);
  app.setFont(font);
}

QFont FontOfSize(int pixels) {
  QFont font = QApplication::font();
  font.setPixelSize(pixels);
  return font;
}

}  // namespace vq::hostui
