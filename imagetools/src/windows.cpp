// Named image windows: the window layer's picture windows. Names are GBK,
// as every text of the library; the window layer takes UTF-8.
#include "guard.h"
#include "oculen_tools.h"
#include "platform/ui.h"
#include "qv_export.h"
#include "text_zh.h"

QV_EXPORT void WinShow(const char* name, const uint8_t* pixels, int width, int height, int channels) {
  qv::img::GuardVoid([&] {
    if (!name || static_cast<int64_t>(width) * height > QV_IMAGE_MAX_PIXELS) return;
    qv::ui::ShowPictureWindow(qv::img::GbkToUtf8(name), pixels, width, height, channels);
  });
}

QV_EXPORT void WinHide(const char* name) {
  qv::img::GuardVoid([&] {
    if (name) qv::ui::HidePictureWindow(qv::img::GbkToUtf8(name));
  });
}
