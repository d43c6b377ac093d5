#pragma once
// Compares a dialog's window with its template: the client size and each
// control's rectangle, found by its "controlId" property (statics without an
// id, -1, by their object name).
#include <gtest/gtest.h>

#include <QVariant>
#include <QWidget>

#include <vector>

#include "platform/ui_qt.h"

namespace uitest {

struct TemplateControl {
  int id;
  const char* name;  // for statics without an id
  int x, y, width, height;
};

inline QWidget* FindControl(QWidget* window, const TemplateControl& c) {
  for (QWidget* w : window->findChildren<QWidget*>()) {
    const QVariant id = w->property("controlId");
    if (!id.isValid() || id.toInt() != c.id) continue;
    if (c.id != -1 || w->objectName() == QString::fromUtf8(c.name)) return w;
  }
  return nullptr;
}

inline void ExpectTemplateLayout(QWidget* window, qv::ui::DialogBaseUnits font, int width, int height,
                                 const std::vector<TemplateControl>& controls) {
  const qv::ui::PixelRect size = qv::ui::DialogRect(font, 0, 0, width, height);
  EXPECT_EQ(window->size(), QSize(size.width, size.height)) << window->windowTitle().toStdString();
  for (const TemplateControl& c : controls) {
    QWidget* control = FindControl(window, c);
    ASSERT_NE(control, nullptr) << c.id << " " << c.name;
    EXPECT_EQ(control->geometry(), qv::ui::ToQRect(qv::ui::DialogRect(font, c.x, c.y, c.width, c.height)))
        << c.id << " " << c.name;
  }
}

}  // namespace uitest
