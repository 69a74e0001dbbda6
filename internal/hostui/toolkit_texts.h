// The toolkit's own texts: the context menus of labels and the code field ("复制",
// "全选") and the toolkit's file dialog, in Simplified Chinese whatever the locale.
#pragma once

#include <QString>

class QCoreApplication;

namespace vq::hostui {

// The translation file of the toolkit's texts, found beside the program (a deployed
// Windows program carries it in translations/) or in the toolkit's installation;
// empty when neither has it.
QString ToolkitTranslationFile();

// Installs that translation into `app`, once however often it is called; false when
// there is none, and the toolkit's texts stay English.
bool InstallChineseToolkitTexts(QCoreApplication& app);

}  // namespace vq::hostui
