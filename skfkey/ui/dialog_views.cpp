// Thin Qt views of the fingerprint and PIN dialogs on the window layer:
// they show what the dialogs' logic holds and pass the buttons on.
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QTextCodec>

#include "finger_dialog.h"
#include "pin_dialog.h"
#include "platform/ui.h"
#include "platform/ui_qt.h"

namespace tessik {

namespace {

// Dialog units of an 8-point dialog font, in pixels.
QRect Dlu(int x, int y, int w, int h) { return QRect(x * 3 / 2, y * 13 / 8, w * 3 / 2, h * 13 / 8); }

// The pictures of the fingerprint dialog (128 x 180): an emblem with ridge
// arcs, its caption beneath.
QPixmap DrawPicture(int picture) {
  QPixmap pixmap(128, 180);
  pixmap.fill(Qt::white);
  if (picture < 0) return pixmap;
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor ring(0x1f, 0x6f, 0xb2);
  const bool verified = picture == kPictureVerified;
  p.setPen(QPen(ring, verified ? 1 : 4));
  p.setBrush(verified ? QBrush(ring) : Qt::NoBrush);
  p.drawEllipse(QRectF(14, 14, 100, 100));
  const QColor ridge = verified ? Qt::white : picture == kPicturePlace ? QColor(0x80, 0x80, 0x80) : QColor(0xd0, 0x60, 0x20);
  p.setPen(QPen(ridge, 3, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  for (int i = 0; i < 5; ++i) {
    const double r = 6 + 7.0 * i;
    p.drawArc(QRectF(64 - r, 70 - 1.2 * r, 2 * r, 2.4 * r), -20 * 16, 220 * 16);
  }
  const char* caption = verified ? kVerifiedCaption : picture == kPicturePlace ? kPlaceCaption : kPlaceAgainCaption;
  p.setPen(Qt::black);
  QFont font = p.font();
  font.setPixelSize(13);
  p.setFont(font);
  p.drawText(QRect(0, 124, 128, 50), Qt::AlignCenter | Qt::TextWordWrap, QString::fromUtf8(caption));
  return pixmap;
}

class FingerWindow : public QDialog {
 public:
  explicit FingerWindow(FingerDialog& logic) {
    setWindowTitle(QString::fromUtf8(kFingerCaption));
    // A caption bar without a system menu.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setFixedSize(Dlu(0, 0, 164, 179).size());
    picture = new QLabel(this);
    picture->setObjectName("picture");
    picture->setGeometry(Dlu(39, 10, 85, 111));
    picture->setAlignment(Qt::AlignCenter);
    picture->setPixmap(DrawPicture(kPicturePlace));
    text = new QLabel(this);
    text->setObjectName("text");
    text->setGeometry(Dlu(33, 132, 101, 8).adjusted(-20, -2, 20, 2));
    text->setAlignment(Qt::AlignCenter);
    text->setText(QString::fromUtf8(logic.Text().c_str()));
    auto* cancel = new QPushButton(QString::fromUtf8(kCancelText), this);
    cancel->setObjectName("cancel");
    cancel->setGeometry(Dlu(26, 149, 110, 20));
    // The dialog stays until the worker has seen the cancel and closes it.
    QObject::connect(cancel, &QPushButton::clicked, this, [&logic] { logic.Cancel(); });
  }
  QLabel* picture;
  QLabel* text;

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    if (FingerDialog::SwallowsKey(e->key() == Qt::Key_Escape)) return e->accept();
    QDialog::keyPressEvent(e);
  }
  void reject() override {}  // Escape never ends it
};

class FingerView : public qv::ui::WidgetView {
 public:
  FingerView(FingerDialog& logic, std::unique_ptr<FingerWindow> window, std::shared_ptr<qv::ui::ModalSession> s)
      : WidgetView(Keep(std::move(window)), std::move(s), kNoOutcome), logic_(logic) {}
  void Refresh() override {
    auto* w = static_cast<FingerWindow*>(Widget());
    const int picture = logic_.Picture();
    if (picture != shown_) w->picture->setPixmap(DrawPicture(shown_ = picture));
    w->text->setText(QString::fromUtf8(logic_.Text().c_str()));
  }

 private:
  static std::unique_ptr<QWidget> Keep(std::unique_ptr<FingerWindow> w) { return w; }
  FingerDialog& logic_;
  int shown_ = kPicturePlace;
};

// The PIN text from the entry in the library's GBK.
std::string EntryText(QLineEdit* edit) {
  QTextCodec* gbk = QTextCodec::codecForName("GBK");
  QByteArray bytes = gbk ? gbk->fromUnicode(edit->text()) : edit->text().toUtf8();
  std::string text(bytes.constData(), static_cast<size_t>(bytes.size()));
  bytes.fill('\0');
  return text;
}

class PinWindow : public QDialog {
 public:
  explicit PinWindow(PinDialog& logic) : logic_(logic) {
    setWindowTitle(QString::fromUtf8(kPinCaption));
    setFixedSize(Dlu(0, 0, 224, 51).size());
    edit = new QLineEdit(this);
    edit->setObjectName("pin");
    edit->setGeometry(Dlu(19, 8, 185, 14));
    edit->setEchoMode(QLineEdit::Password);
    edit->setMaxLength(static_cast<int>(kPinLongest));
    // Input methods are not to learn it.
    edit->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    auto* verify = new QPushButton(QString::fromUtf8(kPinVerifyButton), this);
    verify->setObjectName("verify");
    verify->setGeometry(Dlu(18, 26, 93, 14));
    verify->setDefault(true);
    auto* cancel = new QPushButton(QString::fromUtf8(kPinCancelButton), this);
    cancel->setObjectName("cancel");
    cancel->setGeometry(Dlu(111, 26, 93, 14));
    QObject::connect(verify, &QPushButton::clicked, this, [this] { OnVerify(); });
    QObject::connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
  }
  QLineEdit* edit;

 protected:
  void reject() override {
    logic_.Cancel();
    QDialog::reject();
  }

 private:
  void OnVerify() {
    std::string typed = EntryText(edit);
    std::string message;
    const PinDialog::Step step = logic_.Verify(typed, &message);
    Wipe(typed.data(), typed.size());
    if (step != PinDialog::Step::kStay) edit->clear();
    if (!message.empty()) {
      // On the heap: should the dialog go while the box is open, the box goes
      // with it and nothing here is touched any more.
      QPointer<PinWindow> self(this);
      auto* box = new QMessageBox(QMessageBox::NoIcon, windowTitle(), QString::fromUtf8(message.c_str()),
                                  QMessageBox::Ok, this);
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->exec();
      if (!self) return;
    }
    if (step == PinDialog::Step::kAccepted) done(QDialog::Accepted);
    if (step == PinDialog::Step::kCancelled) done(QDialog::Rejected);
  }
  PinDialog& logic_;
};

}  // namespace

int RunFingerDialog(FingerDialog& dialog) {
  auto session = qv::ui::ModalSession::Create();
  std::weak_ptr<qv::ui::ModalSession> weak = session;
  dialog.Start([weak] { if (auto s = weak.lock()) s->Refresh(); },
               [weak] { if (auto s = weak.lock()) s->Finish(0); });
  qv::ui::ModalFlow flow;
  flow.endsWithoutWindow = true;  // without a display the worker ends it
  flow.makeView = [&dialog](const std::shared_ptr<qv::ui::ModalSession>& s) -> std::unique_ptr<qv::ui::View> {
    return std::make_unique<FingerView>(dialog, std::make_unique<FingerWindow>(dialog), s);
  };
  qv::ui::RunModal(session, flow);
  // The outcome as the dialog ended; a worker still busy is stopped.
  const int result = dialog.Result();
  dialog.Ended();
  return result;
}

int RunPinDialog(PinDialog& dialog) {
  auto session = qv::ui::ModalSession::Create();
  qv::ui::ModalFlow flow;
  flow.makeView = [&dialog](const std::shared_ptr<qv::ui::ModalSession>& s) -> std::unique_ptr<qv::ui::View> {
    return std::make_unique<qv::ui::WidgetView>(std::make_unique<PinWindow>(dialog), s, static_cast<int>(SAR_FAIL));
  };
  const qv::ui::ModalOutcome outcome = qv::ui::RunModal(session, flow);
  if (outcome.status != qv::ui::ModalStatus::kDone) dialog.Cancel();
  return dialog.Result();
}

}  // namespace tessik
