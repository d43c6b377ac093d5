#pragma once
// What every cryptographic export shares: the command bytes, the key's
// layouts of the standard blobs, the object behind session-key, agreement,
// hash and MAC handles, and the device-side digest, MAC and encryption that
// the PIN functions build on. The key computes; the host moves bytes.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common.h"

namespace tessik {

// Command bytes of the cryptographic family.
namespace ins {
constexpr uint8_t kRandom = 0x50;
constexpr uint8_t kGenRsaKeyPair = 0x54;
constexpr uint8_t kImportRsaKeyPair = 0x56;
constexpr uint8_t kRsaSign = 0x58;
constexpr uint8_t kRsaExportSessionKey = 0x5A;
constexpr uint8_t kRsaVerify = 0x5E;
constexpr uint8_t kExtRsaPublic = 0x60;
constexpr uint8_t kGenEccKeyPair = 0x70;
constexpr uint8_t kImportEccKeyPair = 0x72;
constexpr uint8_t kEccSign = 0x74;
constexpr uint8_t kEccVerify = 0x76;
constexpr uint8_t kEccExportSessionKey = 0x78;
constexpr uint8_t kExtEccEncrypt = 0x7A;
constexpr uint8_t kAgreementData = 0x82;
constexpr uint8_t kAgreementDataAndKey = 0x84;
constexpr uint8_t kAgreementKey = 0x86;
constexpr uint8_t kExportPublicKey = 0x88;
constexpr uint8_t kImportSessionKey = 0xA0;
constexpr uint8_t kEncryptInit = 0xA4;
constexpr uint8_t kEncrypt = 0xA6;
constexpr uint8_t kEncryptUpdate = 0xA8;
constexpr uint8_t kEncryptFinal = 0xAA;
constexpr uint8_t kDecryptInit = 0xAC;
constexpr uint8_t kDecrypt = 0xAE;
constexpr uint8_t kDecryptUpdate = 0xB0;
constexpr uint8_t kDecryptFinal = 0xB2;
constexpr uint8_t kDigestInit = 0xB4;
constexpr uint8_t kDigest = 0xB6;
constexpr uint8_t kDigestUpdate = 0xB8;
constexpr uint8_t kDigestFinal = 0xBA;
constexpr uint8_t kMacInit = 0xBC;
constexpr uint8_t kMac = 0xBE;
constexpr uint8_t kMacUpdate = 0xC0;
constexpr uint8_t kMacFinal = 0xC2;
constexpr uint8_t kExtEccSign = 0xE9;
constexpr uint8_t kExtEccDecrypt = 0xEA;
constexpr uint8_t kExtRsaPrivate = 0xEB;
constexpr uint8_t kGenExtRsaKey = 0xEC;
constexpr uint8_t kInRsaKeyPair = 0xED;
constexpr uint8_t kOutRsaKeyPair = 0xEE;
constexpr uint8_t kRsaPubDecrypt = 0xEF;
constexpr uint8_t kSm2Pretreatment = 0xF4;
constexpr uint8_t kSymmCrypt = 0xF5;
constexpr uint8_t kDeviceMac = 0xF6;
constexpr uint8_t kDeviceEncrypt = 0xF7;
constexpr uint8_t kSetSymmKey = 0xF8;
constexpr uint8_t kGenRsaKeyPair2 = 0xF9;
constexpr uint8_t kRsaPubEncrypt = 0xFA;
constexpr uint8_t kRsaPriDecrypt = 0xFB;
constexpr uint8_t kOutSm2KeyPair = 0xFC;
constexpr uint8_t kInSm2KeyPair = 0xFD;
constexpr uint8_t kRsaPriEncrypt = 0xFE;
}  // namespace ins

constexpr int kLongTimeoutMs = 20000;
constexpr size_t kEccField = 64;
constexpr size_t kRsaModulusField = 256;
constexpr uint32_t kEccMaxBits = 512;
constexpr uint32_t kRsaMaxBits = 2048;
constexpr size_t kHashField = 32;
constexpr size_t kCipherBlobHead = 164;  // X, Y, HASH and CipherLen

// Key types of the container-information answer.
constexpr uint8_t kContainerRsa = 1;
constexpr uint8_t kContainerSm2 = 2;

// Key-pair selector: a non-zero flag means the signature pair.
inline uint8_t KeyPairSelector(uint32_t flag) { return flag ? 0 : 1; }

// Application and container number, two bytes each: how most container
// commands begin.
inline std::vector<uint8_t> ContainerData(const ContainerUse& u) {
  std::vector<uint8_t> d;
  PutU16(d, u.con->applicationId);
  PutU16(d, u.con->containerId);
  return d;
}

// ---- blob conversions (pure; the source is never written) ----

// ECC numbers of BitLen/8 bytes stand at the end of their 64-byte fields.
inline bool ValidEccBits(uint32_t bits) { return bits > 0 && bits <= kEccMaxBits && bits % 8 == 0; }
inline bool ValidRsaBits(uint32_t bits) { return bits > 0 && bits <= kRsaMaxBits && bits % 8 == 0; }

// Appends the last bits/8 bytes of a 64-byte field.
void PutEccNumber(std::vector<uint8_t>& out, const uint8_t field[kEccField], uint32_t bits);
// Writes a field: zeros, then the bits/8-byte number.
void EccFieldFromKey(uint8_t field[kEccField], const uint8_t* number, uint32_t bits);

// BitLen (4), X, Y as the key takes a public key; SAR_INVALIDPARAMERR for a
// bit length the blob cannot hold.
Rc PutEccPublic(std::vector<uint8_t>& out, const ECCPUBLICKEYBLOB& blob);
// BitLen (4), modulus (first BitLen/8 bytes of its field), exponent (4).
Rc PutRsaPublic(std::vector<uint8_t>& out, const RSAPUBLICKEYBLOB& blob);

// A blob as this library writes one: AlgID SGD_RSA, the modulus from the
// first byte of its field, the 4 exponent bytes as they stand.
void FillRsaPublic(RSAPUBLICKEYBLOB* b, uint32_t bits, const uint8_t* modulus, const uint8_t* exponent);

// Reads BitLen (4), X, Y from an answer at *at; SAR_FAIL when the answer is
// too short or the bit length does not fit a blob. *at moves past them.
Rc ReadEccPublic(const std::vector<uint8_t>& answer, size_t* at, ECCPUBLICKEYBLOB* out);

// ---- objects ----

struct CryptoObjectRecord {
  ContainerRecord containerPart;
  uint16_t keyId = 0;
  uint32_t algId = 0;
  void* device = nullptr;
  uint16_t containerId = 0;
  uint16_t applicationId = 0;
  // Host-side only: which digest on the key is this hash object's, and the
  // padding a cipher set-up asked for (to tell an output's length).
  qv::dev::DeviceMark digestMark;
  uint32_t paddingType = 0;
};

// Wraps the record in a type-2 cell and writes its handle; SAR_FAIL (last
// error: no memory) when no cell can be made.
Rc MakeObject(const CryptoObjectRecord& record, HANDLE* out);

struct ObjectUse {
  std::shared_ptr<CryptoObjectRecord> obj;
  std::shared_ptr<KeyDevice> dev;
};
// badHandle: the operation's answer to a handle that is not an object.
Rc UseObject(HANDLE h, Rc badHandle, ObjectUse* u, bool setLastError = false);

// Application, container and key number of an object, two bytes each.
std::vector<uint8_t> ObjectPrefix(const CryptoObjectRecord& o);

// Refuses data that would make a command longer than any exchange carries,
// before it is copied: over 65535 bytes 14, over 4096 SAR_INDATALENERR.
Rc CheckCommandData(uint64_t dataLength, bool withLe);

// Results of varying length: the output rule of the library.
inline Rc DeliverBytes(const std::vector<uint8_t>& data, size_t from, BYTE* out, ULONG* size) {
  return Deliver(data.data() + from, data.size() - from, out, size);
}

// ---- device-side operations the PIN functions use ----

constexpr uint8_t kHashKindSm3 = 1;
constexpr uint8_t kHashKindSha1 = 2;
constexpr uint8_t kHashKindSha256 = 3;
constexpr uint8_t kSelectorOwnKey = 2;  // the key's device-authentication key
constexpr size_t kKeyBytes = 16;

uint8_t HashKind(uint32_t algId);
// The digest's length when the algorithm fixes it (SM3, SHA-1, SHA-256), else 0.
size_t KnownDigestLength(uint32_t algId);

// The key keeps one digest in progress, whoever started it. Each set-up
// marks the key's state (platform/device_share.h), a mark every user of the
// key (any process, any user) sees, and a hash object keeps the mark of its
// set-up, so that a digest whose state another set-up replaced is told apart
// instead of ending in a wrong value. Call these holding the key. SAR_FAIL
// when the mark cannot be had safely (MarkDigest: before anything is sent);
// CheckDigestOwner answers SAR_HASHOBJERR for a replaced digest. MarkDigest
// with a null owner ends whatever digest the key had.
Rc CheckDigestOwner(const KeyDevice* dev, const qv::dev::DeviceMark& owner);
Rc MarkDigest(const KeyDevice* dev, qv::dev::DeviceMark* owner);

// B4; data null: no data and no Lc. *owner receives the digest's mark (null:
// the library's own, for a PIN).
Rc DeviceDigestInit(KeyChannel& ch, KeyDevice* dev, uint8_t kind, const std::vector<uint8_t>* data,
                    qv::dev::DeviceMark* owner = nullptr);
// B6 over the data; *out the digest, which ends the key's digest.
Rc DeviceDigest(KeyChannel& ch, KeyDevice* dev, const uint8_t* data, size_t n, std::vector<uint8_t>* out);
// F6: the first 4 bytes of the key's MAC; key16 null or selector 2 sends no
// key bytes.
Rc DeviceMac(KeyChannel& ch, KeyDevice* dev, uint8_t selector, const uint8_t* data, size_t n,
             const uint8_t* key16, uint8_t mac[4]);
// F7 over an optional 16-byte block; *out the L result bytes, which the
// answer must hold.
Rc DeviceEncrypt(KeyChannel& ch, KeyDevice* dev, uint8_t selector, const uint8_t* block16, const uint8_t* key16,
                 std::vector<uint8_t>* out);

// Set by SKF_CancelWaitForDevEvent, cleared by SKF_WaitForDevEvent, polled
// by fingerprint verification.
std::atomic<bool>& CancelFlag();

// Bytes that held a secret: wiped when they go. Capacity is reserved up front
// so that growing never leaves an unwiped copy behind.
struct SecretBytes : std::vector<uint8_t> {
  explicit SecretBytes(size_t reserve = 0) { this->reserve(reserve); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { Wipe(*this); }
};

}  // namespace tessik
