// Every FP_ export of libDactyr through the simulated reader, on HID and on
// mass storage, through the shared library itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dactyr.h"
#include "device_exports.h"
#include "library.h"
#include "hid_server.h"
#include "image_mark.h"
#include "imageproc.h"
#include "platform/named_mutex.h"
#include "serial_reader_model.h"
#include "sim_backends.h"
#include "export_round.h"
#include "other_user.h"
#include "wait_child.h"

namespace {

using qvtest::WaitChild;

// Selects the reader a test opens, "hid#sim/0" or "usbstor#sim/0", and with it the column of
// expected results read from a Case.
enum Transport { kHid, kStorage };

// Scratch space for one call, made anew for each case so that no output of an earlier export can
// pass for a result of the next. key serves as both key and plain data in the security chip cases,
// and i receives lengths as well as values. image has 1,920,000 bytes, which leaves room for the
// largest picture asked for here, 1000 by 1000 = 1,000,000 bytes.
struct Outputs {
  char text[100] = {};
  int i = 0;
  uint16_t u = 0, v = 0;
  float f = -1;
  char tmpl[512] = {};
  uint16_t tmplLength = 0;
  OpticParams optic{};
  std::vector<unsigned char> image = std::vector<unsigned char>(1920000);
  int size = 0, width = 0, height = 0;
  unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  unsigned char chip[4096] = {};
};

// hid and storage are the return values wanted on the two transports. -1 has a second meaning to
// EveryExportOnItsTransport: the call must also have sent nothing. A refusal with another code,
// such as the -3 of FP_GetFingerTemplateNR, is compared by value only. The serial tests ignore
// both columns and look the name up in SerialWant instead, so a renamed case has to be renamed
// there too.
struct Case {
  const char* name;
  std::function<int(DeviceHandle*, Outputs&)> call;
  int hid;
  int storage;
};

// The table is built once and run in order on one handle, so state left by one case is there for
// the next. FP_DevAuthentication has to stay behind the uploads: it answers -1 until an image has
// been uploaded. The same calls are also made with a null handle and without the lock, where -1 is
// wanted throughout, so a case made of several calls has to return the first failure.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"FP_GetDevVer", [](DeviceHandle* h, Outputs& o) { return FP_GetDevVer(h, o.text); }, 0, 0},
      {"FP_GetSn", [](DeviceHandle* h, Outputs& o) { return FP_GetSn(h, o.text); }, 0, 0},
      {"FP_SetSn", [](DeviceHandle* h, Outputs&) { return FP_SetSn(h, "SN-7", 4); }, 0, 0},
      {"FP_UpekCheck", [](DeviceHandle* h, Outputs&) { return FP_UpekCheck(h); }, 0, 0},
      {"FP_UpekCheckFlag", [](DeviceHandle* h, Outputs& o) { return FP_UpekCheckFlag(h, &o.i); }, 0, 0},
      {"FP_DetectFinger", [](DeviceHandle* h, Outputs&) { return FP_DetectFinger(h); }, 0, 0},
      {"FP_SetMatchLevel", [](DeviceHandle* h, Outputs&) { return FP_SetMatchLevel(h, 2); }, 0, 0},
      {"FP_LampOnOff", [](DeviceHandle* h, Outputs&) { return FP_LampOnOff(h, 1, 1); }, 0, 0},
      {"FP_PlayVoice", [](DeviceHandle* h, Outputs&) { return FP_PlayVoice(h, 3); }, 0, 0},
      {"FP_PlayVoiceFP", [](DeviceHandle* h, Outputs&) { return FP_PlayVoiceFP(h, 1, 2); }, 0, -1},
      {"FP_Beep", [](DeviceHandle* h, Outputs&) { return FP_Beep(h, 1, 10); }, 0, 0},
      {"FP_GetImageAndArea", [](DeviceHandle* h, Outputs& o) { return FP_GetImageAndArea(h, &o.i); }, 0, 0},
      {"FP_GetImageAndScore", [](DeviceHandle* h, Outputs& o) { return FP_GetImageAndScore(h, &o.i); }, -1, 0},
      {"FP_GenTz", [](DeviceHandle* h, Outputs&) { return FP_GenTz(h, 1, 2); }, 0, 0},
      {"FP_GenAddressTz", [](DeviceHandle* h, Outputs&) { return FP_GenAddressTz(h, 1, 2); }, 0, 0},
      {"FP_DownTz", [](DeviceHandle* h, Outputs& o) { return FP_DownTz(h, 1, 2, o.tmpl, 512); }, 0, 0},
      {"FP_UpTz", [](DeviceHandle* h, Outputs& o) { return FP_UpTz(h, 1, 2, o.tmpl, &o.tmplLength); }, 0, 0},
      {"FP_Match", [](DeviceHandle* h, Outputs& o) { return FP_Match(h, 1, 2, 3, 4, &o.i); }, 0, 0},
      {"FP_MatchScore", [](DeviceHandle* h, Outputs& o) { return FP_MatchScore(h, 1, 2, 3, 4, &o.f); }, 0, 0},
      {"FP_Search", [](DeviceHandle* h, Outputs& o) { return FP_Search(h, 1, 0, 100, &o.u); }, 0, 0},
      {"FP_GetDevTzCapacity", [](DeviceHandle* h, Outputs& o) { return FP_GetDevTzCapacity(h, &o.u); }, 0, 0},
      {"FP_DeleteTz", [](DeviceHandle* h, Outputs&) { return FP_DeleteTz(h, 1, 2); }, 0, 0},
      {"FP_ClearTz", [](DeviceHandle* h, Outputs&) { return FP_ClearTz(h); }, 0, -1},
      {"FP_GetAgingtimes", [](DeviceHandle* h, Outputs& o) { return FP_GetAgingtimes(h, &o.i); }, -1, -1},
      {"FP_ClearAgingtimes", [](DeviceHandle* h, Outputs&) { return FP_ClearAgingtimes(h); }, -1, -1},
      {"FP_OPTICParamsInit", [](DeviceHandle* h, Outputs&) { return FP_OPTICParamsInit(h); }, 0, -1},
      {"FP_OPTICSetParams", [](DeviceHandle* h, Outputs& o) { return FP_OPTICSetParams(h, &o.optic); }, 0, -1},
      {"FP_OPTICGetParams", [](DeviceHandle* h, Outputs& o) { return FP_OPTICGetParams(h, &o.optic); }, 0, -1},
      {"FP_AdjustTarget", [](DeviceHandle* h, Outputs& o) { return FP_AdjustTarget(h, &o.u, &o.v); }, 0, -1},
      {"FP_GetBaundRate", [](DeviceHandle* h, Outputs& o) { return FP_GetBaundRate(h, &o.i); }, 0, -1},
      {"FP_SetBaundRate", [](DeviceHandle* h, Outputs&) { return FP_SetBaundRate(h, 57600); }, 0, -1},
      {"FP_SetUserInfo", [](DeviceHandle* h, Outputs&) { return FP_SetUserInfo(h, "abc", 3); }, 0, -1},
      {"FP_GetUserInfo", [](DeviceHandle* h, Outputs& o) { return FP_GetUserInfo(h, o.text); }, 0, -1},
      {"FP_GetZ32DevVer", [](DeviceHandle* h, Outputs& o) { return FP_GetZ32DevVer(h, o.text); }, 0, -1},
      {"FP_GetInUpdata", [](DeviceHandle* h, Outputs&) { return FP_GetInUpdata(h); }, 0, -1},
      {"FP_Z32Reset", [](DeviceHandle* h, Outputs&) { return FP_Z32Reset(h); }, 0, -1},
      {"FP_ChangeUSB", [](DeviceHandle* h, Outputs&) { return FP_ChangeUSB(h); }, 0, -1},
      {"FP_GetBootVer", [](DeviceHandle* h, Outputs& o) { return FP_GetBootVer(h, o.text); }, 0, -1},
      {"FP_SetMainCPUUpdata", [](DeviceHandle* h, Outputs&) { return FP_SetMainCPUUpdata(h); }, 0, -1},
      {"FP_ReloadEquip", [](DeviceHandle* h, Outputs&) { return FP_ReloadEquip(h); }, 0, -1},
      {"FP_DownVoice",
       [](DeviceHandle* h, Outputs&) {
         static const unsigned char voice[300] = {1, 2, 3};
         return FP_DownVoice(h, 5, voice, sizeof voice);
       },
       0, -1},
      {"FP_UpImage",
       [](DeviceHandle* h, Outputs& o) { return FP_UpImage(h, o.image.data(), &o.size, &o.width, &o.height); }, 0, 0},
      {"FP_UpImageWithOp",
       [](DeviceHandle* h, Outputs& o) { return FP_UpImageWithOp(h, o.image.data(), &o.size, &o.width, &o.height); },
       0, 0},
      {"FP_UpImageNoInhance",
       [](DeviceHandle* h, Outputs& o) {
         return FP_UpImageNoInhance(h, o.image.data(), &o.size, &o.width, &o.height);
       },
       0, 0},
      {"FP_DevAuthentication", [](DeviceHandle* h, Outputs&) { return FP_DevAuthentication(h); }, 0, 0},
      {"FP_UpOriginImage",
       [](DeviceHandle* h, Outputs& o) { return FP_UpOriginImage(h, o.image.data(), &o.size, &o.width, &o.height); },
       0, -1},
      {"FP_UpSmallImage",
       [](DeviceHandle* h, Outputs& o) { return FP_UpSmallImage(h, o.image.data(), &o.size, &o.width, &o.height); },
       -1, 0},
      // Security chip, firmware and NR: HID only.
      {"FP_GetZ32DevVerNew", [](DeviceHandle* h, Outputs& o) { return FP_GetZ32DevVerNew(h, o.text); }, 0, -1},
      {"FP_GenrateRadom", [](DeviceHandle* h, Outputs& o) { return FP_GenrateRadom(h, 16, o.chip); }, 0, -1},
      {"FP_ImportCertificate", [](DeviceHandle* h, Outputs& o) { return FP_ImportCertificate(h, 1, o.key, 16); }, 0, -1},
      {"FP_ExportCertificate",
       [](DeviceHandle* h, Outputs& o) { return FP_ExportCertificate(h, 1, o.chip, &o.i); }, 0, -1},
      {"FP_DownSymmetry", [](DeviceHandle* h, Outputs& o) { return FP_DownSymmetry(h, 1, 1, 0xFF, 2, o.key, 16); }, 0,
       -1},
      {"FP_UpSymmetry", [](DeviceHandle* h, Outputs& o) { return FP_UpSymmetry(h, 1, o.chip, &o.i); }, 0, -1},
      {"FP_SymmetryEncryption",
       [](DeviceHandle* h, Outputs& o) { return FP_SymmetryEncryption(h, 1, 1, o.key, 16, o.chip, &o.i); }, 0, -1},
      {"FP_SymmetryDecryption",
       [](DeviceHandle* h, Outputs& o) { return FP_SymmetryDecryption(h, 1, 1, o.key, 16, o.chip, &o.i); }, 0, -1},
      {"FP_DeletSymmetry", [](DeviceHandle* h, Outputs&) { return FP_DeletSymmetry(h, 1); }, 0, -1},
      {"FP_wqDownSymmetry",
       [](DeviceHandle* h, Outputs& o) { return FP_wqDownSymmetry(h, 1, 2, 0, o.key, 16, o.chip, &o.i); }, 0, -1},
      {"FP_CheckKey", [](DeviceHandle* h, Outputs&) { return FP_CheckKey(h); }, 0, -1},
      {"FP_wqDownAlgTypeSymmetry",
       [](DeviceHandle* h, Outputs& o) { return FP_wqDownAlgTypeSymmetry(h, 1, 2, 0xFF, 0, o.key, 16, o.chip, &o.i); },
       0, -1},
      {"FP_GenSM2KeyPair", [](DeviceHandle* h, Outputs&) { return FP_GenSM2KeyPair(h, 1); }, 0, -1},
      {"FP_SM2OutPubKey", [](DeviceHandle* h, Outputs& o) { return FP_SM2OutPubKey(h, 1, o.chip, &o.i); }, 0, -1},
      {"FP_SM2PubKeyEn", [](DeviceHandle* h, Outputs& o) { return FP_SM2PubKeyEn(h, 1, o.key, 16, o.chip, &o.i); }, 0,
       -1},
      {"FP_SM2PriKeyDe",
       [](DeviceHandle* h, Outputs& o) {
         // The ciphertext has to be made first, since decryption needs input that belongs to key
         // 1. A failure here is returned as the result of the case, which also gives the -1 wanted
         // on mass storage and for a null handle.
         if (int rc = FP_SM2PubKeyEn(h, 1, o.key, 16, o.chip, &o.i)) return rc;
         // The ciphertext is copied out because o.chip and o.i are about to receive the plaintext
         // and its length. Without the copy, input and output would share one buffer.
         std::vector<unsigned char> c(o.chip, o.chip + o.i);
         return FP_SM2PriKeyDe(h, 1, c.data(), static_cast<int>(c.size()), o.chip, &o.i);
       },
       0, -1},
      {"FP_SM2SignData",
       [](DeviceHandle* h, Outputs& o) { return FP_SM2SignData(h, 1, o.key, 16, o.key, 16, o.chip, &o.i); }, 0, -1},
      {"FP_SM2VerifySign",
       [](DeviceHandle* h, Outputs& o) {
         // The signature lands in o.chip with its length in o.i, and is then checked against the
         // same two 16-byte inputs it was made from.
         if (int rc = FP_SM2SignData(h, 1, o.key, 16, o.key, 16, o.chip, &o.i)) return rc;
         return FP_SM2VerifySign(h, 1, o.key, 16, o.key, 16, o.chip, o.i);
       },
       0, -1},
      {"FP_SM3HASH", [](DeviceHandle* h, Outputs& o) { return FP_SM3HASH(h, o.key, 16, o.chip, &o.i); }, 0, -1},
      {"FP_UpdataZ32",
       [](DeviceHandle* h, Outputs&) {
         std::vector<unsigned char> fw(8192, 1);
         // Copies the eight letters without the terminator, so the byte at index 8 keeps its
         // filler value 1.
         std::memcpy(fw.data(), "QarvenID", 8);
         return FP_UpdataZ32(h, fw.data(), 8192);
       },
       0, -1},
      {"FP_Z32UpdataDone", [](DeviceHandle* h, Outputs&) { return FP_Z32UpdataDone(h); }, 0, -1},
      {"FP_DownRSAPubKey", [](DeviceHandle* h, Outputs& o) { return FP_DownRSAPubKey(h, o.key, 16); }, 0, -1},
      {"FP_ExtractPlainFingerNR", [](DeviceHandle* h, Outputs& o) { return FP_ExtractPlainFingerNR(h, o.chip, &o.i); },
       0, -1},
      {"FP_ExtractEncryptFingerNR",
       [](DeviceHandle* h, Outputs& o) { return FP_ExtractEncryptFingerNR(h, o.chip, &o.i); }, 0, -1},
      {"FP_GetFingerTemplateNR",
       [](DeviceHandle* h, Outputs& o) { return FP_GetFingerTemplateNR(h, 200, 1, o.chip, &o.i); }, -3, -1},
      {"FP_RSAEncryptNR", [](DeviceHandle* h, Outputs& o) { return FP_RSAEncryptNR(h, o.key, 16, o.chip, &o.i); }, 0,
       -1},
  };
  return cases;
}

// Puts a simulated HID reader and a simulated mass storage reader in place for each test and opens
// the one the parameter names. The other one stays present, so a request that strays to it can
// still show up in its log or its violations.
class Exports : public ::testing::TestWithParam<Transport> {
 protected:
  // A failed ASSERT in here makes gtest skip the test body but still run TearDown, which is why
  // TearDown looks at handle before closing it.
  void SetUp() override {
    hidModel = &hid.add();
    hidModel->nr = true;  // 0x6A extracts; sent alone it still switches USB
    storageModel = &scsi.addReader();
    ASSERT_EQ(FP_OpenHandle(GetParam() == kHid ? "hid#sim/0" : "usbstor#sim/0", &handle), 0);
    // Drops whatever opening the handle logged, so that tests can compare the HID log with exact
    // counts and command lists.
    hidModel->clearLog();
  }
  void TearDown() override {
    if (handle) {
      EXPECT_EQ(FP_CloseHandle(handle), 0);
    }
    // Both readers are checked after each test, whichever was opened. This is where the threaded
    // test learns of interleaved transfers, as its own body compares only the error strings.
    for (auto& v : {hidModel->violations(), storageModel->violations()}) {
      // The streamed part is evaluated only when the expectation fails, so front() is not called
      // on an empty list.
      EXPECT_TRUE(v.empty()) << v.front();
    }
  }
  size_t requests() const { return GetParam() == kHid ? hidModel->log().size() : storageModel->log().size(); }
  // Sets the three-byte sensor tag on both readers, without a terminator; tag must have at least
  // three characters. The tag decides which processing an uploaded image gets.
  void setTag(const char* tag) {
    std::memcpy(hidModel->sensor, tag, 3);
    std::memcpy(storageModel->tag.data(), tag, 3);
  }
  // Asks the model for its image as its settings stand now. A copy taken before a change to
  // markImages or the size has to be fetched again.
  std::vector<uint8_t> readerImage() const {
    return GetParam() == kHid ? hidModel->imageBytes() : storageModel->imageBytes();
  }

  sim::SimHidBackend hid;
  sim::SimScsiBackend scsi;
  // Declared after the two backends it points to, so it is destroyed before them.
  sim::ScopedBackends scoped{&hid, &scsi};
  sim::HidReaderModel* hidModel = nullptr;
  sim::StorageReaderModel* storageModel = nullptr;
  DeviceHandle* handle = nullptr;
};

TEST_P(Exports, EveryExportOnItsTransport) {
  for (const Case& c : Cases()) {
    Outputs o;
    // Counted anew for each case, because the log keeps growing over the loop.
    const size_t before = requests();
    const int want = GetParam() == kHid ? c.hid : c.storage;
    EXPECT_EQ(c.call(handle, o), want) << c.name;
    // An operation the transport does not offer sends nothing.
    if (want == -1) {
      EXPECT_EQ(requests(), before) << c.name;
    }
  }
}

TEST_P(Exports, NullHandleTouchesNeitherDeviceNorMutex) {
  // Held by another description: any export that tried to lock would hang.
  // Other test processes of this user may hold it for a while first.
  qv::dev::NamedMutex held("DactyrLib");
  bool taken = false;
  // Tries every 10 ms for up to 60 seconds instead of blocking, so a lock that never comes free
  // fails the test at the ASSERT rather than hanging it. The assignment inside the condition keeps
  // the result of the last attempt.
  for (int waited = 0; waited < 60000 && !(taken = held.try_lock()); waited += 10) usleep(10000);
  ASSERT_TRUE(taken);
  for (const Case& c : Cases()) {
    Outputs o;
    EXPECT_EQ(c.call(nullptr, o), -1) << c.name;
  }
  // The handle is a good one here and the rate is what gets refused. Were the rate checked after
  // locking, this call would wait for the mutex held above.
  EXPECT_EQ(FP_SetBaundRate(handle, 14400), -1);  // refused before locking
  // Let go before the call with the unknown handle, as that call is not required to stay away from
  // the mutex.
  held.unlock();
  EXPECT_EQ(requests(), 0u);
  // A handle the library never gave out.
  DeviceHandle* bogus = reinterpret_cast<DeviceHandle*>(&held);
  char text[100];
  // The pointer leads to a live object of another type, so a check for null is not enough to
  // refuse it.
  EXPECT_EQ(FP_GetDevVer(bogus, text), -1);
}

// The lock cannot be had at the moment of an exchange (here every waiter
// needs a descriptor of its own and none is left): each export answers its
// failure code and nothing reaches a reader; the handle and the feature
// device stay open, and work again once the lock can be had.
TEST_P(Exports, WithoutTheLockNothingReachesTheReader) {
  // The failures travel back as text through this pipe, since gtest results recorded in a forked
  // child never reach the parent. The child also keeps the lowered descriptor limit and the closed
  // handle to itself.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    std::string failures;
    auto expect = [&](const std::string& name, int got, int want) {
      if (got != want) failures += name + " " + std::to_string(got) + "; ";
    };
    unsigned char image[92160] = {}, feature[512] = {};
    float score = -1;
    // The feature interface is begun while the lock can still be had. Otherwise the later GBFP
    // calls could fail for want of a begin and prove nothing about the lock.
    expect("GBFP_Begin before", GBFP_Begin(), 1);
    // Taken after GBFP_Begin, so requests made by the begin itself do not count. The child looks
    // at its own copies of the models, which the fork made.
    const size_t before = hidModel->log().size() + storageModel->log().size();
    rlimit was{};
    getrlimit(RLIMIT_NOFILE, &was);
    rlimit none = was;
    // The limit is one above the highest number a new descriptor may get. If 0 to 6 are open, dup
    // gives 7; with the limit at 7 a new descriptor would have to be below 7, where none is free.
    // Descriptors that are already open go on working.
    none.rlim_cur = static_cast<rlim_t>(dup(0));  // the lowest free descriptor: all below are taken
    close(static_cast<int>(none.rlim_cur));
    setrlimit(RLIMIT_NOFILE, &none);
    for (const Case& c : Cases()) {
      Outputs o;
      // -1 is wanted whatever the columns of the case say, the HID -3 of FP_GetFingerTemplateNR
      // included.
      expect(c.name, c.call(handle, o), -1);
    }
    DeviceHandle* other = nullptr;
    expect("FP_OpenHandle", FP_OpenHandle(GetParam() == kHid ? "hid#sim/0" : "usbstor#sim/0", &other), -1);
    // A close that fails must leave the handle as it was; the calls made after the limit is
    // restored use it again and then close it.
    expect("FP_CloseHandle", FP_CloseHandle(handle), -1);
    expect("GBFP_FeatureExtract", GBFP_FeatureExtract(0, 0, image, feature), -1);
    expect("GBFP_FeatureMatch", GBFP_FeatureMatch(feature, feature, &score), -1);
    // score started at -1, so 0 shows that the failed match wrote it.
    expect("score", static_cast<int>(score), 0);
    expect("GBFP_End", GBFP_End(), -1);
    expect("GBFP_Begin", GBFP_Begin(), -1);
    expect("qvSetDisplayFunc", qvSetDisplayFunc(nullptr), 0);
    expect("requests", static_cast<int>(hidModel->log().size() + storageModel->log().size() - before), 0);
    // Only the soft limit was lowered, so raising it back to its old value needs no privilege.
    setrlimit(RLIMIT_NOFILE, &was);
    char text[100];
    expect("FP_GetDevVer after", FP_GetDevVer(handle, text), 0);
    expect("FP_CloseHandle after", FP_CloseHandle(handle), 0);
    expect("GBFP_End after", GBFP_End(), 1);
    (void)!write(report[1], failures.data(), failures.size());
    // Leaves without running destructors, exit handlers or the rest of the test run in the child.
    // The status is 0 even when expectations failed: the text in the pipe carries those, and a
    // nonzero status means that the child itself came to grief.
    _exit(0);
  }
  // As long as the parent held this end open, the read loop below would never see the end of the
  // pipe.
  close(report[1]);
  EXPECT_EQ(WaitChild(child, 120000), 0);
  std::string failures;
  char buf[4096];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) failures.append(buf, static_cast<size_t>(n));
  close(report[0]);
  EXPECT_EQ(failures, "");
}

// A reader whose node offers no share cannot be kept from its other users:
// it is not opened, and the feature interface does not begin on it.
TEST_P(Exports, AReaderWithoutAShareIsLeftAlone) {
  // Switched off on both readers because GBFP_Begin is tried too, and it is not told which
  // transport to use. The fixture's handle was opened in SetUp, before this change.
  hid.offerShare = false;
  scsi.devices[0].offerShare = false;
  const size_t before = hidModel->log().size() + storageModel->log().size();
  DeviceHandle* other = nullptr;
  EXPECT_EQ(FP_OpenHandle(GetParam() == kHid ? "hid#sim/0" : "usbstor#sim/0", &other), -1);
  EXPECT_EQ(other, nullptr);
  // Reached with a handle only if the expectations above failed; closing it keeps that failure
  // from spilling into TearDown.
  if (other) FP_CloseHandle(other);
  EXPECT_EQ(GBFP_Begin(), -1);
  EXPECT_EQ(hidModel->log().size() + storageModel->log().size(), before);
  EXPECT_EQ(GBFP_End(), 1);  // nothing was kept open
  // The handle opened while the reader offered one still works.
  char text[100];
  EXPECT_EQ(FP_GetDevVer(handle, text), 0);
}

// Round trips and fixed answers of the models: what is written has to come back, and values such
// as 87 for the area or 7 for the search are the simulated reader's own. The failure cases at the
// end change the same setting on both models, so one body serves both transports.
TEST_P(Exports, ValuesReachTheCaller) {
  Outputs o;
  ASSERT_EQ(FP_GetDevVer(handle, o.text), 0);
  EXPECT_STREQ(o.text, GetParam() == kHid ? "Velomar FP V2.31" : "Velomar FP MS V1.20");
  ASSERT_EQ(FP_SetSn(handle, "SN-7", 4), 0);
  ASSERT_EQ(FP_GetSn(handle, o.text), 0);
  EXPECT_STREQ(o.text, "SN-7");
  ASSERT_EQ(FP_GetImageAndArea(handle, &o.i), 0);
  EXPECT_EQ(o.i, 87);
  ASSERT_EQ(FP_MatchScore(handle, 1, 2, 3, 4, &o.f), 0);
  EXPECT_FLOAT_EQ(o.f, 93.0f);
  ASSERT_EQ(FP_Search(handle, 1, 0, 100, &o.u), 0);
  EXPECT_EQ(o.u, 7);
  std::memset(o.tmpl, 0x5C, sizeof o.tmpl);
  ASSERT_EQ(FP_DownTz(handle, 4, 5, o.tmpl, 512), 0);
  char back[512] = {};
  uint16_t n = 0;
  ASSERT_EQ(FP_UpTz(handle, 4, 5, back, &n), 0);
  // n went in as 0 and came back as 512, so on entry 0 does not mean that there is no room. The
  // HID part below passes 100, which is taken as a limit.
  EXPECT_EQ(n, 512);
  EXPECT_EQ(std::memcmp(back, o.tmpl, 512), 0);
  if (GetParam() == kHid) {
    // Less room than the template: refused, not cut at a packet boundary.
    n = 100;
    EXPECT_EQ(FP_UpTz(handle, 4, 5, back, &n), -1);
    EXPECT_EQ(n, 0);
    ASSERT_EQ(FP_GetDevVer(handle, o.text), 0);  // the template's packets were all read
  }
  // No finger: -17 on both.
  hidModel->fingerPresent = storageModel->fingerPresent = false;
  EXPECT_EQ(FP_DetectFinger(handle), -17);
  // A failing match score leaves 0.
  hidModel->confirmation[0x5C] = 1;
  storageModel->status[0x87] = 0x31;
  // o.f still holds 93 from the successful match above, so the 0 expected next can only come from
  // this failing call. The two transports report the failure differently, by confirmation or by
  // status, and the export turns both into -11.
  EXPECT_EQ(FP_MatchScore(handle, 1, 2, 3, 4, &o.f), -11);
  EXPECT_EQ(o.f, 0.0f);
  // o.tmpl has only 512 bytes, so this relies on the length being refused before the buffer is
  // read.
  EXPECT_EQ(FP_DownTz(handle, 1, 2, o.tmpl, 204795), -1);
}

// The expected images are made with the library's own processing functions, applied to the
// reader's picture in the order the export must follow: first the processing the tag calls for,
// then the mark. The mark comes last so that it belongs to the finished picture.
TEST_P(Exports, UploadChecksMarkProcessesByTagAndMarksAgain) {
  Outputs o;
  // "FPC": unchanged apart from the new mark, which the reader's already is.
  setTag("FPC");
  ASSERT_EQ(FP_UpImage(handle, o.image.data(), &o.size, &o.width, &o.height), 0);
  // 256 columns by 360 rows at one byte each make 92160.
  EXPECT_EQ(o.size, 92160);
  EXPECT_EQ(o.width, 256);
  EXPECT_EQ(o.height, 360);
  auto raw = readerImage();
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), o.image.begin()));
  // "OPT": the optical chain, then marked; NoInhance leaves it.
  setTag("OPT");
  auto expect = raw;
  dactyr::EnhanceOpticalImage(expect.data());
  dactyr::StampImageMark(expect.data());
  ASSERT_EQ(FP_UpImageWithOp(handle, o.image.data(), &o.size, &o.width, &o.height), 0);
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), o.image.begin()));
  // The processed image passes the mark check, which shows that the export put a new mark on it
  // after changing the pixels.
  EXPECT_EQ(VerificationKeyData(0, o.image.data()), 0);
  ASSERT_EQ(FP_UpImageNoInhance(handle, o.image.data(), &o.size, &o.width, &o.height), 0);
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), o.image.begin()));
  // Another tag, "O" first among them: the repair chain.
  for (const char* tag : {"ABC", "OPX"}) {
    setTag(tag);
    // Starts again from the raw picture for each tag; otherwise the second round would expect a
    // picture repaired twice.
    expect = raw;
    dactyr::RepairSensorImage(256, expect.data(), 360);
    dactyr::StampImageMark(expect.data());
    // The NoInhance export leaves out only the optical chain. With these tags it still repairs, so
    // it must not be taken for a raw upload.
    ASSERT_EQ(FP_UpImageNoInhance(handle, o.image.data(), &o.size, &o.width, &o.height), 0) << tag;
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), o.image.begin())) << tag;
  }
  // Without the mark: -11, the raw image left in the buffer.
  hidModel->markImages = storageModel->markImages = false;
  // Fetched again because the reader's picture changes once it no longer carries the mark.
  raw = readerImage();
  std::fill(o.image.begin(), o.image.end(), 0);
  // A value no upload could produce, to show that a failed upload leaves the size alone although
  // it has filled the buffer.
  o.size = -5;
  EXPECT_EQ(FP_UpImage(handle, o.image.data(), &o.size, &o.width, &o.height), -11);
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), o.image.begin()));
  EXPECT_EQ(o.size, -5);
}

// Walks through what authentication depends on: an uploaded image, the right key and good padding.
// The faults are switched on one at a time, so each -1 has a single cause.
TEST_P(Exports, AuthenticationFollowsAnUploadOnTheSameHandle) {
  Outputs o;
  EXPECT_EQ(FP_DevAuthentication(handle), -1);  // no image yet
  ASSERT_EQ(FP_UpImage(handle, o.image.data(), &o.size, &o.width, &o.height), 0);
  EXPECT_EQ(FP_DevAuthentication(handle), 0);
  hidModel->authWrongKey = storageModel->authWrongKey = true;
  EXPECT_EQ(FP_DevAuthentication(handle), -1);
  hidModel->authWrongKey = storageModel->authWrongKey = false;
  hidModel->authBadPadding = storageModel->authBadPadding = true;
  EXPECT_EQ(FP_DevAuthentication(handle), -1);
  hidModel->authBadPadding = storageModel->authBadPadding = false;
  // The two failures did not use up the image: the upload made at the start still serves.
  EXPECT_EQ(FP_DevAuthentication(handle), 0);
  // A fresh open forgets the image.
  DeviceHandle* second = nullptr;
  ASSERT_EQ(FP_OpenHandle(GetParam() == kHid ? "hid#sim/0" : "usbstor#sim/0", &second), 0);
  // Asked of the first handle, not the second. Opening the reader again costs the first handle its
  // image too, so a caller has to upload once more after any such open.
  EXPECT_EQ(FP_DevAuthentication(handle), -1);
  EXPECT_EQ(FP_CloseHandle(second), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, Exports, ::testing::Values(kHid, kStorage),
                         [](const auto& info) { return info.param == kHid ? "Hid" : "MassStorage"; });

using HidExports = Exports;

// 208 by 288 gives 59904 bytes, short of the 92160 of a full finger image. The model's tag is left
// at its default, which leads to the optical chain at full size, yet here the picture must come
// back as the reader sent it.
TEST_P(HidExports, OtherSizesComeBackAsDelivered) {
  Outputs o;
  hidModel->width = 208;
  hidModel->height = 288;
  auto raw = hidModel->imageBytes();
  // Stale values on purpose: the upload has to replace them with the size it received.
  o.width = 256, o.height = 360;
  ASSERT_EQ(FP_UpImageWithOp(handle, o.image.data(), &o.size, &o.width, &o.height), 0);
  EXPECT_EQ(o.size, 59904);
  EXPECT_EQ(o.width, 208);
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), o.image.begin()));
  EXPECT_EQ(o.image[59904], 0);  // only the delivered size is written
  // The raw sensor image: no processing, no mark check.
  hidModel->width = 1000;
  hidModel->height = 1000;
  ASSERT_EQ(FP_UpOriginImage(handle, o.image.data(), &o.size, &o.width, &o.height), 0);
  // The fixture's buffer is large enough for this; the finger image buffers of 92160 bytes used
  // elsewhere would not be.
  EXPECT_EQ(o.size, 1000000);
  raw = hidModel->imageBytes();
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), o.image.begin()));
  // Bigger than a finger image for the image exports: refused.
  EXPECT_EQ(FP_UpImage(handle, o.image.data(), &o.size, &o.width, &o.height), -9);
}

TEST_P(HidExports, NumberedUploadRefusedFallsBackToTheStream) {
  Outputs o;
  hidModel->confirmation[0x0F] = 1;
  // The refusal of 0x0F stays hidden from the caller, who gets 0 and a fully processed image. The
  // log checked below has to show both attempts, the numbered one first.
  ASSERT_EQ(FP_UpImage(handle, o.image.data(), &o.size, &o.width, &o.height), 0);
  auto raw = hidModel->imageBytes();
  dactyr::EnhanceOpticalImage(raw.data());
  dactyr::StampImageMark(raw.data());
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), o.image.begin()));
  std::vector<uint8_t> sent;
  for (auto& r : hidModel->log()) sent.push_back(r.command);
  EXPECT_EQ(sent, (std::vector<uint8_t>{0x0F, 0x40}));
}

// The fingerprint API's policy: only "OPT" images are processed.
TEST_P(HidExports, PolicyLeavesOtherTagsAlone) {
  DeviceHandle* h = nullptr;
  ASSERT_EQ(dactyr::OpenHandle("hid#sim/0", &h), 0);
  std::memcpy(hidModel->sensor, "ABC", 3);
  std::vector<uint8_t> image(92160);
  int size = 0, w = 0, hh = 0;
  // With the repair switched off, the "ABC" picture comes through byte for byte. The same call
  // with default options, further down, has to change it.
  ASSERT_EQ(dactyr::UploadImage(h, dactyr::UploadKind::Image, image.data(), &size, &w, &hh, {.repairOtherTags = false}),
            0);
  EXPECT_EQ(image, hidModel->imageBytes());
  ASSERT_EQ(dactyr::UploadImage(h, dactyr::UploadKind::Image, image.data(), &size, &w, &hh), 0);
  EXPECT_NE(image, hidModel->imageBytes());
  EXPECT_EQ(dactyr::CloseHandle(h), 0);
}

// Settings that travel as codes or packed fields. A baud rate goes to the reader as a small code,
// 7 for 921600, and is turned back into a rate when read.
TEST_P(HidExports, ParametersAndBaud) {
  Outputs o;
  ASSERT_EQ(FP_GetBaundRate(handle, &o.i), 0);
  EXPECT_EQ(o.i, 115200);  // code 4
  ASSERT_EQ(FP_SetBaundRate(handle, 921600), 0);
  EXPECT_EQ(hidModel->baudCode, 7);
  hidModel->baudCode = 9;
  ASSERT_EQ(FP_GetBaundRate(handle, &o.i), 0);
  // Code 9 stands for no rate the library knows: the call still succeeds and reports a rate of 0.
  EXPECT_EQ(o.i, 0);
  OpticParams in{};
  // The two bytes of the value differ, as do those of 0xBEEF, so a byte order turned round on only
  // one of the two trips would show.
  in.first = 0x1234;
  in.sixth = 0xBEEF;
  ASSERT_EQ(FP_OPTICSetParams(handle, &in), 0);
  ASSERT_EQ(FP_OPTICGetParams(handle, &o.optic), 0);
  EXPECT_EQ(o.optic.first, 0x1234);
  EXPECT_EQ(o.optic.sixth, 0xBEEF);
  hidModel->silent = {0xE5};
  EXPECT_EQ(FP_OPTICGetParams(handle, &o.optic), -1);
  // The string is far shorter than 505 bytes, so the length has to be refused before the text is
  // read.
  EXPECT_EQ(FP_SetUserInfo(handle, "x", 505), -1);
  ASSERT_EQ(FP_SetUserInfo(handle, "hello", 5), 0);
  std::memset(o.text, 0, sizeof o.text);
  ASSERT_EQ(FP_GetUserInfo(handle, o.text), 0);
  EXPECT_STREQ(o.text, "hello");
}

// hidraw hands every open handle its own copy of what the reader sends: an
// export drains what another handle's exchange left before its own.
TEST_P(HidExports, InputLeftByAnotherHandleIsDrained) {
  hidModel->broadcast = true;
  DeviceHandle* other = nullptr;
  ASSERT_EQ(FP_OpenHandle("hid#sim/0", &other), 0);
  char text[100];
  ASSERT_EQ(FP_GetDevVer(other, text), 0);
  // A second exchange leaves more than one reply waiting on the first handle, so draining just one
  // report would not be enough.
  ASSERT_EQ(FP_GetDevVer(other, text), 0);
  int area = 0;
  ASSERT_EQ(FP_GetImageAndArea(handle, &area), 0);
  EXPECT_EQ(area, 87);  // not a byte of the other handle's version answers
  EXPECT_EQ(FP_CloseHandle(other), 0);
}

TEST_P(HidExports, SmallImageOnlyOnMassStorage) {
  Outputs o;
  EXPECT_EQ(FP_UpSmallImage(handle, o.image.data(), &o.size, &o.width, &o.height), -1);
  EXPECT_EQ(FP_DetectFinger(handle), 0);  // the mutex was let go
}

// HidExports is an alias of the same fixture class, but gtest takes the suite name from the word
// used in TEST_P. These tests therefore form a suite of their own, which runs with kHid only.
INSTANTIATE_TEST_SUITE_P(Transports, HidExports, ::testing::Values(kHid),
                         [](const auto&) { return "Hid"; });

using StorageExports = Exports;

// The small picture sits at the start of a full-size buffer and is expanded in place, as the
// helper expects. Neither expectation calls StampImageMark, so unlike FP_UpImage this export must
// not add a mark after processing.
TEST_P(StorageExports, SmallImageIsExpandedAndProcessed) {
  Outputs o;
  setTag("FPC");
  std::vector<uint8_t> expect(92160);
  auto small = storageModel->smallImageBytes();
  std::copy(small.begin(), small.end(), expect.begin());
  dactyr::ExpandSmallImage(expect.data());
  ASSERT_EQ(FP_UpSmallImage(handle, o.image.data(), &o.size, &o.width, &o.height), 0);
  EXPECT_EQ(o.size, 92160);
  EXPECT_EQ(o.width, 256);
  EXPECT_EQ(o.height, 360);
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), o.image.begin()));
  setTag("OPT");
  // Builds on the expanded picture from above: the reader sends the same small image again, and
  // only the tag has changed.
  dactyr::EnhanceOpticalImage(expect.data());
  ASSERT_EQ(FP_UpSmallImage(handle, o.image.data(), &o.size, &o.width, &o.height), 0);
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), o.image.begin()));
}

// On mass storage a failing status is answered with the value the device sent along, here 23. If
// that value is 0 the caller gets -11 instead, because 0 would read as success.
TEST_P(StorageExports, FailingStatusPassesTheDeviceValue) {
  Outputs o;
  storageModel->status[0x81] = 0x31;
  storageModel->value[0x81] = 23;
  EXPECT_EQ(FP_UpImage(handle, o.image.data(), &o.size, &o.width, &o.height), 23);
  storageModel->value[0x81] = 0;
  EXPECT_EQ(FP_UpImage(handle, o.image.data(), &o.size, &o.width, &o.height), -11);
  EXPECT_EQ(FP_DevAuthentication(handle), -1);  // no image from those
}

// Like HidExports, an alias that forms a separate suite, run with kStorage only.
INSTANTIATE_TEST_SUITE_P(Transports, StorageExports, ::testing::Values(kStorage),
                         [](const auto&) { return "MassStorage"; });

// ---- serial readers ----

// What the serial transports answer: 0 where the export has a serial
// command, -1 (nothing sent) where it has none.
int SerialWant(const std::string& name, bool isVirtual) {
  // Exports both serial kinds can carry out. Names missing here and from the two checks below want
  // -1, among them FP_DetectFinger and FP_DevAuthentication, which work over USB.
  static const std::set<std::string> served = {
      "FP_GetDevVer", "FP_GetSn", "FP_SetSn", "FP_UpekCheck", "FP_UpekCheckFlag", "FP_SetMatchLevel",
      "FP_PlayVoiceFP", "FP_Beep", "FP_GetImageAndArea", "FP_GenTz", "FP_GenAddressTz", "FP_DownTz", "FP_UpTz",
      "FP_Match", "FP_MatchScore", "FP_Search", "FP_GetDevTzCapacity", "FP_DeleteTz", "FP_ClearTz",
      "FP_GetAgingtimes", "FP_ClearAgingtimes", "FP_OPTICSetParams", "FP_OPTICGetParams", "FP_UpImage",
      "FP_UpImageWithOp", "FP_UpImageNoInhance", "FP_UpOriginImage"};
  if (name == "FP_OPTICParamsInit" || name == "FP_AdjustTarget") return isVirtual ? 0 : -1;
  // The reverse of the check above: only the plain serial port can change its rate, so a virtual
  // one must answer -1 and send nothing.
  if (name == "FP_SetBaundRate") return isVirtual ? -1 : 0;
  return served.count(name) ? 0 : -1;
}

// One simulated serial reader on port 3, opened as a virtual port when the parameter is true and
// as a plain one when it is false. The reader is declared ahead of the ports that refer to it and
// so outlives them.
class SerialExports : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ports.add(3, reader);
    // COM3 is the port registered just above, so the order matters; the "-Virtual" ending alone
    // sets the two kinds apart.
    ASSERT_EQ(FP_OpenHandle(GetParam() ? "COM3-BAUD9600-Virtual" : "COM3-BAUD9600", &handle), 0);
  }
  void TearDown() override {
    if (handle) {
      EXPECT_EQ(FP_CloseHandle(handle), 0);
    }
    for (const std::string& v : reader.violations()) ADD_FAILURE() << v;
  }
  // The command bytes of the log in order of arrival, for comparison with a whole expected
  // exchange.
  std::vector<uint8_t> commands() const {
    std::vector<uint8_t> out;
    for (auto& r : reader.log()) out.push_back(r.command);
    return out;
  }

  sim::SerialReaderModel reader;
  sim::SimSerialPorts ports;
  sim::ScopedBackends scoped{nullptr, nullptr, &ports};
  DeviceHandle* handle = nullptr;
};

TEST_P(SerialExports, EveryExportOnItsTransport) {
  for (const Case& c : Cases()) {
    Outputs o;
    // Cleared before each case, so a request found afterwards can only come from this call.
    reader.clearLog();
    const int want = SerialWant(c.name, GetParam());
    EXPECT_EQ(c.call(handle, o), want) << c.name;
    if (want == -1) {
      // Waits briefly for a request instead of looking at the log straight away, so one that
      // arrives late is still noticed.
      EXPECT_FALSE(reader.waitRequests(1, 20)) << c.name;
    }
  }
}

TEST_P(SerialExports, UploadsThroughTheExports) {
  Outputs o;
  ASSERT_EQ(FP_UpImage(handle, o.image.data(), &o.size, &o.width, &o.height), 0);
  // The image is fetched in two parts with consecutive commands: 62 and 63 on a virtual port, 46
  // and 47 on a plain one. Commands 9 and 5 frame the exchange on both.
  const uint8_t first = GetParam() ? 62 : 46;
  EXPECT_EQ(commands(), (std::vector<uint8_t>{9, first, static_cast<uint8_t>(first + 1), 5}));
  auto expect = reader.imageBytes();
  dactyr::EnhanceOpticalImage(expect.data());
  dactyr::StampImageMark(expect.data());
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), o.image.begin()));
  EXPECT_EQ(o.size, 92160);
  // With the operation: the serial halves on both kinds.
  reader.clearLog();
  ASSERT_EQ(FP_UpImageWithOp(handle, o.image.data(), &o.size, &o.width, &o.height), 0);
  EXPECT_EQ(commands(), (std::vector<uint8_t>{9, 46, 47, 5}));
  // Unmarked: -11.
  reader.markImages = false;
  EXPECT_EQ(FP_UpImage(handle, o.image.data(), &o.size, &o.width, &o.height), -11);
  // The raw sensor image, doubled.
  reader.clearLog();
  // markImages is still off from the step before, so the success here also shows that the raw
  // upload does not check for a mark.
  ASSERT_EQ(FP_UpOriginImage(handle, o.image.data(), &o.size, &o.width, &o.height), 0);
  EXPECT_EQ(commands(), (std::vector<uint8_t>{9, 40, 5}));
  EXPECT_EQ(o.width, 208);
  EXPECT_EQ(o.height, 288);
  EXPECT_EQ(o.size, 59904);
  // Codes of the serial layer pass through.
  reader.silent = {9};
  char text[100];
  // Command 9 opens the uploads above, and silencing it makes the version call fail too. Both
  // return 84, where the USB transports would answer with negative codes.
  EXPECT_EQ(FP_GetDevVer(handle, text), 84);
  EXPECT_EQ(FP_UpImage(handle, o.image.data(), &o.size, &o.width, &o.height), 84);
}

TEST_P(SerialExports, ValuesReachTheCaller) {
  Outputs o;
  ASSERT_EQ(FP_GetDevVer(handle, o.text), 0);
  EXPECT_STREQ(o.text, "Velomar FP SER V1.07");
  ASSERT_EQ(FP_SetSn(handle, "SN-7", 4), 0);
  ASSERT_EQ(FP_GetSn(handle, o.text), 0);
  EXPECT_STREQ(o.text, "SN-7");
  ASSERT_EQ(FP_MatchScore(handle, 1, 2, 3, 4, &o.f), 0);
  EXPECT_FLOAT_EQ(o.f, 77.0f);
  std::memset(o.tmpl, 0x5C, sizeof o.tmpl);
  ASSERT_EQ(FP_DownTz(handle, 4, 5, o.tmpl, 512), 0);
  char back[512] = {};
  uint16_t n = 0;
  ASSERT_EQ(FP_UpTz(handle, 4, 5, back, &n), 0);
  EXPECT_EQ(n, 512);
  EXPECT_EQ(std::memcmp(back, o.tmpl, 512), 0);
  ASSERT_EQ(FP_GetAgingtimes(handle, &o.i), 0);
  // Four different bytes, so a wrong byte order or a lost byte would change the number.
  EXPECT_EQ(o.i, 0x01020304);
  // On a virtual port FP_SetBaundRate answers -1, as SerialWant says, so the round trip is tried
  // on the plain port only.
  if (!GetParam()) {
    ASSERT_EQ(FP_SetBaundRate(handle, 57600), 0);
    EXPECT_EQ(reader.baudCode, 4);  // code 3, plus one
  }
  reader.status[77] = 0x31;
  // The reader's status comes back unchanged here, while mass storage turns the same 0x31 into
  // -11. The score is cleared in either case.
  EXPECT_EQ(FP_MatchScore(handle, 1, 2, 3, 4, &o.f), 0x31);
  EXPECT_EQ(o.f, 0.0f);
  reader.dataOf[228] = {};
  // An empty answer to command 228 does not make the call fail. A failing status for 229 does, and
  // is reported as -1 rather than as the status itself.
  EXPECT_EQ(FP_OPTICGetParams(handle, &o.optic), 0);
  reader.status[229] = 1;
  EXPECT_EQ(FP_OPTICGetParams(handle, &o.optic), -1);
}

INSTANTIATE_TEST_SUITE_P(Transports, SerialExports, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "VirtualSerial" : "Serial"; });

// ---- two threads and two processes on one reader ----

using fpdtest::ExportRound;

// Each thread opens a handle of its own next to the fixture's. The rounds use seeds 1 to 4 in the
// first thread and 11 to 14 in the second, so neither overwrites the other's templates and a
// mismatch points to mixed transfers. Interleaving itself is recorded by the models and checked in
// TearDown.
TEST_P(Exports, TwoThreadsNeverInterleave) {
  if (GetParam() == kHid) hidModel->dropPackets = {5};
  storageModel->downTzLength = 512;
  std::string errors[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      DeviceHandle* h = nullptr;
      if (FP_OpenHandle(GetParam() == kHid ? "hid#sim/0" : "usbstor#sim/0", &h) != 0) {
        errors[t] = "open";
        return;
      }
      // A thread writes only its own element of errors, and the main thread reads them after the
      // joins, so no lock is needed. The loop stops at the first error and keeps its text.
      for (int i = 0; i < 4 && errors[t].empty(); ++i) errors[t] = ExportRound(h, 10 * t + i + 1);
      FP_CloseHandle(h);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
}

// ---- two processes, of one user or of two, on one reader ----

// One reader served to forked processes over sockets, each client standing in
// for the reader's node opened once more; node() carries the reader's share.
struct SharedReader {
  // Both models exist, but only the one for the chosen transport gets a server. The other
  // accessors rely on exactly one server pointer being set.
  explicit SharedReader(Transport t) {
    hid.dropPackets = {3};
    storage.downTzLength = 512;
    if (t == kHid) hidServer = std::make_unique<sim::SocketHidServer>(hid);
    else scsiServer = std::make_unique<sim::SocketScsiServer>(storage);
  }
  sim::SocketPacketServer& server() {
    // The two servers are different types, so one side is cast to their common base to give the
    // conditional a single type.
    return hidServer ? static_cast<sim::SocketPacketServer&>(*hidServer) : *scsiServer;
  }
  const std::string& node() const { return hidServer ? hidServer->node() : scsiServer->node(); }
  // Which clients reached the reader (1001 for the first, 1002 for the second).
  std::set<int> sources() const {
    std::set<int> out;
    for (auto& r : hid.log()) out.insert(r.source);
    for (auto& r : storage.log()) out.insert(r.source);
    return out;
  }
  // Joins the findings of both models; the one without a server has had no clients.
  std::vector<std::string> violations() const {
    auto v = hid.violations();
    for (auto& w : storage.violations()) v.push_back(w);
    return v;
  }

  // The models come before the servers that are built on them, so the servers are destroyed first.
  sim::HidReaderModel hid;
  sim::StorageReaderModel storage;
  std::unique_ptr<sim::SocketHidServer> hidServer;
  std::unique_ptr<sim::SocketScsiServer> scsiServer;
};

// A uid_t of all ones is not a usable user id, so it can mark that the child keeps its user.
constexpr uid_t kSameUser = static_cast<uid_t>(-1);
using fpdtest::kNotReachable;

// A forked child's run on the reader through its socket; the result becomes
// its exit status. Another user (as, whose home is named in passwd) runs the
// probe program instead, which loads the library as that user.
int ChildOnReader(int fd, const std::string& node, Transport t, uid_t as, const std::string& what,
                  const std::function<int(DeviceHandle*)>& run, const std::string& passwd = {}) {
  if (as != kSameUser) {
    constexpr int kProbeFd = 10;
    // dup2 gives the socket a fixed number and a descriptor without the close-on-exec flag, so it
    // stays open in the probe program, which is told the number as an argument.
    if (!fpdtest::BecomeUserWithHome(as, passwd) || dup2(fd, kProbeFd) != kProbeFd) return 99;
    // On this path run is never called; the text in what tells the probe its task. execl returns
    // only when it fails, so the line after it is reached just then.
    execl(OTHER_USER_PROBE, OTHER_USER_PROBE, t == kHid ? "hid" : "storage", std::to_string(kProbeFd).c_str(),
          node.c_str(), what.c_str(), static_cast<char*>(nullptr));
    return errno == EACCES ? kNotReachable : 122;
  }
  // Both backends get the same socket, but only the one belonging to t is opened by name below.
  // The child has its own copy of the library's state, so replacing the backends does not disturb
  // the parent.
  sim::SocketHidBackend hid(fd, node);
  sim::SocketScsiBackend scsi(fd, node);
  sim::ScopedBackends scoped(&hid, &scsi);
  DeviceHandle* h = nullptr;
  // Exit status 2 stands for a failed open. The functions passed as run have to use other numbers
  // for their own failures to stay distinct.
  if (FP_OpenHandle(t == kHid ? "hid#sock/0" : "usbstor#sock/0", &h) != 0) return 2;
  int rc = run(h);
  FP_CloseHandle(h);
  return rc;
}

struct Sharing {
  Transport transport;
  bool otherUser;  // the second process runs as another user
};

class ExportsAcrossProcesses : public ::testing::TestWithParam<Sharing> {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no child is forked that could not
    // change its user.
    if (GetParam().otherUser && geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  }
  const uid_t other = fpdtest::SpareUid();
  // Built from other and therefore declared after it.
  const fpdtest::SpareHome home{other};  // where the other user's locks live
};

// "DactyrLib" keeps one user's processes apart; the reader's own share keeps
// apart those of different users, whose "DactyrLib" differ.
TEST_P(ExportsAcrossProcesses, TwoProcessesNeverInterleave) {
  const Transport t = GetParam().transport;
  SharedReader reader(t);
  // The list is evaluated from left to right, so the first child gets the client logged as 1001
  // and the second the one logged as 1002. Both sockets are made before the forks so that the
  // children inherit them.
  int fds[2] = {reader.server().addClient(), reader.server().addClient()};
  pid_t children[2];
  for (int k = 0; k < 2; ++k) {
    children[k] = fork();
    if (children[k] == 0) {
      const uid_t as = k == 1 && GetParam().otherUser ? other : kSameUser;
      // Gives 1 and 11, so with four rounds the children use templates 1 to 4 and 11 to 14. The
      // probe receives the same seed as text.
      const int seed = 10 * k + 1;
      _exit(ChildOnReader(
          fds[k], reader.node(), t, as, std::to_string(seed),
          [seed](DeviceHandle* h) {
            for (int i = 0; i < 4; ++i)
              if (!ExportRound(h, seed + i).empty()) return 3;
            return 0;
          },
          home.passwd.path()));
    }
  }
  // Started after both forks, so no child is copied while the server is at work. Until then, what
  // the children send waits in their sockets.
  reader.server().start();
  EXPECT_EQ(WaitChild(children[0], 60000), 0);
  // Kept instead of compared at once, because two of the possible values mean that this machine
  // cannot run the other user's part, which is a skip and not a failure.
  const int second = WaitChild(children[1], 60000);
  reader.server().stop();
  for (int fd : fds) close(fd);
  if (second == kNotReachable) GTEST_SKIP() << "the build folder is closed to other users";
  if (second == fpdtest::kNoNamespace) GTEST_SKIP() << "no mount namespace to give the other user a home";
  EXPECT_EQ(second, 0);
  auto v = reader.violations();
  EXPECT_TRUE(v.empty()) << v.front();
  // Both clients must have reached the reader. If one had done nothing, the absence of
  // interleaving would prove nothing.
  EXPECT_EQ(reader.sources(), (std::set<int>{1001, 1002}));
}

INSTANTIATE_TEST_SUITE_P(Users, ExportsAcrossProcesses,
                         ::testing::Values(Sharing{kHid, false}, Sharing{kHid, true}, Sharing{kStorage, false},
                                           Sharing{kStorage, true}),
                         [](const auto& info) {
                           return std::string(info.param.transport == kHid ? "Hid" : "Storage") +
                                  (info.param.otherUser ? "OtherUser" : "SameUser");
                         });

// The holder stops inside its exchange (a firmware update's progress
// callback); another user's process waits for the reader, without reaching
// it, until the holder dies.
int gHolding = -1;
// The callback gets nothing but two ints, so the pipe end comes from a global. The byte tells the
// parent that the holder is inside its exchange; pause returns after a handled signal, hence the
// loop.
void HoldForever(int, int) {
  (void)!write(gHolding, "h", 1);
  for (;;) pause();
}

TEST(ExportsAcrossUsers, HolderThatDiesFreesTheReader) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const uid_t other = fpdtest::SpareUid();
  const fpdtest::SpareHome home(other);
  SharedReader reader(kHid);
  int fds[2] = {reader.server().addClient(), reader.server().addClient()};
  // holding reports that the holder is inside its exchange, and go then releases the waiter.
  // Without the second pipe the waiter might reach the reader first, and there would be nothing to
  // wait for.
  int holding[2], go[2];
  ASSERT_EQ(pipe(holding), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    gHolding = holding[1];
    _exit(ChildOnReader(fds[0], reader.node(), kHid, kSameUser, {}, [](DeviceHandle* h) {
      qvSetDisplayFunc(HoldForever);
      std::vector<unsigned char> fw(8192, 1);
      std::memcpy(fw.data(), "QarvenID", 8);
      // Not expected to return, since the progress callback parks the process inside the call. If
      // no callback came, the child would exit, and the parent's read would find the pipe closed
      // instead of a byte.
      return FP_UpdataZ32(h, fw.data(), 8192) + 10;
    }));
  }
  const pid_t waiter = fork();
  if (waiter == 0) {
    // The waiter inherited this end as well. Left open, it would keep the parent's read waiting
    // even after the holder had ended.
    close(holding[1]);
    char c = 0;
    if (read(go[0], &c, 1) != 1) _exit(98);
    // run may be empty here, because another user's child hands over to the probe before it would
    // be called.
    _exit(ChildOnReader(fds[1], reader.node(), kHid, other, "version", nullptr, home.passwd.path()));
  }
  close(holding[1]);  // a holder that ends early ends the wait below
  reader.server().start();
  char c = 0;
  EXPECT_EQ(read(holding[0], &c, 1), 1);
  EXPECT_EQ(write(go[1], "g", 1), 1);
  // While the holder lives the waiter gets nowhere: it does not end, and
  // nothing of it reaches the reader.
  int status = 0;
  bool ended = false;
  // Looks every 20 ms for about two seconds without blocking. If the waiter does end, this waitpid
  // collects it and status keeps the only record of how.
  for (int waited = 0; waited < 2000 && !(ended = waitpid(waiter, &status, WNOHANG) == waiter); waited += 20)
    usleep(20000);
  // Taken before the kill; afterwards the waiter is free to reach the reader, and its source would
  // appear here too.
  const std::set<int> whileHeld = reader.sources();
  // SIGKILL cannot be caught, so no code of the holder runs to give the lock back; its release has
  // to come from the death of the process.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  // A waiter collected in the loop cannot be waited for a second time, so its saved status is
  // decoded instead, with -1 for one that did not exit normally.
  const int rc = !ended ? WaitChild(waiter, 60000) : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  reader.server().stop();
  for (int fd : {fds[0], fds[1], holding[0], go[0], go[1]}) close(fd);
  if (rc == kNotReachable) GTEST_SKIP() << "the build folder is closed to other users";
  if (rc == fpdtest::kNoNamespace) GTEST_SKIP() << "no mount namespace to give the other user a home";
  // Comes after the skips, because a probe that could not start also ends early and would fail
  // this check for an unrelated reason.
  EXPECT_FALSE(ended);
  EXPECT_EQ(whileHeld, (std::set<int>{1001}));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(reader.sources(), (std::set<int>{1001, 1002}));
}

}  // namespace
