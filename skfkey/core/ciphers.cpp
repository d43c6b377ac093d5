// Block ciphers, digests and MACs on the key, random numbers and the release
// of objects. The key keeps the state of an operation in progress; the host
// names the key by the object's prefix.
#include "crypto.h"
#include "qv_export.h"

using namespace tessik;

namespace {

constexpr uint32_t kRandomMax = 0xFFFF;
constexpr size_t kBlock = 16;  // SM1, SSF33 and SM4 alike
constexpr uint32_t kPadded = 1;

// What a one-shot result's length is, known before the key computes it.
struct ResultLength {
  size_t bytes = 0;
  bool known = false;  // false: only the key can tell
  bool exact = false;  // false: an upper bound (padding comes off after decryption)
};

// Block ciphers of 16-byte blocks in ECB, CBC, CFB or OFB mode; 0 for others.
uint32_t BlockMode(uint32_t algId) {
  uint32_t family = algId & ~0xFFu, mode = algId & 0xFFu;
  bool block = family == 0x100 || family == 0x200 || family == 0x400;
  return block && (mode == 1 || mode == 2 || mode == 4 || mode == 8) ? mode : 0;
}

ResultLength OneShotLength(uint8_t ins, const CryptoObjectRecord& o, ULONG inLen) {
  if (ins == ins::kMac || ins == ins::kMacFinal) return {kBlock, true, true};  // one cipher block
  uint32_t mode = BlockMode(o.algId);
  if (mode == 0) return {};
  if (mode == 4 || mode == 8 || o.paddingType != kPadded) return {inLen, true, true};  // streams, or no padding
  if (ins == ins::kEncrypt) return {(inLen / kBlock + 1) * kBlock, true, true};
  return {inLen, true, false};
}

// A one-shot result of another length than the operation gives is not its
// result: a padded decryption takes off 1 to 16 bytes; where the host does
// not know the length, only data in gives nothing out.
bool Plausible(const ResultLength& r, size_t inLen, size_t got) {
  if (r.known && r.exact) return got == r.bytes;
  if (r.known) return got < inLen && got + kBlock >= inLen;
  return got > 0 || inLen == 0;
}

// A set-up of A4, AC or BC: the IV comes from its 32-byte field only.
Rc CipherSetUp(uint8_t ins, const BLOCKCIPHERPARAM& p, HANDLE hKey, Rc badHandle, bool withAlg, bool lastError,
               ObjectUse* u) {
  if (Rc rc = UseObject(hKey, badHandle, u, lastError); rc != SAR_OK) return rc;
  if (p.IVLen > MAX_IV_LEN) return SAR_INVALIDPARAMERR;
  u->obj->paddingType = p.PaddingType;
  auto data = ObjectPrefix(*u->obj);
  if (withAlg) PutU32(data, u->obj->algId);
  PutU16(data, static_cast<uint16_t>(p.IVLen));
  PutBytes(data, p.IV, p.IVLen);
  PutU32(data, p.PaddingType);
  PutU32(data, p.FeedBitLen);
  KeyChannel ch;
  return RunCommand(ch, u->dev.get(), Command(ins, &data), nullptr);
}

// A6, A8, AE, B0 and BE carry data; AA, B2 and C2 the prefix alone. Both
// answer result bytes by the output rule. Data and results are wiped.
Rc ObjectResult(uint8_t ins, HANDLE h, Rc badHandle, const BYTE* in, ULONG inLen, BYTE* out, ULONG* outLen) {
  ObjectUse u;
  if (Rc rc = UseObject(h, badHandle, &u); rc != SAR_OK) return rc;
  if (!outLen || (!in && inLen)) return SAR_INVALIDPARAMERR;
  if (Rc rc = CheckCommandData(6ull + inLen, true); rc != SAR_OK) return rc;
  // A one-shot or final operation is used up by the key: a size query, or
  // an area smaller than the length answered to one (for a padded
  // decryption its upper bound), is answered without it where the length is
  // known.
  const bool oneShot = ins == ins::kEncrypt || ins == ins::kDecrypt || ins == ins::kMac || ins == ins::kMacFinal;
  ResultLength r = oneShot ? OneShotLength(ins, *u.obj, inLen) : ResultLength{};
  if (r.known && (!out || *outLen == 0)) return *outLen = static_cast<ULONG>(r.bytes), SAR_OK;
  if (r.known && *outLen < r.bytes) return *outLen = static_cast<ULONG>(r.bytes), SAR_BUFFER_TOO_SMALL;
  SecretBytes data(6 + inLen);
  auto prefix = ObjectPrefix(*u.obj);
  PutBytes(data, prefix.data(), prefix.size());
  PutBytes(data, in, inLen);
  SecretBytes answer;
  KeyChannel ch;
  Rc rc = RunCommand(ch, u.dev.get(), Command(ins, &data, 0), &answer);
  if (rc != SAR_OK) return rc;
  if (oneShot && !Plausible(r, inLen, answer.size())) return SAR_FAIL;
  return DeliverBytes(answer, 0, out, outLen);
}

// B8 and C0: data in, nothing out.
Rc ObjectFeed(uint8_t ins, const ObjectUse& u, const BYTE* in, ULONG inLen, bool prefixed) {
  if (!in && inLen) return SAR_INVALIDPARAMERR;
  const size_t prefix = prefixed ? 6 : 0;
  if (Rc rc = CheckCommandData(prefix + inLen, false); rc != SAR_OK) return rc;
  SecretBytes data(prefix + inLen);
  if (prefixed) {
    auto prefix = ObjectPrefix(*u.obj);
    PutBytes(data, prefix.data(), prefix.size());
  }
  PutBytes(data, in, inLen);
  KeyChannel ch;
  return RunCommand(ch, u.dev.get(), Command(ins, &data), nullptr);
}

// An area given for a digest of known length that cannot hold it: refused
// before the command that would use the digest up.
Rc DigestRoom(const CryptoObjectRecord& o, ULONG* room) {
  size_t n = KnownDigestLength(o.algId);
  if (n && *room < n) return *room = static_cast<ULONG>(n), SAR_BUFFER_TOO_SMALL;
  return SAR_OK;
}

// A digest answer of another length than its algorithm's (none at all, for
// one whose length the host does not know) is not a digest.
bool DigestLengthFits(const CryptoObjectRecord& o, size_t got) {
  size_t n = KnownDigestLength(o.algId);
  return n ? got == n : got > 0;
}

}  // namespace

QV_EXPORT ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
  return Guarded([&]() -> Rc {
    if (DeviceRemoved(hDev)) return SAR_DEVICE_REMOVED;
    if (!pbRandom) return SAR_INVALIDPARAMERR;  // the bytes would be made for nothing
    if (ulRandomLen > kRandomMax) return SAR_FAIL;  // no answer could carry it
    KeyChannel ch;
    SecretBytes answer;
    Rc rc = RunCommand(ch, Device(hDev).get(), Command(ins::kRandom, nullptr, static_cast<int>(ulRandomLen)), &answer);
    if (rc != SAR_OK) return rc;
    if (answer.size() != ulRandomLen) return SAR_FAIL;
    if (ulRandomLen) std::memcpy(pbRandom, answer.data(), ulRandomLen);
    return SAR_OK;
  });
}

QV_EXPORT ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
  return Guarded([&]() -> Rc {
    ObjectUse u;
    return CipherSetUp(ins::kEncryptInit, EncryptParam, hKey, SAR_FAIL, true, false, &u);
  });
}

QV_EXPORT ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
  return Guarded([&] { return ObjectResult(ins::kEncrypt, hKey, SAR_FAIL, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen); });
}

QV_EXPORT ULONG SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                  ULONG* pulEncryptedLen) {
  return Guarded([&] {
    return ObjectResult(ins::kEncryptUpdate, hKey, SAR_FAIL, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
  });
}

QV_EXPORT ULONG SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen) {
  return Guarded([&] { return ObjectResult(ins::kEncryptFinal, hKey, SAR_FAIL, nullptr, 0, pbEncryptedData, pulEncryptedDataLen); });
}

QV_EXPORT ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
  return Guarded([&]() -> Rc {
    ObjectUse u;
    return CipherSetUp(ins::kDecryptInit, DecryptParam, hKey, SAR_FAIL, false, false, &u);
  });
}

QV_EXPORT ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen) {
  return Guarded([&] { return ObjectResult(ins::kDecrypt, hKey, SAR_FAIL, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen); });
}

QV_EXPORT ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                                  ULONG* pulDataLen) {
  return Guarded([&] {
    return ObjectResult(ins::kDecryptUpdate, hKey, SAR_FAIL, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
  });
}

QV_EXPORT ULONG SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen) {
  return Guarded([&] { return ObjectResult(ins::kDecryptFinal, hKey, SAR_FAIL, nullptr, 0, pbDecryptedData, pulDecryptedDataLen); });
}

QV_EXPORT ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID,
                               ULONG ulIDLen, HANDLE* phHash) {
  return Guarded([&]() -> Rc {
    if (phHash) *phHash = nullptr;
    if (DeviceRemoved(hDev)) return SAR_DEVICE_REMOVED;
    if (!phHash) return SAR_INVALIDPARAMERR;
    uint8_t kind = HashKind(ulAlgID);
    std::vector<uint8_t> data;
    bool withKey = kind == kHashKindSm3 && pPubKey && pucID;
    if (withKey) {
      if (Rc rc = CheckCommandData(4ull + 2 * kEccField + 4 + ulIDLen, false); rc != SAR_OK) return rc;
      if (Rc rc = PutEccPublic(data, *pPubKey); rc != SAR_OK) return rc;
      PutU32(data, ulIDLen);
      PutBytes(data, pucID, ulIDLen);
    }
    KeyChannel ch;
    CryptoObjectRecord hash;
    hash.device = hDev;
    hash.algId = ulAlgID;
    Rc rc = DeviceDigestInit(ch, Device(hDev).get(), kind, withKey ? &data : nullptr, &hash.digestMark);
    if (rc != SAR_OK) return rc;
    return MakeObject(hash, phHash);
  });
}

QV_EXPORT ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen) {
  return Guarded([&]() -> Rc {
    ObjectUse u;
    if (Rc rc = UseObject(hHash, kRcNoMemory, &u); rc != SAR_OK) return rc;
    if (!pulHashLen || (!pbData && ulDataLen)) return SAR_INVALIDPARAMERR;
    if (!pbHashData || *pulHashLen == 0) {
      *pulHashLen = u.obj->algId == SGD_SHA1 ? 20 : 32;
      return SAR_OK;
    }
    if (Rc rc = DigestRoom(*u.obj, pulHashLen); rc != SAR_OK) return rc;
    KeyChannel ch;
    std::vector<uint8_t> answer;
    KeyHold hold(u.dev.get());
    if (hold.rc() != SAR_OK) return hold.rc();
    if (Rc rc = CheckDigestOwner(u.dev.get(), u.obj->digestMark); rc != SAR_OK) return rc;
    Rc rc = DeviceDigest(ch, u.dev.get(), pbData, ulDataLen, &answer);
    if (rc != SAR_OK) return rc;
    if (!DigestLengthFits(*u.obj, answer.size())) return SAR_FAIL;
    return DeliverBytes(answer, 0, pbHashData, pulHashLen);
  });
}

QV_EXPORT ULONG SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
  return Guarded([&]() -> Rc {
    ObjectUse u;
    if (Rc rc = UseObject(hHash, kRcNoMemory, &u); rc != SAR_OK) return rc;
    KeyHold hold(u.dev.get());
    if (hold.rc() != SAR_OK) return hold.rc();
    if (Rc rc = CheckDigestOwner(u.dev.get(), u.obj->digestMark); rc != SAR_OK) return rc;
    return ObjectFeed(ins::kDigestUpdate, u, pbData, ulDataLen, false);
  });
}

QV_EXPORT ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
  return Guarded([&]() -> Rc {
    ObjectUse u;
    if (Rc rc = UseObject(hHash, kRcNoMemory, &u); rc != SAR_OK) return rc;
    if (!pulHashLen) return SAR_INVALIDPARAMERR;
    // The final command ends the digest: a size query must not send it.
    if (size_t n = KnownDigestLength(u.obj->algId); n && (!pHashData || *pulHashLen == 0))
      return *pulHashLen = static_cast<ULONG>(n), SAR_OK;
    if (Rc rc = DigestRoom(*u.obj, pulHashLen); rc != SAR_OK) return rc;
    std::vector<uint8_t> none, answer;
    KeyChannel ch;
    KeyHold hold(u.dev.get());
    if (hold.rc() != SAR_OK) return hold.rc();
    if (Rc rc = CheckDigestOwner(u.dev.get(), u.obj->digestMark); rc != SAR_OK) return rc;
    Rc rc = RunCommand(ch, u.dev.get(), Command(ins::kDigestFinal, &none, 0), &answer);
    if (rc != SAR_OK) return rc;
    if (Rc done = MarkDigest(u.dev.get(), nullptr); done != SAR_OK) return done;
    if (!DigestLengthFits(*u.obj, answer.size())) return SAR_FAIL;
    return DeliverBytes(answer, 0, pHashData, pulHashLen);
  });
}

QV_EXPORT ULONG SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac) {
  return Guarded([&]() -> Rc {
    if (phMac) *phMac = nullptr;
    ObjectUse u;
    if (Rc rc = UseObject(hKey, SAR_FAIL, &u, true); rc != SAR_OK) return rc;
    if (!pMacParam || !phMac) return SAR_INVALIDPARAMERR;
    BLOCKCIPHERPARAM p;
    std::memcpy(&p, pMacParam, sizeof p);
    if (Rc rc = CipherSetUp(ins::kMacInit, p, hKey, SAR_FAIL, true, true, &u); rc != SAR_OK) return rc;
    CryptoObjectRecord mac;
    mac.algId = u.obj->algId;
    mac.keyId = u.obj->keyId;
    mac.device = u.obj->device;
    mac.containerId = u.obj->containerId;
    mac.applicationId = u.obj->applicationId;
    return MakeObject(mac, phMac);
  });
}

QV_EXPORT ULONG SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen) {
  return Guarded([&] { return ObjectResult(ins::kMac, hMac, kRcNoMemory, pbData, ulDataLen, pbMacData, pulMacLen); });
}

QV_EXPORT ULONG SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen) {
  return Guarded([&]() -> Rc {
    ObjectUse u;
    if (Rc rc = UseObject(hMac, kRcNoMemory, &u); rc != SAR_OK) return rc;
    return ObjectFeed(ins::kMacUpdate, u, pbData, ulDataLen, true);
  });
}

QV_EXPORT ULONG SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen) {
  return Guarded([&] { return ObjectResult(ins::kMacFinal, hMac, kRcNoMemory, nullptr, 0, pbMacData, pulMacDataLen); });
}

// Releases the host's record only; whatever the key holds stays.
QV_EXPORT ULONG SKF_CloseHandle(HANDLE hHandle) {
  return ReleaseHandle(hHandle, HandleType::Object) ? SAR_OK : SAR_FAIL;
}

QV_EXPORT ULONG SKF_SymmCrypt(DEVHANDLE hDev, BYTE mode, ULONG algorithm, BYTE* shortString, BYTE shortStringLen,
                              BYTE* input, ULONG inputLen, BYTE* output, ULONG* outputLen) {
  return Guarded([&]() -> Rc {
    if (DeviceRemoved(hDev)) return SAR_DEVICE_REMOVED;
    if (!outputLen || (!shortString && shortStringLen) || (!input && inputLen)) return SAR_INVALIDPARAMERR;
    if (Rc rc = CheckCommandData(10ull + shortStringLen + inputLen, true); rc != SAR_OK) return rc;
    SecretBytes data(10 + shortStringLen + inputLen);
    data.push_back(mode);
    PutU32(data, algorithm);
    data.push_back(shortStringLen);
    PutBytes(data, shortString, shortStringLen);
    PutU32(data, inputLen);
    PutBytes(data, input, inputLen);
    KeyChannel ch;
    SecretBytes answer;
    Rc rc = RunCommand(ch, Device(hDev).get(), Command(ins::kSymmCrypt, &data, 0), &answer);
    if (rc != SAR_OK) return rc;
    // L, then the result; an answer without its L bytes is refused.
    if (answer.size() < 4 || GetU32(answer.data()) > answer.size() - 4) return SAR_FAIL;
    answer.resize(4 + GetU32(answer.data()));
    return DeliverBytes(answer, 4, output, outputLen);
  });
}
