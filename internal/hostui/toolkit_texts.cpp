#include "internal/hostui/toolkit_texts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTranslator>

namespace vq::hostui {
namespace {

constexpr char kTranslationName[] = "qtbase_zh_CN.qm";
constexpr char kTranslatorObject[] = "vq-toolkit-texts";

}  // namespace

QString ToolkitTranslationFile() {
  const QStringList dirs = {
      QDir(QCoreApplication::applicationDirPath()).filePath("translations"),
      QLibraryInfo::path(QLibraryInfo::TranslationsPath),
      // The Windows program carries its own copy (one exe, nothing beside it).
      QStringLiteral(":/vq-translations"),
  };
  for (const QString& dir : dirs) {
    QFileInfo file(QDir(dir).filePath(kTranslationName));
    if (file.isFile()) return file.filePath();
  }
  return {};
}

bool InstallChineseToolkitTexts(QCoreApplication& app) {
  if (app.findChild<QTranslator*>(kTranslatorObject, Qt::FindDirectChildrenOnly) != nullptr) {
    return true;
  }
  QString file = ToolkitTranslationFile();
  if (file.isEmpty()) return false;
  // Owned by the application: it must outlive every widget that reads its texts.
  auto* translator = new QTranslator(&app);
  translator->setObjectName(kTranslatorObject);
  if (!translator->load(file) || !QCoreApplication::installTranslator(translator)) {
    delete translator;
    return false;
  }
  return true;
}

}  // namespace vq::hostui
