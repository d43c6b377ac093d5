"""The real selvane through a short form of the hostile mixed soak
(tests/e2e/soak.py; bench/service_soak.py runs it for minutes): it must live,
answer a normal client and a page that sends its upgrade in two pieces all
the while, and end with status 0 on SIGTERM."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import soak  # noqa: E402

BIN = os.environ["SELVANE_BIN_DIR"]
CARD_LIBS = os.environ["CARD_TEST_LIBS"]
SECONDS = 40


class ShortSoak(unittest.TestCase):
    def test_service_lives_and_answers_through_the_mix(self):
        harness.raise_file_limit(8192)
        # The real card driver, waiting for a card on a simulated reader.
        with soak.Soak(BIN, CARD_LIBS, reader=True) as s:
            r = s.run(SECONDS)
            rc = s.sv.stop()
            if not r["alive"]:
                print(s.crash_report(tempfile.mkdtemp(prefix="soak-crash-")), file=sys.stderr)
        print(f"normal client: {soak.summary(r['normal'])}; slow page: {soak.summary(r['page'])};"
              f" resident memory {r['rss_start']} -> peak {r['rss_peak']} -> {r['rss_end']} KiB", file=sys.stderr)
        for name, counts in r["stats"].items():
            print(f"  {name}: {counts}", file=sys.stderr)
        self.assertIsNone(r["died_at"])
        self.assertEqual(rc, 0)
        # Every probe has 30 s for its answer: one missing is a client that
        # was displaced or refused, not a slow one.
        self.assertEqual([t for t in r["normal"] if t is None], [])
        self.assertEqual([t for t in r["page"] if t is None], [])
        self.assertEqual(len(r["after"]), 5)
        self.assertNotIn(None, r["after"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
