"""Start-up of the real selvane program with and without a display. Run
under xvfb-run: the cases without a display take DISPLAY away."""
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import harness  # noqa: E402

BIN = os.environ["SELVANE_BIN_DIR"]
START_ERROR = "启动指纹侦听服务错误!"
MAIN_CAPTION = "VD530 V1.0.1.20200113"


def environment(display):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    if display:
        env["DISPLAY"] = os.environ["DISPLAY"]
    return env


def start(sv, display, args=()):
    sv.args = list(args)
    return sv.start(wait=False, env=environment(display)).proc


def top_level_titles():
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, timeout=10).stdout
    return out.decode(errors="replace")


def map_state(title):
    """The X map state of the top-level window with this title, or None."""
    p = subprocess.run(["xwininfo", "-name", title], capture_output=True, timeout=10)
    for line in p.stdout.decode(errors="replace").splitlines():
        if "Map State:" in line:
            return line.split(":", 1)[1].strip()
    return None


class StartUp(unittest.TestCase):
    def setUp(self):
        self.first = harness.Selvane(BIN)
        self.second = harness.Selvane(BIN)

    def tearDown(self):
        self.second.cleanup()
        self.first.cleanup()

    def sigterm_ends_with_zero(self, sv):
        sv.proc.send_signal(signal.SIGTERM)
        # Generous: a loaded machine may take long to schedule the exit.
        self.assertEqual(sv.proc.wait(timeout=60), 0)

    def test_without_windows(self):
        cases = [("--headless although there is a display", ["--headless"], True),
                 ("no display", [], False)]
        for label, args, display in cases:
            with self.subTest(label):
                first, second = harness.Selvane(BIN), harness.Selvane(BIN)
                try:
                    start(first, display, args)
                    harness.wait_for_port(harness.PORT, first.proc)
                    p = subprocess.run([os.path.join(second.bin, "selvane"), *args], env=environment(display),
                                       capture_output=True, timeout=20)
                    self.assertEqual(p.returncode, 255)
                    self.assertEqual(p.stderr.decode(), f"错误提示: {START_ERROR}\n")
                    self.assertIn(START_ERROR, second.log())
                    # The first one serves on, and ran without a tray.
                    self.assertIsNone(first.proc.poll())
                    harness.wait_for_port(harness.PORT, first.proc)
                    self.assertNotIn("无系统托盘", first.log())
                    self.sigterm_ends_with_zero(first)
                finally:
                    second.cleanup()
                    first.cleanup()

    def test_with_a_display(self):
        start(self.first, True)
        harness.wait_for_port(harness.PORT, self.first.proc)
        # Xvfb has no tray: the program runs on with windows but without its icon.
        self.assertTrue(self.first.wait_log("无系统托盘", seconds=10))
        # The main dialog is there but hid itself at its first paint.
        deadline = time.monotonic() + 10
        while map_state(MAIN_CAPTION) != "IsUnMapped" and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(map_state(MAIN_CAPTION), "IsUnMapped")

        # The second one shows the box and waits for the user.
        second = start(self.second, True)
        deadline = time.monotonic() + 20
        while '"错误提示"' not in top_level_titles() and time.monotonic() < deadline:
            self.assertIsNone(second.poll(), "ended without showing the box")
            time.sleep(0.05)
        self.assertIn('"错误提示"', top_level_titles())
        self.assertIsNone(second.poll())
        self.assertIn(START_ERROR, self.second.log())
        # Ended from outside while the box is up, it still reports its failure.
        second.send_signal(signal.SIGTERM)
        self.assertEqual(second.wait(timeout=10), 255)
        self.assertIn(f"错误提示: {START_ERROR}\n", second.stderr.read().decode())

        self.assertIsNone(self.first.proc.poll())
        self.sigterm_ends_with_zero(self.first)


if __name__ == "__main__":
    unittest.main(verbosity=2)
