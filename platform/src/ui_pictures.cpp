// Named picture windows on the GUI thread.
#include <QImage>
#include <QLabel>
#include <QPixmap>

#include <map>
#include <memory>

#include "platform/ui.h"
#include "ui_internal.h"

namespace qv::ui {
namespace {

// GUI thread only; never destroyed, as the process may end with windows open
// (a GUI thread of the layer's own empties it before its application goes).
std::map<std::string, std::unique_ptr<QLabel>>& Pictures() {
  static auto* windows = new std::map<std::string, std::unique_ptr<QLabel>>;
  return *windows;
}

QImage::Format FormatOf(int channels) {
  switch (channels) {
    case 1:
      return QImage::Format_Grayscale8;
    case 3:
      return QImage::Format_BGR888;
    case 4:
      return QImage::Format_ARGB32;  // blue, green, red, alpha in memory
    default:
      return QImage::Format_Invalid;
  }
}

}  // namespace

void ShowPictureWindow(const std::string& name, const uint8_t* pixels, int width, int height, int channels) {
  const QImage::Format format = FormatOf(channels);
  if (!pixels || width <= 0 || height <= 0 || format == QImage::Format_Invalid || Headless()) return;
  // A copy: the window draws it later, on its own thread.
  QImage image = QImage(pixels, width, height, width * channels, format).copy();
  if (image.isNull()) return;
  Post([name, image] {
    auto& label = Pictures()[name];
    if (!label) {
      label = std::make_unique<QLabel>();
      label->setWindowTitle(QString::fromStdString(name));
    }
    label->setPixmap(QPixmap::fromImage(image));
    label->resize(image.size());
    label->show();
  });
}

void HidePictureWindow(const std::string& name) {
  if (Headless()) return;
  Post([name] { Pictures().erase(name); });
}

void ClosePictureWindows() { Pictures().clear(); }

}  // namespace qv::ui
