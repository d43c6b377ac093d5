// Simulated card reader driver for tests. It answers from files in the folder
// named by RAVIK_SIM_DIR, read again on every call so a test can change them
// between requests; without that folder it answers as the product does.
//   card.bin     the CardData written by a card read (also on failure)
//   read_result  result of the card read (default 0)
//   delay_ms     time a card read takes
//   hold         while this file exists a card read waits (within its time-out)
//   id.bin       the identifier; its size is the length answered
//   id_result    result of the identifier query (default 0)
//   events       each call appends a line: setup, read-begin, read-end, id
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "qv_export.h"
#include "ravik.h"


namespace {

const char* Dir() {
  const char* d = std::getenv("RAVIK_SIM_DIR");
  return d && *d ? d : nullptr;
}

std::string PathOf(const char* name) { return std::string(Dir()) + "/" + name; }

size_t ReadFile(const char* name, uint8_t* out, size_t capacity) {
  int fd = ::open(PathOf(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t n = 0;
  for (ssize_t r; n < capacity && (r = ::read(fd, out + n, capacity - n)) > 0;) n += size_t(r);
  ::close(fd);
  return n;
}

int ReadInt(const char* name, int fallback) {
  char text[32] = {};
  if (ReadFile(name, reinterpret_cast<uint8_t*>(text), sizeof text - 1) == 0) return fallback;
  return std::atoi(text);
}

bool Exists(const char* name) {
  struct stat st {};
  return ::stat(PathOf(name).c_str(), &st) == 0;
}

void Event(const char* what) {
  int fd = ::open(PathOf("events").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = std::string(what) + "\n";
  ssize_t w = ::write(fd, line.data(), line.size());
  (void)w;
  ::close(fd);
}

}  // namespace

QV_EXPORT int Ravik_Setup(int, int) {
  if (!Dir()) return RAVIK_NO_READER;
  Event("setup");
  return 0;
}

QV_EXPORT int Ravik_ReadCard(int, int timeoutMs, uint8_t* card) {
  if (!Dir()) return RAVIK_NO_READER;
  Event("read-begin");
  using Clock = std::chrono::steady_clock;
  auto end = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  auto delay = std::chrono::milliseconds(std::clamp(ReadInt("delay_ms", 0), 0, std::max(timeoutMs, 0)));
  std::this_thread::sleep_for(delay);
  while (Exists("hold") && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int result = ReadInt("read_result", 0);
  ReadFile("card.bin", card, RAVIK_CARD_DATA_SIZE);
  Event("read-end");
  return result;
}

QV_EXPORT int Ravik_GetId(int, uint8_t* buffer, uint32_t* length) {
  if (!Dir()) {
    if (length) *length = 0;
    return RAVIK_NO_READER;
  }
  Event("id");
  *length = static_cast<uint32_t>(ReadFile("id.bin", buffer, *length));
  return ReadInt("id_result", 0);
}
