"""The real selvane program initialises and frees the face engine from a
generated model folder beside its own folder, over ws://127.0.0.1:8001.

usage: face_init_e2e.py BIN_DIR   (the build's bin folder: selvane, qvmodel, libraries)
"""
import asyncio
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import websockets

PORT = 8001
REPLY = re.compile(r"\A\{result:(-?\d+),data:'(.*)'\}\Z", re.S)


def stage(bin_dir, root):
    """<root>/bin/selvane (a copy: the program finds its folder through
    /proc/self/exe) with links to the libraries; models in <root>/QARVENModelsV5."""
    staged = os.path.join(root, "bin")
    os.mkdir(staged)
    shutil.copy2(os.path.join(bin_dir, "selvane"), staged)
    for name in os.listdir(bin_dir):
        if name.endswith(".so") or ".so." in name:
            os.symlink(os.path.join(bin_dir, name), os.path.join(staged, name))
    models = os.path.join(root, "QARVENModelsV5")
    subprocess.run([os.path.join(bin_dir, "qvmodel"), "testfolder", models], check=True)
    return staged, models


def port_open():
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=0.5):
            return True
    except OSError:
        return False


def wait_for_port(proc, seconds=20.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if proc.poll() is not None:
            err = proc.stderr.read().decode(errors="replace")[-2000:]
            raise AssertionError(f"selvane ended early with {proc.returncode} (port 8001 taken?): {err}")
        if port_open():
            return
        time.sleep(0.1)
    raise AssertionError("selvane did not listen on port 8001")


async def command(text):
    async with websockets.connect(f"ws://127.0.0.1:{PORT}", open_timeout=10, close_timeout=2) as ws:
        await ws.send(text)
        reply = await asyncio.wait_for(ws.recv(), timeout=60)
    m = REPLY.match(reply)
    assert m, f"not a reply: {reply[:200]!r}"
    return int(m.group(1))


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    root = tempfile.mkdtemp(prefix="selvane-face-")
    proc = None
    try:
        staged, models = stage(bin_dir, root)
        # Another program on the port would answer in our place.
        end = time.monotonic() + 60
        while port_open() and time.monotonic() < end:
            time.sleep(0.5)
        assert not port_open(), "port 8001 is held by another program"
        proc = subprocess.Popen([os.path.join(staged, "selvane")], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        wait_for_port(proc)

        def expect(text, code, why):
            got = asyncio.run(command(text))
            assert got == code, f"{why}: {text} answered {got}, expected {code}"

        expect("FaceAlgFree||", 12, "no engine yet")
        expect("FaceAlgIni||", 0, "generated model folder")
        expect("FaceAlgIni||", 0, "a second initialisation replaces the engine")
        expect("FaceAlgFree||", 0, "engine released")
        expect("FaceAlgFree||", 12, "released twice")

        os.rename(models, models + ".away")
        expect("FaceAlgIni||", 24, "model folder missing")
        os.rename(models + ".away", models)
        os.remove(os.path.join(models, "QARVEN_V5.0.0_FaceRecog.model"))
        expect("FaceAlgIni||", 26, "FaceRecog model missing")
        expect("FaceAlgFree||", 12, "a failed initialisation leaves no engine")

        proc.send_signal(signal.SIGTERM)
        rc = proc.wait(timeout=20)
        assert rc == 0, f"selvane ended with {rc}: {proc.stderr.read().decode(errors='replace')[-2000:]}"
        proc = None
        print("7 passed, 0 failed")
    finally:
        if proc is not None:
            proc.kill()
            proc.wait(timeout=10)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
