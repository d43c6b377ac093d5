#pragma once
// The application and container commands that the numbered JOV_ functions
// share with the SKF functions.
#include "common.h"

namespace tessik {

constexpr uint8_t kInsCreateApp = 0x20;
constexpr uint8_t kInsListApps = 0x22;
constexpr uint8_t kInsDeleteApp = 0x24;
constexpr uint8_t kInsOpenApp = 0x26;
constexpr uint8_t kInsCreateFile = 0x30;
constexpr uint8_t kInsDeleteFile = 0x32;
constexpr uint8_t kInsListFiles = 0x34;
constexpr uint8_t kInsFileInfo = 0x36;
constexpr uint8_t kInsReadFile = 0x38;
constexpr uint8_t kInsWriteFile = 0x3A;
constexpr uint8_t kInsCreateContainer = 0x40;
constexpr uint8_t kInsOpenContainer = 0x42;
constexpr uint8_t kInsListContainers = 0x46;
constexpr uint8_t kInsDeleteContainer = 0x48;
constexpr uint8_t kInsContainerInfo = 0x4A;
constexpr uint8_t kInsImportCert = 0x4C;
constexpr uint8_t kInsExportCert = 0x4E;


constexpr size_t kAppNameMax = 32;
constexpr size_t kContainerNameMax = 64;
constexpr size_t kAppOpenAnswer = 10;
constexpr int kContainerInfoAnswer = 11;
constexpr int kExportCertTimeoutMs = 10000;

// Application number then a name, as most container commands carry them.
std::vector<uint8_t> AppAndName(uint16_t app, const char* name, size_t n);
// Command 26; the answer holds at least the 10 bytes of an open application.
Rc OpenAppCommand(KeyChannel& ch, KeyDevice* dev, const char* name, size_t n, std::vector<uint8_t>* answer);
// Commands 40 and 42 answer the container's number.
Rc ContainerNumber(KeyChannel& ch, KeyDevice* dev, uint16_t app, uint8_t ins, const char* name, size_t n,
                   uint16_t* id);
// The container-information command 4A by numbers; *type its first answer byte.
Rc ContainerType(KeyChannel& ch, KeyDevice* dev, uint16_t app, const char* name, size_t n, uint8_t* type);
// Command 4E; the certificate is *length bytes of *answer from *at.
Rc ExportCertCommand(KeyChannel& ch, KeyDevice* dev, uint16_t app, uint16_t con, bool sign,
                     std::vector<uint8_t>* answer, size_t* at, uint32_t* length);

}  // namespace tessik
