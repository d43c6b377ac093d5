// Host cost of key commands through the library: APDU building, taking the
// key (its lock on the device node), HID packets, the platform HID interface and the simulated key (or
// the hidraw I/O code on a socket pair).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>

#include "apdu.h"
#include "handles.h"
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
  sim::KeySocketBackend sock(fd, 65, hid.devices[0].node->path());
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

// A simulated HID key connected through the library.
struct BenchKey {
  sim::KeyModel key;
  sim::KeySimHidBackend hid;
  sim::KeySimScsiBackend scsi;
  std::unique_ptr<sim::ScopedBackends> scoped;
  DEVHANDLE dev = nullptr;
  BenchKey() {
    hid.devices.push_back({&key});
    scoped = std::make_unique<sim::ScopedBackends>(&hid, &scsi);
    SKF_ConnectDev(S("hid#sim/key0"), &dev);
  }
  ~BenchKey() { SKF_DisConnectDev(dev); }
};

// SM4-ECB through SKF_EncryptUpdate, one command per chunk; the key's own
// SM4 is part of the figure.
void BM_Sm4EncryptUpdate(benchmark::State& state) {
  BenchKey k;
  static BYTE key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  HANDLE h = nullptr;
  BLOCKCIPHERPARAM p{};
  if (SKF_SetSymmKey(k.dev, key, SGD_SMS4_ECB, &h) != SAR_OK || SKF_EncryptInit(h, p) != SAR_OK) {
    state.SkipWithError("setup failed");
    return;
  }
  std::vector<BYTE> in(static_cast<size_t>(state.range(0)), 0x5A), out(in.size() + 16);
  for (auto _ : state) {
    ULONG n = static_cast<ULONG>(out.size());
    if (SKF_EncryptUpdate(h, in.data(), static_cast<ULONG>(in.size()), out.data(), &n) != SAR_OK) {
      state.SkipWithError("command failed");
      break;
    }
    k.key.clearLog();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  SKF_CloseHandle(h);
}
BENCHMARK(BM_Sm4EncryptUpdate)->Arg(16)->Arg(1024)->Arg(4080);

// SM3 through SKF_DigestUpdate, one command per chunk.
void BM_Sm3DigestUpdate(benchmark::State& state) {
  BenchKey k;
  HANDLE h = nullptr;
  if (SKF_DigestInit(k.dev, SGD_SM3, nullptr, nullptr, 0, &h) != SAR_OK) {
    state.SkipWithError("setup failed");
    return;
  }
  std::vector<BYTE> in(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    if (SKF_DigestUpdate(h, in.data(), static_cast<ULONG>(in.size())) != SAR_OK) {
      state.SkipWithError("command failed");
      break;
    }
    k.key.clearLog();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  SKF_CloseHandle(h);
}
BENCHMARK(BM_Sm3DigestUpdate)->Arg(16)->Arg(1024)->Arg(4086);

// APDUs per second: 8 random bytes, the smallest command with an answer.
void BM_RandomApdus(benchmark::State& state) {
  BenchKey k;
  BYTE r[8];
  for (auto _ : state) {
    if (SKF_GenRandom(k.dev, r, sizeof r) != SAR_OK) {
      state.SkipWithError("command failed");
      break;
    }
    k.key.clearLog();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RandomApdus);

// What holding the key across an operation costs: the same five commands
// (challenges), each taking the lock for itself or all under one hold.
void BM_FiveCommands(benchmark::State& state, bool held) {
  BenchKey k;
  auto dev = tessik::Device(k.dev);
  if (!dev) {
    state.SkipWithError("setup failed");
    return;
  }
  std::vector<uint8_t> answer;
  for (auto _ : state) {
    std::optional<tessik::KeyHold> hold;
    if (held) hold.emplace(dev.get());
    for (int i = 0; i < 5; ++i) {
      tessik::KeyChannel ch;
      if (tessik::RunCommand(ch, dev.get(), tessik::Command(0x50, nullptr, 8), &answer) != SAR_OK) {
        state.SkipWithError("command failed");
        break;
      }
    }
    hold.reset();
    k.key.clearLog();
  }
  state.SetItemsProcessed(state.iterations() * 5);
}
BENCHMARK_CAPTURE(BM_FiveCommands, each_alone, false);
BENCHMARK_CAPTURE(BM_FiveCommands, held_as_one, true);

// A right PIN verified: five commands under one hold (items are commands).
void BM_VerifyPin(benchmark::State& state) {
  BenchKey k;
  HAPPLICATION app = nullptr;
  if (SKF_CreateApplication(k.dev, S("A"), S("123456"), 3, S("user1234"), 3, 0xFF, &app) != SAR_OK) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    ULONG tries = 0;
    if (SKF_VerifyPIN(app, USER_TYPE, S("user1234"), &tries) != SAR_OK) {
      state.SkipWithError("command failed");
      break;
    }
    k.key.clearLog();
  }
  state.SetItemsProcessed(state.iterations() * 5);
  SKF_CloseApplication(app);
}
BENCHMARK(BM_VerifyPin);

}  // namespace

BENCHMARK_MAIN();
