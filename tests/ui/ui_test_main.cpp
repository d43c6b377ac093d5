// Test main of the window tests: the toolkit's own warnings (a widget or timer
// touched from a thread that is not its own, among others) fail the run, those
// while the process ends included.
#include <gtest/gtest.h>

#include <QString>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/ui.h"
#include "ui_test.h"

namespace {

std::atomic<int> gToolkitWarnings{0};
std::atomic<bool> gTestsEnded{false};

void CountWarnings(QtMsgType type, const QMessageLogContext&, const QString& text) {
  QByteArray line = text.toLocal8Bit();
  // Remarks on the test machine, not on the code: the runtime folder of a
  // root session, what the offscreen platform lacks (raising a window, the X
  // tray's signal), and a focus request refused by an X server without a
  // window manager while the window is still being mapped.
  if (line.startsWith("QStandardPaths:") || line.startsWith("This plugin does not support") ||
      line.contains("systemTrayWindowChanged") || (line.contains("(BadMatch)") && line.contains("SetInputFocus")))
    return;
  std::fprintf(stderr, "qt: %s\n", line.constData());
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  ++gToolkitWarnings;
  // While the process ends (windows and the toolkit torn down) no test is
  // left to fail: the exit code says it.
  if (gTestsEnded) std::_Exit(3);
}

class NoToolkitWarnings : public ::testing::Environment {
 public:
  void TearDown() override { EXPECT_EQ(gToolkitWarnings.load(), 0) << "the toolkit warned (see qt: lines)"; }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qInstallMessageHandler(CountWarnings);
  ::testing::AddGlobalTestEnvironment(new NoToolkitWarnings);
  if (kInitOnMainThread) qv::ui::Init(argc, argv, qv::ui::InitOptions{});
  const int result = RUN_ALL_TESTS();
  gTestsEnded = true;
  return result;
}
