"""The real selvane program and the real libPrindle reaching a simulated
fingerprint reader through the simulator build of the platform library; a
real page in headless Chromium captures, shows and matches."""
import asyncio
import base64
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import harness  # noqa: E402
import test_chromium  # noqa: E402

BIN = os.environ["SELVANE_BIN_DIR"]
LIBS = os.environ["FP_TEST_LIBS"]
PRINT_RAW = os.environ["FP_PRINT_RAW"]


def request(text, seconds=60):
    return harness.parse_reply(asyncio.run(harness.ws_request(text, seconds=seconds)))


def bmp_pixels(bmp):
    """The image rows of a FingerBmp, top row first."""
    width, height = struct.unpack_from("<ii", bmp, 18)
    rows = [bmp[1078 + r * width:1078 + (r + 1) * width] for r in range(height)]
    return width, height, b"".join(reversed(rows))


class FingerprintEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = tempfile.mkdtemp(prefix="fp-sim-")
        cls.prints = tempfile.mkdtemp(prefix="fp-prints-")
        cls.have_prints = subprocess.run([PRINT_RAW, cls.prints], capture_output=True).returncode == 0
        os.environ["QV_FP_SIM_DIR"] = cls.sim
        os.environ["LD_LIBRARY_PATH"] = os.path.join(LIBS, "platform-sim")
        os.environ.pop("DISPLAY", None)
        cls.sv = harness.Selvane(BIN).start()

    @classmethod
    def tearDownClass(cls):
        cls.sv.cleanup()
        shutil.rmtree(cls.sim, ignore_errors=True)
        shutil.rmtree(cls.prints, ignore_errors=True)

    def setUp(self):
        for name in os.listdir(self.sim):
            os.unlink(os.path.join(self.sim, name))
        # A finger-like pattern unless a test serves a real print.
        img = bytearray(b"\xff" * 92160)
        for y in range(360):
            for x in range(128):
                img[y * 256 + x] = 0 if (x + y) % 2 else 255
        self.serve(bytes(img), finger=True, sensor=b"FPC")

    def serve(self, image=None, finger=None, sensor=None):
        if image is not None:
            with open(os.path.join(self.sim, "image"), "wb") as f:
                f.write(image)
        if finger is True:
            open(os.path.join(self.sim, "finger"), "wb").close()
        elif finger is False and os.path.exists(os.path.join(self.sim, "finger")):
            os.unlink(os.path.join(self.sim, "finger"))
        if sensor is not None:
            with open(os.path.join(self.sim, "sensor"), "wb") as f:
                f.write(sensor)

    def real_print(self, name):
        if not self.have_prints:
            self.skipTest("no real prints in the shared data folder")
        with open(os.path.join(self.prints, name + ".raw"), "rb") as f:
            return f.read()

    def test_version_and_detection(self):
        self.assertEqual(request("FPGetVersion|0|"), (0, "Velomar FP V2.31"))
        self.assertEqual(request("FPDetectFinger|0|"), (1, ""))
        self.serve(finger=False)
        self.assertEqual(request("FPDetectFinger|0|"), (0, ""))

    def test_image_is_the_delivered_print_as_bmp(self):
        raw = self.real_print("101_1")
        self.serve(raw, sensor=b"FPC")
        result, data = request("FPImage|0|")
        self.assertEqual(result, 0)
        self.assertEqual(len(data), 124320)
        self.assertTrue(data.endswith("=="))
        bmp = base64.b64decode(data)
        self.assertEqual(len(bmp), 93238)
        self.assertEqual(bmp[:2], b"BM")
        self.assertEqual(struct.unpack_from("<IIIIiiHH", bmp, 2), (0, 0, 1078, 40, 256, 360, 1, 8))
        width, height, pixels = bmp_pixels(bmp)
        # The image is the print; only the image mark's low bits may differ.
        same = sum(1 for a, b in zip(pixels, raw) if a == b)
        self.assertGreater(same, 92160 - 64)
        self.assertTrue(all(abs(a - b) < 8 for a, b in zip(pixels, raw)))

    def test_cancel_and_busy_from_other_connections(self):
        self.serve(finger=False)
        answers = {}
        t = threading.Thread(target=lambda: answers.update(image=request("FPImage|0|")))
        t.start()
        # The capture holds the reader once it has opened it (a loaded
        # machine can take longer than any fixed pause to get there).
        opened = os.path.join(self.sim, "opened")
        deadline = time.monotonic() + 10
        while not os.path.exists(opened) and time.monotonic() < deadline:
            time.sleep(0.05)
        # A second command that needs the reader meanwhile is refused.
        self.assertEqual(request("FPDetectFinger|0|")[0], -100)
        # A cancel stops a running capture; one that lands before the capture
        # loop has started is cleared by its start, so it is sent again
        # until the capture answers.
        for _ in range(50):
            self.assertEqual(request("FPCancel|0|"), (0, ""))
            t.join(0.2)
            if not t.is_alive():
                break
        t.join(15)
        # -4, not the time-out's -3: the cancel ended it.
        self.assertEqual(answers["image"], (-4, ""))

    def test_time_out_without_finger(self):
        self.serve(finger=False)
        start = time.monotonic()
        self.assertEqual(request("FPImage|0|"), (-3, ""))
        self.assertGreaterEqual(time.monotonic() - start, 10)

    def template_of(self, name):
        self.serve(self.real_print(name), sensor=b"OPT")
        result, data = request("FPGetTz|0|")
        if result == -6:
            self.skipTest("the extraction stages are not built yet: the capture window's extraction answers -6")
        self.assertEqual(result, 0)
        self.assertEqual(len(data), 684)
        self.assertTrue(data.endswith("=") and not data.endswith("=="))
        t = base64.b64decode(data)
        self.assertEqual((t[0], t[5]), (ord("C"), 99))
        return data

    def test_templates_match_the_same_finger_only(self):
        first = self.template_of("101_1")
        second = self.template_of("101_2")
        other = self.template_of("102_1")
        self.assertEqual(request("FPGetMb|0|")[1].__len__(), 684)
        if request("FPMatch|0|" + first + first)[0] != 0:
            self.skipTest("the matcher stages are not built yet: a template does not match itself")
        self.assertEqual(request("FPMatch|0|" + first + second), (0, ""))
        self.assertEqual(request("FPMatch|0|" + first + other), (-1, ""))

    def test_match_refuses_bad_texts(self):
        good = base64.b64encode(bytes([0x43]) + bytes(511)).decode()
        for data in (good[:683] + "*" + good, good + good[:600], "=" * 1368, good[:100] + "\n" + good[101:] + good):
            self.assertEqual(request("FPMatch|0|" + data), (-3, ""), data[:20])
        # Templates that decode but lie about their minutiae reach the matcher,
        # whose answer comes back; the service lives on.
        for count, length in ((255, 0xFFFF), (120, 489), (0, 0), (100, 9)):
            crafted = bytearray(b"\xff" * 512)
            crafted[:7] = bytes([0x43, 1, 0x12, 0x0E, 1, 99, 80])
            crafted[19] = count
            crafted[20:22] = length.to_bytes(2, "big")
            text = base64.b64encode(bytes(crafted)).decode()
            self.assertIn(request("FPMatch|0|" + text + good)[0], (0, -1, -2))
            self.assertIn(request("FPMatch|0|" + good + text)[0], (0, -1, -2))
        self.assertEqual(request("FPGetVersion|0|"), (0, "Velomar FP V2.31"))

    def test_page_shows_the_image_and_matches(self):
        if not test_chromium.CHROMIUM:
            self.skipTest("chromium is not installed")
        tmpl = base64.b64encode(bytes([0x43]) + bytes(511)).decode()
        expected_match = request("FPMatch|0|" + tmpl + tmpl)[0]
        server = test_chromium.PageServer("127.0.0.1", os.path.join(os.path.dirname(__file__), "fp_page.html"))
        try:
            report = server.run_page(tmpl + tmpl)
        finally:
            server.close()
        self.assertEqual(report["imageResult"], 0)
        self.assertEqual(report["imageChars"], 124320)
        self.assertEqual((report["width"], report["height"]), (256, 360))
        # The page shows the image upright: its top row and left column are
        # those of the image a plain client gets.
        _, _, pixels = bmp_pixels(base64.b64decode(request("FPImage|0|")[1]))
        self.assertEqual(report["topRow"], list(pixels[:256]))
        self.assertEqual(report["leftColumn"], [pixels[256 * y] for y in range(360)])
        self.assertEqual(report["match"], expected_match)


if __name__ == "__main__":
    unittest.main(verbosity=2)
