"""The face commands of the real selvane program with the model folder built
from the trained networks: FaceEnroll of real photos, FaceMatch of two
enrolments of the same face and of different faces."""
import os
import shutil
import sys
import tempfile
import unittest

import cv2

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import harness  # noqa: E402

BIN = os.environ["SELVANE_BIN_DIR"]
MODELS = os.environ["QV_FACE_MODELS_DIR"]
PHOTOS = os.environ["QV_FACE_PHOTOS_DIR"]
SKIP = 77  # ctest's SKIP_RETURN_CODE for this test


class RealFaces(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sv = harness.Selvane(BIN)
        shutil.copytree(MODELS, os.path.join(cls.sv.root, "QARVENModelsV5"))
        cls.files = tempfile.mkdtemp(prefix="real-faces-")
        cls.sv.start()

    @classmethod
    def tearDownClass(cls):
        cls.sv.cleanup()
        shutil.rmtree(cls.files, ignore_errors=True)

    def enrol(self, path):
        code, feature = harness.request("FaceEnroll||" + path)
        self.assertEqual(code, 0, path)
        self.assertEqual(len(feature), 696)
        return feature

    def test_same_face_matches_and_others_do_not(self):
        self.assertEqual(harness.request("FaceAlgIni||")[0], 0)
        original = os.path.join(PHOTOS, "sample1.jpg")
        # The same photo at two thirds of its size, as a PNG: another file of
        # the same faces whose largest face is the same person.
        image = cv2.imread(original)
        smaller = os.path.join(self.files, "sample1-smaller.png")
        cv2.imwrite(smaller, cv2.resize(image, None, fx=2 / 3, fy=2 / 3, interpolation=cv2.INTER_AREA))

        first = self.enrol(original)
        second = self.enrol(smaller)
        self.assertEqual(harness.request("FaceMatch||" + first + second)[0], 0, "same face")
        for other in ("sample2.jpg", "sample3.jpg", "sample5.jpg"):
            feature = self.enrol(os.path.join(PHOTOS, other))
            self.assertEqual(harness.request("FaceMatch||" + first + feature)[0], -1, other)

    def test_photo_without_face(self):
        self.assertEqual(harness.request("FaceAlgIni||")[0], 0)
        image = cv2.imread(os.path.join(PHOTOS, "sample1.jpg"))
        # The top left corner of the room holds no face.
        empty = os.path.join(self.files, "wall.png")
        cv2.imwrite(empty, image[0:360, 0:360])
        self.assertEqual(harness.request("FaceEnroll||" + empty)[0], 13)


if __name__ == "__main__":
    if not os.path.isfile(os.path.join(MODELS, "networks.txt")) or not os.path.isdir(PHOTOS):
        print("no model folder of trained networks (scripts/fetch_face_networks.sh fetches them)")
        sys.exit(SKIP)
    unittest.main()
