"""The real selvane program under pressure from local clients: how long a
normal request waits under each kind of hostile load, requests per second,
a burst of clients, and resident memory.

    sh tests/own_network.sh /usr/bin/python3 bench/service_pressure.py BIN_DIR [CARD_LIBS]

BIN_DIR holds selvane and its libraries; CARD_LIBS (build/.../testlib) adds
the simulated card driver for the queued-card-read case. Loopback only; every
loop is bounded in count and time.
"""
import multiprocessing
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
import soak  # noqa: E402

rss_kib = harness.rss_kib
connect = harness.connect


def normal_request(timeout=10.0):
    """Seconds until a normal request is answered, or None."""
    return soak.normal_client(timeout)


def normal_requests(count=10, pause=0.1):
    times = []
    for _ in range(count):
        times.append(normal_request())
        time.sleep(pause)
    answered = [t for t in times if t is not None]
    text = f"{len(answered)}/{count} answered"
    if answered:
        text += f", median {statistics.median(answered) * 1000:.1f} ms, worst {max(answered) * 1000:.1f} ms"
    return text


def answered_at_once(count, payload, seconds=60.0):
    """(answered, connected) of count clients that connect, then all send."""
    answers = harness.all_at_once(count, payload, seconds)
    return sum(bool(a) for a in answers), len(answers)


def rate(clients, seconds=3.0):
    """Requests per second of `clients` threads sending normal requests back to back."""
    counts = [0] * clients
    end = time.monotonic() + seconds

    def run(i):
        while time.monotonic() < end:
            if normal_request() is not None:
                counts[i] += 1

    threads = [threading.Thread(target=run, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(counts) / seconds


class Attack:
    """Runs `body(stop)` on a thread while measuring."""

    def __init__(self, body):
        self.stop = threading.Event()
        self.thread = threading.Thread(target=body, args=(self.stop,))

    def __enter__(self):
        self.thread.start()
        time.sleep(1.0)
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(timeout=60)


def silent_connections(stop):
    hold_open(opened(1000, lambda s: None), stop)


def slow_upgrades(stop):
    harness.slow_upgrade_flood(stop, rounds=600)


def hold_open(socks, stop):
    stop.wait(30)
    for s in socks:
        s.close()


def opened(count, send, timeout=5):
    """Up to count connections, each after send(socket)."""
    socks = []
    for _ in range(count):
        try:
            s = connect(timeout=timeout)
            send(s)
            socks.append(s)
        except OSError:
            break
    return socks


def slow_frames(stop):
    # 64 clients finish the upgrade, announce 2,097,151 bytes and send one.
    head = bytes([0x81, 0xFF]) + (2097151).to_bytes(8, "big") + b"\x01\x02\x03\x04"

    def send(s):
        s.sendall(harness.UPGRADE + b"\r\n")
        harness.read_handshake(s)
        s.sendall(head + b"x")
    hold_open(opened(64, send), stop)


def outstanding(payload, count=64):
    request = harness.UPGRADE + b"\r\n" + harness.frame(payload)
    return lambda stop: hold_open(opened(count, lambda s: s.sendall(request), timeout=30), stop)


def refused_upgrades(stop):
    # Six clients opening refused upgrades with 6 KB of headers, back to back.
    request = harness.UPGRADE + b"Origin: https://evil.example\r\nX-Filler: " + b"f" * 6000 + b"\r\n\r\n"

    def one():
        for _ in range(100000):
            if stop.is_set():
                return
            try:
                with connect() as s:
                    s.sendall(request)
                    s.recv(16)
            except OSError:
                pass

    threads = [threading.Thread(target=one) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def crowd(*groups, seconds=240.0):
    """An attack of (body, clients) groups from tests/e2e/soak.py, each group
    in a process of its own (the measuring client is not slowed by their
    threads), each client on its own thread and reconnecting, until the
    measuring ends or for at most `seconds`."""
    def run(stop):
        end = time.monotonic() + seconds
        ctx = multiprocessing.get_context("fork")
        queue = ctx.Queue()
        procs = [ctx.Process(target=soak._kind_process, args=(i, body, count, end, queue), daemon=True)
                 for i, (body, count) in enumerate(groups)]
        for p in procs:
            p.start()
        stop.wait(seconds)
        # Ended when the measuring ends; the system closes their sockets.
        for p in procs:
            p.kill()
            p.join(timeout=10)
    return run


def upgraded(trickle=None, early=0, clients=600):
    """harness.upgraded_flood in a process of its own: one loop drives all the
    clients, so they reconnect as fast as the server closes them."""
    def run(stop):
        ctx = multiprocessing.get_context("fork")
        done = ctx.Event()
        p = ctx.Process(target=harness.upgraded_flood, args=(done, clients, 240.0, trickle, early), daemon=True)
        p.start()
        stop.wait(240)
        done.set()
        p.join(timeout=30)
        if p.is_alive():
            p.kill()
            p.join()
    return run


def normal_and_page(count=10, pause=0.1):
    normal, page = [], []
    for _ in range(count):
        normal.append(soak.normal_client())
        page.append(soak.slow_page())
        time.sleep(pause)
    return f"normal client {soak.summary(normal)}; slow page {soak.summary(page)}"


def chromium_page(bin_dir, count=10):
    """'answered/asked, median' of count requests sent one after another by a
    page in headless Chromium, or why there is none."""
    if not shutil.which("chromium"):
        return "no chromium"
    os.environ.setdefault("SELVANE_BIN_DIR", bin_dir)
    import test_chromium  # noqa: E402
    page = test_chromium.PageServer("127.0.0.1")
    try:
        report = page.run_page(["FPCancel|0|"] * count, seconds=count * 10 + 60)
    except AssertionError as e:
        return str(e)
    finally:
        page.close()
    times = [r["ms"] / 1000 if r.get("answer") == "{result:0,data:''}" else None for r in report["results"]]
    return soak.summary(times)


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    card_libs = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
    harness.raise_file_limit(4096)
    extra = {}
    sim = None
    if card_libs:
        sim = tempfile.mkdtemp(prefix="ravik-sim-")
        os.environ["RAVIK_SIM_DIR"] = sim
        extra = {"libRavik.so": os.path.join(card_libs, "ravik-sim", "libRavik.so"),
                 "libWltRS.so": os.path.join(card_libs, "wltrs-fake", "libWltRS.so")}
    sv = harness.Selvane(bin_dir, extra_libs=extra).start()
    try:
        pid = sv.proc.pid
        print(f"resident memory at start: {rss_kib(pid)} KiB")
        print(f"normal requests, unloaded: {normal_requests()}")
        print(f"requests per second, 1 client: {rate(1):.0f}")
        print(f"requests per second, 8 clients: {rate(8):.0f}")
        t0 = time.monotonic()
        n, connected = answered_at_once(500, b"||")
        print(f"burst of 500: {n} of {connected} connected answered in {time.monotonic() - t0:.2f} s")
        time.sleep(1.5)
        cases = [("1000 silent connections", silent_connections),
                 ("200 reconnecting slow upgrades", slow_upgrades),
                 ("64 slow 2 MiB frames", slow_frames),
                 ("64 outstanding FaceAlgIni", outstanding(b"FaceAlgIni|0|"))]
        if sim:
            open(os.path.join(sim, "hold"), "wb").close()
            cases.append(("64 outstanding CmdReadCard, reader waiting", outstanding(b"CmdReadCard|0|")))
        for name, body in cases:
            with Attack(body):
                print(f"normal requests under {name}: {normal_requests()}")
            if name.endswith("waiting"):
                os.unlink(os.path.join(sim, "hold"))
            time.sleep(6.0)  # the attack's leftovers end
        # Each attacker reconnects at once when closed.
        displacement = [("600 one-byte newcomers", crowd((soak.one_byte, 600))),
                        ("4 upgrade tricklers (1 byte/10 ms) beside 60 frame tricklers",
                         crowd((soak.upgrade_trickler, 4), (soak.frame_trickler, 60))),
                        ("64 frame tricklers (1 byte/200 ms)", crowd((soak.frame_trickler, 64))),
                        ("64 slow 2 MiB senders (72 KiB/s)", crowd((soak.slow_big_frame, 64))),
                        ("600 idle upgraded clients", upgraded()),
                        ("600 frame tricklers (1 byte/200 ms)", upgraded(0.2)),
                        ("600 frame tricklers whose first byte comes with the upgrade", upgraded(0.2, early=1))]
        for name, body in displacement:
            with Attack(body):
                time.sleep(1.0)
                print(f"under {name}: {normal_and_page(20)}", flush=True)
                if name.startswith("600 "):
                    print(f"  headless Chromium page: {chromium_page(bin_dir)}", flush=True)
            time.sleep(6.0)
        size_before = len(sv.log().encode())
        with Attack(refused_upgrades):
            marker = normal_request()
            time.sleep(1.0)
        grown = len(sv.log().encode()) - size_before
        print(f"log written in about 2 s of six refused-upgrade floods: {grown} bytes"
              f" (normal request during it {'answered' if marker else 'not answered'})")
        time.sleep(1.0)
        t0 = time.monotonic()
        big = b"FaceMatch|0|" + b"B" * (2097151 - 12)
        n, _ = answered_at_once(1, big, seconds=60)
        print(f"one 2,097,151-byte request: {'answered' if n else 'not answered'} in {time.monotonic() - t0:.2f} s")
        before = rss_kib(pid)
        for _ in range(3):
            harness.all_at_once(24, big, seconds=120)
        time.sleep(0.5)
        print(f"resident memory before / after 72 requests of 2 MiB: {before} / {rss_kib(pid)} KiB")
        path = os.path.join(sv.root, "large.img")
        with open(path, "wb") as f:
            f.truncate(64 * 1024 * 1024 - 1)
        base = rss_kib(pid)
        with harness.PeakRss(pid) as rss:
            harness.all_at_once(16, b"FaceEnroll|0|" + path.encode(), seconds=120)
        print(f"resident memory during 16 enrolments of a 64 MiB file: {base} -> peak {rss.peak} KiB")
    finally:
        sv.cleanup()
        if sim:
            import shutil
            shutil.rmtree(sim, ignore_errors=True)


if __name__ == "__main__":
    main()
