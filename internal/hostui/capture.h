// The picture of the window that VELMORO_QUIST_UI_CAPTURE_PNG asks for.
#pragma once

#include <QByteArray>
#include <QString>

#include "internal/base/result.h"

class QWidget;

namespace vq::hostui {

// The widget's rendered content (without the window frame) as PNG bytes.
Result<QByteArray> RenderPng(QWidget& widget);

// Creates or truncates `path` with permission bits 0600 and writes `bytes`. The bits
// are set before anything is written, so the picture is never readable by others.
Status WritePrivateFile(const QString& path, const QByteArray& bytes);

}  // namespace vq::hostui
