#pragma once
// Toolkit side of the window layer, for code that builds Qt widgets. Every
// function here runs on the GUI thread only.
#include <memory>

#include <QRect>
#include <QWidget>

#include "platform/ui.h"

namespace qv::ui {

// A top-level widget as the window of a modal flow. A QDialog's finished(code)
// finishes the flow with code; closing the window from its frame finishes it
// with closeResult. The widget dies with the view.
class QV_UI_API WidgetView : public View {
 public:
  WidgetView(std::unique_ptr<QWidget> widget, std::shared_ptr<ModalSession> session, int closeResult);
  ~WidgetView() override;
  void Show() override;
  QWidget* Widget() const { return widget_.get(); }

 private:
  std::unique_ptr<QObject> filter_;  // closing from the frame, first focus
  std::unique_ptr<QWidget> widget_;
};

inline QRect ToQRect(const PixelRect& r) { return QRect(r.x, r.y, r.width, r.height); }
// Lays a control out at its template rectangle.
inline void Place(QWidget* control, DialogBaseUnits font, int x, int y, int width, int height) {
  control->setGeometry(ToQRect(DialogRect(font, x, y, width, height)));
}
// Gives a dialog its template's font size and its fixed client size.
QV_UI_API void SetDialogTemplate(QWidget* dialog, DialogBaseUnits font, int width, int height);

// Makes the window a dialog of owner (from ForegroundWindow): it stays above
// it and the window manager groups them. The owner does not own the widget;
// an owner already gone, or 0, leaves the window without one.
QV_UI_API void SetOwnerWindow(QWidget* window, WindowId owner);
// The owner SetOwnerWindow gave, or 0.
QV_UI_API WindowId OwnerWindow(QWidget* window);

// Aborts the process when called off the GUI thread: a widget touched from
// another thread corrupts the toolkit silently otherwise.
QV_UI_API void AssertGuiThread(const char* where);

}  // namespace qv::ui
