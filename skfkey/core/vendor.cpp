// RSA operations with keys the caller holds, raw RSA with a container's key
// pairs, the transfer of key pairs out of and into the key, and the SM2
// pre-processing digest. The key computes; the host moves bytes.
#include "crypto.h"
#include "qv_export.h"

using namespace tessik;

namespace {

constexpr size_t kPrivateBlob = sizeof(RSAPRIVATEKEYBLOB);  // 1164
constexpr int kExtPublicAnswer = 258;
constexpr int kGenExtAnswer = 1168;
constexpr int kRawAnswer = 260;
constexpr size_t kDigestAnswer = 32;
constexpr size_t kExponentAt = offsetof(RSAPUBLICKEYBLOB, PublicExponent);  // 264
constexpr uint8_t kForcedExponent[4] = {0x00, 0x01, 0x00, 0x01};
constexpr Timeouts kLong{kLongTimeoutMs, kLongTimeoutMs};

// The vendor exports read only the flag's low byte.
uint8_t Selector(BYTE flag) { return KeyPairSelector(flag); }

// Selector, application and container: how the vendor container commands begin.
void PutVendorHead(std::vector<uint8_t>& d, BYTE flag, const ContainerUse& u) {
  d.push_back(Selector(flag));
  PutU16(d, u.con->applicationId);
  PutU16(d, u.con->containerId);
}

// Answers of a length field and data. The field must not claim more than
// the answer carries: a result shorter than its stated length is not one.
// shortLength: an answer of under 5 bytes also clears the caller's length.
Rc DeliverLengthField(const std::vector<uint8_t>& a, BYTE* out, ULONG* outLen, bool shortLength) {
  if (a.size() < (shortLength ? 5u : 4u)) {
    if (shortLength) *outLen = 0;
    return SAR_FAIL;
  }
  uint32_t length = GetU32(a.data());
  if (length > a.size() - 4) return SAR_FAIL;
  return Deliver(a.data() + 4, length, out, outLen);
}

// FA, FB, FE, EF: a raw operation with one of the container's key pairs.
Rc RawWithContainer(uint8_t ins, HCONTAINER hContainer, BYTE flag, BYTE* in, ULONG inLen, BYTE* out,
                    ULONG* outLen) {
  ContainerUse u;
  if (Rc rc = UseContainer(hContainer, &u); rc != SAR_OK) return rc;
  if (!outLen) return SAR_INVALIDPARAMERR;
  uint64_t given = in ? inLen : 0;  // a null input adds no bytes; its length is sent all the same
  if (Rc rc = CheckCommandData(9 + given, true); rc != SAR_OK) return rc;
  SecretBytes d(9 + given);
  PutVendorHead(d, flag, u);
  PutU32(d, inLen);
  PutBytes(d, in, given);
  KeyChannel ch;
  SecretBytes a;
  Rc rc = RunCommand(ch, u.dev.get(), Command(ins, &d, kRawAnswer), &a);
  if (rc != SAR_OK) return rc;
  return DeliverLengthField(a, out, outLen, false);
}

// FC, EE: a container's key pair, in the key's own layout.
Rc KeyPairOut(uint8_t ins, HCONTAINER hContainer, BYTE flag, BYTE* out, ULONG* outLen) {
  ContainerUse u;
  if (Rc rc = UseContainer(hContainer, &u); rc != SAR_OK) return rc;
  if (!outLen) return SAR_INVALIDPARAMERR;
  std::vector<uint8_t> d;
  PutVendorHead(d, flag, u);
  KeyChannel ch;
  SecretBytes a;
  Rc rc = RunCommand(ch, u.dev.get(), Command(ins, &d, 0), &a, kLong);
  if (rc != SAR_OK) return rc;
  return DeliverLengthField(a, out, outLen, true);
}

// FD, ED: a key pair into a container; ED sends the RSA exponent bytes forced.
Rc KeyPairIn(uint8_t ins, HCONTAINER hContainer, BYTE flag, BYTE* in, ULONG inLen) {
  ContainerUse u;
  if (Rc rc = UseContainer(hContainer, &u); rc != SAR_OK) return rc;
  uint64_t given = in ? inLen : 0;
  if (Rc rc = CheckCommandData(9 + given, true); rc != SAR_OK) return rc;
  SecretBytes d(9 + given);
  PutVendorHead(d, flag, u);
  PutU32(d, inLen);
  size_t from = d.size();
  PutBytes(d, in, given);
  if (ins == ins::kInRsaKeyPair && given >= kExponentAt + sizeof kForcedExponent)
    std::memcpy(&d[from + kExponentAt], kForcedExponent, sizeof kForcedExponent);
  KeyChannel ch;
  return RunCommand(ch, u.dev.get(), Command(ins, &d, 0), nullptr);
}

}  // namespace

QV_EXPORT ULONG SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput,
                                          ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
  return Guarded([&]() -> Rc {
    // The device handle goes to the exchange unchecked: an unusable one fails there.
    if (!pRSAPubKeyBlob || !pulOutputLen || (!pbInput && ulInputLen)) return SAR_INVALIDPARAMERR;
    uint32_t bits = pRSAPubKeyBlob->BitLen;
    if (!ValidRsaBits(bits)) return SAR_INVALIDPARAMERR;
    if (Rc rc = CheckCommandData(4 + bits / 8 + 4 + 4 + uint64_t{ulInputLen}, true); rc != SAR_OK) return rc;
    SecretBytes d(4 + kRsaModulusField + 8 + ulInputLen);
    if (Rc rc = PutRsaPublic(d, *pRSAPubKeyBlob); rc != SAR_OK) return rc;
    PutU32(d, ulInputLen);
    PutBytes(d, pbInput, ulInputLen);
    KeyChannel ch;
    SecretBytes a;
    Rc rc = RunCommand(ch, Device(hDev).get(), Command(ins::kExtRsaPublic, &d, kExtPublicAnswer), &a);
    if (rc != SAR_OK) return rc;
    return DeliverBytes(a, 0, pbOutput, pulOutputLen);
  });
}

QV_EXPORT ULONG SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput,
                                          ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
  return Guarded([&]() -> Rc {
    if (!pRSAPriKeyBlob || !pulOutputLen || (!pbInput && ulInputLen)) return SAR_INVALIDPARAMERR;
    if (Rc rc = CheckCommandData(4 + kPrivateBlob + 4 + uint64_t{ulInputLen}, true); rc != SAR_OK) return rc;
    // The blob from a copy: AlgID and BitLen big-endian, every other field as it stands.
    SecretBytes d(4 + kPrivateBlob + 4 + ulInputLen);
    PutU32(d, kPrivateBlob);
    PutU32(d, pRSAPriKeyBlob->AlgID);
    PutU32(d, pRSAPriKeyBlob->BitLen);
    PutBytes(d, reinterpret_cast<const uint8_t*>(pRSAPriKeyBlob) + 8, kPrivateBlob - 8);
    PutU32(d, ulInputLen);
    PutBytes(d, pbInput, ulInputLen);
    KeyChannel ch;
    SecretBytes a;
    Rc rc = RunCommand(ch, Device(hDev).get(), Command(ins::kExtRsaPrivate, &d, 0), &a, kLong);
    if (rc != SAR_OK) return rc;
    return DeliverLengthField(a, pbOutput, pulOutputLen, true);
  });
}

QV_EXPORT ULONG SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob) {
  return Guarded([&]() -> Rc {
    std::vector<uint8_t> d;
    PutU32(d, ulBitsLen);
    KeyChannel ch;
    SecretBytes a;
    Rc rc = RunCommand(ch, Device(hDev).get(), Command(ins::kGenExtRsaKey, &d, kGenExtAnswer), &a, kLong);
    if (rc != SAR_OK) return rc;
    if (a.size() < 5) return SAR_FAIL;
    // The whole blob after the field, as long as its length says and no
    // longer than a blob: a private key is never dropped or half written.
    size_t n = a.size() - 4;
    if (GetU32(a.data()) < n || n < 8 || n > kPrivateBlob) return SAR_FAIL;
    if (!pBlob) return SAR_OK;
    std::memcpy(pBlob, &a[4], n);
    pBlob->AlgID = GetU32(&a[4]);
    pBlob->BitLen = GetU32(&a[8]);
    return SAR_OK;
  });
}

QV_EXPORT ULONG SKF_RsaPubKeyEncrypt(HCONTAINER hContainer, BYTE flag, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut,
                                     ULONG* pulOutLen) {
  return Guarded([&] { return RawWithContainer(ins::kRsaPubEncrypt, hContainer, flag, pbIn, ulInLen, pbOut, pulOutLen); });
}

QV_EXPORT ULONG SKF_RsaPriKeyDecrypt(HCONTAINER hContainer, BYTE flag, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut,
                                     ULONG* pulOutLen) {
  return Guarded([&] { return RawWithContainer(ins::kRsaPriDecrypt, hContainer, flag, pbIn, ulInLen, pbOut, pulOutLen); });
}

QV_EXPORT ULONG SKF_RsaPriKeyEncrypt(HCONTAINER hContainer, BYTE flag, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut,
                                     ULONG* pulOutLen) {
  return Guarded([&] { return RawWithContainer(ins::kRsaPriEncrypt, hContainer, flag, pbIn, ulInLen, pbOut, pulOutLen); });
}

QV_EXPORT ULONG SKF_RsaPubKeyDecrypt(HCONTAINER hContainer, BYTE flag, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut,
                                     ULONG* pulOutLen) {
  return Guarded([&] { return RawWithContainer(ins::kRsaPubDecrypt, hContainer, flag, pbIn, ulInLen, pbOut, pulOutLen); });
}

QV_EXPORT ULONG SKF_GenRSAKeyPair2(HCONTAINER hContainer, BYTE flag, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
  return Guarded([&]() -> Rc {
    ContainerUse u;
    if (Rc rc = UseContainer(hContainer, &u); rc != SAR_OK) return rc == SAR_FAIL ? SAR_OBJERR : rc;
    if (!pBlob) return SAR_INVALIDPARAMERR;
    uint32_t bits = ulBitsLen & 0xFFFF;
    if (!ValidRsaBits(bits)) return SAR_MODULUSLENERR;  // the blob holds 2048 bits
    std::vector<uint8_t> d;
    PutVendorHead(d, flag, u);
    PutU16(d, static_cast<uint16_t>(bits));
    KeyChannel ch;
    std::vector<uint8_t> a;
    ApduSpec spec = Command(ins::kGenRsaKeyPair2, &d, static_cast<int>(bits + 4));
    Rc rc = RunCommand(ch, u.dev.get(), spec, &a, kLong);
    if (rc != SAR_OK) rc = RunCommand(ch, u.dev.get(), spec, &a, kLong);  // one retry, unchanged
    if (rc != SAR_OK) return rc;
    if (a.size() != bits / 8 + 4) return SAR_MODULUSLENERR;
    FillRsaPublic(pBlob, bits, a.data(), a.data() + bits / 8);
    return SAR_OK;
  });
}

QV_EXPORT ULONG SKF_OutSM2KeyPair(HCONTAINER hContainer, BYTE flag, BYTE* pbOut, ULONG* pulOutLen) {
  return Guarded([&] { return KeyPairOut(ins::kOutSm2KeyPair, hContainer, flag, pbOut, pulOutLen); });
}

QV_EXPORT ULONG SKF_OutRSAKeyPair(HCONTAINER hContainer, BYTE flag, BYTE* pbOut, ULONG* pulOutLen) {
  return Guarded([&] { return KeyPairOut(ins::kOutRsaKeyPair, hContainer, flag, pbOut, pulOutLen); });
}

QV_EXPORT ULONG SKF_InSM2KeyPair(HCONTAINER hContainer, BYTE flag, BYTE* pbIn, ULONG ulInLen) {
  return Guarded([&] { return KeyPairIn(ins::kInSm2KeyPair, hContainer, flag, pbIn, ulInLen); });
}

QV_EXPORT ULONG SKF_InRSAKeyPair(HCONTAINER hContainer, BYTE flag, BYTE* pbIn, ULONG ulInLen) {
  return Guarded([&] { return KeyPairIn(ins::kInRsaKeyPair, hContainer, flag, pbIn, ulInLen); });
}

QV_EXPORT ULONG SKF_SM2Pretreatment(DEVHANDLE hDev, BYTE* firstString, ULONG firstLen, ECCPUBLICKEYBLOB* pPubKey,
                                    BYTE* secondString, ULONG secondLen, BYTE* pbOut, ULONG* pulOutLen) {
  return Guarded([&]() -> Rc {
    if (DeviceRemoved(hDev)) return SAR_DEVICE_REMOVED;
    if (!pPubKey || !pulOutLen) return SAR_INVALIDPARAMERR;
    uint32_t bits = pPubKey->BitLen;
    if (!ValidEccBits(bits)) return SAR_INVALIDPARAMERR;
    uint64_t first = firstString ? firstLen : 0, second = secondString ? secondLen : 0;
    if (Rc rc = CheckCommandData(8 + first + second + 4 + 2 * (bits / 8), true); rc != SAR_OK) return rc;
    std::vector<uint8_t> d;
    PutU32(d, firstLen);
    PutBytes(d, firstString, first);
    PutU32(d, secondLen);
    PutBytes(d, secondString, second);
    if (Rc rc = PutEccPublic(d, *pPubKey); rc != SAR_OK) return rc;
    KeyChannel ch;
    std::vector<uint8_t> a;
    Rc rc = RunCommand(ch, Device(hDev).get(), Command(ins::kSm2Pretreatment, &d, kDigestAnswer), &a);
    if (rc != SAR_OK) return rc;
    if (a.size() != kDigestAnswer) return SAR_FAIL;
    return DeliverBytes(a, 0, pbOut, pulOutLen);
  });
}
