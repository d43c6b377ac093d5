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

    def test_empty_frame_is_no_request(self):
        # A frame of length 0: empty text, which holds no request. The
        # sanitized program must live on.
        with harness.connect(timeout=15) as s:
            s.sendall(harness.UPGRADE + b"\r\n" + bytes.fromhex("8180 37fa213d"))
            self.assertIn(b"101 Switching", harness.read_handshake(s))
            self.assertEqual(s.recv(16), b"")
        self.assertTrue(self.sv.wait_log("接收客户端数据:0[<0 bytes>]"))
        self.assertEqual(harness.raw_request(b"FPCancel|0|")[1], b"\x81\x12{result:0,data:''}\x88\x00")
        self.assertIsNone(self.sv.proc.poll())

    def test_refused_upgrades_cost_the_log_one_short_line(self):
        # Any page can have its upgrade refused: long headers must not reach the log.
        filler = b"X-Filler: " + b"f" * 6000 + b"\r\n"
        before = len(self.sv.log().encode())
        for headers in (b"Origin: https://evil.example\r\n" + filler, filler.replace(b"X-Filler", b"X-Nokey")):
            with harness.connect(timeout=15) as s:
                request = harness.UPGRADE + headers + b"\r\n"
                if b"Nokey" in headers:
                    request = request.replace(b"Sec-WebSocket-Key", b"Sec-WebSocket-Kex")
                s.sendall(request)
                self.assertEqual(s.recv(16), b"")
        self.assertTrue(self.sv.wait_log("握手，未找到Sec-WebSocket-Key."))
        self.assertLess(len(self.sv.log().encode()) - before, 600)
        self.assertNotIn("f" * 200, self.sv.log())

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
            first.proc.send_signal(signal.SIGTERM)
            # Ends within 5 s: the wait fails the test otherwise.
            self.assertEqual(first.proc.wait(timeout=5), 0)

    def test_allow_origin_option(self):
        with harness.Selvane(BIN, args=["--allow-origin", "https://kiosk.example"]):
            reply = asyncio.run(ws_request("||", origin="https://kiosk.example"))
            self.assertEqual(harness.parse_reply(reply), (-7, ""))


class ProgramArguments(unittest.TestCase):
    def test_argument_errors_print_usage_and_end_with_two(self):
        sv = harness.Selvane(BIN)
        try:
            for args in (["--bogus"], ["--allow-origin"], ["--headless", "extra"], ["--log-limit-mib"],
                         ["--log-limit-mib", "0"], ["--log-limit-mib", "12x"]):
                with self.subTest(args=args):
                    p = subprocess.run([os.path.join(sv.bin, "selvane"), *args], capture_output=True, timeout=20)
                    self.assertEqual(p.returncode, 2)
                    self.assertIn("usage: selvane", p.stderr.decode())
        finally:
            sv.cleanup()

    def test_log_limit_bounds_the_days_file(self):
        sv = harness.Selvane(BIN, args=["--log-limit-mib", "1"])
        try:
            path = os.path.join(sv.log_dir, time.strftime("info%Y-%m-%d.log"))
            with open(path, "w") as f:
                f.write("x" * (1024 * 1024 - 300) + "\n")
            sv.start()
            for _ in range(3):
                harness.raw_request(b"FPCancel|0|")
            self.assertTrue(sv.wait_log("日志已达上限(1048576字节)，本日其余日志行不再记录"))
            self.assertLessEqual(os.path.getsize(path), 1024 * 1024)
            self.assertEqual(sv.log().count("日志已达上限"), 1)
        finally:
            sv.cleanup()


class AllowedOriginsFile(unittest.TestCase):
    """The file allowed-origins beside the program decides which pages may
    read cards."""

    GOOD = (b"# pages of the kiosk\r\n\r\n  \t\r\nhttps://kiosk.example\r\n"
            b"  https://second.example   # the back office\r\n# https://commented.example\r\n")

    def served(self, origin):
        try:
            return harness.request("||", origin=origin) == (-7, "")
        except Exception:
            return False

    def run_with(self, make):
        """Starts the program with the file made by make(path); its stderr."""
        sv = harness.Selvane(BIN)
        self.addCleanup(sv.cleanup)
        make(os.path.join(sv.bin, "allowed-origins"))
        sv.start()
        return sv

    def write(self, path, content=GOOD, mode=0o644):
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, mode)

    def test_comments_blank_lines_and_cr_line_ends(self):
        sv = self.run_with(self.write)
        for origin, served in [("https://kiosk.example", True), ("https://second.example", True),
                               ("https://commented.example", False), ("https://evil.example", False),
                               ("http://localhost:8080", True)]:
            with self.subTest(origin=origin):
                self.assertEqual(self.served(origin), served)
        self.assertNotIn("忽略来源文件", sv.log())

    def test_files_that_are_not_safe_to_trust_are_ignored(self):
        def link(path):
            target = path + ".real"
            self.write(target)
            os.symlink(target, path)
        cases = [
            ("a link", link),
            ("writable by others", lambda p: self.write(p, mode=0o666)),
            ("a folder", os.mkdir),
            ("a FIFO, which must not hold up the start", os.mkfifo),
        ]
        for name, make in cases:
            with self.subTest(name):
                sv = self.run_with(make)
                self.assertFalse(self.served("https://kiosk.example"))
                self.assertTrue(self.served("http://localhost:8080"))
                self.assertTrue(sv.wait_log("忽略来源文件:" + os.path.join(sv.bin, "allowed-origins")))
                sv.cleanup()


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
