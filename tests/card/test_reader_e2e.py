"""The real selvane program and the real reader driver on the card-reader
library, reaching a simulated card reader through the simulator build of the
platform library: nothing of ours stands in between."""
import fcntl
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import request  # noqa: E402
from test_card_e2e import card, expected_bmp, feature  # noqa: E402

BIN = os.environ["SELVANE_BIN_DIR"]
LIBS = os.environ["CARD_TEST_LIBS"]


def padded(fields, begin, end):
    return fields.get((begin, end), "").ljust((end - begin) // 2)


# Generated people: region code 99 does not exist, and the check digits are wrong.
RESIDENT = {(0, 30): "测试甲", (30, 32): "1", (32, 36): "01", (36, 52): "19800101",
            (52, 122): "示例省样板市测试路1号", (122, 158): "990000198001010010",
            (158, 188): "样板市公安局", (188, 204): "20200101", (204, 220): "20400101"}
PERMIT = {(0, 30): "李试样", (30, 32): "2", (36, 52): "19900202", (52, 122): "示例特别行政区样板道8号",
          (122, 158): "990000199002020020", (158, 188): "公安部出入境管理局", (188, 204): "20210101",
          (204, 220): "20260101", (220, 238): "H00000001", (238, 242): "01"}
FOREIGN = {(0, 120): "SAMPLE TEST PERSON", (120, 122): "2", (122, 152): "ZZZ990075050500",
           (152, 158): "ZZZ", (158, 188): "样本", (188, 204): "20190101", (204, 220): "20290101",
           (220, 236): "19750505", (236, 240): "20", (240, 248): "9999"}
F1, F2 = feature(11, 3), feature(12, 4)


def expected(type_char, f):
    v = lambda b, e: padded(f, b, e)  # noqa: E731
    valid = v(188, 204) + v(204, 220)
    if type_char == "I":
        return {"CardType": "I", "Name": v(158, 188), "Sex": v(120, 122), "Birthday": v(220, 236),
                "ID": v(122, 152), "Department": v(240, 248), "ValidDate": valid, "EngName": v(0, 120),
                "CountryCode": v(152, 158), "Version": v(236, 240), "Feature1": "", "Feature2": "",
                "FingerPosition1": "", "FingerPosition2": ""}
    import base64
    out = {"CardType": type_char, "Name": v(0, 30), "Sex": v(30, 32)}
    if type_char == " ":
        out["Nation"] = "汉"
    out.update({"Birthday": v(36, 52), "Address": v(52, 122), "ID": v(122, 158), "Department": v(158, 188),
                "ValidDate": valid})
    if type_char == " ":
        out["Reserve"] = "汉"
    else:
        out.update({"PassNo": v(220, 238), "IssuesNum": v(238, 242)})
    out.update({"Feature1": base64.b64encode(F1).decode(), "Feature2": base64.b64encode(F2).decode(),
                "FingerPosition1": "11", "FingerPosition2": "12"})
    return out


class ReaderEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = tempfile.mkdtemp(prefix="card-reader-sim-")
        cls.out = tempfile.mkdtemp(prefix="card-reader-out-")
        os.environ["QV_CARD_SIM_DIR"] = cls.sim
        os.environ["LD_LIBRARY_PATH"] = os.path.join(LIBS, "platform-sim")
        cls.sv = harness.Selvane(BIN, extra_libs={
            "libWltRS.so": os.path.join(LIBS, "wltrs-fake", "libWltRS.so")}).start()

    @classmethod
    def tearDownClass(cls):
        cls.sv.cleanup()
        shutil.rmtree(cls.sim, ignore_errors=True)
        shutil.rmtree(cls.out, ignore_errors=True)

    def setUp(self):
        for name in os.listdir(self.sim):
            if name != "lock":
                os.unlink(os.path.join(self.sim, name))

    def tearDown(self):
        self.assertFalse(os.path.exists(os.path.join(self.sim, "violations")), self.read("violations"))

    def put(self, name, content):
        with open(os.path.join(self.sim, name), "wb") as f:
            f.write(content)

    def read(self, name):
        try:
            with open(os.path.join(self.sim, name)) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_read_card_of_each_layout(self):
        for name, type_char, fields, fingers in [("resident", " ", RESIDENT, (F1, F2)),
                                                 ("permit", "J", PERMIT, (F1, F2)),
                                                 ("foreign", "I", FOREIGN, None)]:
            with self.subTest(name):
                data = card(type_char, fields, fingers)
                # The reader's blocks: text, photo and, when the card has them, fingerprints.
                self.put("idcard", data if fingers else data[:1280])
                target = os.path.join(self.out, name + ".bmp")
                result, text = request("CmdReadCard|0|" + target)
                self.assertEqual(result, 0)
                obj = json.loads(text)
                want = expected(type_char, fields)
                self.assertEqual(list(obj), list(want))
                self.assertEqual(obj, want)
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), expected_bmp(data[256:1280]))
        frames = self.read("frames.log").splitlines()
        # Set-up (the module's status), reader mode 01, the module's identifier.
        self.assertEqual([f for f in frames[:6] if f.startswith(">")],
                         ["> AA AA AA 96 69 00 03 11 FF ED", "> AA AA AA 96 69 00 04 FA 11 01 EE",
                          "> AA AA AA 96 69 00 03 12 FF EE"])
        self.assertEqual(frames[-2], "> AA AA AA 96 69 00 04 FA 11 00 EF")

    def test_read_identifier_message(self):
        self.put("idcard", card(" ", RESIDENT)[:1280])
        self.assertEqual(request("CmdReadIDMsg|0|"), (0, "12 34 56 78 9A BC DE F0 "))

    def test_ic_card_answers(self):
        for kind, text in [(b"A", "04 A1 B2 C3 04 00 20 "), (b"B", "11 22 33 44 50 00 01 ")]:
            with self.subTest(kind):
                self.put("iccard", kind)
                self.assertEqual(request("ICCard|0|"), (0, text))
        os.unlink(os.path.join(self.sim, "iccard"))
        self.assertEqual(request("ICCard|0|"), (1, ""))

    def test_reader_held_by_another_process_answers_busy(self):
        self.put("iccard", b"A")
        self.put("idcard", card(" ", RESIDENT)[:1280])
        with open(os.path.join(self.sim, "lock"), "a") as held:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            # Each waits for the reader for a while, then answers busy: the
            # card library's transport failure, the reader driver's busy code.
            self.assertEqual(request("ICCard|0|"), (-1, ""))
            self.assertEqual(request("CmdReadCard|0|"), (-202, ""))
            self.assertEqual(request("CmdReadIDMsg|0|"), (-202, ""))
        self.assertEqual(request("ICCard|0|")[0], 0)
        self.assertEqual(request("CmdReadIDMsg|0|")[0], 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
