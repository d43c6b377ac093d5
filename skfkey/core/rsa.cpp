// RSA with a container's key pairs, or with a public key the caller gives:
// the key generates, signs and verifies; the host pads the data into one
// block and moves bytes.
#include "crypto.h"
#include "qv_export.h"

using namespace tessik;

namespace {

constexpr size_t kRsaBlock = 128;
// The 11 bytes are the fixed 00 01, the closing 00 and at least eight FF bytes, which leaves 117
// bytes for data.
constexpr size_t kRsaDataMax = kRsaBlock - 11;
constexpr int kSignAnswer = 256;
constexpr uint8_t kRsaP = 2;  // P1 and P2 of signing and verification
constexpr size_t kRsaAnswerMin = 132;
constexpr size_t kEccAnswerMin = 68;

// Block type 1: 00 01, FF bytes, 00, then the data ending at the last byte.
Rc PadBlock(const BYTE* data, ULONG n, uint8_t block[kRsaBlock]) {
  // The length is checked before anything else because the positions below subtract n from the
  // block size and would wrap for a larger n.
  if (n > kRsaDataMax) return SAR_INDATALENERR;
  std::memset(block, 0xFF, kRsaBlock);
  block[0] = 0x00;
  block[1] = 0x01;
  // For n = 20 the zero stands at index 107, FF fills 2 to 106 and the data takes 108 to 127. With
  // n = 0 the zero is the last byte.
  block[kRsaBlock - 1 - n] = 0x00;
  if (n) std::memcpy(block + kRsaBlock - n, data, n);
  return SAR_OK;
}

}  // namespace

QV_EXPORT ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
  return Guarded([&]() -> Rc {
    ContainerUse u;
    if (Rc rc = UseContainer(hContainer, &u); rc != SAR_OK) return rc;
    if (!pBlob) return SAR_INVALIDPARAMERR;
    // The blob's modulus field holds 2048 bits.
    if (!ValidRsaBits(ulBitsLen)) return SAR_MODULUSLENERR;
    auto data = ContainerData(u);
    PutU16(data, static_cast<uint16_t>(ulBitsLen));
    KeyChannel ch;
    std::vector<uint8_t> a;
    // The expected answer is the modulus followed by a 4-byte exponent, so 2048 bits ask for 256 +
    // 4 = 260 bytes.
    Rc rc = RunCommand(ch, u.dev.get(), Command(ins::kGenRsaKeyPair, &data, static_cast<int>(ulBitsLen + 4)), &a,
                       {kLongTimeoutMs, kLongTimeoutMs});
    if (rc != SAR_OK) return rc;
    // The exponent is read right behind the modulus, so only an answer of exactly the expected
    // length may reach the caller's blob.
    if (a.size() != ulBitsLen / 8 + 4) return SAR_MODULUSLENERR;
    FillRsaPublic(pBlob, ulBitsLen, a.data(), a.data() + ulBitsLen / 8);
    return SAR_OK;
  });
}

QV_EXPORT ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                                     ULONG ulWrappedKeyLen, BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) {
  return Guarded([&]() -> Rc {
    ContainerUse u;
    if (Rc rc = UseContainer(hContainer, &u); rc != SAR_OK) return rc;
    // A null buffer contributes no bytes; its length is sent all the same.
    uint64_t wrapped = pbWrappedKey ? ulWrappedKeyLen : 0, encrypted = pbEncryptedData ? ulEncryptedDataLen : 0;
    // 4 bytes for the two container numbers and 16 for the four 32-bit fields. The byte counts are
    // 64-bit, so two lengths near the 32-bit limit cannot wrap to a small sum.
    if (Rc rc = CheckCommandData(4 + 16 + wrapped + encrypted, false); rc != SAR_OK) return rc;
    SecretBytes data(4 + 16 + wrapped + encrypted);
    PutU16(data, u.con->applicationId);
    PutU16(data, u.con->containerId);
    PutU32(data, ulSymAlgId);
    PutU32(data, ulWrappedKeyLen);
    PutBytes(data, pbWrappedKey, wrapped);
    // The wrapped key's length goes out a second time, now in bits: 128 bytes are sent as 1024.
    PutU32(data, ulWrappedKeyLen * 8);
    PutU32(data, ulEncryptedDataLen);
    PutBytes(data, pbEncryptedData, encrypted);
    KeyChannel ch;
    return RunCommand(ch, u.dev.get(), Command(ins::kImportRsaKeyPair, &data), nullptr);
  });
}

QV_EXPORT ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                                ULONG* pulSignLen) {
  return Guarded([&]() -> Rc {
    ContainerUse u;
    if (Rc rc = UseContainer(hContainer, &u); rc != SAR_OK) return rc;
    if (!pulSignLen || (!pbData && ulDataLen)) return SAR_INVALIDPARAMERR;
    auto data = ContainerData(u);
    // The block is built in place behind the first 4 bytes, so the command data is the only padded
    // copy. PadBlock refuses a wrong length before it copies any of the caller's bytes.
    data.resize(4 + kRsaBlock);
    if (Rc rc = PadBlock(pbData, ulDataLen, &data[4]); rc != SAR_OK) return rc;
    KeyChannel ch;
    std::vector<uint8_t> signature;
    Rc rc = RunCommand(ch, u.dev.get(), Command(ins::kRsaSign, &data, kSignAnswer, kRsaP, kRsaP), &signature);
    // Wiped before the result is looked at, so a failed command does not leave the padded data
    // behind either.
    Wipe(data);
    if (rc != SAR_OK) return rc;
    return DeliverBytes(signature, 0, pbSignature, pulSignLen);
  });
}

QV_EXPORT ULONG SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                              BYTE* pbSignature, ULONG ulSignLen) {
  return Guarded([&]() -> Rc {
    if (DeviceRemoved(hDev)) return SAR_DEVICE_REMOVED;
    if (!pRSAPubKeyBlob || !pbData || !pbSignature) return SAR_INVALIDPARAMERR;
    uint8_t block[kRsaBlock];
    if (Rc rc = PadBlock(pbData, ulDataLen, block); rc != SAR_OK) return rc;
    // The bit length comes from the caller and is checked before it sizes the command.
    uint32_t bits = pRSAPubKeyBlob->BitLen;
    if (!ValidRsaBits(bits)) return SAR_INVALIDPARAMERR;
    // The sum covers the public key, the block with its length and the signature with its length.
    // For 1024 bits and a 128-byte signature it is 4 + 128 + 4 + 4 + 128 + 2 + 128 = 398. Widening
    // ulSignLen keeps the addition from wrapping.
    if (Rc rc = CheckCommandData(4 + bits / 8 + 4 + 4 + kRsaBlock + 2 + uint64_t{ulSignLen}, true); rc != SAR_OK)
      return rc;
    std::vector<uint8_t> data;
    if (Rc rc = PutRsaPublic(data, *pRSAPubKeyBlob); rc != SAR_OK) return rc;
    PutU32(data, kRsaBlock);
    PutBytes(data, block, kRsaBlock);
    PutU16(data, static_cast<uint16_t>(ulSignLen));
    PutBytes(data, pbSignature, ulSignLen);
    KeyChannel ch;
    // No answer data is collected: the command's return code alone tells whether the signature
    // held.
    return RunCommand(ch, Device(hDev).get(), Command(ins::kRsaVerify, &data, kSignAnswer, kRsaP, kRsaP), nullptr);
  });
}

QV_EXPORT ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) {
  return Guarded([&]() -> Rc {
    ContainerUse u;
    if (Rc rc = UseContainer(hContainer, &u); rc != SAR_OK) return rc;
    if (!pulBlobLen) return SAR_INVALIDPARAMERR;
    KeyChannel ch;
    uint8_t type = 0;
    // The container's type has to be known first, because RSA and SM2 answers are laid out
    // differently and fill different blobs.
    if (Rc rc = QueryContainerType(ch, u, &type); rc != SAR_OK) return rc;
    if (type != kContainerRsa && type != kContainerSm2) return SAR_KEYNOTFOUNTERR;
    auto data = ContainerData(u);
    std::vector<uint8_t> a;
    uint8_t selector = KeyPairSelector(static_cast<uint32_t>(bSignFlag));
    Rc rc = RunCommand(ch, u.dev.get(), Command(ins::kExportPublicKey, &data, -1, selector), &a);
    if (rc != SAR_OK) return rc;
    if (type == kContainerRsa) {
      // BitLen, a modulus the blob can hold, and the exponent after it.
      if (a.size() < kRsaAnswerMin) return SAR_FAIL;
      // BitLen comes from the answer and is used as an offset below, so it is checked first. For
      // 2048 bits the answer needs 4 + 256 + 4 = 264 bytes.
      uint32_t bits = GetU32(a.data());
      if (!ValidRsaBits(bits) || a.size() < 8 + bits / 8) return SAR_FAIL;
      RSAPUBLICKEYBLOB blob;
      FillRsaPublic(&blob, bits, &a[4], &a[4 + bits / 8]);
      return Deliver(reinterpret_cast<const uint8_t*>(&blob), sizeof blob, pbBlob, pulBlobLen);
    }
    // Any other type was refused above, so from here on the answer is an SM2 point.
    if (a.size() < kEccAnswerMin) return SAR_FAIL;
    ECCPUBLICKEYBLOB blob;
    size_t at = 0;
    if (ReadEccPublic(a, &at, &blob) != SAR_OK) return SAR_FAIL;
    return Deliver(reinterpret_cast<const uint8_t*>(&blob), sizeof blob, pbBlob, pulBlobLen);
  });
}
