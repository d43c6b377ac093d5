"""A real browser page drives the real selvane program."""
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

BIN = os.environ["SELVANE_BIN_DIR"]
CARD_LIBS = os.environ.get("CARD_TEST_LIBS")
PAGE = os.path.join(os.path.dirname(__file__), "page.html")
CHROMIUM = shutil.which("chromium")
# ctest's SKIP_RETURN_CODE for this test.
SKIPPED = 77


def card_with_name(name):
    """CardData of a residence permit whose name field holds name."""
    text = bytearray(" ".encode("utf-16-le") * 128)
    for begin, value in ((0, name), (30, "2"), (248, "J")):
        units = value.encode("utf-16-le")
        text[begin:begin + len(units)] = units
    return bytes(text) + bytes((7 * i + 3) & 0xFF for i in range(1024)) + bytes(1024)


class PageServer:
    """Serves the test page on addr and waits for the page's report."""

    def __init__(self, addr):
        self.report = None
        self.done = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with open(PAGE, "rb") as f:
                    body = f.read()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                outer.report = json.loads(body)
                self.send_response(204)
                self.end_headers()
                outer.done.set()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer((addr, 0), Handler)
        self.origin = f"http://{addr}:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def run_page(self, commands, seconds=60):
        profile = tempfile.mkdtemp(prefix="chromium-")
        url = self.origin + "/page.html#" + urllib.parse.quote(json.dumps(commands))
        browser = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-dev-shm-usage", f"--user-data-dir={profile}", url],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env={**os.environ, "TMPDIR": profile})
        try:
            if not self.done.wait(seconds):
                raise AssertionError("the page did not report")
            return self.report
        finally:
            # A terminated browser removes its temporary files; a killed one cannot.
            browser.terminate()
            try:
                browser.wait(timeout=10)
            except subprocess.TimeoutExpired:
                browser.kill()
                browser.wait(timeout=10)
            shutil.rmtree(profile, ignore_errors=True)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class BrowserPage(unittest.TestCase):
    def test_page_with_a_large_cookie_gets_its_answers(self):
        page = PageServer("127.0.0.1")
        try:
            with harness.Selvane(BIN) as sv:
                report = page.run_page(["||", "fpcancel|0|", "FPGetVersion|0|"])
                self.assertGreater(report["cookie"], 2000)
                answers = [r["answer"] for r in report["results"]]
                self.assertEqual(answers, ["{result:-7,data:''}", "{result:0,data:''}", "{result:-9,data:''}"])
                # The browser's request with its cookie was longer than one 1024-byte receive.
                self.assertIn("Cookie: <hidden>", sv.log())
        finally:
            page.close()

    def test_page_of_another_origin_needs_allow_origin(self):
        page = PageServer("127.0.0.2")
        try:
            with harness.Selvane(BIN) as sv:
                report = page.run_page(["FPCancel|0|"])
                self.assertIsNone(report["results"][0]["answer"])
                self.assertTrue(sv.wait_log("拒绝来源:" + page.origin))
            page.done.clear()
            with harness.Selvane(BIN, args=["--allow-origin", page.origin]):
                report = page.run_page(["FPCancel|0|"])
                self.assertEqual(report["results"][0]["answer"], "{result:0,data:''}")
        finally:
            page.close()


    def test_page_evaluates_the_card_reply_and_parses_its_json(self):
        name = "O'Ne \"J\" a/b\\"
        sim = tempfile.mkdtemp(prefix="ravik-sim-")
        page = PageServer("127.0.0.1")
        try:
            with open(os.path.join(sim, "card.bin"), "wb") as f:
                f.write(card_with_name(name))
            os.environ["RAVIK_SIM_DIR"] = sim
            with harness.Selvane(BIN, extra_libs={
                    "libRavik.so": os.path.join(CARD_LIBS, "ravik-sim", "libRavik.so"),
                    "libWltRS.so": os.path.join(CARD_LIBS, "wltrs-fake", "libWltRS.so")}):
                report = page.run_page(["CmdReadCard|0|"])
            r = report["results"][0]
            self.assertIsNone(r.get("evalError"), r)
            self.assertIsNone(r.get("jsonError"), r)
            self.assertEqual(r["result"], 0)
            self.assertEqual(r["json"]["Name"], name + "  ")
            self.assertEqual(r["json"]["CardType"], "J")
        finally:
            os.environ.pop("RAVIK_SIM_DIR", None)
            page.close()
            shutil.rmtree(sim, ignore_errors=True)


if __name__ == "__main__":
    if not CHROMIUM:
        # A missing real client is never a pass: in CI it fails the run.
        if os.environ.get("CI") == "true":
            print("chromium is missing: the real-browser test cannot run (scripts/setup.sh installs it)")
            sys.exit(1)
        print("SKIPPED: chromium is not installed (scripts/setup.sh installs it)")
        sys.exit(SKIPPED)
    unittest.main(verbosity=2)
