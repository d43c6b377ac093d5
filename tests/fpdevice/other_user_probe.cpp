// Another user's process on a reader that a test serves over a socket: it
// loads libDactyr as that user, as a program of that user would.
//   other_user_probe hid|storage FD NODE SEED      four export rounds
//   other_user_probe hid|storage FD NODE version   the version once
// Exit status 0 when all went right.
#include <cstdlib>
#include <cstring>
#include <string>

#include "export_round.h"
#include "hid_server.h"
#include "sim_backends.h"

int main(int argc, char** argv) {
  if (argc != 5) return 90;
  const bool hid = std::strcmp(argv[1], "hid") == 0;
  const int fd = std::atoi(argv[2]);
  const std::string node = argv[3], what = argv[4];
  sim::SocketHidBackend hidBackend(fd, node);
  sim::SocketScsiBackend scsiBackend(fd, node);
  sim::ScopedBackends scoped(&hidBackend, &scsiBackend);
  DeviceHandle* h = nullptr;
  if (FP_OpenHandle(hid ? "hid#sock/0" : "usbstor#sock/0", &h) != 0) return 2;
  int rc = 0;
  if (what == "version") {
    char text[100];
    rc = FP_GetDevVer(h, text);
  } else {
    const int seed = std::atoi(what.c_str());
    for (int i = 0; i < 4 && rc == 0; ++i)
      if (!fpdtest::ExportRound(h, seed + i).empty()) rc = 3;
  }
  FP_CloseHandle(h);
  return rc;
}
