"""The harness stops every service it started, however the test ends.

A stand-in service holds a lock on a file for as long as it runs and never
listens; the lock being free again shows it ended."""
import fcntl
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402

STAND_IN = f"""#!{sys.executable}
import fcntl, sys, time
lock = open(sys.argv[1], "a")
fcntl.flock(lock, fcntl.LOCK_EX)
open(sys.argv[1] + ".ready", "w").close()
time.sleep(3600)
"""

# A test program that starts the stand-in and then ends as its argument says.
PROGRAM = """
import os, signal, subprocess, sys, time
sys.path.insert(0, sys.argv[1])
import harness
bin_dir, lock, ending = sys.argv[2:5]
if ending == "signals itself while starting":
    real = subprocess.Popen

    def popen(*args, **kw):
        p = real(*args, **kw)
        for _ in range(1200):
            if os.path.exists(lock + ".ready"):
                break
            time.sleep(0.05)
        os.kill(os.getpid(), signal.SIGTERM)
        return p
    subprocess.Popen = popen
harness.Selvane(bin_dir, args=[lock]).start(wait=False)
if ending == "raises":
    raise RuntimeError("a failed setUpClass")
if ending == "waits":
    time.sleep(300)
"""


class ServicesAreStopped(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="harness-test-")
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        path = os.path.join(self.bin, "selvane")
        with open(path, "w") as f:
            f.write(STAND_IN)
        os.chmod(path, 0o755)
        self.locks = []

    def tearDown(self):
        # What a failed case left running is ended here, found by its lock's unique path.
        for lock in self.locks:
            for pid in self.holders(lock):
                os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.dir, ignore_errors=True)

    def new_lock(self):
        lock = os.path.join(self.dir, f"lock{len(self.locks)}")
        self.locks.append(lock)
        return lock

    @staticmethod
    def holders(lock):
        pids = []
        for name in os.listdir("/proc"):
            try:
                with open(f"/proc/{name}/cmdline", "rb") as f:
                    if lock.encode() in f.read().split(b"\0"):
                        pids.append(int(name))
            except (OSError, ValueError):
                pass
        return pids

    @staticmethod
    def lock_free(lock):
        with open(lock, "a") as f:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return True
            except BlockingIOError:
                return False

    @staticmethod
    def wait_ready(lock, proc, seconds=60.0):
        end = time.monotonic() + seconds
        while not os.path.exists(lock + ".ready"):
            if proc.poll() is not None or time.monotonic() > end:
                raise AssertionError("the stand-in service never started")
            time.sleep(0.05)

    def test_a_service_that_never_listens_is_stopped_and_reaped(self):
        def plain(sv):
            sv.start()

        def in_with(sv):
            with sv:
                pass

        for label, start in (("start()", plain), ("with block", in_with)):
            with self.subTest(label):
                lock = self.new_lock()
                sv = harness.Selvane(self.bin, args=[lock])
                pids = []
                real = subprocess.Popen

                def recording(*args, **kw):
                    p = real(*args, **kw)
                    pids.append(p.pid)
                    return p

                with mock.patch.object(harness, "START_SECONDS", 2.0), \
                        mock.patch.object(subprocess, "Popen", recording):
                    with self.assertRaisesRegex(AssertionError, "nothing listens on 8001"):
                        start(sv)
                self.assertEqual(len(pids), 1)
                # Reaped: no longer a child of ours.
                with self.assertRaises(ChildProcessError):
                    os.waitpid(pids[0], os.WNOHANG)
                self.assertTrue(self.lock_free(lock))
                sv.cleanup()

    def run_program(self, ending):
        lock = self.new_lock()
        proc = subprocess.Popen([sys.executable, "-c", PROGRAM, HERE, self.bin, lock, ending],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return lock, proc

    def test_services_end_with_the_test_program(self):
        cases = [("it ends without cleaning up", "ends", None),
                 ("it raises", "raises", None),
                 ("SIGTERM", "waits", signal.SIGTERM),
                 ("SIGHUP", "waits", signal.SIGHUP),
                 ("SIGTERM while it starts the service", "signals itself while starting", None)]
        for label, ending, sig in cases:
            with self.subTest(label):
                lock, proc = self.run_program(ending)
                try:
                    if sig is not None:
                        self.wait_ready(lock, proc)
                        proc.send_signal(sig)
                    proc.wait(timeout=120)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                # The program stopped its service before it ended.
                self.assertTrue(self.lock_free(lock))


if __name__ == "__main__":
    unittest.main(verbosity=2)
