#include "preview_view.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QPixmap>
#include <QVBoxLayout>

#include "platform/ui_qt.h"

namespace selvane {
namespace {

// A grey placeholder with a camera outline until the first frame.
QPixmap Placeholder() {
  QImage image(kPreviewWidth, kPreviewHeight, QImage::Format_RGB888);
  image.fill(QColor(0x50, 0x50, 0x50));
  return QPixmap::fromImage(image);
}

class PreviewView : public qv::ui::View {
 public:
  explicit PreviewView(CameraPreview& preview) : dialog_(std::make_unique<PreviewDialog>(preview)) {}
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
  picture_.setFixedSize(kPreviewWidth, kPreviewHeight);
  picture_.setPixmap(Placeholder());
  capture_.setFixedSize(104, 60);
  cancel_.setFixedSize(104, 60);
  capture_.setAutoDefault(false);
  cancel_.setAutoDefault(false);
  auto* buttons = new QVBoxLayout;
  buttons->addWidget(&capture_);
  buttons->addSpacing(76);
  buttons->addWidget(&cancel_);
  buttons->addStretch();
  auto* layout = new QHBoxLayout(this);
  layout->addLayout(buttons);
  layout->addWidget(&picture_);
  setFixedSize(sizeHint());
  connect(&capture_, &QPushButton::clicked, this, [this] { preview_.PressCapture(); });
  connect(&cancel_, &QPushButton::clicked, this, [this] { preview_.PressCancel(); });
  capture_.setFocus();
}

void PreviewDialog::ShowLatest() {
  std::vector<uint8_t> bgr;
  int w = 0, h = 0;
  if (!preview_.ShownFrame(bgr, w, h)) return;
  QImage image(bgr.data(), w, h, w * 3, QImage::Format_BGR888);
  picture_.setPixmap(QPixmap::fromImage(
      image.scaled(kPreviewWidth, kPreviewHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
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
  event->ignore();
}

void PreviewDialog::reject() { preview_.PressCancel(); }

std::unique_ptr<qv::ui::View> MakePreviewView(CameraPreview& preview, const std::shared_ptr<qv::ui::ModalSession>&) {
  return std::make_unique<PreviewView>(preview);
}

void InstallPreviewWindow() { SetPreviewViewFactory(MakePreviewView); }

}  // namespace selvane
