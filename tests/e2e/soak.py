"""A hostile mixed soak of the real selvane: every kind of local attacker at
once, each reconnecting as soon as it is closed, while a normal client and a
page that sends its upgrade in two pieces keep asking. Used by the bench
(bench/service_soak.py, minutes) and by an end-to-end test (a short form).

Each attacker kind runs in a process of its own (forked before any thread
starts here), one thread per client; every loop ends at the soak's end."""
import collections
import multiprocessing
import os
import resource
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import harness

NORMAL = b"FPCancel|0|"
NORMAL_ANSWER = b"\x81\x12{result:0,data:''}"
BIG = 2097151
SERVICE_FILES = 1024
# A frame whose announced length the trickler never reaches in time.
TRICKLED = harness.frame(b"FPCancel|0|" + b"x" * 989)


def _closed(s, timeout):
    """Whether the server closed s within timeout (what it sent is dropped)."""
    r, _, _ = select.select([s], [], [], timeout)
    if not r:
        return False
    try:
        return s.recv(65536) == b""
    except OSError:
        return True


def _until_closed(s, end):
    while time.monotonic() < end and not _closed(s, 0.2):
        pass


def _trickle(s, data, pause, end):
    """Sends data one byte per pause; False when the server closed first."""
    for i in range(len(data)):
        if time.monotonic() >= end or _closed(s, pause):
            return False
        s.sendall(data[i:i + 1])
    return True


def _request(payload, timeout=30.0):
    _, answer = harness.raw_request(payload, timeout=timeout)
    return answer


def fp_cancel(end, stats):
    while time.monotonic() < end:
        stats["answered" if _request(NORMAL) else "unanswered"] += 1


def request_loop(payload):
    def run(end, stats):
        while time.monotonic() < end:
            answer = _request(payload)
            code = answer[2:].split(b",", 1)[0].decode(errors="replace")
            stats[code or "unanswered"] += 1
    return run


def frame_trickler(end, stats):
    # Upgraded, then its frame one byte every 200 ms.
    while time.monotonic() < end:
        with harness.connect() as s:
            s.sendall(harness.UPGRADE + b"\r\n")
            if harness.read_handshake(s).endswith(b"\r\n\r\n"):
                _trickle(s, TRICKLED, 0.2, end)
        stats["connections"] += 1


def upgrade_trickler(end, stats):
    # Its upgrade one byte every 10 ms, then its request.
    while time.monotonic() < end:
        with harness.connect() as s:
            if _trickle(s, harness.UPGRADE + b"\r\n", 0.01, end) and harness.read_handshake(s).endswith(b"\r\n\r\n"):
                s.sendall(harness.frame(NORMAL))
                stats["answered" if harness.read_reply_frame(s) else "unanswered"] += 1
        stats["connections"] += 1


def one_byte(end, stats):
    # One byte, then silence until the server closes.
    while time.monotonic() < end:
        with harness.connect() as s:
            s.sendall(b"G")
            _until_closed(s, end)
        stats["connections"] += 1


def connect_close(end, stats):
    while time.monotonic() < end:
        harness.connect().close()
        stats["connections"] += 1


def slow_big_frame(end, stats):
    # A 2 MiB request sent at 72 KiB/s, a little above the service's minimum.
    data = harness.UPGRADE + b"\r\n"
    frame = harness.frame(b"FaceMatch|0|" + b"B" * (BIG - 12), key=bytes(4))
    rate = 72 * 1024
    while time.monotonic() < end:
        with harness.connect(timeout=30) as s:
            s.sendall(data)
            if harness.read_handshake(s).endswith(b"\r\n\r\n"):
                start, sent = time.monotonic(), 0
                while sent < len(frame) and time.monotonic() < end and not _closed(s, 0.05):
                    due = min(len(frame), int((time.monotonic() - start) * rate) + 4096)
                    if due > sent:
                        s.sendall(frame[sent:due])
                        sent = due
                if sent == len(frame):
                    stats["answered" if harness.read_reply_frame(s) else "unanswered"] += 1
        stats["connections"] += 1


def _guarded(body):
    """body(end, stats) run again after a failed connection, until the end."""
    def run(end, stats):
        while time.monotonic() < end:
            try:
                body(end, stats)
            except OSError:
                stats["errors"] += 1
                time.sleep(0.01)
    return run


def _kind_process(index, body, count, end, queue):
    stats = [collections.Counter() for _ in range(count)]
    threads = [threading.Thread(target=_guarded(body), args=(end, stats[i]), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=max(0.0, end - time.monotonic()) + 60)
    queue.put((index, dict(sum(stats, collections.Counter()))))


def attackers(enroll_path, scale=1.0):
    """(name, clients, body) of the mix; scale shrinks the client counts."""
    mix = [("8 FPCancel loops", 8, fp_cancel),
           ("16 frame tricklers, 1 byte/200 ms", 16, frame_trickler),
           ("2 upgrade tricklers, 1 byte/10 ms", 2, upgrade_trickler),
           ("100 one byte and stay", 100, one_byte),
           ("12 CmdReadCard, reader waiting", 12, request_loop(b"CmdReadCard|0|")),
           ("12 FaceAlgIni", 12, request_loop(b"FaceAlgIni|0|")),
           ("20 connect and close", 20, connect_close),
           ("4 frames of 2 MiB at 72 KiB/s", 4, slow_big_frame),
           ("4 FaceEnroll of 60 MiB", 4, request_loop(b"FaceEnroll|0|" + enroll_path.encode()))]
    return [(name, max(1, round(n * scale)), body) for name, n, body in mix]


def slow_page(timeout=30.0):
    """Seconds until a page that sends its upgrade in two pieces 300 ms apart
    is answered, or None."""
    t0 = time.monotonic()
    try:
        with harness.connect(timeout=timeout) as s:
            request = harness.UPGRADE + b"\r\n"
            s.sendall(request[:40])
            time.sleep(0.3)
            s.sendall(request[40:])
            if not harness.read_handshake(s).endswith(b"\r\n\r\n"):
                print(f"slow page: no upgrade after {time.monotonic() - t0:.3f} s", file=sys.stderr)
                return None
            s.sendall(harness.frame(NORMAL))
            answer = harness.read_reply_frame(s)
    except OSError as e:
        print(f"slow page: {e!r} after {time.monotonic() - t0:.3f} s", file=sys.stderr)
        return None
    return time.monotonic() - t0 if answer.startswith(NORMAL_ANSWER) else None


def normal_client(timeout=30.0):
    """Seconds until a normal request is answered, or None."""
    t0 = time.monotonic()
    try:
        answer = _request(NORMAL, timeout=timeout)
    except OSError:
        return None
    return time.monotonic() - t0 if answer.startswith(NORMAL_ANSWER) else None


def summary(times):
    """'answered/asked, median, p90, worst' of a list of seconds or None."""
    answered = sorted(t for t in times if t is not None)
    text = f"{len(answered)}/{len(times)} answered"
    if answered:
        p90 = answered[min(len(answered) - 1, (9 * len(answered) + 9) // 10 - 1)]
        text += (f", median {statistics.median(answered) * 1000:.0f} ms,"
                 f" p90 {p90 * 1000:.0f} ms, worst {answered[-1] * 1000:.0f} ms")
    return text


class Soak:
    """The staged program, its simulated card reader (waiting for a card),
    the trained face models where the build has them, and a 60 MiB file.

        with Soak(bin_dir, card_libs) as soak:
            result = soak.run(seconds)
    """

    def __init__(self, bin_dir, card_libs=None, log_limit_mib=1, scale=1.0, reader=False, headless=True):
        bin_dir = os.path.abspath(bin_dir)
        card_libs = card_libs and os.path.abspath(card_libs)
        self.sim = tempfile.mkdtemp(prefix="ravik-sim-")
        # reader: the real driver reaches an empty simulated reader through
        # the simulator build of the platform library; else a stand-in driver.
        self.platform = os.path.join(card_libs, "platform-sim") if card_libs and reader else None
        extra = {}
        if card_libs:
            extra = {"libWltRS.so": os.path.join(card_libs, "wltrs-fake", "libWltRS.so")}
            if not reader:
                extra["libRavik.so"] = os.path.join(card_libs, "ravik-sim", "libRavik.so")
        args = ["--log-limit-mib", str(log_limit_mib)] + (["--headless"] if headless else [])
        self.sv = harness.Selvane(bin_dir, args=args, extra_libs=extra)
        models = os.path.join(os.path.dirname(os.path.abspath(bin_dir)), "QARVENModelsV5")
        if os.path.isdir(models):
            os.symlink(models, os.path.join(self.sv.root, "QARVENModelsV5"))
        self.enroll_path = os.path.join(self.sv.root, "large.img")
        with open(self.enroll_path, "wb") as f:
            f.truncate(60 * 1024 * 1024)
        open(os.path.join(self.sim, "hold"), "wb").close()
        self.scale = scale

    def __enter__(self):
        os.environ["RAVIK_SIM_DIR"] = self.sim
        os.environ["QV_CARD_SIM_DIR"] = self.sim
        if self.platform:
            os.environ["LD_LIBRARY_PATH"] = self.platform
        # The service runs with the usual soft limit of descriptors (the
        # attackers get more) and, in its own folder, may leave a core.
        files = resource.getrlimit(resource.RLIMIT_NOFILE)
        cores = resource.getrlimit(resource.RLIMIT_CORE)
        here = os.getcwd()
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(SERVICE_FILES, files[1]), files[1]))
        resource.setrlimit(resource.RLIMIT_CORE, (cores[1], cores[1]))
        os.chdir(self.sv.root)
        try:
            self.sv.start()
        finally:
            os.chdir(here)
            resource.setrlimit(resource.RLIMIT_NOFILE, files)
            resource.setrlimit(resource.RLIMIT_CORE, cores)
        return self

    def crash_report(self, keep_in):
        """What is known of a death: the stacks of every thread from the core
        the program left (kept in keep_in, with a copy of the program), or
        where the system sends its cores."""
        cores = [n for n in os.listdir(self.sv.root) if n == "core" or n.startswith("core.")]
        if not cores:
            with open("/proc/sys/kernel/core_pattern") as f:
                pattern = f.read().strip()
            return f"no core in the program's folder (core_pattern: {pattern!r}, core limit {resource.getrlimit(resource.RLIMIT_CORE)})"
        os.makedirs(keep_in, exist_ok=True)
        shutil.copy2(os.path.join(self.sv.bin, "selvane"), keep_in)
        core = shutil.move(os.path.join(self.sv.root, cores[0]), keep_in)
        program = os.path.join(keep_in, "selvane")
        if not shutil.which("gdb"):
            return f"core kept: {core} (program {program}); gdb is not installed"
        env = dict(os.environ, LD_LIBRARY_PATH=":".join(p for p in (self.platform, self.sv.bin) if p))
        out = subprocess.run(["gdb", "-batch", "-nx", "-ex", "bt", "-ex", "thread apply all bt", program, core],
                             capture_output=True, text=True, timeout=300, env=env).stdout
        return f"core kept: {core} (program {program})\n{out}"

    def __exit__(self, *exc):
        self.sv.cleanup()
        shutil.rmtree(self.sim, ignore_errors=True)

    def run(self, seconds, probe_every=1.0):
        """Runs the mix for `seconds`; a dict of what was seen."""
        pid = self.sv.proc.pid
        ctx = multiprocessing.get_context("fork")
        queue = ctx.Queue()
        end = time.monotonic() + seconds
        procs = []
        kinds = attackers(self.enroll_path, self.scale)
        # What stays by design (the face engine once loaded) is there before
        # the start is measured.
        for payload in (b"FaceAlgIni|0|", b"FaceEnroll|0|" + self.enroll_path.encode(), NORMAL):
            _request(payload, timeout=120)
        time.sleep(0.5)
        rss_start = harness.rss_kib(pid)
        for index, (_, count, body) in enumerate(kinds):
            p = ctx.Process(target=_kind_process, args=(index, body, count, end, queue), daemon=True)
            p.start()
            procs.append(p)
        normal, page, rss = [], [], [rss_start]
        died_at = None
        t0 = time.monotonic()
        while time.monotonic() < end:
            if self.sv.proc.poll() is not None:
                died_at = time.monotonic() - t0
                break
            normal.append(normal_client())
            page.append(slow_page())
            rss.append(harness.rss_kib(pid))
            time.sleep(probe_every)
        stats = {}
        for _ in procs:
            try:
                index, counts = queue.get(timeout=max(0.0, end - time.monotonic()) + 90)
            except Exception:  # a kind that did not report
                break
            stats[kinds[index][0]] = counts
        for p in procs:
            p.join(timeout=10)
            if p.is_alive():
                p.kill()
                p.join(timeout=10)
        # A card is there: the card reads queued behind the waiting reader
        # end at once, the one reading within its 10 s (the reader shows the
        # card to its next user); the attack's other leftovers within the
        # request limit. Then a second for the trim.
        os.unlink(os.path.join(self.sim, "hold"))
        with open(os.path.join(self.sim, "idcard"), "wb") as f:
            f.write(" ".encode("utf-16-le") * 128 + b"\x5a" * 1024)
        if died_at is None:
            time.sleep(13.0 if self.platform else 6.0)
        alive = self.sv.proc.poll() is None
        after = [normal_client() for _ in range(5)] if alive else []
        return {"died_at": died_at, "alive": alive, "returncode": self.sv.proc.poll(),
                "normal": normal, "page": page, "after": after, "stats": stats,
                "rss_start": rss_start, "rss_peak": max(rss),
                "rss_end": harness.rss_kib(pid) if alive else 0, "kinds": [k[:2] for k in kinds]}
