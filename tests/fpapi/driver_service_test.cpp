// The fallback route through the driver service on a real local socket: the
// stand-in service over the simulated fallback reader (in a child process,
// so the client's own direct route sees no reader), and a scripted service
// that answers codes and delays of the test's choosing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "capture.h"
#include "driver_pipe.h"
#include "driver_service.h"
#include "fallback.h"
#include "fallback_reader.h"
#include "image_mark.h"
#include "platform/device.h"
#include "platform/local_socket.h"
#include "platform/net.h"
#include "sim_fixture.h"

namespace {

namespace pipe = prindle::pipe;
using Bytes = std::vector<uint8_t>;

// Four unavailable waits are the client's worst case; a missing service costs
// far less, but never more than this.
constexpr int64_t kNoServiceBoundMs = 4 * 5000 + 3 * 100 + 2000;

// What the scripted service does with one request code.
struct Step {
  int result = 1;
  int delayMs = 0;
  enum Kind { Answer, HangUp, ShortAnswer } kind = Answer;
};

class ScriptedService {
 public:
  explicit ScriptedService(const std::string& path) : fd_(qv::net::ListenLocal(path, 8)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~ScriptedService() {
    stop_ = true;
    thread_.join();
    qv::net::Close(fd_);
  }
  bool listening() const { return fd_ >= 0; }
  void set(uint32_t code, Step s) {
    std::lock_guard l(mu_);
    script_[code] = s;
  }
  std::vector<uint32_t> codes() const {
    std::lock_guard l(mu_);
    return codes_;
  }
  Bytes image = Bytes(102400, 0);
  std::string version = "SCRIPTED V9";  // up to 100 bytes, no terminator when 100
  Bytes info = Bytes(1024, 0);

 private:
  void loop() {
    const int64_t start = qv::dev::SteadyMs();
    while (!stop_ && qv::dev::SteadyMs() - start < 120000) {
      if (fd_ < 0 || qv::net::WaitReadable(fd_, 50) != 1) continue;
      const int c = qv::net::Accept(fd_);
      if (c < 0) continue;
      Bytes msg(pipe::kMessageBytes);
      if (qv::net::RecvAll(c, msg.data(), msg.size(), 5000)) {
        const uint32_t code = pipe::Get32(msg.data(), 0);
        Step s;
        {
          std::lock_guard l(mu_);
          codes_.push_back(code);
          if (script_.count(code)) s = script_[code];
        }
        qv::dev::SleepMs(s.delayMs);
        pipe::Put32(msg.data(), pipe::kOffResult, static_cast<uint32_t>(s.result));
        std::memcpy(msg.data() + pipe::kOffImage, image.data(), image.size());
        std::memcpy(msg.data() + pipe::kOffInfo, info.data(), info.size());
        std::memset(msg.data() + pipe::kOffVersion, 0, 100);
        std::memcpy(msg.data() + pipe::kOffVersion, version.data(), std::min<size_t>(version.size(), 100));
        if (s.kind == Step::Answer) qv::net::SendAll(c, msg.data(), msg.size(), 5000);
        if (s.kind == Step::ShortAnswer) qv::net::SendAll(c, msg.data(), msg.size() - 1, 5000);
      }
      qv::net::Close(c);
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<uint32_t, Step> script_;
  std::vector<uint32_t> codes_;
  std::thread thread_;
};

class DriverRoute : public fpapitest::SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    model->vendorId = 0;  // no standard reader
    char tmpl[] = "/tmp/qv-fpservice-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/" + pipe::kPipeName;
    pipe::SetPipeDirectory(dir);
    prindle::fb::ResetFallbackTable();
  }
  void TearDown() override {
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    pipe::SetPipeDirectory({});
    prindle::fb::ResetFallbackTable();
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
    SimFixture::TearDown();
  }
  // The stand-in service in a child process whose one fallback reader
  // delivers this raw image.
  void startStandIn(const Bytes& raw) {
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      sim::SimScsiBackend s;
      s.addFallbackReader().setImage(raw);
      sim::ScopedBackends b(nullptr, &s);
      fpservice::DriverService svc(path);
      if (svc.start()) svc.run(60000);
      ::_exit(0);
    }
    struct stat st {};
    for (int i = 0; i < 500 && ::stat(path.c_str(), &st) != 0; ++i) qv::dev::SleepMs(10);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // No access for others from the moment it exists (the owner's bits are
    // settled only once the service listens).
    EXPECT_EQ(st.st_mode & 077, 0u);
  }
  sim::SimScsiBackend scsi;
  sim::ScopedBackends scoped2{&hid, &scsi};
  std::string dir, path;
  pid_t child = -1;
};

TEST_F(DriverRoute, NeitherReaderNorServiceFailsInBoundedTime) {
  char text[100] = {};
  Bytes img(92160);
  char serial[64] = {};
  struct Case {
    const char* name;
    std::function<int()> run;
    int expected;
  } cases[] = {
      {"open", [] { return prindle::Route().open(); }, -9},
      {"version", [&] { return prindle::GetDeviceVersion(text, false); }, -9},
      {"detect", [] { return prindle::DetectFingerprint(false); }, -9},
      {"capture", [&] { return prindle::CaptureFingerprint(img.data(), 1000, 0); }, -1},
      {"serial", [&] { return prindle::GetSn(serial) == 0 ? 0 : -1; }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t start = qv::dev::SteadyMs();
    EXPECT_EQ(c.run(), c.expected);
    const int64_t took = qv::dev::SteadyMs() - start;
    EXPECT_LT(took, kNoServiceBoundMs);
  }
  // Four attempts, 100 ms apart.
  const int64_t start = qv::dev::SteadyMs();
  EXPECT_EQ(pipe::PipeInit(), -9);
  EXPECT_GE(qv::dev::SteadyMs() - start, 300);
}

TEST_F(DriverRoute, StandInServiceServesTheReaderOfAnotherProcess) {
  startStandIn(fpapitest::HalfFinger());
  char text[100] = {};
  EXPECT_EQ(prindle::GetDeviceVersion(text, false), 0);
  EXPECT_STREQ(text, "FBR-640 V1.02");
  // The service has no detect request.
  EXPECT_EQ(prindle::DetectFingerprint(false), -1);
  char serial[64] = {};
  EXPECT_EQ(prindle::GetSn(serial), 0);
  EXPECT_STREQ(serial, "023A0001");
  Bytes img(92160);
  EXPECT_EQ(prindle::CaptureFingerprint(img.data(), 5000, 0), 0);
  EXPECT_EQ(dactyr::CheckImageMark(img.data()), 0);
  EXPECT_GE(prindle::ImageQualityPercent(img.data(), 256, 360), 5);
}

// The real route, counting the image reads of the capture loop's press wait.
class CountedImageReads {
 public:
  CountedImageReads() : counting_(prindle::Route()) {
    real_s = &prindle::Route();
    reads_s = 0;
    counting_.readImage = [](int slot, uint8_t* image) {
      ++reads_s;
      return real_s->readImage(slot, image);
    };
    previous_ = prindle::SetRoute(&counting_);
  }
  ~CountedImageReads() { prindle::SetRoute(previous_); }
  int reads() const { return reads_s; }

 private:
  static inline const prindle::FallbackRoute* real_s = nullptr;
  static inline std::atomic<int> reads_s{0};
  prindle::FallbackRoute counting_;
  const prindle::FallbackRoute* previous_ = nullptr;
};

TEST_F(DriverRoute, CaptureThroughTheServiceIsCancelledFromAnotherThread) {
  startStandIn(Bytes(92160, 200));  // no finger ever
  CountedImageReads counted;
  Bytes img(92160);
  std::atomic<int> rc{1};
  std::thread capture([&] { rc = prindle::CaptureFingerprint(img.data(), 0, 0); });
  // The loop clears its cancel flag when it starts, after opening the route
  // and reading the version (two exchanges with the service, slow on a busy
  // machine): a cancel goes out once the loop is seen polling for a finger.
  for (int i = 0; i < 6000 && counted.reads() == 0 && rc == 1; ++i) qv::dev::SleepMs(10);
  const bool polling = counted.reads() > 0;
  prindle::CancelCapture();
  // A missed cancel ends the capture only when the stand-in quits, with its code.
  capture.join();
  EXPECT_TRUE(polling);
  EXPECT_EQ(rc, -2);
  // A time-out instead: -3.
  EXPECT_EQ(prindle::CaptureFingerprint(img.data(), 300, 0), -3);
}

TEST_F(DriverRoute, DirectReaderTakesEveryRequest) {
  ScriptedService svc(path);
  ASSERT_TRUE(svc.listening());
  scsi.addFallbackReader();
  char text[100] = {};
  EXPECT_EQ(prindle::GetDeviceVersion(text, false), 0);
  EXPECT_STREQ(text, "FBR-640 V1.02");
  EXPECT_EQ(prindle::DetectFingerprint(false), 0);
  char serial[64] = {};
  EXPECT_EQ(prindle::GetSn(serial), 0);
  EXPECT_STREQ(serial, "023A0001");
  EXPECT_TRUE(svc.codes().empty());
  // A reader that will not give its info: the service is asked for it.
  scsi.devices[0].fallback->silent = true;
  uint8_t record[1024];
  EXPECT_EQ(prindle::Route().readInfo(record), 1);
  EXPECT_EQ(svc.codes(), std::vector<uint32_t>{pipe::kReqReadInfo});
}

TEST_F(DriverRoute, ScriptedServiceAnswers) {
  ScriptedService svc(path);
  ASSERT_TRUE(svc.listening());
  const prindle::FallbackRoute& r = prindle::Route();
  // An initialise answered with 5: the route stays closed.
  svc.set(pipe::kReqInit, {5});
  EXPECT_EQ(r.open(), 5);
  char text[100] = {};
  EXPECT_EQ(r.readVersion(0, text), -1);
  EXPECT_EQ(r.close(), 0);
  svc.set(pipe::kReqInit, {1});
  EXPECT_EQ(r.open(), 1);
  // Exactly the frame's bytes reach the caller.
  for (size_t i = 0; i < svc.image.size(); ++i) svc.image[i] = static_cast<uint8_t>(i % 251);
  Bytes img(92160 + 16, 0xEE);
  EXPECT_EQ(r.readImage(3, img.data()), 1);
  EXPECT_TRUE(std::equal(img.begin(), img.begin() + 92160, svc.image.begin()));
  EXPECT_EQ(img[92160], 0xEE);
  // A version of 100 bytes without terminator stays a C string.
  svc.version.assign(100, 'V');
  char version[101];
  std::memset(version, 'x', sizeof version);
  EXPECT_EQ(r.readVersion(0, version), 1);
  EXPECT_EQ(std::strlen(version), 99u);
  struct Case {
    const char* name;
    Step step;
    int expected;
  } cases[] = {
      {"failure code passed through", {-77}, -77},
      {"slow answer", {1, 300}, 1},
      {"hang-up mid-request", {1, 0, Step::HangUp}, pipe::kPipeReadFailed},
      {"short answer", {1, 0, Step::ShortAnswer}, pipe::kPipeReadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc.set(pipe::kReqOpenSlot, c.step);
    std::fill(img.begin(), img.end(), 0xEE);
    EXPECT_EQ(r.openSlot(2), c.expected);
    // The next request goes through.
    svc.set(pipe::kReqOpenSlot, {1});
    EXPECT_EQ(r.openSlot(2), 1);
  }
  // An info record whose text has no terminator: read within the record.
  svc.info.assign(1024, 0);
  svc.info[0] = 0x12;
  for (size_t i = 1; i + 1 < 1024; i += 2) svc.info[i] = 'A';
  char serial[64];
  std::memset(serial, 'x', sizeof serial);
  EXPECT_EQ(prindle::GetSn(serial), 0);
  EXPECT_STREQ(serial, "AAAAAAAA");
  EXPECT_EQ(r.open(), 1);
  EXPECT_EQ(r.close(), 1);
  const auto codes = svc.codes();
  EXPECT_EQ(codes.front(), pipe::kReqInit);
  EXPECT_EQ(codes.back(), pipe::kReqClose);
}

TEST_F(DriverRoute, AListenerOfAnotherUserIsNotTheService) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Bound by root, listening as nobody: the peer credentials are nobody's.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::chmod(path.c_str(), 0666) != 0 ||
        ::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 8) != 0)
      ::_exit(1);
    for (int i = 0; i < 300; ++i) qv::dev::SleepMs(100);
    ::_exit(0);
  }
  struct stat st {};
  for (int i = 0; i < 500 && ::stat(path.c_str(), &st) != 0; ++i) qv::dev::SleepMs(10);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Until it listens a connect is refused (-1).
  int rc = -1;
  for (int i = 0; i < 100 && (rc = qv::net::ConnectLocal(path, 1000)) == -1; ++i) qv::dev::SleepMs(20);
  if (rc >= 0) qv::net::Close(rc);
  EXPECT_EQ(rc, -2);
  const int64_t start = qv::dev::SteadyMs();
  EXPECT_EQ(prindle::Route().open(), -9);
  EXPECT_LT(qv::dev::SteadyMs() - start, kNoServiceBoundMs);
}

TEST(DriverPipeMessage, Layout) {
  Bytes m(pipe::kMessageBytes, 0xAA);
  pipe::FillRequest(m.data(), pipe::kReqReadVersion, 7);
  EXPECT_EQ((Bytes(m.begin(), m.begin() + 16)), (Bytes{0x31, 0x11, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(std::all_of(m.begin() + 16, m.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(pipe::kOffVersion + 100, pipe::kMessageBytes);
  EXPECT_EQ(pipe::kOffImage + 102400, pipe::kOffVersion);
}

}  // namespace
