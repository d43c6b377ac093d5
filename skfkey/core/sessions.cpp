// Session keys: made on the key and wrapped for a given public key,
// unwrapped by a container's encryption key, set from plain bytes, or agreed
// by SM2 key agreement. The host keeps only the key's number.
#include <algorithm>

#include "crypto.h"
#include "qv_export.h"

using namespace tessik;

namespace {

constexpr size_t kWrappedMax = 1024;
constexpr size_t kRsaExportAnswer = 258;
constexpr size_t kSetKeyAnswer = 32;
// The key wraps session keys; a longer cipher would not fit what callers
// allocate for one.
constexpr uint32_t kSessionCipherMax = 64;

// A session key or agreement of a container.
CryptoObjectRecord ContainerObject(const ContainerUse& u, uint32_t algId, uint16_t keyId) {
  // The record carries the container's numbers and device itself, so a later call can work from
  // the object alone, as SKF_GenerateKeyWithECC does with an agreement.
  CryptoObjectRecord o;
  o.containerPart = *u.con;
  o.keyId = keyId;
  o.algId = algId;
  o.device = u.con->app.device;
  o.containerId = u.con->containerId;
  o.applicationId = u.con->applicationId;
  return o;
}

void PutId(std::vector<uint8_t>& d, const BYTE* id, ULONG n) {
  // The length is written even for an empty ID, which is then sent as four zero bytes.
  PutU32(d, n);
  PutBytes(d, id, n);
}

// An agreement answer: the temporary public key, then a 4-byte object
// number; the key reaches the caller only from a whole answer.
Rc TempKeyAnswer(const std::vector<uint8_t>& a, ECCPUBLICKEYBLOB* out, uint16_t* id) {
  ECCPUBLICKEYBLOB temp;
  size_t at = 0;
  // The order of the two tests matters: at marks the end of the key only after ReadEccPublic
  // succeeded. Of the 4-byte number that follows, the low 16 bits are kept.
  if (ReadEccPublic(a, &at, &temp) != SAR_OK || a.size() - at < 4) return SAR_FAIL;
  *id = static_cast<uint16_t>(GetU32(&a[at]));
  std::memcpy(out, &temp, sizeof temp);
  return SAR_OK;
}

}  // namespace

QV_EXPORT ULONG SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                        ULONG* pulDataLen, HANDLE* phSessionKey) {
  return Guarded([&]() -> Rc {
    ContainerUse u;
    if (Rc rc = UseContainer(hContainer, &u); rc != SAR_OK) return rc;
    if (!pPubKey || !pulDataLen || !phSessionKey) return SAR_INVALIDPARAMERR;
    auto data = ContainerData(u);
    // The algorithm goes before the public key here, but after it in SKF_ECCExportSessionKey. The
    // order is part of each command.
    PutU32(data, ulAlgId);
    if (Rc rc = PutRsaPublic(data, *pPubKey); rc != SAR_OK) return rc;
    KeyChannel ch;
    std::vector<uint8_t> answer;
    Rc rc = RunCommand(ch, u.dev.get(), Command(ins::kRsaExportSessionKey, &data, kRsaExportAnswer), &answer);
    if (rc != SAR_OK) return rc;
    // The answer starts with the 2-byte key number and the wrapped key follows. The 258 bytes
    // asked for are 2 plus the 256 of a 2048-bit modulus.
    if (answer.size() < 2) return SAR_FAIL;
    // Delivered before the object is made: if the caller's buffer is refused, that code is
    // returned and *phSessionKey gets no handle.
    if (Rc d = DeliverBytes(answer, 2, pbData, pulDataLen); d != SAR_OK) return d;
    return MakeObject(ContainerObject(u, ulAlgId, GetU16(answer.data())), phSessionKey);
  });
}

QV_EXPORT ULONG SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey,
                                        PECCCIPHERBLOB pData, HANDLE* phSessionKey) {
  return Guarded([&]() -> Rc {
    ContainerUse u;
    if (Rc rc = UseContainer(hContainer, &u); rc != SAR_OK) return rc;
    if (!pPubKey || !pData || !phSessionKey) return SAR_INVALIDPARAMERR;
    auto data = ContainerData(u);
    if (Rc rc = PutEccPublic(data, *pPubKey); rc != SAR_OK) return rc;
    PutU32(data, ulAlgId);
    KeyChannel ch;
    std::vector<uint8_t> a;
    Rc rc = RunCommand(ch, u.dev.get(), Command(ins::kEccExportSessionKey, &data, 0), &a);
    if (rc != SAR_OK) return rc;
    // BitLen, X, Y, HASH, CipherLen, Cipher, key number: all present, or nothing is written.
    ECCPUBLICKEYBLOB point;
    size_t at = 0;
    // The hash and the 4-byte cipher length must be present before that length can be read.
    if (ReadEccPublic(a, &at, &point) != SAR_OK || a.size() - at < kHashField + 4) return SAR_FAIL;
    uint32_t n = GetU32(&a[at + kHashField]);
    // The cipher length comes from the answer, so it is limited before it is used. For n = 16, the
    // bytes after the point must number at least 32 + 4 + 16 + 2 = 54.
    if (n > kSessionCipherMax || a.size() - at - kHashField - 4 < n + 2ull) return SAR_FAIL;
    std::memcpy(pData->XCoordinate, point.XCoordinate, kEccField);
    std::memcpy(pData->YCoordinate, point.YCoordinate, kEccField);
    std::memcpy(pData->HASH, &a[at], kHashField);
    pData->CipherLen = n;
    // The function receives no buffer size, so pData must have room for the cipher, up to 64
    // bytes.
    std::memcpy(pData->Cipher, &a[at + kHashField + 4], n);
    // The key number sits right behind the cipher, so its place moves with n.
    uint16_t keyId = GetU16(&a[at + kHashField + 4 + n]);
    return MakeObject(ContainerObject(u, ulAlgId, keyId), phSessionKey);
  });
}

QV_EXPORT ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen,
                                     HANDLE* phKey) {
  return Guarded([&]() -> Rc {
    // This comes before the handle is looked at, so an overlong input gives SAR_FAIL even with a
    // bad container.
    if (ulWrapedLen > kWrappedMax) return SAR_FAIL;
    ContainerUse u;
    if (Rc rc = UseContainer(hContainer, &u); rc != SAR_OK) return rc;
    if (!pbWrapedData || !phKey) return SAR_INVALIDPARAMERR;
    KeyChannel ch;
    uint8_t type = 0;
    // The type decides how the bytes are read: an SM2 container takes a cipher blob that has to be
    // repacked, while the others take the bytes as given.
    if (Rc rc = QueryContainerType(ch, u, &type); rc != SAR_OK) return rc;
    // The caller's bytes, read once and never written.
    std::vector<uint8_t> blob(pbWrapedData, pbWrapedData + ulWrapedLen), wrapped;
    if (type == kContainerSm2) {
      // X, Y, HASH, CipherLen, Cipher; the cipher must lie within the bytes given.
      if (blob.size() < kCipherBlobHead) return SAR_FAIL;
      uint32_t n;
      // CipherLen is a host-order number inside a byte buffer, so it is copied out instead of
      // being read through a cast pointer. PutU32 below writes it again in the key's order.
      std::memcpy(&n, &blob[160], 4);
      // The head's size is subtracted from the blob's, which the check above made possible, rather
      // than added to n, where a huge n could wrap. Bytes after the cipher are not sent on.
      if (n > blob.size() - kCipherBlobHead) return SAR_FAIL;
      // Each coordinate field has 64 bytes. If the first 32 of X are all zero, the number fits in
      // the last 32 and is sent as 256 bits; one nonzero byte among them selects the full width. X
      // alone decides for both coordinates.
      bool wide = std::any_of(blob.begin(), blob.begin() + 32, [](uint8_t b) { return b != 0; });
      uint32_t bits = wide ? kEccMaxBits : 256;
      PutU32(wrapped, bits);
      PutEccNumber(wrapped, &blob[0], bits);
      PutEccNumber(wrapped, &blob[kEccField], bits);
      PutBytes(wrapped, &blob[128], kHashField);
      PutU32(wrapped, n);
      PutBytes(wrapped, &blob[kCipherBlobHead], n);
    } else {
      wrapped = blob;
    }
    auto data = ContainerData(u);
    PutU32(data, ulAlgId);
    // The length sent is that of the repacked form, not the caller's ulWrapedLen.
    PutU32(data, static_cast<uint32_t>(wrapped.size()));
    PutBytes(data, wrapped.data(), wrapped.size());
    std::vector<uint8_t> answer;
    Rc rc = RunCommand(ch, u.dev.get(), Command(ins::kImportSessionKey, &data, 0), &answer);
    if (rc != SAR_OK) return rc;
    if (answer.size() < 2) return SAR_FAIL;
    return MakeObject(ContainerObject(u, ulAlgId, GetU16(answer.data())), phKey);
  });
}

QV_EXPORT ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
  return Guarded([&]() -> Rc {
    // A device handle is enough here, since the key belongs to no container.
    if (DeviceRemoved(hDev)) return SAR_DEVICE_REMOVED;
    if (!phKey) return SAR_INVALIDPARAMERR;
    SecretBytes data(4 + kKeyBytes);
    PutU32(data, ulAlgID);
    // There is no length parameter: a given pbKey must supply kKeyBytes bytes. With a null pbKey
    // the command carries the algorithm number alone.
    if (pbKey) PutBytes(data, pbKey, kKeyBytes);
    KeyChannel ch;
    std::vector<uint8_t> answer;
    Rc rc = RunCommand(ch, Device(hDev).get(), Command(ins::kSetSymmKey, &data, kSetKeyAnswer), &answer);
    if (rc != SAR_OK) return rc;
    if (answer.size() < 2) return SAR_FAIL;
    // A key of no container: application and container numbers 9.
    CryptoObjectRecord o;
    // The key's own number comes from the first two bytes of the answer; the plain key is not
    // stored in the record.
    o.keyId = GetU16(answer.data());
    o.algId = ulAlgID;
    o.device = hDev;
    o.containerId = 9;
    o.applicationId = 9;
    return MakeObject(o, phKey);
  });
}

QV_EXPORT ULONG SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                 ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                                 HANDLE* phAgreementHandle) {
  return Guarded([&]() -> Rc {
    ContainerUse u;
    if (Rc rc = UseContainer(hContainer, &u); rc != SAR_OK) return rc;
    if (!pTempECCPubKeyBlob || !phAgreementHandle || (!pbID && ulIDLen)) return SAR_INVALIDPARAMERR;
    // The 12 bytes are the two container numbers (4), the algorithm (4) and the ID's length (4).
    // The 64-bit constant keeps the sum from wrapping for a huge ulIDLen.
    if (Rc rc = CheckCommandData(12ull + ulIDLen, true); rc != SAR_OK) return rc;
    auto data = ContainerData(u);
    PutU32(data, ulAlgId);
    PutId(data, pbID, ulIDLen);
    KeyChannel ch;
    std::vector<uint8_t> a;
    Rc rc = RunCommand(ch, u.dev.get(), Command(ins::kAgreementData, &data, 0), &a);
    if (rc != SAR_OK) return rc;
    uint16_t agreement = 0;
    if (TempKeyAnswer(a, pTempECCPubKeyBlob, &agreement) != SAR_OK) return SAR_FAIL;
    // The agreement's number is stored as the object's key number, and SKF_GenerateKeyWithECC
    // sends it back to the key from there.
    return MakeObject(ContainerObject(u, ulAlgId, agreement), phAgreementHandle);
  });
}

QV_EXPORT ULONG SKF_GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG ulAlgId,
                                                       ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                                       ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                                       ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                                       BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle) {
  return Guarded([&]() -> Rc {
    ContainerUse u;
    if (Rc rc = UseContainer(hContainer, &u); rc != SAR_OK) return rc;
    if (!pSponsorECCPubKeyBlob || !pSponsorTempECCPubKeyBlob || !pTempECCPubKeyBlob || !phKeyHandle ||
        (!pbID && ulIDLen) || (!pbSponsorID && ulSponsorIDLen))
      return SAR_INVALIDPARAMERR;
    // 8 bytes of container numbers and algorithm, two points at their largest size of 4 + 128, and
    // 8 for the two ID lengths: 280 bytes before the IDs. The leading 64-bit constant makes the
    // whole sum 64-bit.
    if (Rc rc = CheckCommandData(8ull + 2 * (4 + 2 * kEccField) + 8 + ulIDLen + ulSponsorIDLen, true); rc != SAR_OK)
      return rc;
    auto data = ContainerData(u);
    PutU32(data, ulAlgId);
    if (Rc rc = PutEccPublic(data, *pSponsorECCPubKeyBlob); rc != SAR_OK) return rc;
    if (Rc rc = PutEccPublic(data, *pSponsorTempECCPubKeyBlob); rc != SAR_OK) return rc;
    // The sponsor's ID goes first, although the parameters list it last. Swapping the two would
    // give each ID to the wrong side.
    PutId(data, pbSponsorID, ulSponsorIDLen);
    PutId(data, pbID, ulIDLen);
    KeyChannel ch;
    std::vector<uint8_t> a;
    Rc rc = RunCommand(ch, u.dev.get(), Command(ins::kAgreementDataAndKey, &data, 0), &a);
    if (rc != SAR_OK) return rc;
    uint16_t keyId = 0;
    // The caller's temporary key is filled only from a complete answer, and the number behind it
    // is already that of the session key.
    if (TempKeyAnswer(a, pTempECCPubKeyBlob, &keyId) != SAR_OK) return SAR_FAIL;
    return MakeObject(ContainerObject(u, ulAlgId, keyId), phKeyHandle);
  });
}

QV_EXPORT ULONG SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                       ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                       HANDLE* phKeyHandle) {
  return Guarded([&]() -> Rc {
    ObjectUse u;
    // The agreement object takes the place of a container handle: application, container and
    // algorithm all come from its record.
    if (Rc rc = UseObject(hAgreementHandle, SAR_FAIL, &u, true); rc != SAR_OK) return rc;
    if (!pECCPubKeyBlob || !pTempECCPubKeyBlob || !phKeyHandle || (!pbID && ulIDLen)) return SAR_INVALIDPARAMERR;
    // As in the call above, but with a single ID: 8 + 264 + 4 = 276 bytes plus the ID.
    if (Rc rc = CheckCommandData(8ull + 2 * (4 + 2 * kEccField) + 4 + ulIDLen, true); rc != SAR_OK) return rc;
    const CryptoObjectRecord& ag = *u.obj;
    std::vector<uint8_t> data;
    PutU16(data, ag.applicationId);
    PutU16(data, ag.containerId);
    // The agreement number is widened to four bytes, the width in which TempKeyAnswer received it.
    PutU32(data, ag.keyId);
    if (Rc rc = PutEccPublic(data, *pECCPubKeyBlob); rc != SAR_OK) return rc;
    if (Rc rc = PutEccPublic(data, *pTempECCPubKeyBlob); rc != SAR_OK) return rc;
    PutId(data, pbID, ulIDLen);
    KeyChannel ch;
    std::vector<uint8_t> a;
    Rc rc = RunCommand(ch, u.dev.get(), Command(ins::kAgreementKey, &data, 4), &a);
    if (rc != SAR_OK) return rc;
    if (a.size() < 4) return SAR_FAIL;
    // The new key starts as a copy of the agreement's record, so it inherits algorithm, device and
    // container, and only the number changes. The agreement's own record is left as it was.
    CryptoObjectRecord key = ag;
    key.keyId = static_cast<uint16_t>(GetU32(a.data()));
    return MakeObject(key, phKeyHandle);
  });
}
