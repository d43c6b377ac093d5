"""The real selvane program driven over loopback by raw sockets and by
Debian's python3-websockets."""
import asyncio
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

from harness import ws_request  # noqa: E402

BIN = os.environ["SELVANE_BIN_DIR"]


class RunningService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sv = harness.Selvane(BIN).start()

    @classmethod
    def tearDownClass(cls):
        cls.sv.cleanup()

    def test_raw_client_gets_exact_bytes(self):
        cases = [
            (b"||", b"\x81\x13{result:-7,data:''}"),
            (b"fpcancel|0|", b"\x81\x12{result:0,data:''}"),
            (b"NoSuchCommand|1|x", b"\x81\x13{result:-7,data:''}"),
        ]
        for payload, reply in cases:
            with self.subTest(payload=payload):
                hs, answer = harness.raw_request(payload)
                self.assertEqual(hs, b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                     b"Connection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")
                self.assertEqual(answer, reply + b"\x88\x00")

    def test_text_without_bars_gets_no_answer(self):
        hs, answer = harness.raw_request(b"Hello")
        self.assertIn(b"101 Switching", hs)
        self.assertEqual(answer, b"")
        self.assertTrue(self.sv.wait_log("解析payload数据错误"))

    def test_websockets_client_commands(self):
        cases = [("||", -7, ""), ("FPCancel|0|", 0, ""), ("FPGetVersion|0|", -9, ""),
                 ("ICCard|0|", -1, ""), ("FPMatch|0|" + "A" * 1368, -3, "")]
        for text, result, data in cases:
            with self.subTest(text=text[:20]):
                self.assertEqual(harness.parse_reply(asyncio.run(ws_request(text))), (result, data))

    def test_large_request_payload(self):
        # The largest request the server takes: 2097151 bytes. Unpadded text is
        # no feature record.
        text = "FaceMatch|0|" + "B" * (2097151 - 12)
        self.assertEqual(harness.parse_reply(asyncio.run(ws_request(text))), (-3, ""))

    def test_log_hides_cookies_and_request_data(self):
        harness.raw_request(b"FPMatch|0|" + b"Q" * 1368, headers=b"Cookie: session=topsecret\r\n")
        self.assertTrue(self.sv.wait_log("接收客户端数据:1378[FPMatch|0|<1368 bytes>]"))
        log = self.sv.log()
        self.assertNotIn("topsecret", log)
        self.assertNotIn("Q" * 100, log)

    def test_foreign_origin_is_refused(self):
        with self.assertRaises(Exception):
            asyncio.run(ws_request("||", origin="https://evil.example"))
        self.assertTrue(self.sv.wait_log("拒绝来源:https://evil.example"))
        self.assertEqual(harness.parse_reply(asyncio.run(ws_request("||", origin="http://localhost:8080"))),
                         (-7, ""))


class StartAndStop(unittest.TestCase):
    def test_second_instance_fails_and_sigterm_ends_with_zero(self):
        with harness.Selvane(BIN) as first:
            second = harness.Selvane(BIN)
            try:
                p = subprocess.run([os.path.join(second.bin, "selvane")], capture_output=True, timeout=10)
                self.assertEqual(p.returncode, 255)
                self.assertIn("启动指纹侦听服务错误!", p.stderr.decode())
                self.assertIn("启动指纹侦听服务错误!", second.log())
            finally:
                second.cleanup()
            t0 = time.monotonic()
            first.proc.send_signal(signal.SIGTERM)
            self.assertEqual(first.proc.wait(timeout=5), 0)
            self.assertLess(time.monotonic() - t0, 5)

    def test_allow_origin_option(self):
        with harness.Selvane(BIN, args=["--allow-origin", "https://kiosk.example"]):
            reply = asyncio.run(ws_request("||", origin="https://kiosk.example"))
            self.assertEqual(harness.parse_reply(reply), (-7, ""))


class LargeReply(unittest.TestCase):
    def test_websockets_client_takes_a_reply_over_one_mebibyte(self):
        server = subprocess.Popen([os.path.join(BIN, "sized_server")], stdout=subprocess.PIPE, text=True)
        try:
            port = int(server.stdout.readline())
            # The camera frame's reply: 921654 bytes of BMP as Base64, plus the frame text.
            reply = asyncio.run(ws_request("Sized|1228890|", uri=f"ws://127.0.0.1:{port}"))
            self.assertEqual(len(reply), 1228890)
            self.assertEqual(harness.parse_reply(reply), (0, "A" * 1228872))
        finally:
            server.send_signal(signal.SIGTERM)
            self.assertEqual(server.wait(timeout=10), 0)
            server.stdout.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
