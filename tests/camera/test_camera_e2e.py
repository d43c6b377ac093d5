"""CamShowVideo through the real selvane program with the fake camera
library, under Xvfb: the user's button presses come from xdotool. Also a
real page in headless Chromium that shows the frame it got."""
import asyncio
import base64
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import harness  # noqa: E402
import test_chromium  # noqa: E402

BIN = os.environ["SELVANE_BIN_DIR"]
FAKE = os.path.join(os.environ["CAMERA_TEST_LIBS"], "lentor-fake", "libLentor.so")
TITLE = "获取视频流"
# Button centres in the window: the template's rectangles (12,25 and 14,110,
# 69 x 37 dialog units) at 6 x 13 pixels per 4 x 8 units; see
# tests/ui/camera_preview.png.
CAPTURE_AT = (70, 71)
CANCEL_AT = (73, 209)


def expected_pixel(x, y, counter):
    """The fake's picture (tests/camera/fake_pattern.h), blue, green, red."""
    if y < 8 and x < 256:
        v = 255 if (counter >> (31 - x // 8)) & 1 else 0
        return (v, v, v)
    return (x & 255, y & 255, 128)


def check_bmp(test, bmp):
    """A 640 x 480 24-bit BMP of the fake's picture; its frame number."""
    test.assertEqual(len(bmp), 921654)
    test.assertEqual(bmp[:2], b"BM")
    row = lambda y: bmp[54 + (479 - y) * 1920: 54 + (480 - y) * 1920]  # noqa: E731
    top = row(4)
    counter = 0
    for b in range(32):
        counter = (counter << 1) | (1 if top[(b * 8 + 4) * 3] > 127 else 0)
    for y in range(480):
        r = row(y)
        want = bytes(c for x in range(640) for c in expected_pixel(x, y, counter))
        if r != want:
            test.fail(f"row {y} is not the fake's picture")
    return counter


def xdotool(*args, timeout=30):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=timeout)


def preview_window():
    """The preview's window id, once it is on screen."""
    p = xdotool("search", "--sync", "--onlyvisible", "--name", TITLE, timeout=30)
    ids = p.stdout.split()
    if not ids:
        raise AssertionError("no preview window: " + p.stderr)
    return ids[0]


def click(window, at):
    xdotool("mousemove", "--window", window, str(at[0]), str(at[1]))
    xdotool("click", "1")


def key(window, name):
    xdotool("windowfocus", "--sync", window)
    xdotool("key", "--clearmodifiers", name)


class WithWindows(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="camera-e2e-")
        self.path = os.path.join(self.tmp, "frame.bmp")
        self.sv = harness.Selvane(BIN, extra_libs={"libLentor.so": FAKE})

    def tearDown(self):
        self.sv.cleanup()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def request_while(self, text, act):
        """Sends text; act() runs meanwhile, as the user; the answer."""
        out = {}

        def send():
            try:
                out["reply"] = harness.request(text, seconds=60)
            except Exception as e:  # noqa: BLE001
                out["error"] = e

        t = threading.Thread(target=send)
        t.start()
        try:
            act()
        finally:
            t.join(70)
        if "error" in out:
            raise out["error"]
        return out["reply"]

    def test_capture_writes_and_answers_the_frame(self):
        self.sv.start()
        result, data = self.request_while(f"CamShowVideo|0|{self.path}",
                                          lambda: click(preview_window(), CAPTURE_AT))
        self.assertEqual(result, 0)
        self.assertEqual(len(data), 1228872)
        bmp = base64.b64decode(data)
        with open(self.path, "rb") as f:
            self.assertEqual(f.read(), bmp)
        self.assertGreaterEqual(check_bmp(self, bmp), 1)

    def test_cancel_and_esc(self):
        self.sv.start()
        ways = [("取消", lambda w: click(w, CANCEL_AT)), ("Esc", lambda w: key(w, "Escape"))]
        for name, act in ways:
            with self.subTest(name):
                result, data = self.request_while(f"CamShowVideo|0|{self.path}", lambda: act(preview_window()))
                self.assertEqual((result, data), (-3, ""))
                self.assertFalse(os.path.exists(self.path))

    def test_without_a_press(self):
        cases = [("no camera with that index", "CamShowVideo|1|", {}, -1),
                 ("frames stop", "CamShowVideo|0|", {"LENTOR_FAKE": "fail=3"}, -6)]
        for name, command, env, result in cases:
            with self.subTest(name):
                sv = harness.Selvane(BIN, extra_libs={"libLentor.so": FAKE})
                try:
                    old = {k: os.environ.get(k) for k in env}
                    os.environ.update(env)
                    try:
                        sv.start()
                    finally:
                        for k, v in old.items():
                            os.environ.pop(k) if v is None else os.environ.__setitem__(k, v)
                    self.assertEqual(harness.request(command + self.path), (result, ""))
                finally:
                    sv.cleanup()

    def test_headless_takes_no_frame(self):
        self.sv.args = ["--headless"]
        self.sv.start()
        self.assertEqual(harness.request(f"CamShowVideo|0|{self.path}"), (-3, ""))
        self.assertFalse(os.path.exists(self.path))


@unittest.skipUnless(test_chromium.CHROMIUM, "chromium is not installed (scripts/setup.sh installs it)")
class BrowserPage(unittest.TestCase):
    def test_page_shows_the_frame_it_got(self):
        tmp = tempfile.mkdtemp(prefix="camera-page-")
        page = test_chromium.PageServer("127.0.0.1", page=os.path.join(HERE, "camera_page.html"))
        points = [(300, 200), (10, 470), (639, 100), (100, 300)]
        try:
            with harness.Selvane(BIN, extra_libs={"libLentor.so": FAKE}):
                out = {}
                t = threading.Thread(target=lambda: out.update(
                    report=page.run_page({"path": os.path.join(tmp, "frame.bmp"), "at": points}, seconds=90)))
                t.start()
                click(preview_window(), CAPTURE_AT)
                t.join(100)
                report = out["report"]
            self.assertEqual(report["head"], "{result:0,data:'Qk02")
            self.assertEqual((report["width"], report["height"]), (640, 480))
            # The page shows red, green, blue; the fake drew blue = x, green = y, red = 128.
            self.assertEqual(report["pixels"], [[128, y & 255, x & 255] for x, y in points])
        finally:
            page.close()
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
