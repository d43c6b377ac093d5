"""The real selvane program with its real connection cap under hostile local
clients: a normal client must still be answered within 1 s."""
import multiprocessing
import os
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import soak  # noqa: E402

BIN = os.environ["SELVANE_BIN_DIR"]
CAP = 64


rss_kib = harness.rss_kib
connect = harness.connect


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


def sanitized(pid):
    """Whether the program runs under AddressSanitizer, whose allocator keeps
    freed memory in quarantine."""
    with open(f"/proc/{pid}/maps") as f:
        return "libasan" in f.read()


class HostileClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Enough descriptors for a thousand connections on both sides.
        harness.raise_file_limit(4096)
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
        # Each sends its upgrade with the start of its frame, which announces
        # 2,097,151 bytes and brings the 64 KiB that earn it a slot (a frame
        # with less waits for its bytes without one).
        head = bytes([0x81, 0xFF]) + struct.pack(">Q", 2097151) + b"\x01\x02\x03\x04" + b"x" * 65536
        before = rss_kib(self.sv.proc.pid)
        slow = []
        try:
            for _ in range(CAP):
                s = connect()
                s.sendall(harness.UPGRADE + b"\r\n" + head)
                slow.append(s)
            for s in slow:
                harness.read_handshake(s)
            time.sleep(0.3)
            grown = rss_kib(self.sv.proc.pid) - before
            # 64 frames of 2 MiB would cost 128 MiB if buffers followed the announcement.
            self.assertLess(grown, 32 * 1024)
            self.check_normal_clients(10)
            self.assertTrue(self.sv.wait_log("连接数已满"))
        finally:
            for s in slow:
                s.close()

    def test_burst_of_five_hundred_is_served_whole(self):
        # Without a slot newcomers wait, and none displaces another.
        answers = harness.all_at_once(500, b"||")
        self.assertEqual(sum(a.startswith(b"\x81\x13{result:-7,data:''}") for a in answers), 500)

    def test_parallel_enrolments_of_large_files_take_turns(self):
        # FaceEnroll reads files of up to 64 MiB; sixteen at once must not hold
        # sixteen of them.
        path = os.path.join(self.sv.root, "large.img")
        with open(path, "wb") as f:
            f.truncate(64 * 1024 * 1024 - 1)
        before = rss_kib(self.sv.proc.pid)
        try:
            with harness.PeakRss(self.sv.proc.pid) as rss:
                answers = harness.all_at_once(16, b"FaceEnroll|0|" + path.encode(), seconds=120)
        finally:
            os.unlink(path)
        # Not an image; or busy, when one runs and eight wait.
        results = [harness.parse_reply(a[2:a.rfind(b"}") + 1].decode())[0] for a in answers]
        self.assertEqual(set(results) | {-3, -100}, {-3, -100})
        self.assertGreaterEqual(results.count(-3), 9)
        print(f"peak resident memory added by 16 enrolments: {rss.peak - before} KiB", file=sys.stderr)
        # One file at a time (and its copies while it is decoded), plus the
        # sanitizer's quarantine: far below sixteen files.
        self.assertLess(rss.peak - before, 640 * 1024)

    def test_memory_of_large_requests_goes_back(self):
        # Megabyte buffers freed by many threads must go back to the system,
        # whether their requests were answered or closed halfway.
        if sanitized(self.sv.proc.pid):
            self.skipTest("the sanitizer's allocator keeps freed memory")
        payload = b"FaceMatch|0|" + b"B" * (2097151 - 12)
        harness.all_at_once(1, b"FPCancel|0|")
        time.sleep(0.5)
        before = rss_kib(self.sv.proc.pid)
        for _ in range(3):
            answers = harness.all_at_once(32, payload, seconds=120)
            self.assertEqual(sum(a.startswith(b"\x81\x13{result:-3,data:''}") for a in answers), 32)
        time.sleep(0.5)
        kept_answered = rss_kib(self.sv.proc.pid) - before
        # 64 clients send 512 KiB of their 2 MiB frames, then close.
        frame = harness.frame(payload, key=bytes(4))
        halfway = []
        try:
            for _ in range(64):
                s = connect(timeout=30)
                s.sendall(harness.UPGRADE + b"\r\n")
                halfway.append(s)
            for s in halfway:
                harness.read_handshake(s)
                s.sendall(frame[:512 * 1024])
            time.sleep(0.5)  # the service takes what was sent
        finally:
            for s in halfway:
                s.close()
        self.assertTrue(self.sv.wait_log("接受客户端数据错误"))
        time.sleep(1.0)
        kept = rss_kib(self.sv.proc.pid) - before
        print(f"resident memory kept after 96 requests of 2 MiB: {kept_answered} KiB,"
              f" and after 64 more closed halfway: {kept} KiB", file=sys.stderr)
        self.assertLess(kept_answered, 8 * 1024)
        self.assertLess(kept, 8 * 1024)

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
            reconnects[0] = harness.slow_upgrade_flood(stop)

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

    def test_upgraded_clients_that_stay_silent_or_trickle_a_frame(self):
        # 600 clients send a whole upgrade, then nothing, or a frame one byte
        # per 200 ms (its first byte with the upgrade, or not), and connect
        # again as soon as they are closed. Were each to keep a slot until its
        # own limit (500 ms for its frame to begin), a client would wait for
        # the queue of them before it, some 600 / 64 * 0.5 s = 4.7 s; the
        # bound leaves twice its time to a loaded machine.
        bound = 600 / CAP * 0.5 / 2
        ctx = multiprocessing.get_context("fork")
        for trickle, early in ((None, 0), (0.2, 0), (0.2, 1)):
            with self.subTest(trickle=trickle, first_byte_with_upgrade=bool(early)):
                # In a process of its own, so that its loop does not slow the
                # clients measured here.
                stop = ctx.Event()
                reconnects = ctx.Value("i", 0)

                def attack():
                    reconnects.value = harness.upgraded_flood(stop, clients=600, trickle=trickle, early=early)

                p = ctx.Process(target=attack, daemon=True)
                p.start()
                try:
                    time.sleep(1.5)
                    before = self.sv.log()
                    late, pages = [], []
                    for i in range(6):
                        if not answered_within(bound):
                            late.append(i)
                        pages.append(soak.slow_page(timeout=bound + 2))
                        time.sleep(0.2)
                    after = self.sv.log()
                finally:
                    stop.set()
                    p.join(timeout=60)
                    if p.is_alive():
                        p.kill()
                        p.join()
                self.assertEqual(late, [])
                # The page sends its upgrade in two pieces 300 ms apart.
                self.assertEqual([p for p in pages if p is None or p > bound + 0.3], [])
                self.assertGreater(reconnects.value, 0)
                # None of them holds a slot while its frame is not whole, so
                # they displace no one (were each to keep one until 200 ms
                # behind the frame rate, some 300 would be displaced a second,
                # and a client would wait about 600 / 300 s). The log still
                # took the requests measured here.
                def grown(text):
                    return after.count(text) - before.count(text)
                self.assertGreaterEqual(grown("接收客户端数据:11[FPCancel|0|"), 12)
                self.assertLess(grown("连接数已满"), CAP)
                time.sleep(1.0)  # the attack's leftovers end


if __name__ == "__main__":
    unittest.main(verbosity=2)
