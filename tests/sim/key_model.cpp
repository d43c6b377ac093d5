/*
 * Simulates a USB key in memory: commands arrive as bytes, run against stored applications, files,
 * containers and certificates, and leave as data with a status word. On the HID path hostReport
 * gathers packets per source until one carries sequence 0xFFFF, processLocked runs the joined
 * command, and queueAnswer cuts the answer into reports that nextReport or takeAll hand out.
 * scsiCommand and process skip the packets and pass the command straight on. One non-recursive
 * mutex, m_, guards the state: the public calls that run commands take it, so processLocked and
 * queueAnswer must be called with it held and must not take it again. stateText and loadText turn
 * the stored state into lines of text and back.
 */
#include "key_model.h"
#include "key_sensor.h"

#include "key_bytes.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace sim {

namespace {

constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kNotLoggedIn = 0x6982;
constexpr uint16_t kBadParam = 0x6A80;
constexpr uint16_t kNoRoom = 0x6A84;
constexpr uint16_t kBadHandle = 0x6A88;
constexpr uint16_t kAppExists = 0x6A89;
constexpr uint16_t kNoApp = 0x6A8B;
// Answers both a container that already exists on create and one that is missing on use.
constexpr uint16_t kObject = 0x6A94;
constexpr uint16_t kFileExists = 0x6A92;
constexpr uint16_t kNoFile = 0x6A93;
constexpr uint16_t kNoCert = 0x6A96;
constexpr uint16_t kFileRange = 0x6B00;
constexpr uint16_t kNoIns = 0x6D00;

// Header, then nothing; a three-byte Le; or a three-byte Lc, the data and an
// optional two-byte Le.
bool Parse(const std::vector<uint8_t>& b, KeyApdu* a) {
  if (b.size() < 4) return false;
  a->cla = b[0];
  a->ins = b[1];
  a->p1 = b[2];
  a->p2 = b[3];
  size_t rest = b.size() - 4;
  if (rest == 0) return true;
  // Lengths come only in the three-byte form with a leading zero, so one or two bytes after the
  // header cannot be valid.
  if (b[4] != 0 || rest < 3) return false;
  size_t n = static_cast<size_t>(b[5] << 8 | b[6]);
  if (rest == 3) {  // a three-byte Le, or an empty Lc
    a->hasLe = true;
    a->le = static_cast<uint16_t>(n);
    return true;
  }
  // With Lc 00 00 50 the data is 80 bytes, so 83 bytes must follow the header, or 85 with a
  // two-byte Le. Anything else is refused before the data is copied.
  if (rest != 3 + n && rest != 3 + n + 2) return false;
  a->data.assign(b.begin() + 7, b.begin() + 7 + static_cast<long>(n));
  if (rest == 3 + n + 2) {
    a->hasLe = true;
    a->le = static_cast<uint16_t>(b[7 + n] << 8 | b[8 + n]);
  }
  return true;
}

// Least significant byte first: 10 00 00 00 gives 0x10, the bit Allowed tests for the user.
uint32_t U32Le(const uint8_t* p) {
  return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 |
         p[0];
}
// Stops at the first zero or after n bytes, so a fixed field filled to its end needs no
// terminator.
std::string Text(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n)); }

}  // namespace

// Reads exactly 16 bytes, so a shorter PIN must be padded beforehand. SHA-1 gives 20 bytes, of
// which the last four are dropped, and the full digest is wiped from the stack.
std::array<uint8_t, 16> PinKey(const uint8_t* pin16) {
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(pin16, 16, digest);
  std::array<uint8_t, 16> key{};
  std::memcpy(key.data(), digest, 16);
  OPENSSL_cleanse(digest, sizeof digest);
  return key;
}

namespace {

// Each name ends in a zero and one more zero ends the list: "A" and "BC" become 41 00 42 43 00 00.
// An empty list gives no bytes at all, not a lone zero.
std::vector<uint8_t> NameList(const std::vector<std::string>& names) {
  std::vector<uint8_t> out;
  if (names.empty()) return out;
  for (const auto& n : names) {
    out.insert(out.end(), n.begin(), n.end());
    out.push_back(0);
  }
  out.push_back(0);
  return out;
}

// GM/T rights: anyone, the user or the administrator once logged in; never.
bool Allowed(const KeyApp& a, uint32_t rights) {
  // Tested before the bits, because 0xFF also contains 0x10 and 0x01 and must not ask for a login.
  // Rights of 0x11 admit either login, and 0 admits nobody.
  if ((rights & 0xFF) == 0xFF) return true;
  return ((rights & 0x10) && a.userIn) || ((rights & 0x01) && a.adminIn);
}

}  // namespace

KeyModel::KeyModel() = default;

// Applications are keyed by name, so finding one by its handle walks the map. No lock is taken
// here; processLocked calls it with m_ held. The pointer stays good until that application is
// erased or the map replaced.
KeyApp* KeyModel::appById(uint16_t id) {
  for (auto& [name, a] : apps)
    if (a.id == id) return &a;
  return nullptr;
}

// Container ids are counted separately in each application, so the same id can occur in two of
// them and means something only together with its application.
KeyContainer* KeyModel::container(KeyApp& a, uint16_t id) {
  for (auto& [name, c] : a.containers)
    if (c.id == id) return &c;
  return nullptr;
}

std::vector<uint8_t> KeyModel::process(const std::vector<uint8_t>& apdu) {
  std::lock_guard<std::mutex> lock(m_);
  return processLocked(apdu);
}

// Runs one command with m_ already held. Injected answers come first, then the sensor, then the
// key's own commands.
std::vector<uint8_t> KeyModel::processLocked(const std::vector<uint8_t>& bytes) {
  KeyApdu c;
  if (!Parse(bytes, &c)) return Answer(kWrongLength);
  // Points at the caller's bytes, so it may be used only while this call lasts.
  c.raw = &bytes;
  // A whole forced answer wins over a forced status word, and both return before the command runs,
  // so the key's state stays unchanged.
  if (auto it = answerFor.find(c.ins); it != answerFor.end()) return it->second;
  if (auto it = statusFor.find(c.ins); it != statusFor.end()) return Answer(it->second);
  // The sensor sees each command before the switch does; an empty result means it did not take it.
  if (sensor)
    if (auto a = sensor->command(c.ins, c.data); !a.empty()) return a;
  const auto& d = c.data;
  // Gives null both for data too short to hold a handle and for an unknown handle, so callers
  // answer kBadHandle in either case.
  auto appOf = [&](size_t at) -> KeyApp* { return d.size() >= at + 2 ? appById(U16(&d[at])) : nullptr; };
  switch (c.ins) {
    case 0x20: {  // create application
      // Layout: name 32 bytes, administrator PIN 16, its tries 4, user PIN 16, its tries 4, file
      // creation rights 4. That puts the fields at 0, 32, 48, 52, 68 and 72; the last four bytes
      // are not read.
      if (d.size() != 80) return Answer(kWrongLength);
      if (!deviceAuthenticated) return Answer(kNotLoggedIn);
      std::string name = Text(&d[0], 32);
      if (name.empty()) return Answer(kBadParam);
      if (apps.count(name)) return Answer(kAppExists);
      if (apps.size() >= kMaxApps) return Answer(kNoRoom);
      KeyApp a;
      // The counter moves on even after deletions, so a handle kept from a deleted application
      // does not at once name a new one.
      a.id = nextApp_++;
      a.adminPinKey = PinKey(&d[32]);
      a.adminMax = a.adminLeft = U32(&d[48]);
      a.userPinKey = PinKey(&d[52]);
      a.userMax = a.userLeft = U32(&d[68]);
      a.createFileRights = U32(&d[72]);
      apps[name] = std::move(a);
      return Answer(kOk);
    }
    case 0x22: {  // list applications
      std::vector<std::string> names;
      for (auto& [n, a] : apps) names.push_back(n);
      return names.empty() ? Answer(kNoApp) : Answer(kOk, NameList(names));
    }
    case 0x24: {  // delete application
      if (!deviceAuthenticated) return Answer(kNotLoggedIn);
      // The whole data is the name, with or without a closing zero. The application's files and
      // containers go with it.
      return apps.erase(Text(d.data(), d.size())) ? Answer(kOk) : Answer(kNoApp);
    }
    // Answers the file count, both retry limits as single bytes, the container count and the
    // handle later commands must send. Nothing changes in the key, so opening twice gives the same
    // handle.
    case 0x26: {  // open application
      auto it = apps.find(Text(d.data(), d.size()));
      if (it == apps.end()) return Answer(kNoApp);
      std::vector<uint8_t> out;
      Put32(out, static_cast<uint32_t>(it->second.files.size()));
      out.push_back(static_cast<uint8_t>(it->second.adminMax));
      out.push_back(static_cast<uint8_t>(it->second.userMax));
      Put16(out, static_cast<uint16_t>(it->second.containers.size()));
      Put16(out, it->second.id);
      return Answer(kOk, out);
    }
    // Create (0x30), delete (0x32), list (0x34) and describe (0x36) a file. These take the
    // application handle from P1 and P2, while reading and writing carry it in the data.
    case 0x30: case 0x32: case 0x34: case 0x36: {
      KeyApp* a = appById(static_cast<uint16_t>(c.p1 << 8 | c.p2));
      if (!a) return Answer(kBadHandle);
      if (c.ins == 0x34) {
        std::vector<std::string> names;
        for (auto& [n, f] : a->files) names.push_back(n);
        return Answer(kOk, NameList(names));
      }
      if (c.ins == 0x30) {
        if (d.size() != 44) return Answer(kWrongLength);
        std::string name = Text(&d[0], 32);
        // Comes before the rights check, so a name in use answers kFileExists even to a host that
        // may not create files.
        if (a->files.count(name)) return Answer(kFileExists);
        if (!Allowed(*a, a->createFileRights)) return Answer(kNotLoggedIn);
        KeyFile f;
        f.size = U32(&d[32]);
        // Reads and writes carry 16-bit offsets and lengths; the limit also bounds the zero-filled
        // buffer made below.
        if (f.size > 0xFFFF) return Answer(kNoRoom);
        f.readRights = U32Le(&d[36]);
        f.writeRights = U32Le(&d[40]);
        f.data.assign(f.size, 0);
        a->files[name] = std::move(f);
        return Answer(kOk);
      }
      auto it = a->files.find(Text(d.data(), d.size()));
      if (it == a->files.end()) return Answer(kNoFile);
      if (c.ins == 0x32) {
        if (!Allowed(*a, it->second.writeRights)) return Answer(kNotLoggedIn);
        a->files.erase(it);
        return Answer(kOk);
      }
      std::vector<uint8_t> out;
      Put32(out, it->second.size);
      // Undoes U32Le, so the host gets the rights bytes back in the order it sent them.
      for (uint32_t r : {it->second.readRights, it->second.writeRights})
        for (int s = 0; s < 32; s += 8) out.push_back(static_cast<uint8_t>(r >> s));
      return Answer(kOk, out);
    }
    case 0x38: {  // read file
      if (d.size() != 40) return Answer(kWrongLength);
      KeyApp* a = appOf(0);
      if (!a) return Answer(kBadHandle);
      // Data is handle, offset, size and name length, two bytes each, then a 32-byte name field.
      // The name length comes from the host, so it is capped at the field's size.
      uint16_t off = U16(&d[2]), size = U16(&d[4]), nameLength = U16(&d[6]);
      auto it = a->files.find(Text(&d[8], std::min<size_t>(nameLength, 32)));
      if (it == a->files.end()) return Answer(kNoFile);
      if (!Allowed(*a, it->second.readRights)) return Answer(kNotLoggedIn);
      // A range may end exactly at the file's end: with 10 bytes stored, offset 4 and size 6 pass,
      // size 7 does not.
      if (size_t(off) + size > it->second.size) return Answer(kFileRange);
      return Answer(kOk, std::vector<uint8_t>(it->second.data.begin() + off, it->second.data.begin() + off + size));
    }
    case 0x3A: {  // write file
      if (d.size() < 8) return Answer(kWrongLength);
      KeyApp* a = appOf(0);
      if (!a) return Answer(kBadHandle);
      uint16_t off = U16(&d[2]), nameLength = U16(&d[4]);
      // The name's length decides where the data length sits, so this makes sure that field is
      // present before it is read. With a 3-byte name and 5 bytes of data, the length is at 9, the
      // data at 11 and the whole is 16 bytes.
      if (d.size() < 6u + nameLength + 2) return Answer(kWrongLength);
      uint16_t n = U16(&d[6 + nameLength]);
      if (d.size() != 8u + nameLength + n) return Answer(kWrongLength);
      auto it = a->files.find(Text(&d[6], nameLength));
      if (it == a->files.end()) return Answer(kNoFile);
      if (!Allowed(*a, it->second.writeRights)) return Answer(kNotLoggedIn);
      // A write never enlarges a file; its size is fixed at creation.
      if (size_t(off) + n > it->second.size) return Answer(kFileRange);
      std::copy(d.begin() + 8 + nameLength, d.end(), it->second.data.begin() + off);
      return Answer(kOk);
    }
    // Create (0x40), open (0x42), list (0x46), delete (0x48) and describe (0x4A) a container.
    case 0x40: case 0x42: case 0x46: case 0x48: case 0x4A: {
      KeyApp* a = appOf(0);
      if (!a) return Answer(kBadHandle);
      if (c.ins == 0x46) {
        std::vector<std::string> names;
        for (auto& [n, k] : a->containers) names.push_back(n);
        return Answer(kOk, NameList(names));
      }
      std::string name = Text(&d[2], d.size() - 2);
      if (name.empty() || name.size() > 64) return Answer(kBadParam);
      auto it = a->containers.find(name);
      // Create needs the name to be free, the others need it to exist. After this, it points at a
      // container in both cases, and create ends like open by answering its id.
      if (c.ins == 0x40) {
        if (it != a->containers.end()) return Answer(kObject);
        KeyContainer k;
        k.id = a->nextContainer++;
        it = a->containers.emplace(name, std::move(k)).first;
      } else if (it == a->containers.end()) {
        return Answer(kObject);
      }
      std::vector<uint8_t> out;
      if (c.ins == 0x48) {
        a->containers.erase(it);
        return Answer(kOk);
      }
      if (c.ins == 0x4A) {
        // Eleven bytes: the type, a flag for each certificate, and eight zeros.
        out.assign(11, 0);
        out[0] = it->second.type;
        out[1] = it->second.signCert ? 1 : 0;
        out[2] = it->second.exchangeCert ? 1 : 0;
        return Answer(kOk, out);
      }
      Put16(out, it->second.id);
      return Answer(kOk, out);
    }
    case 0x4C: {  // import certificate
      if (d.size() < 9) return Answer(kWrongLength);
      KeyApp* a = appOf(0);
      if (!a) return Answer(kBadHandle);
      KeyContainer* k = container(*a, U16(&d[2]));
      if (!k) return Answer(kObject);
      // The length at 5 must cover exactly what follows the nine leading bytes. Byte 4 picks the
      // signature certificate when nonzero, else the exchange one, and an earlier certificate is
      // replaced.
      if (U32(&d[5]) != d.size() - 9) return Answer(kWrongLength);
      (d[4] ? k->signCert : k->exchangeCert) = std::vector<uint8_t>(d.begin() + 9, d.end());
      return Answer(kOk);
    }
    case 0x4E: {  // export certificate
      if (d.size() != 4) return Answer(kWrongLength);
      KeyApp* a = appOf(0);
      if (!a) return Answer(kBadHandle);
      KeyContainer* k = container(*a, U16(&d[2]));
      if (!k) return Answer(kObject);
      // Here P1 chooses the certificate, where import uses a data byte.
      auto& cert = c.p1 ? k->signCert : k->exchangeCert;
      if (!cert) return Answer(kNoCert);
      std::vector<uint8_t> out;
      Put32(out, static_cast<uint32_t>(cert->size()));
      out.insert(out.end(), cert->begin(), cert->end());
      return Answer(kOk, out);
    }
    default:
      return processCrypto(c);
  }
}

// ---- HID packets ----

bool KeyModel::hostReport(int source, const uint8_t* report, size_t n, int timeoutMs) {
  // False means only that the write itself failed. A malformed packet is noted in violations_ and
  // still returns true, as the host's write went through.
  std::lock_guard<std::mutex> lock(m_);
  if (hid.writeFails) return false;
  if (n != reportLength || report[0] != 0) {
    violations_.push_back("report of " + std::to_string(n) + " bytes, id " + std::to_string(report[0]));
    return true;
  }
  const uint8_t* p = report + 1;
  if (p[0] != 0x99) {
    violations_.push_back("request packet without lead byte 0x99");
    return true;
  }
  // Another source with packets waiting has started a command and not finished it.
  for (auto& [other, pend] : partial_)
    if (other != source && !pend.entry.packets.empty())
      violations_.push_back("packets of two commands interleave");
  uint16_t seq = static_cast<uint16_t>(p[1] | p[2] << 8);
  size_t len = static_cast<size_t>(p[3] | p[4] << 8);
  Pending& pend = partial_[source];
  if (pend.entry.packets.empty()) {
    // Only the first packet's time-out is logged. Clearing the flag lets nextReport record the
    // read time-out of this new command.
    pend.entry.sendTimeoutMs = timeoutMs;
    readTimeoutLogged_[source] = false;
  }
  pend.entry.packets.emplace_back(report, report + n);
  // The last packet carries 0xFFFF in place of its number, so its position cannot be checked. A
  // wrong number is noted, but the data is still joined in order of arrival.
  if (seq != 0xFFFF && seq != pend.nextSeq) violations_.push_back("request sequence out of order");
  // Report id, lead byte, sequence and length take 6 bytes, which leaves 59 in a 65-byte report.
  // Cutting the length keeps the copy below inside the report.
  if (len > reportLength - 6u) {
    violations_.push_back("request packet length past the report");
    len = reportLength - 6u;
  }
  pend.apdu.insert(pend.apdu.end(), p + 5, p + 5 + len);
  ++pend.nextSeq;
  if (seq != 0xFFFF) return true;
  // pend refers into partial_, so its contents are moved out before the erase destroys it.
  KeyLogEntry e = std::move(pend.entry);
  e.source = source;
  e.apdu = std::move(pend.apdu);
  partial_.erase(source);
  e.answer = processLocked(e.apdu);
  // A dropped answer still ran: the key's state has changed and the log holds the answer, only the
  // reports are missing.
  if (!hid.dropAnswer) queueAnswer(source, e.answer);
  log_.push_back(std::move(e));
  return true;
}

void KeyModel::queueAnswer(int source, const std::vector<uint8_t>& answer) {
  const size_t per = reportLength - 6u;
  auto& q = out_[source];
  // Rounds up: with 59 bytes per packet, 59 bytes need one packet and 60 need two. An empty answer
  // still sends one.
  size_t packets = std::max<size_t>(1, (answer.size() + per - 1) / per);
  if (hid.endless) packets = static_cast<size_t>(hid.endless);
  // A single packet would be the last and carry 0xFFFF, so a wrong first sequence shows only with
  // two or more.
  if (hid.firstSeqOne) packets = std::max<size_t>(packets, 2);
  for (size_t i = 0; i < packets; ++i) {
    std::vector<uint8_t> r(reportLength - 1u, 0);
    // Packets beyond the answer's end, as the faults can ask for, get length 0 and stay
    // zero-filled.
    size_t from = std::min(answer.size(), i * per);
    size_t len = std::min(per, answer.size() - from);
    bool last = i + 1 == packets && !hid.endless;
    uint16_t seq = last ? 0xFFFF : static_cast<uint16_t>(i + (hid.firstSeqOne ? 1 : 0));
    r[0] = hid.wrongLead ? 0xBA : 0xBB;
    r[1] = static_cast<uint8_t>(seq);
    r[2] = static_cast<uint8_t>(seq >> 8);
    // Only the length field lies here; the bytes copied are still those of the real answer.
    size_t field = hid.lengthPastReport ? per + 1 : len;
    r[3] = static_cast<uint8_t>(field);
    r[4] = static_cast<uint8_t>(field >> 8);
    if (len) std::memcpy(&r[5], answer.data() + from, len);
    if (hid.shortReport) r.pop_back();
    q.push_back(std::move(r));
  }
}

// Queues DE AD with a success status behind whatever already waits for this source. The next
// command's answer then lands after it, so the host reads the stale one first. No log entry is
// made.
void KeyModel::injectStaleAnswer(int source) {
  std::lock_guard<std::mutex> lock(m_);
  bool drop = hid.dropAnswer;
  hid.dropAnswer = false;
  queueAnswer(source, Answer(kOk, {0xDE, 0xAD}));
  hid.dropAnswer = drop;
}

bool KeyModel::nextReport(int source, uint8_t* buf, size_t cap, size_t* n, int timeoutMs) {
  std::lock_guard<std::mutex> lock(m_);
  // Records the time-out of the first read after a command, once, and only if the newest log entry
  // belongs to this source. It comes before the empty check so that a read that gets nothing is
  // logged too.
  if (!readTimeoutLogged_[source] && !log_.empty() && log_.back().source == source) {
    log_.back().recvTimeoutMs = timeoutMs;
    readTimeoutLogged_[source] = true;
  }
  auto& q = out_[source];
  if (q.empty()) return false;
  *n = std::min(cap, q.front().size());
  // A report longer than cap is cut, and the pop discards the rest of it.
  std::memcpy(buf, q.front().data(), *n);
  q.pop_front();
  return true;
}

std::vector<std::vector<uint8_t>> KeyModel::takeAll(int source) {
  std::lock_guard<std::mutex> lock(m_);
  std::vector<std::vector<uint8_t>> out(out_[source].begin(), out_[source].end());
  out_[source].clear();
  return out;
}

// The answer is returned whole, so the HID faults have no effect here. The command block is only
// logged, not interpreted.
std::vector<uint8_t> KeyModel::scsiCommand(const std::vector<uint8_t>& apdu, const std::vector<uint8_t>& cdb,
                                           int timeoutMs) {
  std::lock_guard<std::mutex> lock(m_);
  KeyLogEntry e;
  e.cdb = cdb;
  e.apdu = apdu;
  e.sendTimeoutMs = timeoutMs;
  e.answer = processLocked(apdu);
  log_.push_back(e);
  return e.answer;
}

namespace {

// The state text is split at blanks, so the leading "=" keeps an empty string a readable word;
// "AB" becomes "=4142".
std::string HexWord(const std::string& s) {
  std::string out = "=";  // never empty
  char b[3];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02X", c);
    out += b;
  }
  return out;
}

// Starts past the "=" and takes two digits at a time. std::stoul throws where it finds no hex
// digit, which loadText catches.
std::string UnhexWord(const std::string& w) {
  std::string out;
  for (size_t i = 1; i + 1 < w.size(); i += 2) out += static_cast<char>(std::stoul(w.substr(i, 2), nullptr, 16));
  return out;
}

// Keeps an absent certificate ("-") apart from one that is present but empty ("=").
std::string Blob(const std::optional<std::vector<uint8_t>>& v) {
  return v ? HexWord(std::string(v->begin(), v->end())) : "-";
}

std::optional<std::vector<uint8_t>> Unblob(const std::string& w) {
  if (w == "-") return std::nullopt;
  std::string s = UnhexWord(w);
  return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace

// One line per item, led by its kind. The file and container lines must follow their application's
// line, because loadText adds them to the application read last. Login state is left out.
std::string KeyModel::stateText() const {
  std::lock_guard<std::mutex> lock(m_);
  std::ostringstream o;
  o << "key " << deviceAuthenticated << ' ' << nextApp_ << '\n';
  for (const auto& [name, a] : apps) {
    o << "app " << HexWord(name) << ' ' << a.id << ' '
      << HexWord(std::string(a.adminPinKey.begin(), a.adminPinKey.end())) << ' '
      << HexWord(std::string(a.userPinKey.begin(), a.userPinKey.end())) << ' ' << a.adminMax << ' ' << a.userMax
      << ' ' << a.adminLeft << ' ' << a.userLeft << ' ' << a.createFileRights << ' ' << a.nextContainer << '\n';
    for (const auto& [fn, f] : a.files)
      o << "file " << HexWord(fn) << ' ' << f.size << ' ' << f.readRights << ' ' << f.writeRights << ' '
        << HexWord(std::string(f.data.begin(), f.data.end())) << '\n';
    for (const auto& [cn, c] : a.containers)
      o << "con " << HexWord(cn) << ' ' << c.id << ' ' << int(c.type) << ' ' << Blob(c.signCert) << ' '
        << Blob(c.exchangeCert) << ' ' << HexWord(c.signKeyPem) << ' ' << HexWord(c.exchangeKeyPem) << '\n';
  }
  return o.str();
}

// m_ is held only while the text is built, not during the file write.
bool KeyModel::save(const std::string& path) const { return SaveText(path, stateText()); }

bool SaveText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first so that it runs even after a short write, and its result counts because
  // buffered data may fail to reach the file only then.
  return std::fclose(f) == 0 && ok;
}

bool KeyModel::load(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  return loadText(text);
}

// Applications are gathered in loaded and replace apps only after the whole text was read, so a
// bad line leaves the old ones in place. Empty text is accepted and leaves no applications.
bool KeyModel::loadText(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_);
  std::istringstream in(text);
  std::map<std::string, KeyApp> loaded;
  KeyApp* current = nullptr;
  std::string kind;
  try {
    while (in >> kind) {
      if (kind == "key") {
        in >> deviceAuthenticated >> nextApp_;
      } else if (kind == "app") {
        std::string name, admin, user;
        KeyApp a;
        in >> name >> a.id >> admin >> user >> a.adminMax >> a.userMax >> a.adminLeft >> a.userLeft >>
            a.createFileRights >> a.nextContainer;
        admin = UnhexWord(admin);
        user = UnhexWord(user);
        // The copies below take 16 bytes from each, so any other length is refused.
        if (admin.size() != 16 || user.size() != 16) return false;
        std::memcpy(a.adminPinKey.data(), admin.data(), 16);
        std::memcpy(a.userPinKey.data(), user.data(), 16);
        // Inserting into a std::map does not move its entries, so current stays valid while more
        // are added.
        current = &(loaded[UnhexWord(name)] = std::move(a));
      } else if (kind == "file" && current) {
        std::string name, data;
        KeyFile file;
        in >> name >> file.size >> file.readRights >> file.writeRights >> data;
        data = UnhexWord(data);
        file.data.assign(data.begin(), data.end());
        current->files[UnhexWord(name)] = std::move(file);
      } else if (kind == "con" && current) {
        std::string name, sign, exchange, signPair, exchangePair;
        KeyContainer c;
        // Read through an int because >> into a uint8_t takes one character, which would turn "1"
        // into 49.
        int type = 0;
        in >> name >> c.id >> type >> sign >> exchange >> signPair >> exchangePair;
        c.type = static_cast<uint8_t>(type);
        c.signCert = Unblob(sign);
        c.exchangeCert = Unblob(exchange);
        c.signKeyPem = UnhexWord(signPair);
        c.exchangeKeyPem = UnhexWord(exchangePair);
        current->containers[UnhexWord(name)] = std::move(c);
      } else {
        return false;
      }
      // Catches a line cut short or a number that does not parse.
      if (!in) return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  apps = std::move(loaded);
  return true;
}

// Returns a copy, so the caller can go through it while further commands are logged.
std::vector<KeyLogEntry> KeyModel::log() const {
  std::lock_guard<std::mutex> lock(m_);
  return log_;
}

void KeyModel::clearLog() {
  std::lock_guard<std::mutex> lock(m_);
  log_.clear();
}

std::vector<std::string> KeyModel::violations() const {
  std::lock_guard<std::mutex> lock(m_);
  return violations_;
}

std::string Hex(const std::vector<uint8_t>& v) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < v.size(); ++i) {
    // The blank goes before every byte but the first, so none trails; four characters hold blank,
    // two digits and the terminator.
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", v[i]);
    s += b;
  }
  return s;
}

// Reverses Hex for bytes separated by any white space. A word that does not start as a hex number
// makes std::stoul throw to the caller.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  std::istringstream in(hex);
  std::string b;
  while (in >> b) out.push_back(static_cast<uint8_t>(std::stoul(b, nullptr, 16)));
  return out;
}

}  // namespace sim
