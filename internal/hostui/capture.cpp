#include "internal/hostui/capture.h"

#include <QBuffer>
#include <QFile>
#include <QPixmap>
#include <QWidget>

namespace vq::hostui {

Result<QByteArray> RenderPng(QWidget& widget) {
  QPixmap pixmap = widget.grab();
  if (pixmap.isNull()) return Error("window capture failed");
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!pixmap.save(&buffer, "PNG")) return Error("PNG encoding failed");
  return bytes;
}

Status WritePrivateFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    return Error("open " + path.toStdString() + ": " + file.errorString().toStdString());
  }
  if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
    return Error("chmod " + path.toStdString() + ": " + file.errorString().toStdString());
  }
  if (file.write(bytes) != bytes.size() || !file.flush()) {
    return Error("write " + path.toStdString() + ": " + file.errorString().toStdString());
  }
  return Ok();
}

}  // namespace vq::hostui
