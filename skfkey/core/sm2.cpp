// SM2 with a container's key pairs and with keys the caller gives: the key
// computes; the host turns the standard blobs into the key's layouts (the
// coordinate rule) on copies and back.
#include "crypto.h"
#include "qv_export.h"

using namespace tessik;

namespace {

// Only key generation fixes the size at 256 bits. Verification, encryption, decryption and
// envelope import take it from the caller's blobs, and a returned signature carries its own
// BitLen.
constexpr uint32_t kSm2Bits = 256;
constexpr size_t kSm2Number = kSm2Bits / 8;
constexpr uint8_t kSignP1 = 2;
constexpr size_t kPrivateBlob = sizeof(ECCPRIVATEKEYBLOB);  // 68
constexpr uint8_t kEnvelopeTag[4] = {0x00, 0x04, 0x02, 0x00};
constexpr uint32_t kDecryptHead = 100;  // X, Y, HASH and CipherLen at 256 bits
constexpr Timeouts kLong{kLongTimeoutMs, kLongTimeoutMs};

// BitLen, r, s of an answer into a signature blob; SAR_FAIL when the answer
// does not hold them.
Rc ReadSignature(const std::vector<uint8_t>& a, ECCSIGNATUREBLOB* out) {
  if (a.size() < 4) return SAR_FAIL;
  uint32_t bits = GetU32(a.data());
  // The four bytes of BitLen are known to be there, so the subtraction cannot wrap below zero. At
  // 256 bits r and s take 32 bytes each, so an answer under 68 bytes is refused.
  if (!ValidEccBits(bits) || a.size() - 4 < 2 * (bits / 8)) return SAR_FAIL;
  // SKF_ExtECCSign lets the caller pass no signature blob. The answer is still checked in full,
  // and only the copy is left out.
  if (out) {
    EccFieldFromKey(out->r, &a[4], bits);
    EccFieldFromKey(out->s, &a[4 + bits / 8], bits);
  }
  return SAR_OK;
}

// The fixed part of a caller's cipher blob (X, Y, HASH, CipherLen), read once.
struct CipherHead {
  uint8_t x[kEccField], y[kEccField], hash[kHashField];
  uint32_t length;
};
// ReadCipherHead and SKF_ImportECCKeyPair copy the blob's fixed part straight over this struct, so
// padding or a resized field would shift what they read. The assertion catches a change of size
// but not two fields swapped, so keep the order X, Y, HASH, CipherLen.
static_assert(sizeof(CipherHead) == kCipherBlobHead);
CipherHead ReadCipherHead(const ECCCIPHERBLOB* c) {
  CipherHead h;
  std::memcpy(&h, c, kCipherBlobHead);
  return h;
}

// The length comes from the copied head, not from c->CipherLen, so the bytes copied are as many as
// the caller's size check counted even if the blob changes meanwhile. Only the cipher bytes are
// read through c. Run CheckCommandData on h.length before calling this.
void PutCipher(std::vector<uint8_t>& d, const CipherHead& h, const ECCCIPHERBLOB* c, uint32_t bits) {
  PutEccNumber(d, h.x, bits);
  PutEccNumber(d, h.y, bits);
  PutBytes(d, h.hash, kHashField);
  PutU32(d, h.length);
  PutBytes(d, c->Cipher, h.length);
}

Rc Verify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pub, BYTE* data, ULONG n, PECCSIGNATUREBLOB sig) {
  if (DeviceRemoved(hDev)) return SAR_DEVICE_REMOVED;
  // Data must be non-null here even when n is 0, unlike in the signing and encrypting exports,
  // which accept a null pointer with a zero length.
  if (!pub || !data || !sig) return SAR_INVALIDPARAMERR;
  uint32_t bits = pub->BitLen;
  if (!ValidEccBits(bits)) return SAR_INVALIDPARAMERR;
  // Counts BitLen, X and Y, the data length, the data, then r and s: at 256 bits 4 + 128 + 4 + n,
  // so 32 bytes of data make 168. The sum is done in 64 bits so that a huge n cannot wrap to a
  // small total and pass.
  if (Rc rc = CheckCommandData(4 + 4 * (bits / 8) + 4 + uint64_t{n}, false); rc != SAR_OK) return rc;
  ECCSIGNATUREBLOB s;
  std::memcpy(&s, sig, sizeof s);
  std::vector<uint8_t> d;
  if (Rc rc = PutEccPublic(d, *pub); rc != SAR_OK) return rc;
  PutU32(d, n);
  PutBytes(d, data, n);
  PutEccNumber(d, s.r, bits);
  PutEccNumber(d, s.s, bits);
  KeyChannel ch;
  // No answer data is taken: the verdict is the return code alone. The temporary from Device lives
  // until this statement ends, so keep the .get() inside the call.
  return RunCommand(ch, Device(hDev).get(), Command(ins::kEccVerify, &d), nullptr);
}

}  // namespace

QV_EXPORT ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
  return Guarded([&]() -> Rc {
    // Both identifiers lead to the same command, and the identifier itself is not sent. This test
    // comes before the container is looked up, so a wrong algorithm is reported even with a bad
    // handle.
    if (ulAlgId != SGD_SM2 && ulAlgId != SGD_SM2_1) return SAR_NOTSUPPORTYETERR;
    ContainerUse u;
    if (Rc rc = UseContainer(hContainer, &u); rc != SAR_OK) return rc;
    if (!pBlob) return SAR_INVALIDPARAMERR;
    auto data = ContainerData(u);
    PutU32(data, kSm2Bits);
    KeyChannel ch;
    std::vector<uint8_t> a;
    Rc rc = RunCommand(ch, u.dev.get(), Command(ins::kGenEccKeyPair, &data, 256), &a, kLong);
    if (rc != SAR_OK) return rc;
    // The answer is X and Y with no BitLen in front, 32 + 32 = 64 bytes, which is why BitLen is
    // filled in here.
    if (a.size() < 2 * kSm2Number) return SAR_FAIL;
    // Built in a local blob and copied out last, so the caller's blob stays untouched on every
    // failure.
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = kSm2Bits;
    EccFieldFromKey(blob.XCoordinate, &a[0], kSm2Bits);
    EccFieldFromKey(blob.YCoordinate, &a[kSm2Number], kSm2Bits);
    std::memcpy(pBlob, &blob, sizeof blob);
    return SAR_OK;
  });
}

QV_EXPORT ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob) {
  return Guarded([&]() -> Rc {
    ContainerUse u;
    if (Rc rc = UseContainer(hContainer, &u); rc != SAR_OK) return rc;
    if (!pEnvelopedKeyBlob) return SAR_INVALIDPARAMERR;
    // The envelope's fixed part, without the cipher bytes that follow it.
    constexpr size_t kHead = offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob.Cipher);
    uint8_t raw[kHead];
    std::memcpy(raw, pEnvelopedKeyBlob, kHead);
    uint32_t symmAlg, bits;
    // The fields are copied out by offset because a byte array has no alignment promise for a
    // uint32_t read in place.
    std::memcpy(&symmAlg, raw + offsetof(ENVELOPEDKEYBLOB, ulSymmAlgID), 4);
    std::memcpy(&bits, raw + offsetof(ENVELOPEDKEYBLOB, ulBits), 4);
    ECCPUBLICKEYBLOB pub;
    std::memcpy(&pub, raw + offsetof(ENVELOPEDKEYBLOB, PubKey), sizeof pub);
    CipherHead head;
    std::memcpy(&head, raw + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob), kCipherBlobHead);
    // The two sizes are independent: bits sizes the cipher's X and Y, pub.BitLen the public key.
    // Both go into the sum below, so both are checked first.
    if (!ValidEccBits(bits) || !ValidEccBits(pub.BitLen)) return SAR_INVALIDPARAMERR;
    // The terms follow the order of the Puts below; the 12 is the tag, symmAlg and bits. With both
    // sizes at 256 the total is 188 + the cipher length + kEccField. A field added to the command
    // must be added here too.
    if (Rc rc = CheckCommandData(4 + 12 + 2 * (bits / 8) + kHashField + 4 + uint64_t{head.length} + 4 +
                                     2 * (pub.BitLen / 8) + 4 + kEccField,
                                 false);
        rc != SAR_OK)
      return rc;
    SecretBytes d(4096);
    PutBytes(d, ContainerData(u).data(), 4);
    PutBytes(d, kEnvelopeTag, sizeof kEnvelopeTag);
    PutU32(d, symmAlg);
    PutU32(d, bits);
    PutCipher(d, head, &pEnvelopedKeyBlob->ECCCipherBlob, bits);
    if (Rc rc = PutEccPublic(d, pub); rc != SAR_OK) return rc;
    PutU32(d, kEccField);
    PutBytes(d, raw + offsetof(ENVELOPEDKEYBLOB, cbEncryptedPriKey), kEccField);
    // raw must not be read after this point; its last use is the encrypted private key just above.
    Wipe(raw, sizeof raw);
    KeyChannel ch;
    return RunCommand(ch, u.dev.get(), Command(ins::kImportEccKeyPair, &d), nullptr);
  });
}

QV_EXPORT ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
  return Guarded([&]() -> Rc {
    ContainerUse u;
    if (Rc rc = UseContainer(hContainer, &u); rc != SAR_OK) return rc;
    // A signature made without a place to put it is lost.
    if ((!pbData && ulDataLen) || !pSignature) return SAR_INVALIDPARAMERR;
    // The data follows the container's four bytes with no length field of its own, so nothing may
    // be appended after it.
    if (Rc rc = CheckCommandData(4 + uint64_t{ulDataLen}, true); rc != SAR_OK) return rc;
    auto data = ContainerData(u);
    PutBytes(data, pbData, ulDataLen);
    // Cleared only once the arguments have passed, so a failed exchange leaves zeros and not an
    // earlier signature, while a refused call leaves the blob as it was.
    std::memset(pSignature, 0, sizeof *pSignature);
    KeyChannel ch;
    std::vector<uint8_t> a;
    Rc rc = RunCommand(ch, u.dev.get(), Command(ins::kEccSign, &data, 0, kSignP1), &a);
    if (rc != SAR_OK) return rc;
    return ReadSignature(a, pSignature);
  });
}

QV_EXPORT ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                              PECCSIGNATUREBLOB pSignature) {
  return Guarded([&] { return Verify(hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature); });
}

QV_EXPORT ULONG SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                                 PECCSIGNATUREBLOB pSignature) {
  // Sends the same command as SKF_ECCVerify; a change in Verify reaches both exports.
  return Guarded([&] { return Verify(hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature); });
}

QV_EXPORT ULONG SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                                  ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText) {
  return Guarded([&]() -> Rc {
    if (DeviceRemoved(hDev)) return SAR_DEVICE_REMOVED;
    if (!pECCPubKeyBlob || !pCipherText || (!pbPlainText && ulPlainTextLen)) return SAR_INVALIDPARAMERR;
    uint32_t bits = pECCPubKeyBlob->BitLen;
    if (!ValidEccBits(bits)) return SAR_INVALIDPARAMERR;
    if (Rc rc = CheckCommandData(4 + 2 * (bits / 8) + 4 + uint64_t{ulPlainTextLen}, true); rc != SAR_OK) return rc;
    SecretBytes d(4 + 2 * kEccField + 4 + ulPlainTextLen);
    if (Rc rc = PutEccPublic(d, *pECCPubKeyBlob); rc != SAR_OK) return rc;
    PutU32(d, ulPlainTextLen);
    PutBytes(d, pbPlainText, ulPlainTextLen);
    KeyChannel ch;
    std::vector<uint8_t> a;
    Rc rc = RunCommand(ch, Device(hDev).get(), Command(ins::kExtEccEncrypt, &d, 0), &a);
    if (rc != SAR_OK) return rc;
    ECCPUBLICKEYBLOB point;
    size_t at = 0;
    // ReadEccPublic moves at past the point. What remains must hold the hash and the four length
    // bytes before the length can be read.
    if (ReadEccPublic(a, &at, &point) != SAR_OK || a.size() - at < kHashField + 4) return SAR_FAIL;
    uint32_t n = GetU32(&a[at + kHashField]);
    // The caller sized the blob for a cipher as long as the plain text: SM2
    // keeps the length, and an answer that does not would write past it.
    if (n != ulPlainTextLen || a.size() - at - kHashField - 4 < n) return SAR_FAIL;
    // The caller's blob is first written here, after every check on the answer, so a refused
    // answer leaves it unchanged.
    std::memcpy(pCipherText->XCoordinate, point.XCoordinate, kEccField);
    std::memcpy(pCipherText->YCoordinate, point.YCoordinate, kEccField);
    std::memcpy(pCipherText->HASH, &a[at], kHashField);
    pCipherText->CipherLen = n;
    // With n at 0 the answer may end right after the length, and indexing there would be past the
    // vector's last element.
    if (n) std::memcpy(pCipherText->Cipher, &a[at + kHashField + 4], n);
    return SAR_OK;
  });
}

QV_EXPORT ULONG SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData, ULONG ulDataLen,
                               PECCSIGNATUREBLOB pSignature) {
  return Guarded([&]() -> Rc {
    // The device handle goes to the exchange unchecked: an unusable one fails there.
    if (!pECCPriKeyBlob || (!pbData && ulDataLen)) return SAR_INVALIDPARAMERR;
    // A 32-byte input gives 4 + 68 + 4 + 32 = 108 bytes, the same sum that sizes d below.
    if (Rc rc = CheckCommandData(4 + kPrivateBlob + 4 + uint64_t{ulDataLen}, true); rc != SAR_OK) return rc;
    SecretBytes d(4 + kPrivateBlob + 4 + ulDataLen);
    PutU32(d, kPrivateBlob);
    PutBytes(d, pECCPriKeyBlob, kPrivateBlob);  // as the caller's memory holds it
    PutU32(d, ulDataLen);
    PutBytes(d, pbData, ulDataLen);
    if (pSignature) std::memset(pSignature, 0, sizeof *pSignature);
    KeyChannel ch;
    std::vector<uint8_t> a;
    Rc rc = RunCommand(ch, Device(hDev).get(), Command(ins::kExtEccSign, &d, 0), &a, kLong);
    if (rc != SAR_OK) return rc;
    return ReadSignature(a, pSignature);
  });
}

QV_EXPORT ULONG SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, PECCCIPHERBLOB pCipherText,
                                  BYTE* pbPlainText, ULONG* pulPlainTextLen) {
  return Guarded([&]() -> Rc {
    if (!pECCPriKeyBlob || !pCipherText || !pulPlainTextLen) return SAR_INVALIDPARAMERR;
    uint32_t bits;
    // The private key's bit length sizes the cipher's X and Y, since the cipher blob has no such
    // field.
    std::memcpy(&bits, pECCPriKeyBlob, 4);
    if (!ValidEccBits(bits)) return SAR_INVALIDPARAMERR;
    CipherHead head = ReadCipherHead(pCipherText);
    // At 256 bits this is 4 + 68 + 4 + 100 + the cipher length, so a 16-byte cipher makes 192
    // bytes.
    if (Rc rc = CheckCommandData(4 + kPrivateBlob + 4 + 2 * (bits / 8) + kHashField + 4 + uint64_t{head.length}, true);
        rc != SAR_OK)
      return rc;
    SecretBytes d(4096);
    PutU32(d, kPrivateBlob);
    PutBytes(d, pECCPriKeyBlob, kPrivateBlob);
    PutU32(d, head.length + kDecryptHead);
    PutCipher(d, head, pCipherText, bits);
    KeyChannel ch;
    // The answer is the plain text, so it is received in SecretBytes and not in the plain vector
    // used for signatures.
    SecretBytes plain;
    Rc rc = RunCommand(ch, Device(hDev).get(), Command(ins::kExtEccDecrypt, &d, 0), &plain, kLong);
    if (rc != SAR_OK) return rc;
    // A null pbPlainText is not refused earlier, so the key has already done the whole decryption
    // by the time DeliverBytes deals with the caller's buffer and length.
    return DeliverBytes(plain, 0, pbPlainText, pulPlainTextLen);
  });
}
