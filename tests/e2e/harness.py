"""Runs the real selvane program in a staged folder and talks to it.

Every service the harness starts is stopped and reaped, and its folder
removed, however the test ends: a failed start stops it at once, the end of
a with block or cleanup() stops it, and whatever is left when the test
program exits (failures in setUpClass, exceptions, SIGTERM or SIGHUP to the
test program) is stopped then."""
import asyncio
import atexit
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

PORT = 8001
# A sanitizer build on a busy machine takes seconds to listen; a service that
# ends early is noticed at once, so a long wait costs nothing when all is well.
START_SECONDS = 120.0
# SIGTERM, then SIGKILL when the service has not ended within this.
STOP_SECONDS = 30.0

# Every Selvane made and not yet cleaned up.
_made = set()


def cleanup_all():
    """Stops and removes every service the harness made; at exit too."""
    for sv in list(_made):
        try:
            sv.cleanup()
        except Exception as e:  # the others are still stopped
            print(f"harness: stopping {sv.root}: {e!r}", flush=True)


atexit.register(cleanup_all)


class Terminated(KeyboardInterrupt):
    """A signal that ends the test program. Raised like Ctrl-C, which
    unittest passes on instead of counting it as one more failed case: the
    finally blocks and the exit handler on the way out stop the services."""


# Services being started: a signal then waits until the new process is
# known, so that the exit handler finds it.
_starting = 0
_starting_lock = threading.Lock()
_deferred = []


def _terminate(signum, _frame):
    if _starting:
        _deferred.append(signum)
        return
    raise Terminated(f"signal {signum}")


if threading.current_thread() is threading.main_thread():
    for _sig in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(_sig) == signal.SIG_DFL:
            signal.signal(_sig, _terminate)

REPLY = re.compile(r"\A\{result:(-?\d+),data:'(.*)'\}\Z", re.S)


ESCAPE = re.compile(r"\\(u[0-9a-fA-F]{4}|.)", re.S)


def unescape_literal(text):
    """The value of a single-quoted script literal, as a page that evaluates
    the reply gets it."""
    def one(m):
        e = m.group(1)
        return chr(int(e[1:], 16)) if e[0] == "u" and len(e) == 5 else e
    if "'" in text:
        raise AssertionError(f"unescaped quote in reply data: {text[:200]!r}")
    return ESCAPE.sub(one, text)


def parse_reply(text):
    """(result, data) of a reply, the data as a page evaluating it sees it."""
    m = REPLY.match(text)
    if not m:
        raise AssertionError(f"not a reply: {text[:200]!r}")
    return int(m.group(1)), unescape_literal(m.group(2))


class Selvane:
    """A copy of the program with its libraries in a temporary tree:
    <root>/bin/selvane, <root>/bin/lib*.so, <root>/bin/log/."""

    def __init__(self, bin_dir, args=(), extra_libs=None):
        self.proc = None
        self.root = tempfile.mkdtemp(prefix="selvane-e2e-")
        _made.add(self)
        self.bin = os.path.join(self.root, "bin")
        os.mkdir(self.bin)
        # The program finds its folder through /proc/self/exe: copy it, link the rest.
        shutil.copy2(os.path.join(bin_dir, "selvane"), self.bin)
        for name in os.listdir(bin_dir):
            if name.endswith(".so") or ".so." in name:
                os.symlink(os.path.join(bin_dir, name), os.path.join(self.bin, name))
        for name, path in (extra_libs or {}).items():
            dst = os.path.join(self.bin, name)
            if os.path.lexists(dst):
                os.unlink(dst)
            os.symlink(path, dst)
        self.log_dir = os.path.join(self.bin, "log")
        os.mkdir(self.log_dir)
        self.args = list(args)

    def start(self, wait=True, env=None):
        """Starts the program (with env as its environment when given) in a
        process group of its own; with wait, until it listens. A start that
        fails stops the program again."""
        if self.proc is not None:
            raise AssertionError("selvane is already running")
        global _starting
        with _starting_lock:
            _starting += 1
        try:
            self.proc = subprocess.Popen([os.path.join(self.bin, "selvane"), *self.args], env=env,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         start_new_session=True)
        finally:
            with _starting_lock:
                _starting -= 1
        try:
            if _deferred and not _starting:
                # Delivered again, now that the service is known; its handler raises here.
                signal.raise_signal(_deferred.pop(0))
            if wait:
                wait_for_port(PORT, self.proc)
        except BaseException:
            self.stop()
            raise
        return self

    def _signal_group(self, sig):
        # The group is ours while its leader is not reaped: no other can take its id.
        try:
            os.killpg(self.proc.pid, sig)
        except ProcessLookupError:
            pass

    def stop(self):
        """SIGTERM to the program's group, SIGKILL when it does not end; the
        exit status once it is reaped."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self._signal_group(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=STOP_SECONDS)
        except subprocess.TimeoutExpired:
            self._signal_group(signal.SIGKILL)
            rc = self.proc.wait(timeout=STOP_SECONDS)
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.proc = None
        return rc

    def log(self):
        text = ""
        for name in sorted(os.listdir(self.log_dir)):
            with open(os.path.join(self.log_dir, name), encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    def wait_log(self, needle, seconds=5.0):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if needle in self.log():
                return True
            time.sleep(0.05)
        return needle in self.log()

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)
        _made.discard(self)

    def __enter__(self):
        # A failed start never reaches __exit__.
        try:
            return self.start()
        except BaseException:
            self.cleanup()
            raise

    def __exit__(self, *exc):
        self.cleanup()


def wait_for_port(port, proc=None, seconds=None):
    end = time.monotonic() + (START_SECONDS if seconds is None else seconds)
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            raise AssertionError(f"selvane ended with {proc.returncode}: {proc.stderr.read().decode(errors='replace')}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                # That probe is itself a connection: it gets closed by the handshake time-out.
                pass
        except OSError:
            time.sleep(0.05)
            continue
        # Another program on the port would answer in our place: ours must still run.
        time.sleep(0.2)
        if proc is None or proc.poll() is None:
            return
    raise AssertionError(f"nothing listens on {port}")


async def ws_request(text, uri=f"ws://127.0.0.1:{PORT}", origin=None, seconds=60):
    """One request over Debian's python3-websockets; the answer's text."""
    import websockets  # Debian's module, under /usr/bin/python3

    async with websockets.connect(uri, max_size=None, ping_interval=None, open_timeout=10,
                                  origin=origin) as ws:
        await ws.send(text)
        return await asyncio.wait_for(ws.recv(), seconds)


def request(text, **kw):
    """One request; (result, data) of its answer."""
    return parse_reply(asyncio.run(ws_request(text, **kw)))


# A client that speaks exact bytes.
UPGRADE = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1:8001\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n")


def frame(payload, first=0x81, key=b"\x37\xfa\x21\x3d"):
    n = len(payload)
    if n <= 125:
        head = bytes([first, 0x80 | n])
    elif n <= 65535:
        head = bytes([first, 0x80 | 126]) + struct.pack(">H", n)
    else:
        head = bytes([first, 0x80 | 127]) + struct.pack(">Q", n)
    if key == bytes(4):  # masking with zeros changes nothing: fast for large payloads
        return head + key + payload
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def recv_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            break
        out += chunk
    return out


def read_handshake(sock):
    hs = b""
    while b"\r\n\r\n" not in hs:
        c = sock.recv(1)
        if not c:
            break
        hs += c
    return hs


def read_reply_frame(sock):
    """The answer frame and the server's close frame (after ours), or b''."""
    head = recv_exact(sock, 2)
    if len(head) < 2:
        return b""
    n = head[1] & 0x7F
    ext = b""
    if n == 126:
        ext = recv_exact(sock, 2)
        n = struct.unpack(">H", ext)[0]
    elif n == 127:
        ext = recv_exact(sock, 8)
        n = struct.unpack(">Q", ext)[0]
    body = recv_exact(sock, n)
    sock.sendall(b"\x88\x80\x00\x00\x00\x00")
    close = recv_exact(sock, 2)
    return head + ext + body + close


def raw_request(payload, port=PORT, headers=b"", timeout=15.0):
    """Handshake, one request; returns (handshake bytes, reply frame bytes or b'')."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(UPGRADE + headers + b"\r\n")
        hs = read_handshake(s)
        if not hs.endswith(b"\r\n\r\n"):
            return hs, b""
        s.sendall(frame(payload))
        return hs, read_reply_frame(s)


def connect(port=PORT, timeout=5):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout)


def raise_file_limit(want):
    """Raises this process's soft limit of descriptors to want, as far as
    the hard limit allows."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY:
        want = min(hard, want)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class PeakRss:
    """The highest resident memory of a process, sampled every 5 ms while in
    the with block."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = rss_kib(pid)
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._sample)

    def _sample(self):
        while not self._done.wait(0.005):
            self.peak = max(self.peak, rss_kib(self.pid))

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join()


def all_at_once(count, payload, seconds=60.0):
    """count clients connect (as many as can), each sending its whole request
    as it connects and closing as soon as its answer has come, as a page
    does. The answer frame of each client that connected, b'' for none."""
    # Sent at once: a client silent for a second is dropped by design, and
    # a loaded machine can take that long to open hundreds of connections.
    request = UPGRADE + b"\r\n" + frame(payload, key=bytes(4))
    sel = selectors.DefaultSelector()
    socks = []
    for _ in range(count):
        try:
            s = connect()
        except OSError:
            break
        socks.append(s)
        try:
            s.sendall(request)
        except OSError:
            continue
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    got = {s: b"" for s in socks}
    end = time.monotonic() + seconds
    while sel.get_map() and time.monotonic() < end:
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            try:
                chunk = s.recv(65536)
            except OSError:
                chunk = b""
            got[s] += chunk
            answer = got[s].partition(b"\r\n\r\n")[2]
            answered = len(answer) >= 2 and len(answer) >= 2 + (answer[1] & 0x7F)
            if answered:
                try:
                    s.send(b"\x88\x80\x00\x00\x00\x00")
                except OSError:
                    pass
            if answered or not chunk:
                sel.unregister(s)
    answers = [got[s].partition(b"\r\n\r\n")[2] for s in socks]
    for s in socks:
        s.close()
    return answers


def _reconnecting_flood(stop, clients, first, state, more, timeout, received, tick):
    """clients connect and send `first`, each with a state() of its own; when
    closed, they connect again at once. Each round waits up to `timeout` for
    bytes, hands those that came to received(socket, state, bytes), then calls
    tick(socket, state, now) for every client; rounds go on while more() and
    stop is not set. The number of reconnections."""
    sel = selectors.DefaultSelector()
    peers = {}
    reconnects = 0

    def open_one():
        try:
            s = connect()
            s.setblocking(False)
            s.send(first)
        except OSError:
            return
        peers[s] = state()
        sel.register(s, selectors.EVENT_READ)

    for _ in range(clients):
        open_one()
    while not stop.is_set() and more():
        for key, _ in sel.select(timeout=timeout):
            s = key.fileobj
            try:
                got = s.recv(4096)
            except OSError:
                got = b""
            if not got:
                sel.unregister(s)
                s.close()
                del peers[s]
                reconnects += 1
                open_one()
                continue
            received(s, peers[s], got)
        now = time.monotonic()
        for s, p in list(peers.items()):
            tick(s, p, now)
    for s in list(peers):
        s.close()
    return reconnects


def slow_upgrade_flood(stop, clients=200, rounds=200):
    """clients send part of an upgrade, then a byte every 100 ms; when closed,
    they connect again at once. Runs until stop is set or for rounds rounds;
    the number of reconnections."""
    left = iter(range(rounds))

    def tick(s, p, now):  # p: [upgrade bytes sent]
        if p[0] < len(UPGRADE) - 2:
            try:
                s.send(UPGRADE[p[0]:p[0] + 1])
                p[0] += 1
            except OSError:
                pass

    return _reconnecting_flood(stop, clients, UPGRADE[:40], lambda: [40], lambda: next(left, None) is not None,
                               0.1, lambda s, p, got: None, tick)


def upgraded_flood(stop, clients=600, seconds=60.0, trickle=None, early=0):
    """clients send a whole upgrade (with the first `early` bytes of their
    frame), then nothing (or, with trickle, the rest of the frame one byte per
    trickle seconds once upgraded); when closed, they connect again at once.
    Runs until stop is set or for at most `seconds`; the number of
    reconnections."""
    body = frame(b"FPCancel|0|" + b"x" * 989)
    end = time.monotonic() + seconds

    # p: [last bytes received, frame bytes sent, next byte due]
    def received(s, p, got):
        if p[2] is None and b"\r\n\r\n" in p[0] + got and trickle:
            p[2] = time.monotonic() + trickle
        p[0] = (p[0] + got)[-4:]

    def tick(s, p, now):
        if p[2] is not None and now >= p[2] and p[1] < len(body):
            try:
                s.send(body[p[1]:p[1] + 1])
                p[1] += 1
            except OSError:
                pass
            p[2] = now + trickle

    return _reconnecting_flood(stop, clients, UPGRADE + b"\r\n" + body[:early], lambda: [b"", early, None],
                               lambda: time.monotonic() < end, 0.05, received, tick)
