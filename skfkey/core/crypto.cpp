/*
 * Moves numbers between the blobs' fixed-width fields and the key's shorter big-endian layout,
 * keeps cryptographic objects behind handles, and runs digest, MAC and encryption on the key
 * itself. In the device operations the input is gathered into a wiped buffer, sent through
 * RunCommand as one command, and the answer's length is checked where bytes are taken from it. The
 * digest set-ups share one mark per key, renewed before the command goes out, by which a hash
 * object later learns whether its digest is still the current one.
 */
#include "crypto.h"

#include <mutex>
#include <string>

#include "platform/device.h"

namespace tessik {

void PutEccNumber(std::vector<uint8_t>& out, const uint8_t field[kEccField], uint32_t bits) {
  size_t n = bits / 8;
  // For 256 bits n is 32, so bytes 32 to 63 of the field are appended. More than 512 bits would
  // make the offset wrap, so the length must have passed ValidEccBits first.
  PutBytes(out, field + kEccField - n, n);
}

void EccFieldFromKey(uint8_t field[kEccField], const uint8_t* number, uint32_t bits) {
  size_t n = bits / 8;
  std::memset(field, 0, kEccField - n);
  std::memcpy(field + kEccField - n, number, n);
}

Rc PutEccPublic(std::vector<uint8_t>& out, const ECCPUBLICKEYBLOB& blob) {
  ECCPUBLICKEYBLOB copy;
  // The length checked and the length used both come from this copy. A refusal comes before the
  // first append and leaves out as it was.
  std::memcpy(&copy, &blob, sizeof copy);
  if (!ValidEccBits(copy.BitLen)) return SAR_INVALIDPARAMERR;
  PutU32(out, copy.BitLen);
  PutEccNumber(out, copy.XCoordinate, copy.BitLen);
  PutEccNumber(out, copy.YCoordinate, copy.BitLen);
  return SAR_OK;
}

Rc PutRsaPublic(std::vector<uint8_t>& out, const RSAPUBLICKEYBLOB& blob) {
  RSAPUBLICKEYBLOB copy;
  std::memcpy(&copy, &blob, sizeof copy);
  if (!ValidRsaBits(copy.BitLen)) return SAR_INVALIDPARAMERR;
  PutU32(out, copy.BitLen);
  PutBytes(out, copy.Modulus, copy.BitLen / 8);
  PutBytes(out, copy.PublicExponent, sizeof copy.PublicExponent);
  return SAR_OK;
}

void FillRsaPublic(RSAPUBLICKEYBLOB* b, uint32_t bits, const uint8_t* modulus, const uint8_t* exponent) {
  std::memset(b, 0, sizeof *b);
  b->AlgID = SGD_RSA;
  b->BitLen = bits;
  std::memcpy(b->Modulus, modulus, bits / 8);
  std::memcpy(b->PublicExponent, exponent, sizeof b->PublicExponent);
}

Rc ReadEccPublic(const std::vector<uint8_t>& answer, size_t* at, ECCPUBLICKEYBLOB* out) {
  if (answer.size() < *at + 4) return SAR_FAIL;
  uint32_t bits = GetU32(&answer[*at]);
  // The check above keeps this subtraction from wrapping. At 256 bits the answer must hold 4 + 64
  // bytes from *at on; on failure neither *at nor *out has changed.
  if (!ValidEccBits(bits) || answer.size() - *at - 4 < 2 * (bits / 8)) return SAR_FAIL;
  const uint8_t* p = &answer[*at + 4];
  std::memset(out, 0, sizeof *out);
  out->BitLen = bits;
  EccFieldFromKey(out->XCoordinate, p, bits);
  EccFieldFromKey(out->YCoordinate, p + bits / 8, bits);
  *at += 4 + 2 * (bits / 8);
  return SAR_OK;
}

Rc MakeObject(const CryptoObjectRecord& record, HANDLE* out) {
  // The handle gets its own copy, so later changes to the caller's record do not reach it.
  // UseObject shares ownership, which keeps the copy alive through an operation even if the handle
  // is released meanwhile.
  auto rec = std::make_shared<CryptoObjectRecord>(record);
  if (!MakeHandle(std::move(rec), HandleType::Object, out)) {
    SetLastError(kLastErrorNoMemory);
    return SAR_FAIL;
  }
  return SAR_OK;
}

Rc UseObject(HANDLE h, Rc badHandle, ObjectUse* u, bool setLastError) {
  u->obj = Check<CryptoObjectRecord>(h, HandleType::Object);
  if (!u->obj) {
    if (setLastError) SetLastError(kLastErrorBadHandle);
    return badHandle;
  }
  if (DeviceRemoved(u->obj->device)) return SAR_DEVICE_REMOVED;
  u->dev = Device(u->obj->device);
  return SAR_OK;
}

std::vector<uint8_t> ObjectPrefix(const CryptoObjectRecord& o) {
  std::vector<uint8_t> v;
  PutU16(v, o.applicationId);
  PutU16(v, o.containerId);
  PutU16(v, o.keyId);
  return v;
}

Rc CheckCommandData(uint64_t dataLength, bool withLe) {
  // Header 4, extended length field 3, expected length 2. The sum is 64-bit so that a huge length
  // cannot wrap. With a limit of 4096, 4087 data bytes plus Le just fit and 4088 are refused.
  uint64_t total = 4 + 3 + dataLength + (withLe ? 2 : 0);
  if (total > kAnswerArea) return kRcNoMemory;
  if (total > kMaxCommand) return SAR_INDATALENERR;
  return SAR_OK;
}

uint8_t HashKind(uint32_t algId) {
  if (algId == SGD_SM3) return kHashKindSm3;
  if (algId == SGD_SHA256) return kHashKindSha256;
  // Unlisted algorithms also land here; KnownDigestLength answers 0 for them and so can tell them
  // from SHA-1.
  return kHashKindSha1;
}

size_t KnownDigestLength(uint32_t algId) {
  if (algId == SGD_SM3 || algId == SGD_SHA256) return 32;
  return algId == SGD_SHA1 ? 20 : 0;
}

// The owner is the key's mark, shared by every user of the key. A closed
// device has no digest to lose: its exchange fails on its own.
Rc CheckDigestOwner(const KeyDevice* dev, const qv::dev::DeviceMark& owner) {
  if (!dev || !dev->gate) return SAR_OK;
  qv::dev::DeviceMark now;
  if (!dev->gate->share()->lastMark(&now)) return SAR_FAIL;
  // A different mark means another set-up or one-shot digest came in between, so the state on the
  // key is no longer this object's.
  return owner == now ? SAR_OK : SAR_HASHOBJERR;
}

Rc MarkDigest(const KeyDevice* dev, qv::dev::DeviceMark* owner) {
  if (!dev || !dev->gate) return SAR_OK;
  qv::dev::DeviceMark m;
  if (!dev->gate->share()->mark(&m)) return SAR_FAIL;
  if (owner) *owner = m;
  return SAR_OK;
}

Rc DeviceDigestInit(KeyChannel& ch, KeyDevice* dev, uint8_t kind, const std::vector<uint8_t>* data,
                    qv::dev::DeviceMark* owner) {
  // One hold spans marking and sending, so no other holder can slip a set-up in between. If the
  // command then fails the mark has already moved, and earlier hash objects are refused.
  KeyHold hold(dev);
  if (hold.rc() != SAR_OK) return hold.rc();
  // Whatever digest was in progress on the key is replaced from here on.
  if (Rc rc = MarkDigest(dev, owner); rc != SAR_OK) return rc;
  return RunCommand(ch, dev, Command(ins::kDigestInit, data, -1, 0, kind), nullptr);
}

Rc DeviceDigest(KeyChannel& ch, KeyDevice* dev, const uint8_t* data, size_t n, std::vector<uint8_t>* out) {
  if (Rc rc = CheckCommandData(n, true); rc != SAR_OK) return rc;
  // Reserving n bytes keeps the append from reallocating, which would leave an unwiped copy
  // behind.
  SecretBytes in(n);
  PutBytes(in, data, n);
  KeyHold hold(dev);
  if (hold.rc() != SAR_OK) return hold.rc();
  // The one-shot digest ends whatever digest the key had.
  if (Rc rc = MarkDigest(dev, nullptr); rc != SAR_OK) return rc;
  return RunCommand(ch, dev, Command(ins::kDigest, &in, 0), out);
}

namespace {

// SGD_SMS4_ECB, the length, the data, and the key bytes unless the key's own
// key is meant.
void DeviceCryptData(SecretBytes& d, uint8_t selector, const uint8_t* data, size_t n, const uint8_t* key16) {
  // Null data leaves out its length as well. With a 16-byte block and a key this makes 4 + 4 + 16
  // + 16 = 40 bytes, exactly what DeviceEncrypt reserves.
  PutU32(d, SGD_SMS4_ECB);
  if (data) {
    PutU32(d, static_cast<uint32_t>(n));
    PutBytes(d, data, n);
  }
  if (selector != kSelectorOwnKey && key16) PutBytes(d, key16, kKeyBytes);
}

}  // namespace

Rc DeviceMac(KeyChannel& ch, KeyDevice* dev, uint8_t selector, const uint8_t* data, size_t n, const uint8_t* key16,
             uint8_t mac[4]) {
  // The key's 16 bytes are counted even when the selector leaves them out, so under a 4096-byte
  // limit n may reach 4063 in either case.
  if (Rc rc = CheckCommandData(8 + n + kKeyBytes, true); rc != SAR_OK) return rc;
  SecretBytes d(8 + n + kKeyBytes);
  DeviceCryptData(d, selector, data, n, key16);
  SecretBytes answer;
  Rc rc = RunCommand(ch, dev, Command(ins::kDeviceMac, &d, 0, 0, selector), &answer);
  if (rc != SAR_OK) return rc;
  if (answer.size() < 4) return SAR_FAIL;
  if (mac) std::memcpy(mac, answer.data(), 4);
  return SAR_OK;
}

Rc DeviceEncrypt(KeyChannel& ch, KeyDevice* dev, uint8_t selector, const uint8_t* block16, const uint8_t* key16,
                 std::vector<uint8_t>* out) {
  SecretBytes d(8 + 2 * kKeyBytes);
  DeviceCryptData(d, selector, block16, kKeyBytes, key16);
  SecretBytes answer;
  Rc rc = RunCommand(ch, dev, Command(ins::kDeviceEncrypt, &d, 0, 0, selector), &answer);
  if (rc != SAR_OK) return rc;
  if (answer.size() < 4) return SAR_FAIL;
  uint32_t length = GetU32(answer.data());
  // Comparing against size minus 4 avoids adding to a length the key supplied. A 20-byte answer
  // may claim up to 16 result bytes; surplus bytes after them are ignored.
  if (length > answer.size() - 4) return SAR_FAIL;
  out->assign(answer.begin() + 4, answer.begin() + 4 + length);
  return SAR_OK;
}

std::atomic<bool>& CancelFlag() {
  // One flag for the whole process, created on first use, which the language makes thread-safe.
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace tessik
