"""The real selvane program through the hostile mixed soak of
tests/e2e/soak.py, run after run: whether it lives, how a normal client and a
slow page are answered meanwhile, and resident memory.

    sh tests/own_network.sh /usr/bin/python3 bench/service_soak.py BIN_DIR CARD_LIBS [--seconds 300] [--runs 1]

BIN_DIR holds selvane and its libraries (the model folder beside it is used
when there); CARD_LIBS (build/.../testlib) the simulated card driver.
Loopback only. Exits 1 when a run ends with the program dead, after printing
every thread's stack from the core it left (kept in ./soak-crash-RUN/).
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
import soak  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin_dir")
    ap.add_argument("card_libs")
    ap.add_argument("--seconds", type=float, default=300)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--log-limit-mib", type=int, default=4)
    ap.add_argument("--reader", action="store_true",
                    help="the real card driver on an empty simulated reader (simulator platform library)")
    ap.add_argument("--tray", action="store_true",
                    help="the program with its tray and windows on the display of $DISPLAY")
    a = ap.parse_args()
    harness.raise_file_limit(8192)
    passed = 0
    for run in range(1, a.runs + 1):
        with soak.Soak(a.bin_dir, a.card_libs, log_limit_mib=a.log_limit_mib, reader=a.reader, headless=not a.tray) as s:
            r = s.run(a.seconds)
            rc = s.sv.stop()
            if not r["alive"]:
                print(s.crash_report(os.path.abspath(f"soak-crash-{run}")), flush=True)
        ok = r["alive"] and rc == 0
        passed += ok
        print(f"run {run}: {'lived' if r['alive'] else 'DIED after %.0f s' % r['died_at']},"
              f" exit status {rc}", flush=True)
        print(f"  normal client during the soak: {soak.summary(r['normal'])}")
        print(f"  slow page (upgrade in two pieces) during the soak: {soak.summary(r['page'])}")
        print(f"  normal client after the soak: {soak.summary(r['after'])}")
        print(f"  resident memory: start {r['rss_start']} KiB, peak {r['rss_peak']} KiB,"
              f" after the soak, its commands ended, {r['rss_end']} KiB")
        for name, counts in r["stats"].items():
            print(f"  {name}: {counts}")
        if not ok:
            break
    print(f"runs passed in a row: {passed} of {a.runs}")
    return 0 if passed == a.runs else 1


if __name__ == "__main__":
    sys.exit(main())
