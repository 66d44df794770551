"""The service's layer check run on small trees laid out like service/src."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).resolve().parent.parent.parent / "check_layers.py"
LAYERS = ["base", "platform", "ops"]

# One file per layer, each including what its layer may: the tree passes as it is.
CLEAN = {
    "base/result.h": "#include <string>\n#include <unicode/utf8.h>\n",
    "platform/socket.h": '#include "base/result.h"\n#include <base/result.h>\n',
    "ops/handler.cpp": '#include "platform/socket.h"\n#include <nlohmann/json.hpp>\n',
}


def run_check(files):
    """The check's exit status and what it printed, the scratch folder left out."""
    with tempfile.TemporaryDirectory() as scratch:
        src = pathlib.Path(scratch)
        for name, text in files.items():
            (src / name).parent.mkdir(parents=True, exist_ok=True)
            (src / name).write_text(text, encoding="utf-8")
        done = subprocess.run([sys.executable, "-B", str(CHECK), str(src), *LAYERS], capture_output=True,
                              text=True, check=False)
        return done.returncode, done.stderr.replace(scratch + "/", "")


class ServiceLayerCheck(unittest.TestCase):
    def test_a_tree_that_keeps_the_layers_passes(self):
        self.assertEqual(run_check(CLEAN), (0, ""))

    def test_an_include_that_reaches_up_fails_in_either_form(self):
        cases = [
            # (file added, its text, what the failure names)
            ("base/text.cpp", '#include "platform/socket.h"\n',
             'base/text.cpp:1: includes "platform/socket.h": layer base may include only base'),
            ("base/text.cpp", "#include <platform/socket.h>\n",
             "base/text.cpp:1: includes <platform/socket.h>: layer base may include only base"),
            ("platform/files.h", "#include <base/result.h>\n  #  include <ops/handler.cpp>\n",
             "platform/files.h:2: includes <ops/handler.cpp>: layer platform may include only base, platform"),
        ]
        for name, text, expected in cases:
            with self.subTest(name=name, text=text):
                code, printed = run_check({**CLEAN, name: text})
                self.assertEqual(code, 1)
                self.assertEqual(printed.strip().splitlines(), [expected])


if __name__ == "__main__":
    unittest.main()
