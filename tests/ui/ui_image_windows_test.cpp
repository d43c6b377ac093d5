// The face library's named image windows, used the way a library is: the
// window layer starts its own GUI thread. Without a display they do nothing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPixmap>

#include <future>
#include <vector>

#include "oculen_tools.h"
#include "platform/ui.h"
#include "ui_test.h"

extern const bool kInitOnMainThread = false;

namespace {

struct Seen {
  bool shown = false;
  QSize size;
  QColor first;
};

// What the GUI thread shows under that title, once the posts before this ran.
Seen Look(const char* title) {
  auto result = std::make_shared<std::promise<Seen>>();
  std::future<Seen> f = result->get_future();
  const QString t = QString::fromUtf8(title);
  qv::ui::Post([result, t] {
    Seen s;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* label = qobject_cast<QLabel*>(w);
      if (!label || label->windowTitle() != t || !label->isVisible()) continue;
      s.shown = true;
      QImage image = label->pixmap(Qt::ReturnByValue).toImage();
      s.size = image.size();
      s.first = image.pixelColor(0, 0);
    }
    result->set_value(s);
  });
  return f.get();
}

TEST(ImageWindows, ShowUpdateAndHide) {
  if (qv::ui::Headless()) GTEST_SKIP() << "no display";
  std::vector<uint8_t> bgr(8 * 4 * 3);
  for (size_t i = 0; i < bgr.size(); i += 3) bgr[i] = 255;  // blue
  // The name is GBK, as every text of the library: 图像.
  const char* name = "\xCD\xBC\xCF\xF1";
  WinShow(name, bgr.data(), 8, 4, 3);
  Seen s = Look("图像");
  ASSERT_TRUE(s.shown);
  EXPECT_EQ(QSize(8, 4), s.size);
  EXPECT_EQ(QColor(0, 0, 255), s.first);

  // The same name is the same window, now with a grey picture.
  std::vector<uint8_t> grey(5 * 6, 100);
  WinShow(name, grey.data(), 5, 6, 1);
  s = Look("图像");
  EXPECT_EQ(QSize(5, 6), s.size);
  EXPECT_EQ(QColor(100, 100, 100), s.first);

  WinHide(name);
  EXPECT_FALSE(Look("图像").shown);
  // Pictures that make no image, and unknown names, change nothing.
  WinShow("bad", bgr.data(), 0, 4, 3);
  WinShow("bad", bgr.data(), 8, 4, 2);
  WinHide("never shown");
  EXPECT_FALSE(Look("bad").shown);
}

TEST(ImageWindows, WithoutADisplayNothingHappens) {
  if (!qv::ui::Headless()) GTEST_SKIP() << "a display is there";
  std::vector<uint8_t> bgr(8 * 4 * 3, 9);
  WinShow("x", bgr.data(), 8, 4, 3);
  WinHide("x");
  SUCCEED();
}

}  // namespace
