"""cmake --install lays out a program folder that runs: the installed selvane
finds its libraries, its model folder, log/ and photo/ from where it lies."""
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import harness  # noqa: E402

BUILD = os.environ["QV_BUILD_DIR"]
CMAKE = os.environ["QV_CMAKE"]
# What selvane binds when it loads, and the device rules.
LIBRARIES = ["libPrindle.so", "libOculen.so", "libNymbra.so", "libRavik.so", "libLentor.so", "libCryvel.so",
             "libqvplatform.so", "libqvui.so"]
# The other deliverables: installed when the build made them.
OTHERS = ["libDactyr.so", "libTessik.so", "fpdriver_service_stand_in"]
RULES = ["70-fingerprint-readers.rules", "70-card-reader.rules", "70-usb-key.rules"]
MODELS = "QARVENModelsV5"
# The environment of a user's shell: nothing points into the build.
ENV = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "LD_PRELOAD")}


class InstalledProgramFolder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="selvane-install-")
        cls.bin = os.path.join(cls.prefix, "bin")
        done = subprocess.run([CMAKE, "--install", BUILD, "--prefix", cls.prefix], env=ENV,
                              capture_output=True, text=True, timeout=600)
        if done.returncode != 0:
            shutil.rmtree(cls.prefix, ignore_errors=True)
            raise AssertionError(f"cmake --install failed:\n{done.stdout}\n{done.stderr}")
        cls.has_models = os.path.isfile(os.path.join(BUILD, MODELS, "model.key"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def test_layout(self):
        self.assertTrue(os.access(os.path.join(self.bin, "selvane"), os.X_OK))
        for name in LIBRARIES:
            self.assertTrue(os.path.isfile(os.path.join(self.bin, name)), name)
        for name in OTHERS:
            self.assertEqual(os.path.isfile(os.path.join(self.bin, name)),
                             os.path.isfile(os.path.join(BUILD, "bin", name)), name)
        for name in RULES:
            self.assertTrue(os.path.isfile(os.path.join(self.prefix, "udev", name)), name)
        # The decoder is the vendor's: never installed in its place.
        self.assertFalse(os.path.lexists(os.path.join(self.bin, "libWltRS.so")))
        key = os.path.join(self.prefix, MODELS, "model.key")
        self.assertEqual(os.path.isfile(key), self.has_models)
        if self.has_models:
            self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
            self.assertEqual(sorted(os.listdir(os.path.join(self.prefix, MODELS))),
                             sorted(os.listdir(os.path.join(BUILD, MODELS))))

    def test_libraries_resolve_inside_the_folder(self):
        build_bin = os.path.realpath(os.path.join(BUILD, "bin"))
        others = [n for n in OTHERS if os.path.isfile(os.path.join(self.bin, n))]
        for name in ["selvane", *LIBRARIES, *others]:
            path = os.path.join(self.bin, name)
            with self.subTest(name=name):
                dyn = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, timeout=60).stdout
                self.assertIn("[$ORIGIN", dyn)
                self.assertNotIn(build_bin, dyn)
                out = subprocess.run(["ldd", path], env=ENV, capture_output=True, text=True, timeout=60).stdout
                self.assertNotIn("not found", out)
                for lib in LIBRARIES:
                    for line in out.splitlines():
                        if line.strip().startswith(lib + " "):
                            self.assertIn(f"=> {self.bin}/{lib} ", line)

    def test_installed_program_serves(self):
        # The card-reader library logs into the current folder.
        work = tempfile.mkdtemp(prefix="selvane-install-cwd-")
        self.addCleanup(shutil.rmtree, work, True)
        proc = subprocess.Popen([os.path.join(self.bin, "selvane"), "--headless"], cwd=work, env=ENV,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            harness.wait_for_port(harness.PORT, proc, seconds=120)
            self.assertEqual(harness.request("FPCancel|0|", seconds=120), (0, ""))
            # The model folder is found in the parent of the program's folder;
            # without one the engine answers its missing-model code.
            self.assertEqual(harness.request("FaceAlgIni|0|", seconds=300), (0 if self.has_models else 24, ""))
            self.assertEqual(harness.request("FaceAlgFree|0|", seconds=120), (0 if self.has_models else 12, ""))
            # photo/ is made beside the program; without a decoder there the
            # photo step answers -2.
            self.assertEqual(harness.request("CmdGetPhoto|0|", seconds=120), (-2, ""))
            photo = os.path.join(self.bin, "photo")
            self.assertEqual(stat.S_IMODE(os.stat(photo).st_mode), 0o700)
            self.assertTrue(os.path.isfile(os.path.join(photo, "photo.wlt")))
            logs = os.listdir(os.path.join(self.bin, "log"))
            self.assertTrue(any(n.startswith("info") and n.endswith(".log") for n in logs), logs)
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            try:
                rc = proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                rc = proc.wait(timeout=60)
            proc.stderr.close()
        self.assertEqual(rc, 0)


if __name__ == "__main__":
    unittest.main()
