#include "internal/hostui/invite_file_dialog.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QListView>
#include <QLocale>
#include <QScrollBar>
#include <QSplitter>
#include <QTreeView>
#include <algorithm>

#include "internal/hostui/toolkit_settings.h"

namespace vq::hostui {
namespace {

// The detail columns in Chinese. The file model writes sizes and dates in the
// system's locale, which on Windows the program cannot choose, and names types in
// English ("Folder", "JSON document") where the toolkit's translation has none.
class ChineseColumns final : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;

  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole) {
      switch (section) {
        case 0:
          return QString::fromUtf8("名称");
        case 1:
          return QString::fromUtf8("大小");
        case 2:
          return QString::fromUtf8("类型");
        case 3:
          return QString::fromUtf8("修改日期");
        default:
          break;
      }
    }
    return QIdentityProxyModel::headerData(section, orientation, role);
  }

  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole || index.column() == 0) {
      return QIdentityProxyModel::data(index, role);
    }
    auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
    if (files == nullptr) return QIdentityProxyModel::data(index, role);
    const QFileInfo info = files->fileInfo(mapToSource(index));
    const QLocale chinese(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China);
    switch (index.column()) {
      case 1:
        if (info.isDir()) return QString();
        return chinese.formattedDataSize(info.size(), 1, QLocale::DataSizeTraditionalFormat);
      case 2:
        if (info.isRoot()) return QString::fromUtf8("驱动器");
        if (info.isDir()) return QString::fromUtf8("文件夹");
        if (info.suffix().isEmpty()) return QString::fromUtf8("文件");
        return info.suffix().toUpper() + QString::fromUtf8(" 文件");
      case 3:
        return chinese.toString(info.lastModified(), QLocale::ShortFormat);
      default:
        return QIdentityProxyModel::data(index, role);
    }
  }
};

QFileDialog* g_dialog = nullptr;  // UI thread only; never destroyed

}  // namespace

QFileDialog& InviteFileDialog() {
  if (g_dialog != nullptr) return *g_dialog;
  // The dialog reads its stored state while it is built.
  ToolkitSettingsUntouched untouched;
  auto* d = new QFileDialog;
  // First, so that the widgets are built before anything else is set.
  d->setOption(QFileDialog::DontUseNativeDialog);
  d->setOption(QFileDialog::ReadOnly);
  d->setWindowTitle(QString::fromUtf8("选择本地 invite.json 协助邀请文件"));
  d->setNameFilter(QString::fromUtf8("JSON 邀请文件 (*.json)"));
  d->setFileMode(QFileDialog::ExistingFile);
  d->setAcceptMode(QFileDialog::AcceptOpen);
  d->setViewMode(QFileDialog::Detail);
  d->setProxyModel(new ChineseColumns(d));
  // The header's menu ("显示 大小" …) takes its texts from the columns again.
  QEvent retranslate(QEvent::LanguageChange);
  QCoreApplication::sendEvent(d, &retranslate);
  // Each detail column as wide as its texts, the name taking the rest: the default
  // widths are measured for English and cut the Chinese dates and types short.
  if (auto* tree = d->findChild<QTreeView*>("treeView")) {
    QHeaderView* header = tree->header();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column < 4; ++column) {
      header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
  }
  d->resize(760, 460);
  // The places on the left (the computer, the home folder) as wide as their names.
  auto* splitter = d->findChild<QSplitter*>("splitter");
  QAbstractItemView* places = d->findChild<QListView*>("sidebar");
  if (splitter != nullptr && places != nullptr && splitter->count() == 2) {
    const int width =
        std::min(d->width() / 2, places->sizeHintForColumn(0) + 2 * places->frameWidth() +
                                     places->verticalScrollBar()->sizeHint().width());
    splitter->setSizes({width, d->width() - width});
  }
  g_dialog = d;
  return *d;
}

QString ChooseInviteFile(QWidget& owner) {
  QFileDialog& d = InviteFileDialog();
  d.setParent(&owner, d.windowFlags());
  const int result = d.exec();
  // A destroyed dialog would take its name completion along; this one stays, and the
  // completion's list, open when Enter chose the file, would stay on the screen.
  for (QCompleter* completer : d.findChildren<QCompleter*>()) {
    if (completer->popup() != nullptr) completer->popup()->hide();
  }
  const QStringList chosen = d.selectedFiles();
  d.setParent(nullptr, d.windowFlags());
  if (result != QDialog::Accepted || chosen.isEmpty()) return {};
  return chosen.first();
}

void ReleaseInviteFileDialog(QWidget& owner) {
  if (g_dialog != nullptr && g_dialog->parent() == &owner) {
    g_dialog->reject();
    g_dialog->setParent(nullptr, g_dialog->windowFlags());
  }
}

}  // namespace vq::hostui
