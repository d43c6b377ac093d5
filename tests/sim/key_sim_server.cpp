// keysim_server <dir>: the simulated USB keys of the simulator build of the
// platform library, one process for every program that uses them, so that
// two programs see one key. key_sim_platform.cpp starts it on the first open
// of a key and talks to it over the socket <dir>/key.sock:
//   a connection first sends one byte, 'H' for the HID key or 'C' for the
//   CD-ROM key; then each packet is a HID report (answered with the key's
//   reports) or a SCSI send block and its data (answered with the answer).
// The folder (see key_sim_platform.cpp for its files) holds the keys' stored
// state, written back once the commands that changed it pause (half a
// second without a command, or a second of them), and before the server
// ends; a changed PIN try counter is written before the answer that tells
// it leaves. The folder and its files are taken only as key_folder.h allows:
// otherwise the server ends at once with status 6, before it leaves its
// starter. The server leaves the program that started it at once (its own
// session, no stdio or other descriptors of that program), and ends when no
// program has been connected for a while, when its folder is gone, on
// SIGTERM, or when a try counter cannot be written.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "key_bytes.h"
#include "key_folder.h"
#include "key_model.h"

namespace {

constexpr int kIdleMs = 15000;
constexpr int kPollMs = 500;
constexpr int kFlushMs = 1000;  // the longest a changed state waits while commands keep coming
constexpr size_t kPacketMax = 70000;

// Each application's remaining administrator and user PIN tries.
using Tries = std::map<std::string, std::pair<uint32_t, uint32_t>>;

Tries TriesOf(const sim::KeyModel& m) {
  Tries t;
  for (const auto& [name, a] : m.apps) t[name] = {a.adminLeft, a.userLeft};
  return t;
}

struct Key {
  sim::KeyModel model;
  std::string stateName;   // in the folder
  std::string saved;       // the state as the file holds it
  Tries savedTries;        // its try counters
  int64_t changedAt = -1;  // when a command may have changed it since
  size_t violationsWritten = 0;
};

int64_t NowMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Commands that never change what the key stores: the state is not even
// looked at after them.
bool LeavesStateAlone(uint8_t ins) {
  switch (ins) {
    case 0x04: case 0x14: case 0x50:                                  // information, challenge
    case 0xA4: case 0xA6: case 0xA8: case 0xAA: case 0xAC: case 0xAE:  // ciphers
    case 0xB0: case 0xB2: case 0xB4: case 0xB6: case 0xB8: case 0xBA:  // digests
    case 0xBC: case 0xBE: case 0xC0: case 0xC2: case 0xF5: case 0xF6: case 0xF7:
      return true;
    default:
      return false;
  }
}

// Application name, PINs and tries as the key's create command carries them.
std::vector<uint8_t> AppCreateData(const std::string& name, const std::string& admin, uint32_t adminTries,
                                   const std::string& user, uint32_t userTries) {
  std::vector<uint8_t> d;
  auto text = [&](const std::string& s, size_t n) {
    std::string field = s.substr(0, n);
    field.resize(n, '\0');
    d.insert(d.end(), field.begin(), field.end());
  };
  text(name, 32);
  text(admin, 16);
  sim::Put32(d, adminTries);
  text(user, 16);
  sim::Put32(d, userTries);
  sim::Put32(d, 0xFF);  // anyone may create files
  d.resize(80, 0);
  return d;
}

std::vector<uint8_t> Apdu(uint8_t ins, const std::vector<uint8_t>& data, int le) {
  std::vector<uint8_t> a = {0x80, ins, 0, 0, 0};
  sim::Put16(a, static_cast<uint16_t>(data.size()));
  a.insert(a.end(), data.begin(), data.end());
  if (le >= 0) sim::Put16(a, static_cast<uint16_t>(le));
  return a;
}

bool Ok(const std::vector<uint8_t>& answer) {
  return answer.size() >= 2 && answer[answer.size() - 2] == 0x00 && answer.back() == 0x90;
}

// The scenario's "apps" file, for a key without stored state:
//   app NAME ADMINPIN ADMINTRIES USERPIN USERTRIES
//   con APPNAME NAME
void Seed(sim::KeyModel& m, const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "app") {
      std::string name, admin, user;
      uint32_t adminTries = 0, userTries = 0;
      if (words >> name >> admin >> adminTries >> user >> userTries)
        m.process(Apdu(0x20, AppCreateData(name, admin, adminTries, user, userTries), -1));
    } else if (kind == "con") {
      std::string app, name;
      if (!(words >> app >> name)) continue;
      auto open = m.process(Apdu(0x26, std::vector<uint8_t>(app.begin(), app.end()), 10));
      if (!Ok(open) || open.size() < 12) continue;
      std::vector<uint8_t> d = {open[8], open[9]};
      d.insert(d.end(), name.begin(), name.end());
      m.process(Apdu(0x40, d, 2));
    }
  }
}

// The scenario's "faults" file: "status INS SW" (hexadecimal) makes every
// command of that instruction answer that status word.
void Faults(sim::KeyModel& m, const std::string& text) {
  std::istringstream in(text);
  std::string kind;
  unsigned ins = 0, sw = 0;
  while (in >> kind >> std::hex >> ins >> sw >> std::dec)
    if (kind == "status") m.statusFor[static_cast<uint8_t>(ins)] = static_cast<uint16_t>(sw);
}

bool WriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The state file, when the state differs from it: a new file of a name no
// one else can have made first, put in place whole.
bool Flush(Key& k, const std::string& dir) {
  if (k.changedAt < 0) return true;
  std::string text = k.model.stateText();
  if (text != k.saved) {
    const std::string path = dir + "/" + k.stateName;
    std::string tmp = path + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, text);
    ok = ::close(fd) == 0 && ok && std::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
      ::unlink(tmp.c_str());
      return false;
    }
  }
  k.saved = std::move(text);
  k.savedTries = TriesOf(k.model);
  k.changedAt = -1;
  return true;
}

// After the key's commands: notes whether they may have changed its state,
// and writes the violations they showed. False when a try counter changed
// and could not be written.
bool Note(Key& k, const std::string& dir) {
  for (const auto& e : k.model.log())
    if ((e.apdu.size() < 2 || !LeavesStateAlone(e.apdu[1])) && k.changedAt < 0) k.changedAt = NowMs();
  k.model.clearLog();
  auto v = k.model.violations();
  if (v.size() > k.violationsWritten) {
    int fd = sim::OpenKeyFile(dir, "violations", O_WRONLY | O_APPEND | O_CREAT);
    std::string lines;
    for (size_t i = k.violationsWritten; i < v.size(); ++i) lines += v[i] + '\n';
    if (fd >= 0) {
      (void)WriteAll(fd, lines);
      ::close(fd);
    }
    k.violationsWritten = v.size();
  }
  // A try spent is never forgotten, whenever the server dies after.
  return k.changedAt < 0 || TriesOf(k.model) == k.savedTries || Flush(k, dir);
}

struct Client {
  int fd = -1;
  char kind = 0;  // 0 until the first byte came
  int source = 0;
};

volatile sig_atomic_t gStop = 0;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: keysim_server <dir>\n");
    return 2;
  }
  // The starter passes the folder as key_folder.h checked it; checked again
  // here, with the files the server will use, while the starter still
  // waits for the answer.
  const std::string dir = sim::CheckedKeyFolder(argv[1]);
  if (dir.empty() || dir != argv[1] || !sim::KeyFilesUsable(dir)) return 6;
  // The program that starts the server waits only for this first process;
  // the server itself is a grandchild in a session of its own, so it is
  // never the first program's child, and holds none of its descriptors: a
  // pipe that program writes into ends when the program does.
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child > 0) return 0;
  ::setsid();
  child = ::fork();
  if (child != 0) ::_exit(child < 0 ? 1 : 0);
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0) return 1;
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  ::close_range(3, ~0u, 0);
  ::umask(077);  // the socket and every file are the owner's alone
  int lock = sim::OpenKeyFile(dir, "server.lock", O_RDWR | O_CREAT);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) return 0;  // another server serves the folder
  // Asked to end, it writes its state first.
  struct sigaction stop {};
  stop.sa_handler = [](int) { gStop = 1; };
  ::sigaction(SIGTERM, &stop, nullptr);

  Key keys[2];
  const char* names[2] = {"hid", "cdrom"};
  std::string apps, faults, state;
  (void)sim::ReadKeyFile(dir, "apps", &apps);
  (void)sim::ReadKeyFile(dir, "faults", &faults);
  for (int i = 0; i < 2; ++i) {
    keys[i].stateName = std::string(names[i]) + ".state";
    if (!sim::ReadKeyFile(dir, keys[i].stateName.c_str(), &state) || !keys[i].model.loadText(state))
      Seed(keys[i].model, apps);
    Faults(keys[i].model, faults);
    keys[i].model.clearLog();
    keys[i].saved = keys[i].model.stateText();
    keys[i].savedTries = TriesOf(keys[i].model);
    Note(keys[i], dir);
    // What stands for the key's device node: its users' lock and shared
    // record.
    int node = sim::OpenKeyFile(dir, (std::string(names[i]) + ".node").c_str(), O_RDWR | O_CREAT);
    if (node < 0) return 5;
    ::close(node);
  }

  const std::string socketPath = dir + "/key.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path) return 3;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ::unlink(socketPath.c_str());
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0)
    return 4;

  std::vector<Client> clients;
  int nextSource = 1, idleMs = 0;
  std::vector<uint8_t> packet(kPacketMax);
  for (;;) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
    int n = ::poll(fds.data(), fds.size(), kPollMs);
    if (gStop) break;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) break;  // the folder is gone
    for (Key& k : keys)
      if (n == 0 || (k.changedAt >= 0 && NowMs() - k.changedAt >= kFlushMs)) Flush(k, dir);
    if (n == 0) {
      idleMs = clients.empty() ? idleMs + kPollMs : 0;
      if (idleMs >= kIdleMs) break;
      continue;
    }
    if (n < 0) continue;
    idleMs = 0;
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) clients.push_back({fd, 0, nextSource++});
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      Client& c = clients[i - 1];
      ssize_t got = ::recv(c.fd, packet.data(), packet.size(), 0);
      if (got <= 0) {
        ::close(c.fd);
        c.fd = -1;
        continue;
      }
      if (c.kind == 0) {
        c.kind = static_cast<char>(packet[0]);
        continue;
      }
      Key& k = keys[c.kind == 'C' ? 1 : 0];
      std::vector<std::vector<uint8_t>> answers;
      if (c.kind == 'C') {
        if (got < 10) continue;
        std::vector<uint8_t> cdb(packet.begin(), packet.begin() + 10);
        std::vector<uint8_t> apdu(packet.begin() + 10, packet.begin() + got);
        answers.push_back(k.model.scsiCommand(apdu, cdb, -1));
      } else {
        k.model.hostReport(c.source, packet.data(), static_cast<size_t>(got), -1);
        answers = k.model.takeAll(c.source);
      }
      // An answer that a try counter could not be kept for is not given:
      // the key ends instead.
      if (!Note(k, dir)) {
        gStop = 2;
        break;
      }
      for (auto& r : answers) ::send(c.fd, r.data(), r.size(), MSG_NOSIGNAL);
    }
    if (gStop == 2) break;
    std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
  }
  for (Key& k : keys) Flush(k, dir);
  ::unlink(socketPath.c_str());
  return gStop == 2 ? 7 : 0;
}
