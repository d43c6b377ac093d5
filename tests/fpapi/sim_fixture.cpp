/*
 * Each test gets a simulated reader, capture flags under a fresh name and scripted algorithm
 * entries, and TearDown puts back the flags and algorithm that were installed before. The entries
 * read S() on every call, so a test changes an answer by storing into it. S() lasts for the whole
 * process, which is why SetUp resets the answers, apart from hit and miss.
 */
#include "sim_fixture.h"

#include <unistd.h>

#include "platform/shared_memory.h"

namespace fpapitest {

Script& S() {
  static Script s;
  return s;
}

namespace {
int32_t Init() { return S().initRc; }
int32_t Free() { return 1; }
int32_t Code(char* b) {
  std::memcpy(b, "1401", 4);
  return 1;
}
int32_t Extract(int32_t, int32_t code, const uint8_t* image, uint8_t* t) {
  ++S().extracts;
  if (S().extractRc != 1) return S().extractRc;
  std::memset(t, 0, 512);
  t[0] = 'C';
  t[5] = static_cast<uint8_t>(code);
  t[6] = static_cast<uint8_t>(S().templateQuality.load());
  // Row 128, column 64 lies in the left half, so HalfFinger gives 255 here; an image that differs
  // in this pixel yields a template that Match tells apart.
  t[100] = image[128 * 256 + 64];
  return 1;
}
int32_t Quality(const uint8_t*, uint8_t* q) {
  *q = 77;
  return S().qualityRc;
}
int32_t Match(const uint8_t* a, const uint8_t* b, float* s) {
  if (S().matchRc != 1) return S().matchRc;
  const float fixed = S().similarity;
  *s = fixed >= 0 ? fixed : a[100] == b[100] ? S().hit.load() : S().miss.load();
  return 1;
}
}  // namespace

const prindle::Algorithm kScripted = {
    .init = Init, .free = Free, .getCode = Code, .extract = Extract, .quality = Quality, .match = Match};

std::vector<uint8_t> HalfFinger() {
  std::vector<uint8_t> img(92160, 255);
  for (int y = 0; y < 360; ++y)
    for (int x = 0; x < 128; ++x) img[static_cast<size_t>(y) * 256 + x] = (x + y) % 2 ? 0 : 255;
  return img;
}

std::string UniqueStateName() {
  static std::atomic<int> n{0};
  // The process id separates processes and the counter separates tests within one.
  return "prindle-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

void SimFixture::SetUp() {
  model = &hid.add();
  model->image = HalfFinger();
  // The reader's own tag leaves the image as delivered, so tests know it.
  std::memcpy(model->sensor, "FPC", 3);
  stateName = UniqueStateName();
  state = std::make_unique<prindle::SharedCaptureState>(stateName);
  ASSERT_TRUE(state->shared());
  previous = prindle::SetShared(state.get());
  previousAlg = prindle::SetAlgorithm(&kScripted);
  S().similarity = -1;
  S().matchRc = S().extractRc = S().qualityRc = S().initRc = 1;
  S().templateQuality = 60;
  S().extracts = 0;
}

void SimFixture::TearDown() {
  prindle::SetAlgorithm(previousAlg);
  // The state object is freed with the fixture, so the library must stop pointing at it first.
  prindle::SetShared(previous);
  qv::dev::SharedMemory::Remove(stateName);
  EXPECT_FALSE(prindle::Busy()) << "busy flag left set";
  // gtest evaluates the streamed part only on failure, so front() is not reached on an empty list.
  EXPECT_TRUE(model->violations().empty()) << model->violations().front();
}

std::vector<sim::Request> SimFixture::requests(uint8_t cmd) const {
  std::vector<sim::Request> out;
  for (auto& r : model->log())
    if (r.command == cmd) out.push_back(r);
  return out;
}

std::vector<uint8_t> SimFixture::delivered() const {
  auto img = model->imageBytes();
  dactyr::StampImageMark(img.data());
  return img;
}

}  // namespace fpapitest
