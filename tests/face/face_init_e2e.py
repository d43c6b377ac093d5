"""The real selvane program initialises and frees the face engine from a
generated model folder beside its own folder ("QARVENModelsV5" in the parent
of the program's folder), over ws://127.0.0.1:8001."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import harness  # noqa: E402

BIN = os.environ["SELVANE_BIN_DIR"]


def result(text):
    return harness.request(text)[0]


class FaceEngineOverTheService(unittest.TestCase):
    def test_init_and_free(self):
        sv = harness.Selvane(BIN)
        try:
            models = os.path.join(sv.root, "QARVENModelsV5")
            subprocess.run([os.path.join(BIN, "qvmodel"), "testfolder", models], check=True)
            sv.start()
            steps = [
                ("FaceAlgFree||", 12, "no engine yet"),
                ("FaceAlgIni||", 0, "generated model folder"),
                ("FaceAlgIni||", 0, "a second initialisation replaces the engine"),
                ("FaceAlgFree||", 0, "engine released"),
                ("FaceAlgFree||", 12, "released twice"),
            ]
            for text, code, why in steps:
                self.assertEqual(result(text), code, why)

            os.rename(models, models + ".away")
            self.assertEqual(result("FaceAlgIni||"), 24, "model folder missing")
            os.rename(models + ".away", models)
            os.remove(os.path.join(models, "QARVEN_V5.0.0_FaceRecog.model"))
            self.assertEqual(result("FaceAlgIni||"), 26, "FaceRecog model missing")
            self.assertEqual(result("FaceAlgFree||"), 12, "a failed initialisation leaves no engine")
            self.assertEqual(sv.stop(), 0)
        finally:
            sv.cleanup()


if __name__ == "__main__":
    unittest.main()
