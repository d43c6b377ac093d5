#pragma once
// Client of the outside fingerprint driver service: one fixed-size message
// per request over the service's local socket, each on a connection of its
// own.
#include <cstddef>
#include <cstdint>
#include <string>

namespace prindle::pipe {

constexpr size_t kMessageBytes = 103832;
constexpr size_t kOffCode = 0, kOffSlot = 8, kOffResult = 12, kOffInfo = 44, kOffImage = 1332, kOffVersion = 103732;
constexpr size_t kInfoBytes = 1024, kVersionBytes = 100;

enum Request : uint32_t {
  kReqInit = 0x1111,
  kReqClose = 0x1112,
  kReqOpenSlot = 0x1122,
  kReqReadImage = 0x1123,
  kReqCloseSlot = 0x1125,
  kReqReadInfo = 0x1128,
  kReqReadVersion = 0x1131,
};

constexpr int kResultOk = 1;
constexpr int kPipeUnavailable = 136;
constexpr int kPipeWriteFailed = -12;
constexpr int kPipeReadFailed = -13;
constexpr int kPipeCloseFailed = -14;
constexpr int kServiceUnavailable = -9;
constexpr int kWaitMs = 5000;
constexpr int kRetries = 3;
constexpr int kRetryPauseMs = 100;
// Bounds an exchange once connected; longer than any reader command.
constexpr int kExchangeTimeoutMs = 30000;

constexpr char kPipeName[] = "__QTR640K_DRIVER_NAMEDPIPE__";

// Message fields (little-endian).
void Put32(uint8_t* msg, size_t offset, uint32_t v);
uint32_t Get32(const uint8_t* msg, size_t offset);
void FillRequest(uint8_t* msg, uint32_t code, int32_t slot);

// The socket path: <dir>/<name>, dir the user's runtime directory unless a
// test set one. Empty when there is no private directory.
std::string PipePath();
// Tests: the directory that holds the service's socket; empty restores it.
void SetPipeDirectory(const std::string& dir);

int PipeTransact(uint8_t* msg);
int PipeRequest(uint8_t* msg);

int PipeInit();
int PipeClose();
int PipeOpenSlot(int slot);
int PipeCloseSlot(int slot);
int PipeReadImage(int slot, uint8_t* image /* 92160 */);
int PipeReadInfo(uint8_t* record /* 1024 */);
int PipeReadVersion(int slot, char* text /* 100 */);

}  // namespace prindle::pipe
