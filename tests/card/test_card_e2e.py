"""The real selvane program reading synthetic cards through the simulated
reader driver, with the fake photo decoder beside it."""
import asyncio
import base64
import json
import os
import shutil
import socket
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import harness  # noqa: E402

BIN = os.environ["SELVANE_BIN_DIR"]
LIBS = os.environ["CARD_TEST_LIBS"]


from harness import request, ws_request  # noqa: E402


def id_number(digits17):
    """Test numbers use the region code 000000, which no real number carries."""
    weights = [7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2]
    return digits17 + "10X98765432"[sum(int(d) * w for d, w in zip(digits17, weights)) % 11]


def feature(position, seed):
    f = bytearray((seed + i * 13) & 0xFF for i in range(512))
    f[0:6] = bytes([0x43, 1, 0x12, 0x0E, 1, position])
    return bytes(f)


def card(type_char, fields, features=None):
    """CardData: fields as {(begin, end): text}, blank padded; a photo of known bytes."""
    text = bytearray(" ".encode("utf-16-le") * 128)
    for (begin, end), value in {**fields, (248, 250): type_char}.items():
        units = value.encode("utf-16-le")
        assert len(units) <= end - begin
        text[begin:end] = units + " ".encode("utf-16-le") * ((end - begin - len(units)) // 2)
    photo = bytes((5 * i + 11 + ord(type_char)) & 0xFF for i in range(1024))
    fp = features[0] + features[1] if features else bytes(1024)
    return bytes(text) + photo + fp


def expected_bmp(photo):
    """The fake decoder's picture, computed here on its own."""
    head = b"BM" + struct.pack("<IHHI", 38862, 0, 0, 54)
    head += struct.pack("<IiiHHIIiiII", 40, 102, 126, 1, 24, 0, 308 * 126, 0, 0, 0, 0)
    rows = []
    for y in range(126):
        rows.append(bytes(photo[(y * 306 + i) % 1024] for i in range(306)) + b"\0\0")
    return head + b"".join(reversed(rows))


F1, F2 = feature(11, 1), feature(12, 2)
RESIDENT_ID = id_number("00000019800105001")
RESIDENT = card(" ", {(0, 30): "王五", (30, 32): "1", (32, 36): "01", (36, 52): "19800105",
                      (52, 122): "北京市东城区示例街道一号", (122, 158): RESIDENT_ID,
                      (158, 188): "北京市公安局东城分局", (188, 220): "2015010120250101"}, (F1, F2))
PERMIT = card("J", {(0, 30): "O'Ne \"J\" a/b\\", (30, 32): "2", (36, 52): "19900101",
                    (52, 122): "香港特别行政区示例道8号", (122, 158): id_number("00000019900101001"),
                    (158, 188): "公安部出入境管理局", (188, 220): "2020010120250101",
                    (220, 238): "H12345678", (238, 242): "01"})


class CardService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = tempfile.mkdtemp(prefix="ravik-sim-")
        cls.out = tempfile.mkdtemp(prefix="card-out-")
        os.environ["RAVIK_SIM_DIR"] = cls.sim
        cls.sv = harness.Selvane(BIN, extra_libs={
            "libRavik.so": os.path.join(LIBS, "ravik-sim", "libRavik.so"),
            "libWltRS.so": os.path.join(LIBS, "wltrs-fake", "libWltRS.so")}).start()
        # Port 8001 is the machine's: make sure the program answering is this one.
        request("CmdReadIDMsg|0|")
        events = os.path.join(cls.sim, "events")
        if not os.path.exists(events):
            cls.tearDownClass()
            raise AssertionError("another program answers on port 8001")

    @classmethod
    def tearDownClass(cls):
        cls.sv.cleanup()
        shutil.rmtree(cls.sim, ignore_errors=True)
        shutil.rmtree(cls.out, ignore_errors=True)

    def setUp(self):
        for name in os.listdir(self.sim):
            os.unlink(os.path.join(self.sim, name))

    def put(self, name, content):
        with open(os.path.join(self.sim, name), "wb") as f:
            f.write(content if isinstance(content, bytes) else str(content).encode())

    def events(self):
        try:
            with open(os.path.join(self.sim, "events")) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def test_read_card_answers_json_and_copies_the_photo(self):
        cases = [
            ("resident", RESIDENT, ["CardType", "Name", "Sex", "Nation", "Birthday", "Address", "ID",
                                    "Department", "ValidDate", "Reserve"]),
            ("permit", PERMIT, ["CardType", "Name", "Sex", "Birthday", "Address", "ID", "Department",
                                "ValidDate", "PassNo", "IssuesNum"]),
        ]
        fingers = ["Feature1", "Feature2", "FingerPosition1", "FingerPosition2"]
        for name, data, keys in cases:
            with self.subTest(name):
                self.put("card.bin", data)
                target = os.path.join(self.out, name + ".bmp")
                result, text = request("CmdReadCard|0|" + target)
                self.assertEqual(result, 0)
                obj = json.loads(text)
                self.assertEqual(list(obj), keys + fingers)
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), expected_bmp(data[256:1280]))
                if name == "resident":
                    self.assertEqual(obj["Name"], "王五" + " " * 13)
                    self.assertEqual((obj["Nation"], obj["Reserve"], obj["ID"]), ("汉", "汉", RESIDENT_ID))
                    self.assertEqual(base64.b64decode(obj["Feature2"]), F2)
                    self.assertEqual((obj["FingerPosition1"], obj["FingerPosition2"]), ("11", "12"))
                else:
                    self.assertEqual(obj["Name"], "O'Ne \"J\" a/b\\" + " " * 2)
                    self.assertEqual([obj[k] for k in fingers], ["", "", "", ""])
        self.assertNotIn(RESIDENT_ID, self.sv.log())

    def test_get_photo_answers_the_last_card(self):
        self.put("card.bin", PERMIT)
        self.assertEqual(request("CmdReadCard|0|")[0], 0)
        result, text = request("CmdGetPhoto|0|")
        self.assertEqual((result, len(text)), (0, 51816))
        self.assertEqual(base64.b64decode(text), expected_bmp(PERMIT[256:1280]))

    def test_failed_read_answers_the_driver_code(self):
        self.put("card.bin", RESIDENT)
        self.put("read_result", -5)
        self.assertEqual(request("CmdReadCard|0|"), (-5, ""))
        self.assertEqual(request("CmdGetPhoto|0|"), (-2, ""))

    def test_read_id_message(self):
        for length, text in [(0, ""), (3, "01 02 03 00 00 00 00 00 "), (8, "01 02 03 04 05 06 07 08 ")]:
            with self.subTest(length=length):
                self.put("id.bin", bytes(range(1, length + 1)))
                self.assertEqual(request("CmdReadIDMsg|0|"), (0, text))

    def wait_until(self, condition, seconds=10.0):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if condition():
                return True
            time.sleep(0.02)
        return condition()

    def test_card_reads_wait_for_each_other_but_not_the_id_query(self):
        self.put("card.bin", RESIDENT)
        self.put("id.bin", b"\xAB\xCD")
        self.put("hold", b"")
        received = self.sv.log().count("[CmdReadCard|0|]")

        async def scenario():
            reads = [asyncio.create_task(ws_request("CmdReadCard|0|")) for _ in range(2)]
            both_in = await asyncio.to_thread(
                self.wait_until, lambda: self.sv.log().count("[CmdReadCard|0|]") >= received + 2
                and "read-begin" in self.events())
            self.assertTrue(both_in)
            # The held read blocks the other card command, not this one.
            self.assertEqual(harness.parse_reply(await ws_request("CmdReadIDMsg|0|")),
                             (0, "AB CD 00 00 00 00 00 00 "))
            await asyncio.sleep(0.3)
            self.assertEqual(self.events().count("read-begin"), 1)
            os.unlink(os.path.join(self.sim, "hold"))
            return await asyncio.gather(*reads)

        replies = asyncio.run(scenario())
        for reply in replies:
            result, text = harness.parse_reply(reply)
            self.assertEqual(result, 0)
            self.assertEqual(json.loads(text)["Nation"], "汉")
        self.assertEqual(self.events(), ["setup", "read-begin", "id", "read-end", "setup", "read-begin", "read-end"])

    def test_queued_card_reads_leave_room_for_other_requests(self):
        # 64 local clients each keep a card read outstanding while the reader
        # waits for a card: one reads, a few wait for it, the others are
        # answered busy at once, and other requests are still served.
        self.put("card.bin", RESIDENT)
        self.put("hold", b"")
        clients = []
        try:
            for _ in range(64):
                s = socket.create_connection(("127.0.0.1", harness.PORT), timeout=30)
                s.sendall(harness.UPGRADE + b"\r\n" + harness.frame(b"CmdReadCard|0|"))
                clients.append(s)
            self.assertTrue(self.wait_until(lambda: "read-begin" in self.events()))
            for _ in range(3):
                self.assertEqual(harness.raw_request(b"FPCancel|0|", timeout=10)[1],
                                 b"\x81\x12{result:0,data:''}\x88\x00")
        finally:
            os.unlink(os.path.join(self.sim, "hold"))
        results = []
        for s in clients:
            harness.read_handshake(s)
            reply = harness.read_reply_frame(s)
            s.close()
            text = reply[reply.find(b"{result:"):reply.rfind(b"}") + 1].decode()
            results.append(harness.parse_reply(text)[0] if reply else None)
        self.assertEqual(results.count(-100), 64 - 1 - 8)
        self.assertEqual(results.count(0), 1 + 8)


class WithoutReaderOrDecoder(unittest.TestCase):
    def test_product_driver_answers_no_reader_and_the_photo_step_fails(self):
        os.environ.pop("RAVIK_SIM_DIR", None)
        with harness.Selvane(BIN):
            self.assertEqual(request("CmdReadIDMsg|0|"), (-201, ""))
            self.assertEqual(request("CmdReadCard|0|"), (-201, ""))
            self.assertEqual(request("CmdGetPhoto|0|"), (-2, ""))


if __name__ == "__main__":
    unittest.main(verbosity=2)
