"""The face commands of the real selvane program over ws://127.0.0.1:8001,
with a generated model folder of test networks: FaceMatch at, just above and
just below its threshold, EnrollIDPhoto of a card photo and FaceEnroll of an
image file."""
import base64
import math
import os
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import harness  # noqa: E402

BIN = os.environ["SELVANE_BIN_DIR"]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


THRESHOLD = f32(0.76)


def feature(values, tag=b"QV_V5.0"):
    body = tag + b"\0" + b"".join(struct.pack("<f", v) for v in values) + b"\0" * 4 * (128 - len(values))
    check = 0
    for i, b in enumerate(body):
        if i != 7:
            check ^= b
    return body[:7] + bytes([check]) + body[8:]


def text(record):
    return base64.b64encode(record).decode()


def score_of(p, q):
    """The matcher's score of (1, 0) against (p, q): small integers, so every
    single-precision product is exact and the double sums match the library's."""
    return f32(((p / math.sqrt(1.0)) / math.sqrt(float(p * p + q * q)) + 1) * 0.5)


def pair_scoring(wanted):
    """(p, q) whose score satisfies wanted(score); a bounded search."""
    c = 2 * 0.76 - 1
    for q in range(1, 4096):
        base = round(c * q / math.sqrt(1 - c * c))
        for p in (base - 1, base, base + 1):
            if wanted(score_of(p, q)):
                return p, q
    raise AssertionError("no such pair")


def photo_bmp(with_face):
    """A 102 x 126 24-bit card photo (38862 bytes), black, with a 12 x 12
    white spot at (40, 40) that the test detector takes for a face."""
    width, height, row = 102, 126, 308
    header = b"BM" + struct.pack("<IHHI", 54 + row * height, 0, 0, 54)
    header += struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, row * height, 0, 0, 0, 0)
    rows = []
    for y in range(height - 1, -1, -1):  # bottom-up
        line = bytearray(row)
        if with_face and 40 <= y < 52:
            line[40 * 3:52 * 3] = b"\xff" * 36
        rows.append(bytes(line))
    return header + b"".join(rows)


class FaceCommandsOverTheService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sv = harness.Selvane(BIN)
        models = os.path.join(cls.sv.root, "QARVENModelsV5")
        subprocess.run([os.path.join(BIN, "qvmodel"), "testfolder", models], check=True)
        cls.sv.start()

    @classmethod
    def tearDownClass(cls):
        cls.sv.cleanup()

    def setUp(self):
        self.assertEqual(harness.request("FaceAlgIni||")[0], 0)

    def test_match_threshold(self):
        one = feature([1.0])
        at = pair_scoring(lambda s: s == THRESHOLD)
        above = pair_scoring(lambda s: THRESHOLD < s <= 0.7601)
        below = pair_scoring(lambda s: 0.7599 <= s < THRESHOLD)
        cases = [
            ("exactly 0.76", feature([float(v) for v in at]), -1),
            ("just above", feature([float(v) for v in above]), 0),
            ("just below", feature([float(v) for v in below]), -1),
            ("equal", one, 0),
        ]
        for why, second, code in cases:
            self.assertEqual(harness.request("FaceMatch||" + text(one) + text(second))[0], code, why)
        masked = feature([1.0], b"QV_V5.1")
        self.assertEqual(harness.request("FaceMatch||" + text(one) + text(masked))[0], -1, "masked record")
        self.assertEqual(harness.request("FaceMatch||" + "*" * 1392)[0], -3, "not Base64")
        self.assertEqual(harness.request("FaceAlgFree||")[0], 0)
        self.assertEqual(harness.request("FaceMatch||" + text(one) + text(one))[0], -1, "no engine")

    def test_files_that_are_no_images(self):
        missing = os.path.join(self.sv.root, "missing.bmp")
        self.assertEqual(harness.request("FaceEnroll||" + missing)[0], -2)
        note = os.path.join(self.sv.root, "note.txt")
        with open(note, "w") as f:
            f.write("not an image")
        self.assertEqual(harness.request("FaceEnroll||" + note)[0], -3)

    def test_enrolment_of_photo_and_file(self):
        faceless = base64.b64encode(photo_bmp(False)).decode()
        self.assertEqual(harness.request("EnrollIDPhoto||" + faceless)[0], 13, "no face in the photo")

        photo = photo_bmp(True)
        self.assertEqual(len(photo), 38862)
        code, from_photo = harness.request("EnrollIDPhoto||" + base64.b64encode(photo).decode())
        self.assertEqual(code, 0)
        self.assertEqual(len(from_photo), 696)
        self.assertEqual(base64.b64decode(from_photo)[:7], b"QV_V5.0")

        path = os.path.join(self.sv.root, "photo.bmp")
        with open(path, "wb") as f:
            f.write(photo)
        code, from_file = harness.request("FaceEnroll||" + path)
        self.assertEqual(code, 0)
        self.assertEqual(from_file, from_photo)
        self.assertEqual(harness.request("FaceMatch||" + from_photo + from_file)[0], 0)


if __name__ == "__main__":
    unittest.main()
