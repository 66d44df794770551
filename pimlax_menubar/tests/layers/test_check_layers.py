"""The layer check run on small trees laid out like the application's, with the real layers file."""
import importlib.util
import pathlib
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = pathlib.Path(__file__).resolve().parent
CHECK = HERE.parent.parent / "check_layers.py"
LAYERS = HERE.parent.parent / "layers.txt"
_spec = importlib.util.spec_from_file_location("check_layers", CHECK)
check_layers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_layers)

# One file per layer, each including what its layer may: the tree passes as it is.
CLEAN = {
    "PimlaxDaily/app_identity.h": "",
    "PimlaxDaily/l10n/localized.h": '#include "unicode/utf8.h"\n',
    "PimlaxDaily/unicode/utf8.h": "",
    "PimlaxDaily/look/colour_role.h": "",
    "PimlaxDaily/placement/plan.h": '#include "l10n/localized.h"\n#include "look/colour_role.h"\n',
    "PimlaxDaily/pages/model_page.h": '#include "placement/plan.h"\n',
    "PimlaxDaily/tools/probe.cpp": '#include "pages/model_page.h"\n',
    "PimlaxDaily/tests/model_page_test.cpp": '#include "pages/model_page.h"\n#include "kit/button.h"\n',
    "pimlax_menubar/kit/button.h": ('#include <QWidget>\n#include <string>\n#include "l10n/localized.h"\n'
                                    '#include <look/colour_role.h>\n'),
    "pimlax_menubar/kit/button.cpp": '#include "kit/button.h"\n#include "button.moc"\n',
    "pimlax_menubar/store/daily_model.h": '#include "pages/model_page.h"\n',
    "pimlax_menubar/models/model_view.h": ('#include "kit/button.h"\n#include "store/daily_model.h"\n'
                                           '#include "forms/form_row.h"\n'),
    "pimlax_menubar/forms/form_row.h": '#include "kit/button.h"\n',
    "pimlax_menubar/shell/main_window.h": '#include "models/model_view.h"\n#include "app_identity.h"\n',
    "pimlax_menubar/app/store_ports.h": '#include "shell/main_window.h"\n#include "store/daily_model.h"\n',
    "pimlax_menubar/main.cpp": '#include "app/store_ports.h"\n',
    "pimlax_menubar/tests/ui/model_view_test.cpp": '#include "app/store_ports.h"\n#include "support.h"\n',
}


def make_tree(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")


def run_check(files, layers=None):
    """The check's errors, the scratch folder left out of their paths."""
    with tempfile.TemporaryDirectory() as scratch:
        root = pathlib.Path(scratch)
        make_tree(root, files)
        layers_file = LAYERS
        if layers is not None:
            layers_file = root / "layers.txt"
            layers_file.write_text(textwrap.dedent(layers), encoding="utf-8")
        errors = check_layers.check(layers_file, [root / "PimlaxDaily", root / "pimlax_menubar"])
        return [error.replace(scratch + "/", "") for error in errors]


class LayerCheck(unittest.TestCase):
    def test_the_program_fails_on_a_kit_file_that_includes_a_screen(self):
        # As the build runs it: the exit status stops the build, the message names the line.
        for extra, code, printed in [({}, 0, ""),
                                     ({"pimlax_menubar/kit/panel.cpp": '#include "models/model_view.h"\n'}, 1,
                                      'kit/panel.cpp:1: includes "models/model_view.h": layer kit '
                                      "(pimlax_menubar/kit) may include only base, kit, not screens")]:
            with self.subTest(extra=extra), tempfile.TemporaryDirectory() as scratch:
                root = pathlib.Path(scratch)
                make_tree(root, {**CLEAN, **extra})
                done = subprocess.run([sys.executable, "-B", str(CHECK), str(LAYERS), str(root / "PimlaxDaily"),
                                       str(root / "pimlax_menubar")], capture_output=True, text=True, check=False)
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertIn(printed, done.stderr)

    def test_a_tree_that_keeps_the_layers_passes(self):
        self.assertEqual(run_check(CLEAN), [])

    def test_an_include_that_reaches_up_fails(self):
        cases = [
            # (file added, its text, what the failure names)
            ("pimlax_menubar/kit/panel.cpp", '#include "kit/button.h"\n#include "models/model_view.h"\n',
             'pimlax_menubar/kit/panel.cpp:2: includes "models/model_view.h": layer kit'),
            ("pimlax_menubar/kit/adapter.h", '#include "store/daily_model.h"\n', "not store (pimlax_menubar/store)"),
            ("pimlax_menubar/kit/form.h", '#include "pages/model_page.h"\n', "not pages (PimlaxDaily/pages)"),
            ("pimlax_menubar/kit/frame.h", '#include "shell/main_window.h"\n', "not shell"),
            ("pimlax_menubar/store/jobs.h", '#include "kit/button.h"\n', "layer store"),
            ("pimlax_menubar/store/jobs.h", '#include "models/model_view.h"\n', "not screens"),
            ("pimlax_menubar/models/row.h", '#include "shell/main_window.h"\n', "layer screens"),
            ("pimlax_menubar/shell/ports.h", '#include "app/store_ports.h"\n', "layer shell"),
            ("PimlaxDaily/placement/split.h", '#include "pages/model_page.h"\n', "layer domain"),
            ("PimlaxDaily/pages/panel.h", '#include "store/daily_model.h"\n', "layer pages"),
            ("PimlaxDaily/l10n/table.h", '#include "placement/plan.h"\n', "layer base"),
            ("PimlaxDaily/look/roles.h", '#include "kit/button.h"\n', "not kit"),
            # Angle brackets find the tree's own files first too.
            ("pimlax_menubar/kit/panel.cpp", '#include <models/model_view.h>\n',
             'pimlax_menubar/kit/panel.cpp:1: includes <models/model_view.h>: layer kit'),
            ("pimlax_menubar/kit/adapter.h", '#  include <store/daily_model.h>\n', "not store (pimlax_menubar/store)"),
            ("PimlaxDaily/pages/panel.h", '#include<app/store_ports.h>\n', "layer pages"),
        ]
        for name, text, expected in cases:
            with self.subTest(name=name, text=text):
                errors = run_check({**CLEAN, name: text})
                self.assertEqual(len(errors), 1, errors)
                self.assertIn(expected, errors[0])

    def test_an_include_the_check_cannot_place_fails(self):
        cases = [
            ("pimlax_menubar/kit/panel.h", '#include "kit/missing.h"\n', "no such file"),
            ("pimlax_menubar/kit/panel.h", '#include "panel_parts.h"\n', "no such file"),
            ("pimlax_menubar/kit/panel.h", '#include "tests/ui/model_view_test.cpp"\n', "is test code"),
            # A new folder is refused until the layers file gives it a place.
            ("pimlax_menubar/widgets/chip.h", "", "pimlax_menubar/widgets is in no layer"),
            ("PimlaxDaily/display/chip.h", "", "PimlaxDaily/display is in no layer"),
        ]
        for name, text, expected in cases:
            with self.subTest(name=name, text=text):
                errors = run_check({**CLEAN, name: text})
                self.assertEqual(len(errors), 1, errors)
                self.assertIn(expected, errors[0])

    def test_a_name_under_both_roots_fails(self):
        # Which of the two a file gets depends on the include path's order.
        errors = run_check({**CLEAN, "PimlaxDaily/kit/button.h": ""},
                           layers=LAYERS.read_text(encoding="utf-8") + "late PimlaxDaily/kit < base\n")
        self.assertTrue(errors)
        for error in errors:
            self.assertIn('includes "kit/button.h": found under PimlaxDaily/ and pimlax_menubar/', error)

    def test_a_layers_file_with_a_cycle_or_a_folder_twice_fails(self):
        cases = [
            ("""\
             low   PimlaxDaily/unicode   < high
             high  PimlaxDaily/l10n      < low
             """, "layer low may include only layers above its line, not high"),
            ("""\
             low   PimlaxDaily/unicode
             high  PimlaxDaily/l10n
                   PimlaxDaily/unicode   < low
             """, "PimlaxDaily/unicode is already in layer low"),
            ("""\
             low   PimlaxDaily/unicode
             low   PimlaxDaily/l10n
             """, "layer low is named twice"),
        ]
        tree = {"PimlaxDaily/unicode/utf8.h": "", "PimlaxDaily/l10n/localized.h": '#include "unicode/utf8.h"\n'}
        for layers, expected in cases:
            with self.subTest(layers=layers):
                errors = run_check(tree, layers=layers)
                self.assertIn(expected, "\n".join(errors))


if __name__ == "__main__":
    unittest.main()
