/*
 * Shows the camera preview and turns the user's input into calls on the shared CameraPreview.
 * InstallPreviewWindow registers the factory that wraps a PreviewDialog in a PreviewView; Refresh
 * then pulls the latest frame through ShowLatest. Buttons, keys and close attempts only call
 * PressCapture or PressCancel and leave the window up. The dialog keeps a reference to the
 * preview, which must outlive it.
 */
#include "preview_view.h"

#include <QCloseEvent>
#include <QImage>
#include <QKeyEvent>
#include <QPixmap>

#include <utility>

#include "platform/ui_qt.h"

namespace selvane {
namespace {

// A grey placeholder until the first frame.
QPixmap Placeholder(QSize size) {
  QImage image(size, QImage::Format_RGB888);
  image.fill(QColor(0x50, 0x50, 0x50));
  return QPixmap::fromImage(image);
}

class PreviewView : public qv::ui::View {
 public:
  explicit PreviewView(CameraPreview& preview) : dialog_(std::make_unique<PreviewDialog>(preview)) {}
  // The check runs before dialog_ is destroyed, as members go after the destructor's body; Qt
  // widgets belong to the GUI thread.
  ~PreviewView() override { qv::ui::AssertGuiThread("~PreviewView"); }
  void Show() override {
    dialog_->show();
    dialog_->raise();
    dialog_->activateWindow();
  }
  void Refresh() override { dialog_->ShowLatest(); }

 private:
  std::unique_ptr<PreviewDialog> dialog_;
};

}  // namespace

PreviewDialog::PreviewDialog(CameraPreview& preview)
    : preview_(preview),
      capture_(QString::fromUtf8(kCaptureButton)),
      cancel_(QString::fromUtf8(kCancelButton)) {
  qv::ui::AssertGuiThread("PreviewDialog");
  setWindowTitle(QString::fromUtf8(kPreviewTitle));
  // A topmost tool window without a close box.
  setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  constexpr qv::ui::DialogBaseUnits kFont = qv::ui::kDialogFont8pt;
  qv::ui::SetDialogTemplate(this, kFont, 526, 322);
  for (auto [control, id] : {std::pair<QWidget*, int>{&picture_, 1003}, {&capture_, 1004}, {&cancel_, 1005}}) {
    // The controls are members, not heap objects: they are destroyed before the QDialog base and
    // leave its child list by then, so Qt does not delete them.
    control->setParent(this);
    control->setProperty("controlId", id);
  }
  qv::ui::Place(&picture_, kFont, 88, 25, 427, 295);
  qv::ui::Place(&capture_, kFont, 12, 25, 69, 37);
  qv::ui::Place(&cancel_, kFont, 14, 110, 69, 37);
  picture_.setPixmap(Placeholder(picture_.size()));
  capture_.setAutoDefault(false);
  cancel_.setAutoDefault(false);
  connect(&capture_, &QPushButton::clicked, this, [this] { preview_.PressCapture(); });
  connect(&cancel_, &QPushButton::clicked, this, [this] { preview_.PressCancel(); });
  capture_.setFocus();
}

void PreviewDialog::ShowLatest() {
  std::vector<uint8_t> bgr;
  int w = 0, h = 0;
  // Without a frame the old picture stays and the count does not rise.
  if (!preview_.ShownFrame(bgr, w, h)) return;
  // The image borrows bgr, which must live until the pixmap is made. The stride is explicit
  // because QImage otherwise expects rows padded to four bytes: 5 pixels take 15 bytes here, not
  // 16.
  QImage image(bgr.data(), w, h, w * 3, QImage::Format_BGR888);
  picture_.setPixmap(QPixmap::fromImage(
      image.scaled(picture_.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
  ++framesDrawn_;
}

// Enter would press the focused button: here it cancels, as Esc does.
void PreviewDialog::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      preview_.PressCancel();
      event->accept();
      return;
    default:
      QDialog::keyPressEvent(event);
  }
}

void PreviewDialog::closeEvent(QCloseEvent* event) {
  preview_.PressCancel();
  // Ignoring the event keeps the window open until its owner removes it.
  event->ignore();
}

// QDialog's own reject would hide the dialog at once.
void PreviewDialog::reject() { preview_.PressCancel(); }

std::unique_ptr<qv::ui::View> MakePreviewView(CameraPreview& preview, const std::shared_ptr<qv::ui::ModalSession>&) {
  return std::make_unique<PreviewView>(preview);
}

void InstallPreviewWindow() { SetPreviewViewFactory(MakePreviewView); }

}  // namespace selvane
