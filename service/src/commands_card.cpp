// Identity-card commands. The last card read and the photo files are shared by
// every connection, so CmdReadCard and CmdGetPhoto run one at a time.
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <json.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base64.h"
#include "card.h"
#include "command_lock.h"
#include "commands.h"
#include "fileio.h"
#include "log.h"
#include "nation_table.h"
#include "platform/files.h"
#include "ravik.h"
#include "results.h"
#include "text.h"
#include "wltrs.h"

namespace selvane {
namespace {

static_assert(kCardDataSize == RAVIK_CARD_DATA_SIZE && kWltSize == WLTRS_WLT_SIZE && kIdPhotoBmpSize == WLTRS_BMP_SIZE);

constexpr int kReadTimeoutMs = 10000;
constexpr size_t kForeignCopySize = kWltOffset + kWltSize;
constexpr size_t kIdCapacity = RAVIK_ID_CAPACITY;
constexpr size_t kIdDumpBytes = 8;
constexpr auto kBeforeDelete = std::chrono::milliseconds(100);
// The decoder writes a 38862-byte photo; a larger file is no photo of ours.
constexpr size_t kMaxBmpCopy = 1u << 20;

constexpr char16_t kResident = u' ';
constexpr char16_t kPermit = u'J';
constexpr char16_t kForeign = u'I';

CommandLock gCardLock;

// The last card read; guarded by gCardLock.
struct LastCardStore {
  uint8_t card[kCardDataSize];        // types blank and "J"
  uint8_t foreign[kForeignCopySize];  // type "I": text and photo only
  char16_t type;
};
LastCardStore gStore{};

struct CardFiles {
  std::string photoDirectory;
  std::string decoderPath;
};

std::mutex gFilesLock;
CardFiles gFiles;
bool gFilesSet = false;

CardFiles Files() {
  std::lock_guard<std::mutex> lock(gFilesLock);
  if (!gFilesSet) {
    std::string exe = ExeDirectory();
    if (!exe.empty()) gFiles = {exe + "/photo", exe + "/" WLTRS_LIBRARY};
    gFilesSet = true;
  }
  return gFiles;
}

char16_t TypeOf(const uint8_t* card) { return static_cast<char16_t>(card[kTypeOffset] | (card[kTypeOffset + 1] << 8)); }

// The UCS-2 characters of text bytes [begin, end) in UTF-8, blanks kept.
std::string Slice(const uint8_t* card, size_t begin, size_t end) {
  char16_t units[kCardTextSize / 2 + 1] = {};
  for (size_t i = begin, k = 0; i + 2 <= end && i + 2 <= kCardTextSize; i += 2, ++k)
    units[k] = static_cast<char16_t>(card[i] | (card[i + 1] << 8));
  char out[256];
  return Utf16ToUtf8(units, out) ? std::string(out) : std::string();
}

enum class Kind : uint8_t { Type, Text, Nation, Feature1, Feature2, Position1, Position2 };
struct Key {
  const char* name;
  Kind kind;
  uint16_t begin = 0;  // text bytes [begin, end)
  uint16_t end = 0;
};

constexpr Key kFingerKeys[] = {
    {"Feature1", Kind::Feature1},
    {"Feature2", Kind::Feature2},
    {"FingerPosition1", Kind::Position1},
    {"FingerPosition2", Kind::Position2},
};
constexpr Key kResidentKeys[] = {
    {"CardType", Kind::Type},     {"Name", Kind::Text, 0, 30},          {"Sex", Kind::Text, 30, 32},
    {"Nation", Kind::Nation},     {"Birthday", Kind::Text, 36, 52},     {"Address", Kind::Text, 52, 122},
    {"ID", Kind::Text, 122, 158}, {"Department", Kind::Text, 158, 188}, {"ValidDate", Kind::Text, 188, 220},
    {"Reserve", Kind::Nation},
};
constexpr Key kPermitKeys[] = {
    {"CardType", Kind::Type},
    {"Name", Kind::Text, 0, 30},
    {"Sex", Kind::Text, 30, 32},
    {"Birthday", Kind::Text, 36, 52},
    {"Address", Kind::Text, 52, 122},
    {"ID", Kind::Text, 122, 158},
    {"Department", Kind::Text, 158, 188},
    {"ValidDate", Kind::Text, 188, 220},
    {"PassNo", Kind::Text, 220, 238},
    {"IssuesNum", Kind::Text, 238, 242},
};
constexpr Key kForeignKeys[] = {
    {"CardType", Kind::Type},
    {"Name", Kind::Text, 158, 188},
    {"Sex", Kind::Text, 120, 122},
    {"Birthday", Kind::Text, 220, 236},
    {"ID", Kind::Text, 122, 152},
    {"Department", Kind::Text, 240, 248},
    {"ValidDate", Kind::Text, 188, 220},
    {"EngName", Kind::Text, 0, 120},
    {"CountryCode", Kind::Text, 152, 158},
    {"Version", Kind::Text, 236, 240},
};

std::string Value(const Key& key, const uint8_t* card, bool withFingers) {
  const uint8_t* f1 = card + kFeature1Offset;
  const uint8_t* f2 = card + kFeature2Offset;
  switch (key.kind) {
    case Kind::Type:
      return Slice(card, kTypeOffset, kTypeOffset + 2);
    case Kind::Text:
      return Slice(card, key.begin, key.end);
    case Kind::Nation:
      return std::string(qv::card::NationName(ReadInteger(Slice(card, 32, 36))));
    case Kind::Feature1:
      return withFingers ? Base64Text(f1, kCardFeatureSize) : std::string();
    case Kind::Feature2:
      return withFingers ? Base64Text(f2, kCardFeatureSize) : std::string();
    case Kind::Position1:
      return withFingers ? std::to_string(f1[5]) : std::string();
    case Kind::Position2:
      return withFingers ? std::to_string(f2[5]) : std::string();
  }
  return {};
}

template <size_t N>
std::string CardJson(const Key (&keys)[N], const uint8_t* card, bool withFingers) {
  json_object* object = json_object_new_object();
  auto add = [&](const Key& key) {
    std::string v = Value(key, card, withFingers);
    json_object_object_add(object, key.name, json_object_new_string_len(v.data(), static_cast<int>(v.size())));
  };
  for (const Key& key : keys) add(key);
  for (const Key& key : kFingerKeys) add(key);
  std::string text = json_object_to_json_string(object);
  json_object_put(object);
  return text;
}

// Writes the photo to photo.wlt: 0, or -1.
int WritePhotoFile(const CardFiles& files, const uint8_t* photo) {
  // Only a real folder of ours that no one else can write will do.
  if (!qv::fs::PrivateDirectory(files.photoDirectory)) return -1;
  std::string path = files.photoDirectory + "/photo.wlt";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return -1;
  }
  return WriteWltFile(photo, fd);
}

std::string BmpPath(const CardFiles& files) { return files.photoDirectory + "/" WLTRS_BMP_NAME; }

// photo.wlt written and decoded into photo.bmp: 0, -1 or -2.
int DecodePhoto(const CardFiles& files, const uint8_t* photo) {
  if (WritePhotoFile(files, photo) != 0) return kPhotoNotWritten;
  // An earlier card's picture (a decoder that failed after writing, a service
  // stopped before its delete) must never pass for this one's: it goes before
  // the decode, and only a picture the decoder writes counts.
  std::error_code gone;
  std::filesystem::remove(BmpPath(files), gone);
  if (gone) return kPhotoNotWritten;
  if (DecodeWltPhoto(files.decoderPath, files.photoDirectory + "/photo.wlt") != 0 ||
      !qv::fs::IsRegularFile(BmpPath(files))) {
    std::filesystem::remove(BmpPath(files), gone);
    return kPhotoNotDecoded;
  }
  return kResultOk;
}

void DeleteBmp(const CardFiles& files) {
  std::this_thread::sleep_for(kBeforeDelete);
  ::unlink(BmpPath(files).c_str());
}

// Copies photo.bmp to the page's path, replacing a regular file there. The
// page names the path, so only the safe form: an absolute path with no link
// in it, and a regular file (a pipe or device would hold the card lock) of
// our own with no other name, left readable by our user alone: the photo is
// a person's.
bool CopyBmp(const CardFiles& files, const std::string& target) {
  std::vector<uint8_t> bmp;
  if (qv::fs::ReadRegularFile(BmpPath(files), kMaxBmpCopy, bmp, qv::fs::kNoFollow) != qv::fs::ReadStatus::kOk)
    return false;
  return qv::fs::WriteRegularFile(target, bmp.data(), bmp.size(), qv::fs::kNoLinks | qv::fs::kOwnOnly);
}

}  // namespace

void SetCardFiles(std::string photoDirectory, std::string decoderPath) {
  std::lock_guard<std::mutex> lock(gFilesLock);
  gFiles = {std::move(photoDirectory), std::move(decoderPath)};
  gFilesSet = true;
}

int WriteWltFile(const uint8_t* photo, int fd) {
  bool ok = WriteAll(fd, photo, kWltSize);
  if (::close(fd) != 0) ok = false;
  return ok ? 0 : -1;
}

int DecodeWltPhoto(const std::string& decoderPath, const std::string& wltPath) {
  void* lib = qv::lib::LoadByPath(decoderPath);
  if (!lib) return -1;
  auto getBmp = reinterpret_cast<GetBmpFn>(qv::lib::Symbol(lib, WLTRS_GET_BMP));
  if (!getBmp) {
    qv::lib::Unload(lib);
    return -2;
  }
  int r = getBmp(wltPath.c_str(), 1);
  qv::lib::Unload(lib);
  return r == 1 ? 0 : -3;
}

int CmdReadCard(const CommandContext& c, std::string& reply) {
  CommandLockHold hold(gCardLock);
  if (!hold) return kBusy;
  std::vector<uint8_t> card(kCardDataSize, 0);
  std::memset(gStore.card, 0, sizeof gStore.card);
  std::memset(gStore.foreign, 0, sizeof gStore.foreign);

  // The set-up's result is not examined, but for the driver's busy answer:
  // the set-up has waited for the reader in vain, and the read would only
  // wait for it again before answering the same.
  int r = c.backends.ravikSetup(0, 4);
  if (r == RAVIK_BUSY) return r;
  r = c.backends.ravikReadCard(0, kReadTimeoutMs, card.data());
  if (r != 0 && r != RAVIK_READ_OK_ALSO) return r;

  char16_t type = TypeOf(card.data());
  gStore.type = type;
  if (type == kResident || type == kPermit) {
    std::memcpy(gStore.card, card.data(), kCardDataSize);
    bool withFingers = card[kFeature1Offset] == 'C';
    reply = type == kResident ? CardJson(kResidentKeys, card.data(), withFingers)
                              : CardJson(kPermitKeys, card.data(), withFingers);
  } else if (type == kForeign) {
    std::memcpy(gStore.foreign, card.data(), kForeignCopySize);
    reply = CardJson(kForeignKeys, card.data(), false);
  }

  const uint8_t* photo = (type == kForeign ? gStore.foreign : gStore.card) + kWltOffset;
  CardFiles files = Files();
  r = DecodePhoto(files, photo);
  if (r != 0) return r;
  // Without a path the page wants no copy.
  const std::string& target = c.request.data;
  const bool copied = target.empty() || CopyBmp(files, target);
  DeleteBmp(files);
  return copied ? kResultOk : kPhotoNotWritten;
}

int CmdGetPhoto(const CommandContext&, std::string& reply) {
  CommandLockHold hold(gCardLock);
  if (!hold) return kBusy;
  const uint8_t* photo = (gStore.type == kForeign ? gStore.foreign : gStore.card) + kWltOffset;
  CardFiles files = Files();
  int r = DecodePhoto(files, photo);
  if (r != 0) return r;

  int fd = ::open(BmpPath(files).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return kPhotoNotReadable;
  std::vector<uint8_t> bmp(kIdPhotoBmpSize, 0);
  ReadUpTo(fd, bmp.data(), bmp.size());
  ::close(fd);
  reply = Base64Text(bmp.data(), bmp.size());
  DeleteBmp(files);
  return 0;
}

int CmdReadIDMsg(const CommandContext& c, std::string& reply) {
  uint8_t id[kIdCapacity] = {};
  uint32_t length = kIdCapacity;
  int r = c.backends.ravikGetId(0, id, &length);
  if (r != 0) return r;
  if (length == 0) return 0;
  // The first eight bytes whatever the length: the rest of the buffer is zero.
  HexDump(kIdDumpBytes, reply, id);
  return 0;
}

}  // namespace selvane
