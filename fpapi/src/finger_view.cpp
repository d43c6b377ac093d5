// The capture window on the toolkit: a picture, the rating and Cancel.
#include <QEvent>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>

#include "finger_dlg.h"
#include "imageproc.h"
#include "platform/ui_qt.h"

namespace prindle {

namespace {

// Enter and Escape do nothing anywhere in the window, and it has no close
// box; only the worker's result closes it.
class FingerWidget : public QWidget {
 public:
  FingerWidget() : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {}

 protected:
  // Installed on the rating field and the Cancel button, which receive key presses before the
  // window does when they have focus. Returning true stops the key there, so Enter cannot reach
  // the focused child.
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::KeyPress && Swallowed(static_cast<QKeyEvent*>(e)->key())) return true;
    return QWidget::eventFilter(o, e);
  }
  void keyPressEvent(QKeyEvent* e) override {
    // Catches keys sent to the window itself or passed up by a child; a swallowed key stays
    // accepted and goes no further.
    if (!Swallowed(e->key())) QWidget::keyPressEvent(e);
  }
  // Ignoring the event makes QWidget::close() fail, so a close request from the desktop leaves the
  // window up.
  void closeEvent(QCloseEvent* e) override { e->ignore(); }

 private:
  static bool Swallowed(int key) { return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape; }
};

// Holds a reference to the dialog, which must outlive the view. The label and the field are owned
// by the widget handed to the base class, so their raw pointers are not deleted here.
class FingerView : public qv::ui::WidgetView {
 public:
  FingerView(std::unique_ptr<QWidget> w, const std::shared_ptr<qv::ui::ModalSession>& s, FingerDlg& dlg,
             QLabel* picture, QLineEdit* quality)
      : WidgetView(std::move(w), s, -4), dlg_(dlg), picture_(picture), quality_(quality) {}

  void Refresh() override {
    const FingerDlg::Display d = dlg_.display();
    // The image is empty until the first capture is shown; the white placeholder stays up until
    // then.
    if (d.image.size() == dactyr::kFingerImageSize) {
      // This QImage only wraps the bytes of d, with a stride of one byte per pixel; copy()
      // detaches the picture from d, which dies when the function returns.
      QImage img(d.image.data(), dactyr::kImageW, dactyr::kImageH, dactyr::kImageW, QImage::Format_Grayscale8);
      picture_->setPixmap(QPixmap::fromImage(img.copy()));
    }
    quality_->setText(QString::fromStdString(d.quality));
  }

 private:
  FingerDlg& dlg_;
  QLabel* picture_;
  QLineEdit* quality_;
};

}  // namespace

std::unique_ptr<qv::ui::View> MakeFingerView(FingerDlg& dlg, const std::shared_ptr<qv::ui::ModalSession>& session) {
  constexpr qv::ui::DialogBaseUnits kFont = qv::ui::kDialogFont8pt;
  auto w = std::make_unique<FingerWidget>();
  w->setWindowTitle(QStringLiteral("请按手指..."));
  w->setObjectName(QStringLiteral("FingerDlg"));
  qv::ui::SetDialogTemplate(w.get(), kFont, 185, 248);
  // The picture is drawn unscaled from its corner, as the image came.
  auto* picture = new QLabel(w.get());
  picture->setObjectName(QStringLiteral("picture"));
  picture->setProperty("controlId", 7000);
  picture->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  qv::ui::Place(picture, kFont, 6, 3, 171, 222);
  // QImage does not initialise its pixels, so the fill is needed before the placeholder is drawn.
  QImage blank(dactyr::kImageW, dactyr::kImageH, QImage::Format_RGB888);
  blank.fill(Qt::white);
  picture->setPixmap(QPixmap::fromImage(blank));
  auto* caption = new QLabel(QStringLiteral("图像质量分数:"), w.get());
  caption->setObjectName(QStringLiteral("caption"));
  caption->setProperty("controlId", -1);
  qv::ui::Place(caption, kFont, 6, 232, 59, 8);
  auto* quality = new QLineEdit(w.get());
  quality->setObjectName(QStringLiteral("quality"));
  quality->setProperty("controlId", 7001);
  quality->setReadOnly(true);
  qv::ui::Place(quality, kFont, 65, 230, 35, 14);
  auto* cancel = new QPushButton(QStringLiteral("取消"), w.get());
  cancel->setObjectName(QStringLiteral("cancel"));
  cancel->setProperty("controlId", 7002);
  qv::ui::Place(cancel, kFont, 129, 230, 49, 14);
  quality->installEventFilter(w.get());
  cancel->installEventFilter(w.get());
  // Cancel does not close the window: it stops the capture, and the window stays until the worker
  // has finished. The lambda keeps a reference to dlg for as long as the button exists.
  QObject::connect(cancel, &QPushButton::clicked, [&dlg] { dlg.OnCancel(); });
  // Moving w transfers ownership without moving the widget, so picture and quality stay valid.
  return std::make_unique<FingerView>(std::move(w), session, dlg, picture, quality);
}

}  // namespace prindle
