/*
 * Reads an identity card through the reader and keeps its fields as GBK text in one info
 * structure. A full read holds the reader, switches its mode on, repeats find, select and read
 * until a reply can be taken, something fails or time runs out, and switches the mode off again.
 * The reply is split into text, photo and fingerprints, and the text is cut by one of three
 * layouts. A full read that fails leaves info cleared. Decoding the photo is a separate step that
 * works through files in the library's own directory.
 */
#include "id_card.h"

#include <dlfcn.h>
#include <iconv.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/device.h"
#include "platform/files.h"
#include "transport.h"
#include "wltrs.h"

namespace nymbra {

namespace {

struct Field {
  size_t from, to;
  bool trim;
  char* out;
  size_t capacity;
};

// The capacity comes from the array's type, so a layout row cannot give a size that differs from
// its member's.
template <size_t N>
Field F(size_t from, size_t to, bool trim, char (&out)[N]) {
  return {from, to, trim, out, N};
}

}  // namespace

std::string FieldToGbk(const uint8_t* text, size_t from, size_t to, bool trim, size_t capacity) {
  std::vector<char16_t> units;
  for (size_t i = from; i + 1 < to; i += 2) {
    char16_t u = static_cast<char16_t>(text[i] | text[i + 1] << 8);
    // A zero unit ends the field, whatever stands behind it.
    if (u == 0) break;
    units.push_back(u);
  }
  // Blanks only pad a field; a name may hold blanks between its words.
  if (trim)
    while (!units.empty() && units.back() == u' ') units.pop_back();
  if (units.empty()) return {};
  for (char16_t u : units)
    if (u >= 0xD800 && u <= 0xDFFF) return {};  // not UCS-2
  iconv_t cd = iconv_open("GBK", "UTF-16LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::vector<uint8_t> in;
  for (char16_t u : units) {
    in.push_back(static_cast<uint8_t>(u));
    in.push_back(static_cast<uint8_t>(u >> 8));
  }
  // GBK needs at most two bytes for a UCS-2 character, so the output cannot run out of room.
  std::string out(units.size() * 2 + 4, '\0');
  char* ip = reinterpret_cast<char*>(in.data());
  size_t il = in.size();
  char* op = out.data();
  size_t ol = out.size();
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || il != 0) return {};
  out.resize(out.size() - ol);
  // One byte stays for the terminator: 15 characters of a name make at most 30 bytes and fit
  // name[31]. A longer text is refused whole, since a cut could split a two-byte character.
  if (out.size() + 1 > capacity) return {};
  return out;
}

std::string Utf8ToGbk(std::string_view utf8) {
  if (utf8.empty()) return {};
  iconv_t cd = iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  // GBK is never longer than UTF-8: ASCII takes one byte in both, other characters two against two
  // or more.
  std::string in(utf8), out(utf8.size() + 4, '\0');
  char* ip = in.data();
  size_t il = in.size();
  char* op = out.data();
  size_t ol = out.size();
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || il != 0) return {};
  out.resize(out.size() - ol);
  return out;
}

// Unlike a plain memset before destruction, explicit_bzero is not optimized away.
void CIDCardModule::Clear() { explicit_bzero(&info, sizeof info); }

int CIDCardModule::TakeReadReply(const uint8_t* data, size_t n) {
  if (n < 6) return kNoTextOrPhoto;
  // For example 01 00 04 00 00 00 announces 256 text bytes, 1024 photo bytes and no fingerprints,
  // so n must be at least 1286.
  size_t tlen = static_cast<size_t>(data[0]) << 8 | data[1];
  size_t plen = static_cast<size_t>(data[2]) << 8 | data[3];
  size_t flen = static_cast<size_t>(data[4]) << 8 | data[5];
  // The blocks must lie inside the reply.
  if (tlen == 0 || plen == 0 || 6 + tlen + plen + flen > n) return kNoTextOrPhoto;
  info.textLength = static_cast<uint16_t>(tlen);
  info.photoLength = static_cast<uint16_t>(plen);
  info.fingerLength = static_cast<uint16_t>(flen);
  // Zeroed first, so a short text block leaves its missing fields empty; text past 256 bytes is
  // ignored.
  uint8_t text[kCardText] = {};
  std::memcpy(text, data + 6, std::min(tlen, kCardText));

  // The type must be known before any other field is cut, because the layouts share bytes: 0 to 30
  // is the name in one and part of englishName in another.
  std::string type = FieldToGbk(text, 248, 250, false, sizeof info.cardType);
  std::strncpy(info.cardType, type.c_str(), sizeof info.cardType - 1);
  std::vector<Field> fields;
  if (type == "I") {
    fields = {
        F(0, 120, true, info.englishName),    F(120, 122, false, info.sex),     F(122, 152, true, info.id),
        F(152, 158, false, info.nationality), F(158, 188, true, info.name),     F(188, 204, true, info.startDate),
        F(204, 220, true, info.endDate),      F(220, 236, false, info.birth),   F(236, 240, false, info.cardVersion),
        F(240, 248, true, info.department),   F(250, 256, false, info.reserved)};
  } else {
    fields = {F(0, 30, true, info.name),         F(30, 32, false, info.sex),     F(36, 52, false, info.birth),
              F(52, 122, true, info.address),    F(122, 158, true, info.id),     F(158, 188, true, info.department),
              F(188, 204, true, info.startDate), F(204, 220, true, info.endDate)};
    if (type == "J") {
      fields.push_back(F(220, 238, true, info.passNumber));
      fields.push_back(F(238, 242, true, info.issueCount));
    } else {
      fields.push_back(F(32, 36, false, info.nation));
    }
  }
  // Members outside the chosen layout are not written here; they are empty only because ReadIdCard
  // clears info before reading.
  for (const Field& f : fields) {
    std::string gbk = FieldToGbk(text, f.from, f.to, f.trim, f.capacity);
    std::memcpy(f.out, gbk.c_str(), gbk.size() + 1);
  }
  explicit_bzero(text, sizeof text);
  // The copies stop at the array sizes, while photoLength and fingerLength keep the announced
  // sizes.
  std::memcpy(info.photo, data + 6 + tlen, std::min<size_t>(plen, sizeof info.photo));
  std::memcpy(info.finger, data + 6 + tlen + plen, std::min<size_t>(flen, sizeof info.finger));
  return 0;
}

// A result of 1 means that the reader answered with a status other than success; ReadIdCard tries
// again on that alone and ends on every other result.
int CIDCardModule::ReadBaseInfo() {
  std::vector<uint8_t> reply(kInputReport);
  uint8_t sw[3] = {};
  uint16_t len = static_cast<uint16_t>(reply.size());
  int r = Transact(kReadBaseInfo, 0, nullptr, sw, &len, reply.data());
  if (r != kOk) return r;
  if (sw[2] != kSwSuccess) return 1;
  r = TakeReadReply(reply.data(), len);
  // The raw reply holds the same personal data as info, so it is wiped before its memory is freed.
  explicit_bzero(reply.data(), reply.size());
  return r;
}

int CIDCardModule::ReadIdCard(int port, int64_t timeoutMs) {
  if (port != 0) {
    Clear();
    return kBadPort;
  }
  // From the reader mode 01 to its 00 no one else gets in.
  ReaderHold hold;
  Clear();
  // Only a reader held by someone else ends here. With no reader at all, the next command fails
  // and the result is kModeFailed.
  if (hold.busy()) return kOpenFailed;
  uint8_t on = 1, off = 0;
  uint8_t sw[3] = {};
  if (Transact(kReaderMode, 1, &on, sw, nullptr, nullptr) != kOk || sw[2] != kSwSuccess) return kModeFailed;
  int result = 0;
  uint8_t samId[64];
  uint16_t samLen = sizeof samId;
  if (Transact(kSamId, 0, nullptr, sw, &samLen, samId) != kOk || sw[2] != kSwSuccess) {
    result = kSamIdFailed;
  } else {
    int64_t start = qv::dev::SteadyMs();
    for (;;) {
      qv::dev::SleepMs(10);
      // Checked before each round, so a time-out of 0 ends without asking for a card, and a round
      // already begun is not cut short.
      if (qv::dev::SteadyMs() - start >= timeoutMs) {
        result = kReadTimeout;
        break;
      }
      // The status of find and select is not asked for; only a transport failure ends the loop
      // here, and the status of the read decides about another round.
      if (Transact(kFindIdCard, 0, nullptr, nullptr, nullptr, nullptr) != kOk) {
        result = kFindFailed;
        break;
      }
      if (Transact(kSelectIdCard, 0, nullptr, nullptr, nullptr, nullptr) != kOk) {
        result = kSelectFailed;
        break;
      }
      int r = ReadBaseInfo();
      if (r == 1) continue;
      result = r;
      break;
    }
  }
  // Reached on every path once the mode is on. Its own result is ignored so that it cannot replace
  // that of the read.
  Transact(kReaderMode, 1, &off, nullptr, nullptr, nullptr);
  if (result != 0) Clear();
  return result;
}

CIDCardModule& IdCardModule() {
  static CIDCardModule m;
  return m;
}

const std::string& LibraryDirectory() {
  static const std::string dir = [] {
    Dl_info dl{};
    // The address of this very function leads to the file it was loaded from, whatever the current
    // directory is.
    if (!dladdr(reinterpret_cast<void*>(&LibraryDirectory), &dl) || !dl.dli_fname) return std::string();
    std::string path = dl.dli_fname;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash > 300) return std::string();
    return path.substr(0, slash);
  }();
  return dir;
}

// photo must point to at least WLTRS_WLT_SIZE bytes, whatever length the card announced.
int DecodePhoto(const uint8_t* photo, std::string& path) {
  path.clear();
  const std::string& dir = LibraryDirectory();
  if (dir.empty()) return -1;
  std::string wlt = dir + "/photo.wlt";
  std::string bmp = dir + "/" + WLTRS_BMP_NAME;
  // An earlier card's picture must never pass for this one's: it goes
  // before the decode, and only a picture the decoder writes counts.
  std::error_code gone;
  // Removing a file that does not exist sets no error, so a first decode passes.
  std::filesystem::remove(bmp, gone);
  if (gone) return -1;
  // Never through a planted link; a person's photo is for this user only.
  if (!qv::fs::WriteRegularFile(wlt, photo, WLTRS_WLT_SIZE, qv::fs::kNoFollow)) return -1;
  std::string decoder = dir + "/" + WLTRS_LIBRARY;  // absolute: never a search path
  void* lib = qv::lib::LoadByPath(decoder);
  if (!lib) return -2;
  auto getBmp = reinterpret_cast<GetBmpFn>(qv::lib::Symbol(lib, WLTRS_GET_BMP));
  if (!getBmp) {
    qv::lib::Unload(lib);
    return -2;
  }
  int r = getBmp(wlt.c_str(), 1);
  qv::lib::Unload(lib);
  if (r != 1 || !qv::fs::IsRegularFile(bmp)) return -3;
  path = bmp;
  return 0;
}

}  // namespace nymbra
