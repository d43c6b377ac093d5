/*
 * Plays the reader on the master end of a pseudo-terminal, with one thread that both reads
 * requests and writes answers. run() cuts the incoming bytes into frames, request() checks, logs
 * and dispatches each one, and answer(), sendHalf() or sendRaw() builds the reply, bends it as the
 * fault settings ask and hands it to writeAll(). The mutex guards the log, the half speeds and the
 * violations; the public settings have no lock, so a test sets them before the host talks.
 * SimSerialPorts lists such readers as COM ports.
 */
#include "serial_reader_model.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "reader_secrets.h"

namespace sim {

namespace {

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Splits a byte into two characters, high half first: 0xA5 becomes 0x3A 0x35. They stay within
// 0x30 to 0x3F, so they cannot be mistaken for the frame marks 0x02 and 0x03.
void Chars(std::vector<uint8_t>& out, uint8_t b) {
  out.push_back(static_cast<uint8_t>((b >> 4) + 0x30));
  out.push_back(static_cast<uint8_t>((b & 0x0F) + 0x30));
}

uint8_t Xor(const std::vector<uint8_t>& v, size_t from, size_t to) {
  uint8_t x = 0;
  for (size_t i = from; i < to; ++i) x ^= v[i];
  return x;
}

// The termios speed constants are codes and need not equal the rate, hence the table. A speed not
// listed gives 0.
int BaudOf(speed_t s) {
  switch (s) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    case B460800: return 460800;
    case B921600: return 921600;
    default: return 0;
  }
}

}  // namespace

SerialReaderModel::SerialReaderModel() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::ptsname_r(master_, name, sizeof name) != 0)
    throw std::runtime_error("no pseudo-terminal");
  slave_ = name;
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  // Started last, because run() uses master_ from its first step.
  thread_ = std::thread([this] { run(); });
}

// The thread must be joined before the master end is closed, since it polls and writes there. It
// notices stop_ within one 20 ms poll, or after a pause or delay it is in.
SerialReaderModel::~SerialReaderModel() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (master_ >= 0) ::close(master_);
}

// Master and slave share one set of terminal settings, so this reads the speed the host has set on
// its end. Gives 0 when the query fails.
int SerialReaderModel::lineBaud() const {
  termios t{};
  if (::tcgetattr(master_, &t) != 0) return 0;
  return BaudOf(::cfgetospeed(&t));
}

std::vector<SerialRequest> SerialReaderModel::log() const {
  std::lock_guard<std::mutex> g(m_);
  return log_;
}

std::vector<int> SerialReaderModel::halfBauds() const {
  std::lock_guard<std::mutex> g(m_);
  return halfBauds_;
}

std::vector<std::string> SerialReaderModel::violations() const {
  std::lock_guard<std::mutex> g(m_);
  return violations_;
}

// Violations are kept, so a test that clears the log midway still sees earlier ones at its end.
void SerialReaderModel::clearLog() {
  std::lock_guard<std::mutex> g(m_);
  log_.clear();
  halfBauds_.clear();
}

// Counts requests since the last clearLog(). A request is logged before it is answered, so true
// does not mean that the answer has gone out.
bool SerialReaderModel::waitRequests(size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> g(m_);
  return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return log_.size() >= n; });
}

// Takes the mutex itself, so the caller must not hold it.
void SerialReaderModel::violation(const std::string& what) {
  std::lock_guard<std::mutex> g(m_);
  violations_.push_back(what);
}

std::vector<uint8_t> SerialReaderModel::imageBytes() const {
  std::vector<uint8_t> img = image;
  if (img.empty()) {
    img.resize(92160);
    // Each row of 256 repeats the one above, 3 higher: pixel 0 is 0 and pixel 256 is 1795 & 0xFF =
    // 3. A row that is lost or out of place therefore shows.
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>((i * 7 + i / 256 * 3) & 0xFF);
  }
  // Works on the copy, so the image set by the test stays unmarked.
  if (markImages) StampImageMark(img);
  return img;
}

std::vector<uint8_t> SerialReaderModel::packedBytes() const {
  if (!rawPacked.empty()) return rawPacked;
  std::vector<uint8_t> p(7488);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>((i * 13) & 0xFF);
  return p;
}

std::vector<uint8_t> SerialReaderModel::extendedBytes() const {
  std::vector<uint8_t> p(static_cast<size_t>(rawWidth) * rawHeight);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>((i * 31 + i / 1600) & 0xFF);
  return p;
}

// The length counts the two status bytes and the data, and the XOR covers the length too. With
// status 0, second 0 and no data the body is 00 02 00 00 and its XOR 02, which gives 12
// characters: 02, 30 30 30 32 30 30 30 30, 30 32, 03.
std::vector<uint8_t> SerialReaderModel::EncodeAnswer(uint8_t status, uint8_t second, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> body;
  const size_t l = data.size() + 2;
  body.push_back(static_cast<uint8_t>(l >> 8));
  body.push_back(static_cast<uint8_t>(l & 0xFF));
  body.push_back(status);
  body.push_back(second);
  body.insert(body.end(), data.begin(), data.end());
  std::vector<uint8_t> out{0x02};
  for (uint8_t b : body) Chars(out, b);
  Chars(out, Xor(body, 0, body.size()));
  out.push_back(0x03);
  return out;
}

void SerialReaderModel::run() {
  // The frame state lives outside the loop, as one request may arrive over several reads.
  std::vector<uint8_t> line;
  bool inFrame = false;
  while (!stop_) {
    pollfd p{master_, POLLIN, 0};
    // The short timeout is what lets the loop look at stop_ while the line is quiet.
    if (::poll(&p, 1, 20) <= 0) continue;
    uint8_t buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) {
      // No slave open (EIO) or nothing after all.
      ::usleep(10000);
      continue;
    }
    for (ssize_t i = 0; i < n; ++i) {
      uint8_t b = buf[i];
      // A start mark always begins a new frame, so after a request cut short the model is in step
      // again with the next one.
      if (b == 0x02) {
        if (inFrame) violation("request cut short");
        line.assign(1, b);
        inFrame = true;
      } else if (inFrame) {
        line.push_back(b);
        if (b == 0x03) {
          inFrame = false;
          request(line);
        }
      } else {
        violation("byte outside a request");
      }
    }
  }
}

void SerialReaderModel::request(const std::vector<uint8_t>& line) {
  SerialRequest r;
  r.atMs = NowMs();
  r.line = line;
  r.baud = lineBaud();
  // The characters between the two marks. The least is 14, for 7 bytes: two of length, the
  // command, three zeros and the XOR. The fixed indexes into frame below rely on this.
  const size_t nc = line.size() - 2;
  bool ok = nc % 2 == 0 && nc >= 14;
  std::vector<uint8_t> frame;
  for (size_t i = 1; ok && i + 1 < line.size(); i += 2) {
    uint8_t c1 = line[i], c2 = line[i + 1];
    if (c1 < 0x30 || c1 > 0x3F || c2 < 0x30 || c2 > 0x3F) ok = false;
    frame.push_back(static_cast<uint8_t>((c1 - 0x30) << 4 | (c2 - 0x30)));
  }
  // Nothing can be decoded here, so the request is neither logged nor answered. The checks further
  // down only record a violation and carry on.
  if (!ok) {
    violation("request not in character form");
    return;
  }
  const size_t len = static_cast<size_t>(frame[0] << 8 | frame[1]);
  // The length leaves out its own two bytes and the XOR: the shortest request has 7 bytes and
  // length 4.
  if (len + 3 != frame.size()) violation("request length field " + std::to_string(len));
  if (frame[3] || frame[4] || frame[5]) violation("request bytes 3 to 5 not zero");
  if (Xor(frame, 0, frame.size() - 1) != frame.back()) violation("request XOR");
  r.command = frame[2];
  r.data.assign(frame.begin() + 6, frame.end() - 1);
  {
    // The lock ends with this block, because answering may call violation() or sendHalf(), which
    // take it again.
    std::lock_guard<std::mutex> g(m_);
    log_.push_back(r);
  }
  cv_.notify_all();

  const uint8_t cmd = r.command;
  const auto& d = r.data;
  // Parameter i as a 16-bit number, low byte first, unlike the length field: data 01 02 gives
  // 0x0201. Missing bytes read as 0.
  auto value = [&](size_t i) { return d.size() >= 2 * i + 2 ? static_cast<uint16_t>(d[2 * i] | d[2 * i + 1] << 8) : 0; };
  auto le16 = [](uint16_t v) { return std::vector<uint8_t>{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; };
  switch (cmd) {
    case 5: case 48: case 65: case 70: case 71: case 76: case 87: case 224: answer(cmd, {}); break;
    case 9: answer(cmd, {version.begin(), version.end()}); break;
    case 13:
      if (d.empty() || d.back() != 0) violation("serial number without its zero byte");
      // An empty request leaves an empty serial number; the test keeps the end from stepping back
      // before the start.
      serialNumber.assign(d.begin(), d.empty() ? d.end() : d.end() - 1);
      answer(cmd, {});
      break;
    case 14: answer(cmd, {serialNumber.begin(), serialNumber.end()}); break;
    case 16: matchLevel = d.empty() ? -1 : d[0]; answer(cmd, {}); break;
    case 40: sendRaw(); break;
    case 42: answer(cmd, {checkFlag}); break;
    case 46: case 47: case 62: case 63: sendHalf(cmd); break;
    // Only noted. The line speed itself changes when the host sets it on its end.
    case 49: baudCode = d.empty() ? -1 : d[0]; answer(cmd, {}); break;
    // A negative area goes out in two's complement: -5 is 0xFFFB, sent as FB FF.
    case 64: answer(cmd, le16(static_cast<uint16_t>(imageArea))); break;
    case 66: {
      auto t = templates.find({value(0), value(1)});
      // A template that is not stored gives an answer without data; its status is still the one
      // set in the status map, or 0.
      answer(cmd, t == templates.end() ? std::vector<uint8_t>() : t->second);
      break;
    }
    case 67:
      if (d.size() >= 4) templates[{value(0), value(1)}] = std::vector<uint8_t>(d.begin() + 4, d.end());
      answer(cmd, {});
      break;
    case 68: answer(cmd, {matchResult}); break;
    case 69: answer(cmd, le16(searchResult)); break;
    case 72: answer(cmd, le16(capacity)); break;
    case 74: voiceArgs = d; answer(cmd, {}); break;
    case 75: beepArgs = d; answer(cmd, {}); break;
    case 77: answer(cmd, {matchScore}); break;
    case 88: {
      std::vector<uint8_t> v(4);
      for (int i = 0; i < 4; ++i) v[i] = static_cast<uint8_t>(agingCounter >> (8 * i));
      answer(cmd, v);
      break;
    }
    case 225: case 226: case 227: case 231: optic[cmd] = d; answer(cmd, {}); break;
    case 228: case 229: case 230: case 232: {
      // Each read command returns what its write command stored: 228 gives back the data of 225.
      // If nothing was written, the data is empty.
      static const std::map<uint8_t, uint8_t> writer = {{228, 225}, {229, 226}, {230, 227}, {232, 231}};
      answer(cmd, optic[writer.at(cmd)]);
      break;
    }
    case 239:
      // High byte first, unlike the le16 answers: 0x0102 goes out as 01 02.
      answer(cmd, {static_cast<uint8_t>(target1 >> 8), static_cast<uint8_t>(target1), static_cast<uint8_t>(target2 >> 8),
                   static_cast<uint8_t>(target2)});
      break;
    default:
      violation("unknown command " + std::to_string(cmd));
      // Still answered, so the host goes on and the violation tells what happened.
      answer(cmd, {});
  }
}

// The silent, dataOf and status settings last until the test changes them, while the faults below
// reset once used. A silent command returns before them, so they wait for the next command that is
// answered.
void SerialReaderModel::answer(uint8_t cmd, std::vector<uint8_t> data) {
  if (silent.count(cmd)) return;
  auto o = dataOf.find(cmd);
  if (o != dataOf.end()) data = o->second;
  auto s = status.find(cmd);
  std::vector<uint8_t> out = EncodeAnswer(s == status.end() ? 0 : s->second, 0, data);
  // Overwrites the four length characters after the start mark; 0x0102 becomes 30 31 30 32. The
  // data and the XOR stay those of the real length.
  if (lengthField >= 0) {
    std::vector<uint8_t> l;
    Chars(l, static_cast<uint8_t>(lengthField >> 8));
    Chars(l, static_cast<uint8_t>(lengthField));
    std::copy(l.begin(), l.end(), out.begin() + 1);
    lengthField = -1;
  }
  if (badStart) out[0] = 0x7E, badStart = false;
  // This is the low character of the XOR; flipping its lowest bit keeps it a valid character, so
  // only the sum is wrong.
  if (badXor) out[out.size() - 2] ^= 0x01, badXor = false;
  if (noEnd) out.back() = 0x04, noEnd = false;
  // Comes last, because the faults above index into the whole answer. With 0 nothing is sent.
  if (stallAfter >= 0) {
    out.resize(std::min(out.size(), static_cast<size_t>(stallAfter)));
    stallAfter = -1;
  }
  writeAll(out);
}

void SerialReaderModel::sendHalf(uint8_t cmd) {
  if (silent.count(cmd)) return;
  // The reader sends the image at 115200; give the host time to follow.
  if (halfDelayMs > 0) ::usleep(static_cast<useconds_t>(halfDelayMs) * 1000);
  // Read after the pause, so it is the speed the host has switched to. It is recorded even when it
  // is wrong.
  const int baud = lineBaud();
  {
    std::lock_guard<std::mutex> g(m_);
    halfBauds_.push_back(baud);
  }
  if (checkImageSpeed && baud != 115200) {
    violation("image half while the line runs at " + std::to_string(baud));
    writeAll(std::vector<uint8_t>(200, 0xFF));  // what a receiver at the wrong speed makes of it
    return;
  }
  const bool second = cmd == 47 || cmd == 63;
  const auto img = imageBytes();
  const size_t l = static_cast<size_t>(halfLength);
  // Halves are binary, not in character form. The usual length 46086 is sent as B4 06 and counts
  // two zero bytes, 46080 pixels and 4 sensor bytes.
  std::vector<uint8_t> out{0x02, static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l & 0xFF), 0, 0};
  std::vector<uint8_t> payload(46080 + 4, 0);
  // Needs the full 92160 bytes: the second half starts at 46080 and runs to the end.
  std::copy_n(img.begin() + (second ? 46080 : 0), 46080, payload.begin());
  std::copy_n(sensor, 4, payload.begin() + 46080);
  // The payload follows halfLength, cut or filled with zeros, so a changed length still makes a
  // consistent frame with a matching XOR.
  payload.resize(l >= 2 ? l - 2 : 0, 0);
  out.insert(out.end(), payload.begin(), payload.end());
  out.push_back(Xor(out, 1, out.size()));
  out.push_back(0x03);
  writeAll(out);
}

// Sends one of three forms: a refusal of five bytes, the extended image with FF FF in place of a
// length, or the packed image with a real length. The raw faults stay set after use.
void SerialReaderModel::sendRaw() {
  if (silent.count(40)) return;
  std::vector<uint8_t> out{0x02};
  auto s = status.find(40);
  const uint8_t st = s == status.end() ? 0 : s->second;
  if (rawWidth && rawHeight && st != 0) {
    out.insert(out.end(), {0xFF, 0xFF, st, 0});  // a refusal carries no image
  } else if (rawWidth && rawHeight) {
    out.insert(out.end(), {0xFF, 0xFF, st, 0, static_cast<uint8_t>(rawWidth >> 8), static_cast<uint8_t>(rawWidth),
                           static_cast<uint8_t>(rawHeight >> 8), static_cast<uint8_t>(rawHeight)});
    auto px = extendedBytes();
    if (rawShortBy) {
      // Limited to the image size, so a larger value sends the header alone.
      px.resize(px.size() - std::min(rawShortBy, px.size()));
      out.insert(out.end(), px.begin(), px.end());
      writeAll(out);  // and then nothing more
      return;
    }
    out.insert(out.end(), px.begin(), px.end());
    // Starts behind FF FF, which would cancel out in the XOR anyway.
    uint8_t x = Xor(out, 3, out.size());
    out.push_back(rawBadXor ? static_cast<uint8_t>(x ^ 1) : x);
    out.push_back(rawNoEnd ? 0x04 : 0x03);
  } else {
    auto data = packedBytes();
    // By default 7488 + 2 = 7490, sent as 1D 42. A rawLength given by the test resizes the data to
    // match.
    size_t l = rawLength >= 0 ? static_cast<size_t>(rawLength) : data.size() + 2;
    data.resize(l >= 2 ? l - 2 : 0, 0);
    out.insert(out.end(), {static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l & 0xFF), st, 0});
    out.insert(out.end(), data.begin(), data.end());
    uint8_t x = Xor(out, 1, out.size());
    out.push_back(rawBadXor ? static_cast<uint8_t>(x ^ 1) : x);
    out.push_back(rawNoEnd ? 0x04 : 0x03);
  }
  writeAll(out);
}

// The half second restarts whenever bytes are taken, so a slow but steady host gets a long image
// whole. False means that the rest was dropped.
bool SerialReaderModel::writeAll(const std::vector<uint8_t>& bytes) {
  // A line has no back-pressure: what the host does not take within half a
  // second is lost, as it would be on a wire.
  int64_t lastProgress = NowMs();
  size_t done = 0;
  while (done < bytes.size() && !stop_ && NowMs() - lastProgress < 500) {
    pollfd p{master_, POLLOUT, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t w = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      lastProgress = NowMs();
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
      ::usleep(5000);
    }
  }
  return done == bytes.size();
}

// The reader must outlive the use of the port, since its destructor closes the master end. With
// number 3, vid 0x1234 and pid 0x5678 the id is USB\VID_1234&PID_5678\sim3.
void SimSerialPorts::add(int number, const SerialReaderModel& reader, uint16_t vid, uint16_t pid) {
  qv::dev::PortInfo p;
  p.friendlyName = "sim" + std::to_string(number) + " (COM" + std::to_string(number) + ")";
  if (vid || pid) {
    char id[64];
    std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X\\sim%d", vid, pid, number);
    p.instanceId = id;
  } else {
    p.instanceId = "ACPI\\PNP0501\\" + std::to_string(number);
  }
  p.devnode = reader.slavePath();
  ports_.push_back(p);
}

}  // namespace sim
