/*
 * Plays the sensor side of the key's command set from queued images and in-memory slots. Each
 * instruction enters through command(), which holds the mutex for its whole run and switches on
 * the instruction byte. A capture turns the next queued image into a byte stream that later block
 * reads slice up, so it has to come before them. Matching also takes two steps: one instruction
 * loads a template, the next checks it and compares it with an application's slots. Settings
 * instructions write and read back plain registers.
 */
#include "key_sensor.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "fpalgo/algorithm.h"
#include "fpalgo/match.h"
#include "fpalgo/template.h"

namespace sim {

namespace {

constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kBadParam = 0x6A80;
constexpr uint16_t kNoTemplate = 0x6A82;
constexpr size_t kBlock = 61440;
constexpr size_t kTemplate = 512;
constexpr int kMatchLevel = 3;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void PutLe16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

// The size check comes first because the matcher gets bare pointers and no lengths.
bool FpalgoMatch(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() < kTemplate || b.size() < kTemplate) return false;
  fpalgo::AlgInit();
  float similarity = 0;
  const bool ok = fpalgo::AlgMatch(a.data(), b.data(), &similarity) == fpalgo::kAlgOk;
  fpalgo::AlgFree();
  return ok && fpalgo::MatchesAtLevel(similarity, kMatchLevel);
}

}  // namespace

void KeySensor::push(SensorImage image) {
  std::lock_guard<std::mutex> lock(m_);
  script_.push_back(std::move(image));
}

size_t KeySensor::imagesServed() const {
  std::lock_guard<std::mutex> lock(m_);
  return served_;
}

void KeySensor::store(uint16_t app, int slot, std::vector<uint8_t> tpl) {
  std::lock_guard<std::mutex> lock(m_);
  // A slot outside 0..9 throws from at(); a negative one does too, as the cast makes it huge.
  slots_[app].at(static_cast<size_t>(slot)) = std::move(tpl);
}

std::optional<std::vector<uint8_t>> KeySensor::stored(uint16_t app, int slot) const {
  std::lock_guard<std::mutex> lock(m_);
  auto it = slots_.find(app);
  // find() rather than operator[], so that asking about an unknown application creates no slots.
  if (it == slots_.end()) return std::nullopt;
  return it->second.at(static_cast<size_t>(slot));
}

std::vector<uint8_t> KeySensor::loaded() const {
  std::lock_guard<std::mutex> lock(m_);
  return loaded_;
}

size_t KeySensor::comparisons() const {
  std::lock_guard<std::mutex> lock(m_);
  return comparisons_;
}

// Undoes the template's layers from the outside in: byte 511 is a CRC of bytes 0..510, byte 490 a
// CRC taken while 490..510 were zero, and 491..510 the SHA-1 of bytes 0..489 with each byte XORed
// with byte 490.
bool KeySensor::DigestValid(const std::vector<uint8_t>& t) {
  if (t.size() != kTemplate) return false;
  if (fpalgo::TemplateCrc8(t.data(), 511) != t[511]) return false;
  std::vector<uint8_t> before(t.begin(), t.end());
  std::fill(before.begin() + 490, before.begin() + 511, 0);
  const uint8_t k = t[490];
  if (fpalgo::TemplateCrc8(before.data(), 511) != k) return false;
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(t.data(), 490, digest);
  for (size_t i = 0; i < SHA_DIGEST_LENGTH; ++i)
    if (t[491 + i] != (digest[i] ^ k)) return false;
  return true;
}

// The status word goes last, low byte first: 0x9000 ends the answer as 00 90.
std::vector<uint8_t> KeySensor::answer(uint16_t sw, std::vector<uint8_t> data) const {
  data.push_back(static_cast<uint8_t>(sw));
  data.push_back(static_cast<uint8_t>(sw >> 8));
  return data;
}

// Runs with m_ already held by command(). Scripted verdicts count as comparisons too.
bool KeySensor::compare(const std::vector<uint8_t>& probe, const std::vector<uint8_t>& stored) {
  ++comparisons_;
  if (!verdicts.empty()) {
    bool v = verdicts.front();
    verdicts.pop_front();
    return v;
  }
  return matcher ? matcher(probe, stored) : FpalgoMatch(probe, stored);
}

std::vector<uint8_t> KeySensor::command(uint8_t ins, const std::vector<uint8_t>& d) {
  // Held across extractor and matcher as well, so those callbacks must not call this sensor's
  // locking methods.
  std::lock_guard<std::mutex> lock(m_);
  // Does no bounds check; each case tests d.size() before using it.
  auto appAt = [&](size_t at) { return Le16(&d[at]); };
  switch (ins) {
    case 0xD0: {  // capture: the next image's size
      if (!script_.empty()) {
        current_ = std::move(script_.front());
        script_.pop_front();
      } else if (!repeatLast || !current_) {
        return answer(kNoImage);
      }
      ++served_;
      stream_ = current_->pixels;
      // Cuts or zero-pads the pixels to exactly width * height, so the tag starts where the
      // announced size says.
      stream_.resize(static_cast<size_t>(current_->width) * static_cast<size_t>(current_->height), 0);
      if (current_->tag) stream_.insert(stream_.end(), current_->tag->begin(), current_->tag->end());
      stream_.insert(stream_.end(), current_->extra, 0x5A);
      std::vector<uint8_t> out;
      PutLe16(out, static_cast<uint16_t>(current_->width));
      PutLe16(out, static_cast<uint16_t>(current_->height));
      return answer(kOk, out);
    }
    case 0xD1: {  // one block of the image read
      if (d.size() != 4) return answer(kWrongLength);
      // Rounds up: a 256 x 360 image with its 3-byte tag is 92163 bytes, so 2 blocks.
      const size_t blocks = (stream_.size() + kBlock - 1) / kBlock;
      const size_t count = d[0] == 0 ? 1 : d[0];
      if (!current_ || count < blocks || d[1] >= count) return answer(kBadParam);
      // Clamped because the host may announce more blocks than needed. Of 92163 bytes in 2 blocks,
      // block 1 starts at 61440 and carries 30723; a third block would be empty.
      const size_t from = std::min(stream_.size(), d[1] * kBlock);
      // The last block also carries whatever lies past the expected total.
      size_t n = std::min<size_t>(Le16(&d[2]), stream_.size() - from);
      if (d[1] + 1u == count) n = stream_.size() - from;
      return answer(kOk, std::vector<uint8_t>(stream_.begin() + static_cast<long>(from),
                                              stream_.begin() + static_cast<long>(from + n)));
    }
    case 0xD2: case 0xD3: {  // capture into a slot; upload a slot
      if (d.size() != 4) return answer(kWrongLength);
      if (d[0] >= 10) return answer(kBadParam);
      auto& slot = slots_[appAt(2)][d[0]];
      if (ins == 0xD3) return slot ? answer(kOk, *slot) : answer(kNoTemplate);
      // Checked before the pop, so a missing extractor leaves the image queued. repeatLast has no
      // effect here, and the stream for block reads stays as it was.
      if (script_.empty() || !extractor) return answer(kNoImage);
      SensorImage img = std::move(script_.front());
      script_.pop_front();
      ++served_;
      slot = extractor(img.pixels);
      return answer(kOk);
    }
    case 0xD4: {  // load a template for a comparison
      if (d.size() < 8) return answer(kWrongLength);
      // Little-endian length; the top byte is widened to unsigned before its shift to keep it out
      // of an int's sign bit. A 512-byte template has 00 02 00 00 here and 520 bytes in all: 6
      // before it and 2 after.
      const uint32_t n = static_cast<uint32_t>(d[2] | d[3] << 8 | d[4] << 16) | static_cast<uint32_t>(d[5]) << 24;
      if (d.size() != 8 + static_cast<size_t>(n)) return answer(kWrongLength);
      loaded_.assign(d.begin() + 6, d.begin() + 6 + n);
      return answer(kOk);
    }
    case 0xD5: {  // compare the loaded template with the stored ones
      if (d.size() != 3) return answer(kWrongLength);
      auto it = slots_.find(appAt(1));
      // The digest check must precede the read of byte 6, since it also rejects an empty or short
      // template. A quality equal to the floor passes.
      if (it == slots_.end() || !DigestValid(loaded_) || loaded_[6] < qualityFloor) return answer(kReject);
      // Goes from slot 0 up and stops at the first match, so verdicts {false, true} use two filled
      // slots and leave later ones uncompared.
      for (auto& s : it->second)
        if (s && compare(loaded_, *s)) return answer(kOk);
      return answer(kReject);
    }
    case 0xD6: {
      if (d.size() != 3) return answer(kWrongLength);
      if (d[0] >= 10) return answer(kBadParam);
      // Clearing an empty slot succeeds as well.
      slots_[appAt(1)][d[0]].reset();
      return answer(kOk);
    }
    case 0xD7: {
      std::vector<uint8_t> out;
      PutLe16(out, vgaFirst);
      PutLe16(out, vgaSecond);
      return answer(kOk, out);
    }
    case 0xD8: case 0xD9: case 0xDA: case 0xE4: {
      if (d.size() != (ins == 0xE4 ? 4u : 2u)) return answer(kWrongLength);
      uint16_t v = Le16(&d[0]);
      if (ins == 0xD8) startRow = v;
      if (ins == 0xD9) startCol = v;
      if (ins == 0xDA) exposure = v;
      if (ins == 0xE4) dpiFirst = v, dpiSecond = Le16(&d[2]);
      return answer(kOk);
    }
    case 0xDB: case 0xDC: case 0xDD: case 0xE5: {
      std::vector<uint8_t> out;
      // Each read returns what its write partner set: DB for D8, DC for D9, DD for DA, E5 for E4.
      PutLe16(out, ins == 0xDB ? startRow : ins == 0xDC ? startCol : ins == 0xDD ? exposure : dpiFirst);
      if (ins == 0xE5) PutLe16(out, dpiSecond);
      return answer(kOk, out);
    }
    case 0xE0: case 0xE1: case 0xE2: {
      auto it = info.find(ins);
      return answer(kOk, it == info.end() ? std::vector<uint8_t>{ins, 0x01} : it->second);
    }
    case 0xE3: {
      if (d.size() != 2) return answer(kWrongLength);
      // Bytes 0..9 flag the filled slots and the last two stay zero, unless the override replaces
      // all twelve.
      std::vector<uint8_t> out(12, 0);
      if (useInfoOverride) {
        out.assign(infoOverride.begin(), infoOverride.end());
      } else if (auto it = slots_.find(appAt(0)); it != slots_.end()) {
        for (size_t i = 0; i < 10; ++i) out[i] = it->second[i] ? 1 : 0;
      }
      return answer(kOk, out);
    }
    case 0xE6: {
      if (d.size() != 6) return answer(kWrongLength);
      std::copy(d.begin(), d.end(), para.begin());
      return answer(kOk);
    }
    case 0xE7:
      return answer(kOk, std::vector<uint8_t>(para.begin(), para.end()));
    case 0xE8:
      paraInitialised = true;
      return answer(kOk);
    case 0xCF: {
      // High byte first, unlike the other registers: 0x1234 goes out as 12 34.
      std::vector<uint8_t> out{static_cast<uint8_t>(colFirst >> 8), static_cast<uint8_t>(colFirst),
                               static_cast<uint8_t>(colSecond >> 8), static_cast<uint8_t>(colSecond)};
      return answer(kOk, out);
    }
    default:
      return {};
  }
}

}  // namespace sim
