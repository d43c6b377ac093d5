// Applications, files, containers and certificates.
#include <algorithm>

#include "apps.h"
#include "qv_export.h"

using namespace tessik;

namespace {

// Turns SKF calls on applications, files, containers and certificates into commands for the key. A
// call resolves its handle to a record and a device, checks the arguments, packs them into a byte
// vector, runs the command over a local KeyChannel and checks the answer before handing it on.
// Opening an application or container keeps the number the key answered in a host record, and
// later file and certificate commands send that number. A container record carries a copy of its
// application's record, so container calls need no application handle.
constexpr size_t kFileNameMax = 32;
constexpr size_t kPinMin = 6;
constexpr size_t kPinMax = 16;
// Largest offset or size the 16-bit fields of file reads and writes can carry. 65535 passes; 65536
// must be refused, because the cast to uint16_t would turn it into 0.
constexpr uint32_t kFieldMax = 0xFFFF;

// An application handle as the file and container functions check it.
struct AppUse {
  // Holding the shared pointer keeps the record alive for the whole call, even if the handle is
  // released meanwhile.
  std::shared_ptr<AppRecord> app;
  std::shared_ptr<KeyDevice> dev;  // null when the device was closed: the exchange fails
};

// Callers run this before testing their other arguments, so a bad handle or a removed device is
// reported ahead of a null name or size pointer. A bad handle gives kRcNoMemory here, while
// UseContainer gives SAR_FAIL and sets the last error.
Rc UseApp(HAPPLICATION h, AppUse* u) {
  u->app = Check<AppRecord>(h, HandleType::Application);
  if (!u->app) return kRcNoMemory;
  if (DeviceRemoved(u->app->device)) return SAR_DEVICE_REMOVED;
  u->dev = Device(u->app->device);
  return SAR_OK;
}

// The list is checked before the caller's buffer or size is touched, so a malformed answer leaves
// both as they were.
Rc DeliverList(const std::vector<uint8_t>& answer, LPSTR out, ULONG* size) {
  if (!WellFormedList(answer)) return SAR_FAIL;
  return Deliver(answer.data(), answer.size(), out, size);
}

// Serves application and container handles only: any type other than Application is cast to
// ContainerRecord, so a new handle type needs its own branch here.
Rc CloseRecord(HANDLE h, HandleType type) {
  auto rec = CheckHandle(h, type);
  if (!rec) return SetLastError(kLastErrorBadHandle), SAR_FAIL;
  void* device = type == HandleType::Application ? static_cast<AppRecord*>(rec.get())->device
                                                 : static_cast<ContainerRecord*>(rec.get())->app.device;
  if (DeviceRemoved(device)) return SAR_DEVICE_REMOVED;
  // The release is tested again although the check above passed, since the handle may have been
  // released in between.
  return ReleaseHandle(h, type) ? SAR_OK : (SetLastError(kLastErrorBadHandle), SAR_FAIL);
}

// The name must be non-null and at most kAppNameMax long: n is not tested again before the copy
// into the record. Both callers check this first.
Rc OpenApp(DEVHANDLE hDev, const char* name, HAPPLICATION* phApplication) {
  KeyChannel ch;
  size_t n = NameLength(name, kAppNameMax);
  std::vector<uint8_t> answer;
  if (Rc rc = OpenAppCommand(ch, Device(hDev).get(), name, n, &answer); rc != SAR_OK) return rc;
  auto rec = std::make_shared<AppRecord>();
  rec->device = hDev;
  std::memcpy(rec->name, name, n);
  // The fixed offsets rely on OpenAppCommand having refused answers under 10 bytes. The fields lie
  // at 0 to 3, 4, 5, 6 to 7 and 8 to 9; the last is the application number that later commands
  // send.
  rec->openInfo1 = GetU32(&answer[0]);
  rec->openInfo2 = answer[4];
  rec->openInfo3 = answer[5];
  rec->openInfo4 = GetU16(&answer[6]);
  rec->applicationId = GetU16(&answer[8]);
  return MakeHandle(std::move(rec), HandleType::Application, phApplication) ? SAR_OK : SAR_FAIL;
}

// Expects n to be within kContainerNameMax already, as OpenOrCreateContainer ensures; the copy
// below does not test it.
Rc MakeContainer(const AppUse& u, const char* name, size_t n, uint16_t id, HCONTAINER* phContainer) {
  auto rec = std::make_shared<ContainerRecord>();
  // A copy by value, not a link: later changes to the application's record do not reach this
  // container.
  rec->app = *u.app;
  rec->applicationId = u.app->applicationId;
  std::memcpy(rec->name, name, n);
  rec->containerId = id;
  return MakeHandle(std::move(rec), HandleType::Container, phContainer) ? SAR_OK : SAR_FAIL;
}

// With create set, two commands run: 40 makes the container, then 42 opens it. If the open fails,
// its error is returned and the new container is not deleted again.
Rc OpenOrCreateContainer(HAPPLICATION hApplication, LPSTR name, HCONTAINER* phContainer, bool create) {
  // Cleared before any check, so a failing call leaves the caller a null handle rather than a
  // stale one.
  if (phContainer) *phContainer = nullptr;
  AppUse u;
  if (Rc rc = UseApp(hApplication, &u); rc != SAR_OK) return rc;
  if (!name || !phContainer) return SAR_INVALIDPARAMERR;
  size_t n = NameLength(name, kContainerNameMax);
  if (n > kContainerNameMax) return SAR_NAMELENERR;
  KeyChannel ch;
  uint16_t id = 0;
  if (create) {
    if (Rc rc = ContainerNumber(ch, u.dev.get(), u.app->applicationId, kInsCreateContainer, name, n, &id); rc != SAR_OK) return rc;
  }
  // A created container is opened as well; its number is the open's.
  if (Rc rc = ContainerNumber(ch, u.dev.get(), u.app->applicationId, kInsOpenContainer, name, n, &id); rc != SAR_OK) return rc;
  return MakeContainer(u, name, n, id, phContainer);
}

// File functions: application check, then the name.
Rc FileName(HAPPLICATION h, const char* name, AppUse* u, size_t* n) {
  if (Rc rc = UseApp(h, u); rc != SAR_OK) return rc;
  if (!name) return SAR_INVALIDPARAMERR;
  *n = NameLength(name, kFileNameMax);
  // A name of exactly 32 characters is accepted. A longer one gives SAR_INDATALENERR, where
  // application opening and the container calls answer SAR_NAMELENERR.
  return *n > kFileNameMax ? SAR_INDATALENERR : SAR_OK;
}

}  // namespace

namespace tessik {

// Fills the container record and its device for one call. The device comes from the application
// copy inside the record, so the application handle is never looked up.
Rc UseContainer(HCONTAINER h, ContainerUse* u) {
  u->con = Check<ContainerRecord>(h, HandleType::Container);
  if (!u->con) return SetLastError(kLastErrorBadHandle), SAR_FAIL;
  if (DeviceRemoved(u->con->app.device)) return SAR_DEVICE_REMOVED;
  u->dev = Device(u->con->app.device);
  return SAR_OK;
}

Rc QueryContainerType(KeyChannel& ch, const ContainerUse& u, uint8_t* type) {
  // The scan is bounded because a name of 64 characters may fill its field without a terminator.
  return ContainerType(ch, u.dev.get(), u.con->applicationId, u.con->name, strnlen(u.con->name, kContainerNameMax),
                       type);
}

Rc ContainerType(KeyChannel& ch, KeyDevice* dev, uint16_t app, const char* name, size_t n, uint8_t* type) {
  auto data = AppAndName(app, name, n);
  std::vector<uint8_t> answer;
  Rc rc = RunCommand(ch, dev, Command(kInsContainerInfo, &data, kContainerInfoAnswer), &answer);
  if (rc != SAR_OK) return rc;
  // Only the first byte is needed, so an answer shorter than the 11 bytes asked for still passes
  // unless it is empty.
  if (answer.empty()) return SAR_FAIL;
  *type = answer[0];
  return SAR_OK;
}

// Application number then a name, as most container commands carry them.
std::vector<uint8_t> AppAndName(uint16_t app, const char* name, size_t n) {
  std::vector<uint8_t> d(2 + n);
  // High byte first: application 0x0102 with the name "ab" gives 01 02 61 62.
  d[0] = static_cast<uint8_t>(app >> 8);
  d[1] = static_cast<uint8_t>(app);
  // With an empty name the vector ends after two bytes and d[2] does not exist, hence the test.
  if (n) std::memcpy(&d[2], name, n);
  return d;
}

Rc OpenAppCommand(KeyChannel& ch, KeyDevice* dev, const char* name, size_t n, std::vector<uint8_t>* answer) {
  std::vector<uint8_t> data(name, name + n);
  Rc rc = RunCommand(ch, dev, Command(kInsOpenApp, &data, kAppOpenAnswer), answer);
  if (rc != SAR_OK) return rc;
  // Callers index the answer up to byte 9 without a test of their own; extra bytes are accepted.
  return answer->size() < kAppOpenAnswer ? SAR_FAIL : SAR_OK;
}

// Commands 40 and 42 answer the container's number.
Rc ContainerNumber(KeyChannel& ch, KeyDevice* dev, uint16_t app, uint8_t ins, const char* name, size_t n,
                   uint16_t* id) {
  auto data = AppAndName(app, name, n);
  std::vector<uint8_t> answer;
  Rc rc = RunCommand(ch, dev, Command(ins, &data, 2), &answer);
  if (rc != SAR_OK) return rc;
  // Checked before the number is read; on failure *id keeps its old value.
  if (answer.size() < 2) return SAR_FAIL;
  *id = GetU16(answer.data());
  return SAR_OK;
}

// Nothing is copied out: the caller gets the whole answer with the position and length of the
// certificate in it, so the answer must outlive their use.
Rc ExportCertCommand(KeyChannel& ch, KeyDevice* dev, uint16_t app, uint16_t con, bool sign,
                     std::vector<uint8_t>* answer, size_t* at, uint32_t* length) {
  std::vector<uint8_t> data;
  PutU16(data, app);
  PutU16(data, con);
  Rc rc = RunCommand(ch, dev, Command(kInsExportCert, &data, 0, sign ? 1 : 0), answer,
                     {kExportCertTimeoutMs, kExportCertTimeoutMs});
  if (rc != SAR_OK) return rc;
  // Four length bytes and at least one more. This also keeps the subtraction below from wrapping.
  if (answer->size() < 5) return SAR_FAIL;
  // The length field must not claim more than the answer carries.
  *length = GetU32(answer->data());
  // An answer of 104 bytes allows a length up to 100, and 101 is refused. A smaller length passes,
  // and the bytes after it are ignored.
  if (*length > answer->size() - 4) return SAR_FAIL;
  *at = 4;
  return SAR_OK;
}

}  // namespace tessik

// Creates the application, then opens it by name with a second command to obtain its number and
// handle. If that open fails, the application still exists on the key.
QV_EXPORT ULONG SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount,
                                      LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                      HAPPLICATION* phApplication) {
  return Guarded([&]() -> Rc {
    if (phApplication) *phApplication = nullptr;
    if (DeviceRemoved(hDev)) return SAR_DEVICE_REMOVED;
    if (!szAppName || !szAdminPin || !szUserPin) return SAR_FAIL;
    if (!phApplication) return SAR_INVALIDPARAMERR;
    size_t n = NameLength(szAppName, kAppNameMax);
    size_t admin = NameLength(szAdminPin, kPinMax), user = NameLength(szUserPin, kPinMax);
    // Both PIN limits are inclusive: 6 and 16 characters pass, 5 and 17 do not. These checks also
    // keep the copies below inside their fields.
    if (n > kAppNameMax || admin < kPinMin || admin > kPinMax || user < kPinMin || user > kPinMax)
      return SAR_INDATALENERR;
    // Name 32, admin PIN 16, tries, user PIN 16, tries, rights, 4 zero bytes.
    std::vector<uint8_t> data(80, 0);
    // The buffer starts zeroed, so a name or PIN shorter than its field is padded with zeros.
    std::memcpy(&data[0], szAppName, n);
    std::memcpy(&data[32], szAdminPin, admin);
    std::vector<uint8_t> num;
    PutU32(num, dwAdminPinRetryCount);
    // 48 is the 32-byte name plus the 16-byte admin PIN; the user PIN follows these four bytes at
    // 52.
    std::copy(num.begin(), num.end(), data.begin() + 48);
    std::memcpy(&data[52], szUserPin, user);
    // Without this the admin tries would still lead the buffer, and 12 bytes instead of 8 would be
    // copied to 68, filling the user tries, rights and zero tail with the wrong values.
    num.clear();
    PutU32(num, dwUserPinRetryCount);
    PutU32(num, dwCreateFileRights);
    std::copy(num.begin(), num.end(), data.begin() + 68);
    KeyChannel ch;
    Rc rc = RunCommand(ch, Device(hDev).get(), Command(kInsCreateApp, &data), nullptr);
    // Wiped before the status is examined, so the PINs are cleared from this buffer when the key
    // refuses the command too.
    Wipe(data);
    if (rc != SAR_OK) return rc;
    return OpenApp(hDev, szAppName, phApplication);
  });
}

QV_EXPORT ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
  return Guarded([&]() -> Rc {
    if (DeviceRemoved(hDev)) return SAR_FAIL;
    if (!pulSize) return SAR_INVALIDPARAMERR;
    KeyChannel ch;
    std::vector<uint8_t> answer;
    Rc rc = RunCommand(ch, Device(hDev).get(), Command(kInsListApps, nullptr, 0), &answer);
    // The status is looked at only after a failure. This one becomes success with size 0, and the
    // caller's buffer is not written.
    if (rc != SAR_OK && ch.lastStatus == 0x6A8B) {  // the key holds no application
      *pulSize = 0;
      return SAR_OK;
    }
    return rc != SAR_OK ? rc : DeliverList(answer, szAppName, pulSize);
  });
}

QV_EXPORT ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
  return Guarded([&]() -> Rc {
    if (DeviceRemoved(hDev)) return SAR_DEVICE_REMOVED;
    if (!szAppName) return SAR_INVALIDPARAMERR;
    size_t n = NameLength(szAppName, kAppNameMax);
    if (n > kAppNameMax) return SAR_NAMELENERR;
    // The name goes without padding or terminator, unlike the 32-byte field used at creation.
    std::vector<uint8_t> data(szAppName, szAppName + n);
    KeyChannel ch;
    return RunCommand(ch, Device(hDev).get(), Command(kInsDeleteApp, &data), nullptr);
  });
}

QV_EXPORT ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
  return Guarded([&]() -> Rc {
    if (phApplication) *phApplication = nullptr;
    if (DeviceRemoved(hDev)) return SAR_DEVICE_REMOVED;
    if (!szAppName || !phApplication) return SAR_INVALIDPARAMERR;
    // This limit is what makes the unchecked copy in OpenApp fit.
    if (NameLength(szAppName, kAppNameMax) > kAppNameMax) return SAR_NAMELENERR;
    return OpenApp(hDev, szAppName, phApplication);
  });
}

QV_EXPORT ULONG SKF_CloseApplication(HAPPLICATION hApplication) {
  return CloseRecord(hApplication, HandleType::Application);
}

QV_EXPORT ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                               ULONG ulWriteRights) {
  return Guarded([&]() -> Rc {
    AppUse u;
    size_t n = 0;
    if (Rc rc = FileName(hApplication, szFileName, &u, &n); rc != SAR_OK) return rc;
    // Name 32, size big-endian, then the rights in the caller's own byte order.
    std::vector<uint8_t> data(32, 0);
    std::memcpy(data.data(), szFileName, n);
    PutU32(data, ulFileSize);
    // Copied as raw bytes, and SKF_GetFileInfo copies them back the same way, so the caller reads
    // the values it wrote. Change both together.
    PutBytes(data, &ulReadRights, 4);
    PutBytes(data, &ulWriteRights, 4);
    KeyChannel ch;
    uint16_t app = u.app->applicationId;
    // The application number travels in the command's own parameters, high byte then low: 0x0102
    // gives 01 and 02.
    return RunCommand(ch, u.dev.get(), Command(kInsCreateFile, &data, -1, app >> 8, app & 0xFF), nullptr);
  });
}

QV_EXPORT ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
  return Guarded([&]() -> Rc {
    AppUse u;
    size_t n = 0;
    if (Rc rc = FileName(hApplication, szFileName, &u, &n); rc != SAR_OK) return rc;
    std::vector<uint8_t> data(szFileName, szFileName + n);
    KeyChannel ch;
    uint16_t app = u.app->applicationId;
    return RunCommand(ch, u.dev.get(), Command(kInsDeleteFile, &data, -1, app >> 8, app & 0xFF), nullptr);
  });
}

QV_EXPORT ULONG SKF_EnumFile(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) {
  return Guarded([&]() -> Rc {
    AppUse u;
    if (Rc rc = UseApp(hApplication, &u); rc != SAR_OK) return rc;
    if (!pulSize) return SAR_INVALIDPARAMERR;
    KeyChannel ch;
    std::vector<uint8_t> answer;
    uint16_t app = u.app->applicationId;
    // No data is sent; the application number is in the parameters, while SKF_EnumContainer sends
    // it as data.
    Rc rc = RunCommand(ch, u.dev.get(), Command(kInsListFiles, nullptr, 0, app >> 8, app & 0xFF), &answer);
    return rc != SAR_OK ? rc : DeliverList(answer, szFileList, pulSize);
  });
}

QV_EXPORT ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo) {
  return Guarded([&]() -> Rc {
    AppUse u;
    size_t n = 0;
    if (Rc rc = FileName(hApplication, szFileName, &u, &n); rc != SAR_OK) return rc;
    std::vector<uint8_t> data(szFileName, szFileName + n), answer;
    KeyChannel ch;
    uint16_t app = u.app->applicationId;
    Rc rc = RunCommand(ch, u.dev.get(), Command(kInsFileInfo, &data, 12, app >> 8, app & 0xFF), &answer);
    if (rc != SAR_OK) return rc;
    // Tested only after the command, so an error from the key is reported ahead of a null pointer.
    if (!pFileInfo) return kRcNoMemory;
    // Size, read rights and write rights take four bytes each; the reads below reach byte 11.
    if (answer.size() < 12) return SAR_FAIL;
    // A name of 32 characters fills the field; a shorter one is terminated.
    std::memset(pFileInfo->FileName, 0, sizeof pFileInfo->FileName);
    // The name is the caller's own; the answer supplies only the size and rights.
    std::memcpy(pFileInfo->FileName, szFileName, n);
    pFileInfo->FileSize = GetU32(&answer[0]);
    std::memcpy(&pFileInfo->ReadRights, &answer[4], 4);
    std::memcpy(&pFileInfo->WriteRights, &answer[8], 4);
    return SAR_OK;
  });
}

QV_EXPORT ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                             BYTE* pbOutData, ULONG* pulOutLen) {
  return Guarded([&]() -> Rc {
    AppUse u;
    size_t n = 0;
    if (Rc rc = FileName(hApplication, szFileName, &u, &n); rc != SAR_OK) return rc;
    // The command carries 16-bit offsets and sizes: larger ones would read
    // other bytes than asked for.
    if (ulOffset > kFieldMax || ulSize > kFieldMax) return SAR_INDATALENERR;
    if (!pulOutLen) return SAR_INVALIDPARAMERR;
    // Four 16-bit fields, namely application, offset, size and name length, then the name padded
    // to 32 bytes: 40 bytes in all.
    std::vector<uint8_t> data;
    PutU16(data, u.app->applicationId);
    PutU16(data, static_cast<uint16_t>(ulOffset));
    PutU16(data, static_cast<uint16_t>(ulSize));
    PutU16(data, static_cast<uint16_t>(n));
    data.resize(data.size() + kFileNameMax, 0);
    // 8 is the length of the four fields before the name; adding a field means moving this offset.
    std::memcpy(&data[8], szFileName, n);
    KeyChannel ch;
    std::vector<uint8_t> answer;
    Rc rc = RunCommand(ch, u.dev.get(), Command(kInsReadFile, &data, static_cast<int>(ulSize)), &answer);
    if (rc != SAR_OK) return rc;
    if (answer.size() > ulSize) return Wipe(answer), SAR_FAIL;  // more than asked for: not this file's bytes
    // A shorter answer than asked for is accepted, and its real length is what gets delivered.
    rc = Deliver(answer.data(), answer.size(), pbOutData, pulOutLen);
    Wipe(answer);
    return rc;
  });
}

QV_EXPORT ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData,
                              ULONG ulSize) {
  return Guarded([&]() -> Rc {
    AppUse u;
    size_t n = 0;
    if (Rc rc = FileName(hApplication, szFileName, &u, &n); rc != SAR_OK) return rc;
    if (ulOffset > kFieldMax || ulSize > kFieldMax) return SAR_INDATALENERR;
    // A null pointer is allowed for a write of zero bytes.
    if (!pbData && ulSize) return SAR_INVALIDPARAMERR;
    // Unlike a read, the name is not padded, so its length must come before it. A 5-character name
    // with 10 data bytes gives 2+2+2+5+2+10 = 23 bytes.
    std::vector<uint8_t> data;
    PutU16(data, u.app->applicationId);
    PutU16(data, static_cast<uint16_t>(ulOffset));
    PutU16(data, static_cast<uint16_t>(n));
    PutBytes(data, szFileName, n);
    PutU16(data, static_cast<uint16_t>(ulSize));
    PutBytes(data, pbData, ulSize);
    KeyChannel ch;
    Rc rc = RunCommand(ch, u.dev.get(), Command(kInsWriteFile, &data), nullptr);
    Wipe(data);
    return rc;
  });
}

QV_EXPORT ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
  return Guarded([&] { return OpenOrCreateContainer(hApplication, szContainerName, phContainer, true); });
}

QV_EXPORT ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
  return Guarded([&] { return OpenOrCreateContainer(hApplication, szContainerName, phContainer, false); });
}

QV_EXPORT ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
  return Guarded([&]() -> Rc {
    AppUse u;
    if (Rc rc = UseApp(hApplication, &u); rc != SAR_OK) return rc;
    if (!szContainerName) return SAR_INVALIDPARAMERR;
    size_t n = NameLength(szContainerName, kContainerNameMax);
    if (n > kContainerNameMax) return SAR_NAMELENERR;
    // Deletion goes by name, so the container need not be open.
    auto data = AppAndName(u.app->applicationId, szContainerName, n);
    KeyChannel ch;
    return RunCommand(ch, u.dev.get(), Command(kInsDeleteContainer, &data), nullptr);
  });
}

QV_EXPORT ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize) {
  return Guarded([&]() -> Rc {
    AppUse u;
    if (Rc rc = UseApp(hApplication, &u); rc != SAR_OK) return rc;
    if (!pulSize) return SAR_INVALIDPARAMERR;
    std::vector<uint8_t> data, answer;
    PutU16(data, u.app->applicationId);
    KeyChannel ch;
    Rc rc = RunCommand(ch, u.dev.get(), Command(kInsListContainers, &data), &answer);
    return rc != SAR_OK ? rc : DeliverList(answer, szContainerName, pulSize);
  });
}

QV_EXPORT ULONG SKF_CloseContainer(HCONTAINER hContainer) { return CloseRecord(hContainer, HandleType::Container); }

QV_EXPORT ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
  return Guarded([&]() -> Rc {
    ContainerUse u;
    if (Rc rc = UseContainer(hContainer, &u); rc != SAR_OK) return rc;
    if (!pulContainerType) return SAR_INVALIDPARAMERR;
    KeyChannel ch;
    uint8_t type = 0;
    // The type is asked of the key on each call, not kept in the record.
    Rc rc = QueryContainerType(ch, u, &type);
    if (rc == SAR_OK) *pulContainerType = type;
    return rc;
  });
}

QV_EXPORT ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen) {
  return Guarded([&]() -> Rc {
    ContainerUse u;
    if (Rc rc = UseContainer(hContainer, &u); rc != SAR_OK) return rc;
    // Too long for any command: refused before the certificate is copied.
    if (pbCert && ulCertLen > kAnswerArea) return kRcNoMemory;
    // Application, container, sign flag and length make a 9-byte head before the certificate: 300
    // certificate bytes give 309.
    std::vector<uint8_t> data;
    PutU16(data, u.con->applicationId);
    PutU16(data, u.con->containerId);
    // Any nonzero flag is sent as 1.
    data.push_back(bSignFlag ? 1 : 0);
    PutU32(data, ulCertLen);
    if (pbCert) PutBytes(data, pbCert, ulCertLen);
    KeyChannel ch;
    return RunCommand(ch, u.dev.get(), Command(kInsImportCert, &data), nullptr);
  });
}

QV_EXPORT ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen) {
  return Guarded([&]() -> Rc {
    ContainerUse u;
    if (Rc rc = UseContainer(hContainer, &u); rc != SAR_OK) return rc;
    if (!pulCertLen) return SAR_INVALIDPARAMERR;
    std::vector<uint8_t> answer;
    KeyChannel ch;
    size_t at = 0;
    uint32_t length = 0;
    Rc rc = ExportCertCommand(ch, u.dev.get(), u.con->applicationId, u.con->containerId, bSignFlag, &answer, &at, &length);
    if (rc != SAR_OK) return rc;
    // The length is known only from the answer, so a size query runs the whole export command as
    // well.
    return Deliver(answer.data() + at, length, pbCert, pulCertLen);
  });
}
