#pragma once
// Toolkit side of the window layer, for code that builds Qt widgets. Every
// function here runs on the GUI thread only.
#include <memory>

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

// Aborts the process when called off the GUI thread: a widget touched from
// another thread corrupts the toolkit silently otherwise.
QV_UI_API void AssertGuiThread(const char* where);

}  // namespace qv::ui
