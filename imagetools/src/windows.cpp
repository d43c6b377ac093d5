// Named image windows on the window layer: each name is one window on the GUI
// thread, made at its first show and destroyed by WinHide.
#include <QImage>
#include <QLabel>
#include <QPixmap>

#include <map>
#include <memory>
#include <string>

#include "guard.h"
#include "oculen_tools.h"
#include "platform/ui.h"
#include "platform/ui_qt.h"
#include "qv_export.h"

namespace {

// GUI thread only; never destroyed, as the process may end with windows open.
std::map<std::string, std::unique_ptr<QLabel>>& Windows() {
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

QV_EXPORT void WinShow(const char* name, const uint8_t* pixels, int width, int height, int channels) {
  qv::img::GuardVoid([&] {
    QImage::Format format = FormatOf(channels);
    if (!name || !pixels || width <= 0 || height <= 0 || format == QImage::Format_Invalid ||
        static_cast<int64_t>(width) * height > QV_IMAGE_MAX_PIXELS)
      return;
    if (qv::ui::Headless()) return;
    // A copy of the caller's pixels: the window draws them later, on its thread.
    QImage image = QImage(pixels, width, height, width * channels, format).copy();
    std::string title(name);
    qv::ui::Post([title, image] {
      auto& label = Windows()[title];
      if (!label) {
        label = std::make_unique<QLabel>();
        label->setWindowTitle(QString::fromUtf8(title.c_str()));
      }
      label->setPixmap(QPixmap::fromImage(image));
      label->resize(image.size());
      label->show();
    });
  });
}

QV_EXPORT void WinHide(const char* name) {
  qv::img::GuardVoid([&] {
    if (!name || qv::ui::Headless()) return;
    std::string title(name);
    qv::ui::Post([title] { Windows().erase(title); });
  });
}
