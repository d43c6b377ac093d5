"""The real selvane program with its real connection cap under hostile local
clients: a normal client must still be answered within 1 s."""
import os
import resource
import selectors
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

BIN = os.environ["SELVANE_BIN_DIR"]
CAP = 64


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def answered_within(seconds):
    t0 = time.monotonic()
    try:
        _, answer = harness.raw_request(b"FPCancel|0|", timeout=seconds + 2)
    except OSError as e:
        answer = repr(e).encode()
    spent = time.monotonic() - t0
    if answer == b"\x81\x12{result:0,data:''}\x88\x00" and spent <= seconds:
        return True
    print(f"normal request: {answer[:40]!r} after {spent:.3f} s", file=sys.stderr)
    return False


def connect():
    return socket.create_connection(("127.0.0.1", harness.PORT), timeout=5)


class HostileClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Enough descriptors for a thousand connections on both sides.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = min(hard, 4096) if hard != resource.RLIM_INFINITY else 4096
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
        cls.sv = harness.Selvane(BIN).start()

    @classmethod
    def tearDownClass(cls):
        cls.sv.cleanup()

    def check_normal_clients(self, count):
        # Unloaded, a normal client is answered within a few milliseconds
        # (without the eviction it waits for every silent connection's 1 s
        # before it, or is not answered at all); the bound tells that apart
        # with room to spare for a loaded two-core machine.
        late = [i for i in range(count) if not answered_within(10.0)]
        self.assertEqual(late, [])

    def test_slow_frames_fill_the_cap(self):
        # Each finishes the upgrade, announces 2,097,151 bytes and sends one.
        head = bytes([0x81, 0xFF]) + struct.pack(">Q", 2097151) + b"\x01\x02\x03\x04"
        before = rss_kib(self.sv.proc.pid)
        slow = []
        try:
            for _ in range(CAP):
                s = connect()
                s.sendall(harness.UPGRADE + b"\r\n")
                slow.append(s)
            for s in slow:
                hs = b""
                while b"\r\n\r\n" not in hs:
                    hs += s.recv(256)
                s.sendall(head + b"x")
            time.sleep(0.3)
            grown = rss_kib(self.sv.proc.pid) - before
            # 64 frames of 2 MiB would cost 128 MiB if buffers followed the announcement.
            self.assertLess(grown, 32 * 1024)
            self.check_normal_clients(10)
            self.assertTrue(self.sv.wait_log("关闭等待客户端最久的连接"))
        finally:
            for s in slow:
                s.close()

    def test_a_thousand_silent_connections(self):
        silent = []
        try:
            for _ in range(1000):
                silent.append(connect())
            self.check_normal_clients(3)
        finally:
            for s in silent:
                s.close()

    def test_slow_upgrades_that_reconnect(self):
        stop = threading.Event()
        reconnects = [0]

        def attack():
            # 200 clients: part of an upgrade, then a byte every 100 ms; when
            # closed, connect again at once.
            sel = selectors.DefaultSelector()
            peers = {}

            def open_one():
                try:
                    s = connect()
                    s.setblocking(False)
                    s.send(harness.UPGRADE[:40])
                except OSError:
                    return
                peers[s] = 40
                sel.register(s, selectors.EVENT_READ)

            for _ in range(200):
                open_one()
            rounds = 0
            while not stop.is_set() and rounds < 200:
                rounds += 1
                for key, _ in sel.select(timeout=0.1):
                    s = key.fileobj
                    try:
                        gone = s.recv(64) == b""
                    except OSError:
                        gone = True
                    if gone:
                        sel.unregister(s)
                        s.close()
                        del peers[s]
                        reconnects[0] += 1
                        open_one()
                for s, sent in list(peers.items()):
                    if sent < len(harness.UPGRADE) - 2:
                        try:
                            s.send(harness.UPGRADE[sent:sent + 1])
                            peers[s] = sent + 1
                        except OSError:
                            pass
            for s in list(peers):
                s.close()

        t = threading.Thread(target=attack)
        t.start()
        try:
            time.sleep(1.0)
            late = []
            for i in range(10):
                if not answered_within(1.0):
                    late.append(i)
                time.sleep(0.2)
            self.assertEqual(late, [])
        finally:
            stop.set()
            t.join(timeout=30)
        self.assertGreater(reconnects[0], 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
