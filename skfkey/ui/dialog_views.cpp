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

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "finger_dialog.h"
#include "pin_dialog.h"
#include "platform/ui.h"
#include "platform/ui_qt.h"

namespace tessik {

namespace {

constexpr qv::ui::DialogBaseUnits kFont = qv::ui::kDialogFont8pt;

// The pause after Cancel or a close request, which gives the worker time to
// see the cancel. It is waited out off the GUI thread: by the worker before
// it closes the dialog, and by a thread of its own before a close request
// closes it.
class CancelPause {
 public:
  ~CancelPause() { Stop(); }
  // GUI thread: Cancel or a close request.
  void Begin() {
    std::lock_guard<std::mutex> lock(m_);
    until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCancelPauseMs);
  }
  // A close request: the dialog ends with kNoOutcome once the pause is over.
  void CloseAfter(std::weak_ptr<qv::ui::ModalSession> session) {
    Begin();
    std::lock_guard<std::mutex> lock(m_);
    if (closer_.joinable() || stopped_) return;
    closer_ = std::thread([this, session] {
      WaitOut();
      if (auto s = session.lock()) s->Finish(kNoOutcome);
    });
  }
  // Off the GUI thread: returns when no pause runs (or the dialog has ended).
  void WaitOut() {
    std::unique_lock<std::mutex> lock(m_);
    while (!stopped_ && std::chrono::steady_clock::now() < until_) wake_.wait_until(lock, until_);
  }
  // The dialog has ended: nothing waits any more.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stopped_ = true;
      wake_.notify_all();
    }
    if (closer_.joinable()) closer_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable wake_;
  std::chrono::steady_clock::time_point until_{};
  bool stopped_ = false;
  std::thread closer_;
};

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
  FingerWindow(FingerDialog& logic, CancelPause& pause) {
    setWindowTitle(QString::fromUtf8(kFingerCaption));
    // A caption bar without a system menu.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    qv::ui::SetDialogTemplate(this, kFont, 164, 179);
    auto* cancel = new QPushButton(QString::fromUtf8(kCancelText), this);
    cancel->setObjectName("cancel");
    cancel->setProperty("controlId", 22000);
    qv::ui::Place(cancel, kFont, 26, 149, 110, 20);
    picture = new QLabel(this);
    picture->setObjectName("picture");
    picture->setProperty("controlId", 22001);
    qv::ui::Place(picture, kFont, 39, 10, 85, 111);
    picture->setAlignment(Qt::AlignCenter);
    picture->setPixmap(DrawPicture(kPicturePlace));
    text = new QLabel(this);
    text->setObjectName("text");
    text->setProperty("controlId", 22002);
    qv::ui::Place(text, kFont, 33, 132, 101, 8);
    text->setAlignment(Qt::AlignCenter);
    text->setText(QString::fromUtf8(logic.Text().c_str()));
    // The dialog stays until the worker has seen the cancel and closes it.
    QObject::connect(cancel, &QPushButton::clicked, this, [&logic, &pause] {
      logic.Cancel();
      pause.Begin();
    });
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

// A close request cancels, and the dialog ends once the pause is over.
class CloseRequest : public QObject {
 public:
  CloseRequest(FingerDialog& logic, CancelPause& pause, std::weak_ptr<qv::ui::ModalSession> session)
      : logic_(logic), pause_(pause), session_(std::move(session)) {}
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != QEvent::Close) return false;
    e->ignore();
    logic_.Cancel();
    pause_.CloseAfter(session_);
    return true;
  }

 private:
  FingerDialog& logic_;
  CancelPause& pause_;
  std::weak_ptr<qv::ui::ModalSession> session_;
};

class FingerView : public qv::ui::WidgetView {
 public:
  FingerView(FingerDialog& logic, CancelPause& pause, std::unique_ptr<FingerWindow> window,
             std::shared_ptr<qv::ui::ModalSession> s)
      : WidgetView(Keep(std::move(window)), s, kNoOutcome), logic_(logic), closeRequest_(logic, pause, s) {
    // Installed last, so it sees the close before the layer's own filter.
    Widget()->installEventFilter(&closeRequest_);
  }
  ~FingerView() override { Widget()->removeEventFilter(&closeRequest_); }
  void Refresh() override {
    auto* w = static_cast<FingerWindow*>(Widget());
    const int picture = logic_.Picture();
    if (picture != shown_) w->picture->setPixmap(DrawPicture(shown_ = picture));
    w->text->setText(QString::fromUtf8(logic_.Text().c_str()));
  }

 private:
  static std::unique_ptr<QWidget> Keep(std::unique_ptr<FingerWindow> w) { return w; }
  FingerDialog& logic_;
  CloseRequest closeRequest_;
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
    qv::ui::SetDialogTemplate(this, kFont, 224, 51);
    edit = new QLineEdit(this);
    edit->setObjectName("pin");
    edit->setProperty("controlId", 22003);
    qv::ui::Place(edit, kFont, 19, 8, 185, 14);
    edit->setEchoMode(QLineEdit::Password);
    edit->setMaxLength(static_cast<int>(kPinLongest));
    // Input methods are not to learn it.
    edit->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    auto* verify = new QPushButton(QString::fromUtf8(kPinVerifyButton), this);
    verify->setObjectName("verify");
    verify->setProperty("controlId", 22004);
    qv::ui::Place(verify, kFont, 18, 26, 93, 14);
    verify->setDefault(true);
    auto* cancel = new QPushButton(QString::fromUtf8(kPinCancelButton), this);
    cancel->setObjectName("cancel");
    cancel->setProperty("controlId", 22000);
    qv::ui::Place(cancel, kFont, 111, 26, 93, 14);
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
  const qv::ui::WindowId owner = qv::ui::ForegroundWindow();
  auto session = qv::ui::ModalSession::Create();
  std::weak_ptr<qv::ui::ModalSession> weak = session;
  CancelPause pause;
  dialog.Start([weak] { if (auto s = weak.lock()) s->Refresh(); },
               [weak, &pause] {
                 pause.WaitOut();
                 if (auto s = weak.lock()) s->Finish(0);
               });
  qv::ui::ModalFlow flow;
  flow.endsWithoutWindow = true;  // without a display the worker ends it
  flow.makeView = [&dialog, &pause, owner](const std::shared_ptr<qv::ui::ModalSession>& s)
      -> std::unique_ptr<qv::ui::View> {
    auto window = std::make_unique<FingerWindow>(dialog, pause);
    qv::ui::SetOwnerWindow(window.get(), owner);
    return std::make_unique<FingerView>(dialog, pause, std::move(window), s);
  };
  qv::ui::RunModal(session, flow);
  pause.Stop();
  // The outcome as the dialog ended; a worker still busy is stopped.
  const int result = dialog.Result();
  dialog.Ended();
  return result;
}

int RunPinDialog(PinDialog& dialog) {
  const qv::ui::WindowId owner = qv::ui::ForegroundWindow();
  auto session = qv::ui::ModalSession::Create();
  qv::ui::ModalFlow flow;
  flow.makeView = [&dialog, owner](const std::shared_ptr<qv::ui::ModalSession>& s) -> std::unique_ptr<qv::ui::View> {
    auto window = std::make_unique<PinWindow>(dialog);
    qv::ui::SetOwnerWindow(window.get(), owner);
    return std::make_unique<qv::ui::WidgetView>(std::move(window), s, static_cast<int>(SAR_FAIL));
  };
  const qv::ui::ModalOutcome outcome = qv::ui::RunModal(session, flow);
  if (outcome.status != qv::ui::ModalStatus::kDone) dialog.Cancel();
  return dialog.Result();
}

}  // namespace tessik
