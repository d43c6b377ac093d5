// Host cost of key commands through the library: APDU building, the "trovi"
// lock, HID packets, the platform HID interface and the simulated key (or
// the hidraw I/O code on a socket pair).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <vector>

#include "apdu.h"
#include "key_backends.h"
#include "sim_backends.h"
#include "tessik.h"
#include "transport.h"

namespace {

char* S(const char* s) { return const_cast<char*>(s); }

// One small command and answer through the whole export path.
void BM_ContainerTypeRoundTrip(benchmark::State& state) {
  sim::KeyModel key;
  sim::KeySimHidBackend hid;
  sim::KeySimScsiBackend scsi;
  hid.devices.push_back({&key});
  sim::ScopedBackends scoped(&hid, &scsi);
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER con = nullptr;
  if (SKF_ConnectDev(S("hid#sim/key0"), &dev) != SAR_OK ||
      SKF_CreateApplication(dev, S("A"), S("123456"), 3, S("123456"), 3, 0xFF, &app) != SAR_OK ||
      SKF_CreateContainer(app, S("C"), &con) != SAR_OK) {
    state.SkipWithError("setup failed");
    return;
  }
  ULONG type = 0;
  for (auto _ : state) {
    if (SKF_GetContainerType(con, &type) != SAR_OK) {
      state.SkipWithError("command failed");
      break;
    }
    key.clearLog();
  }
  state.SetItemsProcessed(state.iterations());
  SKF_CloseContainer(con);
  SKF_CloseApplication(app);
  SKF_DisConnectDev(dev);
}
BENCHMARK(BM_ContainerTypeRoundTrip);

// Raw exchanges by command size: 1, 2 and 70 packets.
void BM_ExchangeBySize(benchmark::State& state, bool socket) {
  sim::KeyModel key;
  key.answerFor[0xF1] = {0x00, 0x90};
  sim::KeySimHidBackend hid;
  sim::KeySimScsiBackend scsi;
  hid.devices.push_back({&key});
  sim::KeySocketServer server(key);
  int fd = socket ? server.addClient() : -1;
  sim::KeySocketBackend sock(fd, 65);
  sim::ScopedBackends scoped(socket ? static_cast<qv::dev::HidBackend*>(&sock) : &hid, &scsi);
  if (socket) server.start();
  std::shared_ptr<tessik::KeyDevice> dev;
  if (tessik::ConnectKey(socket ? "hid#sock/key" : "hid#sim/key0", &dev) != SAR_OK) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<uint8_t> cmd(static_cast<size_t>(state.range(0)), 0);
  cmd[0] = 0x80;
  cmd[1] = 0xF1;
  std::vector<uint8_t> answer(65535);
  for (auto _ : state) {
    tessik::KeyChannel ch;
    uint16_t n = 65535;
    if (tessik::KeyExchange(ch, dev.get(), cmd.data(), cmd.size(), 5000, answer.data(), &n, 5000) != SAR_OK) {
      state.SkipWithError("exchange failed");
      break;
    }
    key.clearLog();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  dev.reset();
  if (socket) {
    server.stop();
    ::close(fd);
  }
}
BENCHMARK_CAPTURE(BM_ExchangeBySize, in_process, false)->Arg(5)->Arg(60)->Arg(4096);
BENCHMARK_CAPTURE(BM_ExchangeBySize, hidraw_socket, true)->Arg(5)->Arg(60)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
