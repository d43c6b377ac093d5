#pragma once
// The preview's window: a thin Qt view over CameraPreview. GUI thread only.
#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include <memory>

#include "camera_preview.h"
#include "platform/ui.h"

namespace selvane {

// "获取视频流": the picture on the right, "拍照比对" and "取消" on the left.
// The buttons only set the preview's flags; Esc, Enter and closing the window
// act as "取消". The window goes when the capture thread ends the flow.
class PreviewDialog : public QDialog {
 public:
  explicit PreviewDialog(CameraPreview& preview);
  // Draws the frame last shown, scaled over the picture.
  void ShowLatest();
  QPushButton& CaptureButton() { return capture_; }
  QPushButton& CancelButton() { return cancel_; }
  QLabel& Picture() { return picture_; }
  int FramesDrawn() const { return framesDrawn_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  CameraPreview& preview_;
  QLabel picture_;
  QPushButton capture_;
  QPushButton cancel_;
  int framesDrawn_ = 0;
};

std::unique_ptr<qv::ui::View> MakePreviewView(CameraPreview& preview,
                                              const std::shared_ptr<qv::ui::ModalSession>& session);
// Gives CamShowVideo its window.
void InstallPreviewWindow();

}  // namespace selvane
