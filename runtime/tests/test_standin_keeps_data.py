"""The stand-in keeps the user's files as a real tool would: what it cannot read it never writes over,
a full disk is one line, ids pass the service's check, and what it reports is seen afresh."""

import json
import os
import re
import subprocess
import sys
import urllib.error
import urllib.request

from test_standin import LLM, NATIVE, RUNTIME, SD, StandIn

BUNDLES = os.path.join(NATIVE, "pimlax_bundles.py")
IMAGE = os.path.join(NATIVE, "sdcpp", "comfyui", "pimlax_image.py")
CANONICAL = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
CONFIG = json.dumps({"settings": {"context_tokens": 512}, "gpus": []})
# The same syntax error in each kind of file, so that its position is known.
BROKEN_OBJECT = '{\n  "kept": 1,\n  "b" 2\n}\n'
BROKEN_LIST = '[\n  {"name": "kept"},\n  {"name" "b"}\n]\n'
BROKEN_AT = {dict: "at line 3, column 7", list: "at line 3, column 11"}

# (script, words, the file the write starts from, its shape, a value of the wrong shape and where it is wrong)
WRITES = [
    (LLM, ["settings", "demo-7b", "--amd-layers", "4"], "settings.json", dict, {"demo-7b": 3}, '"demo-7b"'),
    (LLM, ["configs", "save", "c9", "--model", "demo-7b", "--config", CONFIG], "configurations.json", dict,
     {"schema": 1, "configurations": []}, '"configurations"'),
    (LLM, ["folders", "--add", "/srv/gguf"], "model-folders.json", list, [{"name": "kept"}, "x"], "[1]"),
    (LLM, ["folders", "--add", "/srv/gguf"], "folders.json", list, {"name": "kept"}, "top level"),
    (LLM, ["apis", "--add", "box", "--address", "10.0.0.5:8080"], "external-apis.json", list, {}, "top level"),
    (LLM, ["apis", "--add", "box", "--address", "10.0.0.5:8080"], "apis.json", list, [3], "[0]"),
    (LLM, ["nodes", "--add", "n1", "--address", "10.0.0.2"], "standin-settings.json", dict, {"nodes": "x"},
     '"nodes"'),
    (LLM, ["comfyui", "--port", "8300"], "standin-settings.json", dict, [], "top level"),
    (LLM, ["clients", "--model", "m"], "standin-settings.json", dict, {"clients": []}, '"clients"'),
    (LLM, ["add-model", "/models/x.gguf", "--id", "x-1b"], "models.json", dict, {"models": []}, '"models"'),
    (LLM, ["calibrate", "demo-7b"], "calibrations.json", dict, [], "top level"),
    (SD, ["register", "vae", "/models/v.safetensors"], "sd-models.json", dict, {"vae": {}}, '"vae"'),
    (BUNDLES, ["install", "--lane", "llm", "--name", "b2", "--by", "operator"], "bundles.json", dict,
     {"installed": {}}, '"installed"'),
    (IMAGE, ["--lang", "en", "remote", "add", "r1", "http://h:8188"], "remote-comfy.json", list, ["x"], "[0]"),
    (LLM, ["init-metal", "--bundle", RUNTIME], "sd-config.json", dict, [], "top level"),
    (LLM, ["init-metal", "--bundle", RUNTIME], "torch-config.json", dict, "x", "top level"),
    (LLM, ["stop"], "session.json", dict, [], "top level"),
]


class KeepsData(StandIn):
    def setUp(self):
        super().setUp()
        self.knobs({"calibrate": {"duration": 0}})

    def files(self):
        """Every file of the home, byte for byte (the locks aside: a lane operation and a change publish them)."""
        found = {}
        for base, _, names in os.walk(self.home):
            for name in names:
                if not name.endswith(".lock") and not name.startswith("standin-reads"):
                    with open(os.path.join(base, name), "rb") as f:
                        found[os.path.relpath(os.path.join(base, name), self.home)] = f.read()
        return found

    def write(self, name, text):
        with open(os.path.join(self.home, name), "w", encoding="utf-8") as f:
            f.write(text)

    def refused(self, script, words, path, *said):
        """The run ends with 1 and one line that names the file and says where; no file changes."""
        before = self.files()
        proc = self.tool(script, *words, check=1)
        self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
        for text in (path,) + said:
            self.assertIn(text, proc.stderr)
        self.assertNotIn("Traceback", proc.stderr)
        self.assertEqual(self.files(), before)
        return proc.stderr

    def test_a_write_never_replaces_a_file_it_cannot_read(self):
        for script, words, name, shape, wrong, where in WRITES:
            for kind, text in (("syntax", BROKEN_OBJECT if shape is dict else BROKEN_LIST),
                               ("shape", json.dumps(wrong))):
                with self.subTest(name=name, words=words[0], kind=kind):
                    self.write(name, text)
                    said = BROKEN_AT[shape] if kind == "syntax" else "at " + where
                    self.refused(script, words, os.path.join(self.home, name), said)
                    os.unlink(os.path.join(self.home, name))

    def test_applying_a_configuration_changes_neither_file_when_settings_cannot_be_read(self):
        self.tool(LLM, "configs", "save", "c1", "--model", "demo-7b", "--config", CONFIG, check=0)
        self.write("settings.json", BROKEN_OBJECT)
        self.refused(LLM, ["configs", "apply", "c1"], os.path.join(self.home, "settings.json"), BROKEN_AT[dict])
        with open(os.path.join(self.home, "settings.json"), "wb") as f:
            f.write(b'{"a": "\xff"}')
        self.refused(LLM, ["configs", "apply", "c1"], "settings.json", "not UTF-8 at line 1, column 8")

    def test_a_full_disk_is_one_line_naming_the_file_and_nothing_changes(self):
        # The system refuses the data as a full disk does, below the stand-in's own code.
        wrapper = ("import errno, os, runpy, sys\n"
                   "def full(fd):\n"
                   "    raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))\n"
                   "os.fsync = full\n"
                   "script = sys.argv[1]\n"
                   "sys.argv = sys.argv[1:]\n"
                   "sys.path.insert(0, os.path.dirname(script))\n"
                   "runpy.run_path(script, run_name='__main__')\n")
        self.tool(LLM, "configs", "save", "c1", "--model", "demo-7b", "--config", CONFIG, check=0)
        self.tool(LLM, "settings", "demo-7b", "--amd-layers", "4", check=0)
        cases = [(LLM, ["settings", "demo-7b", "--amd-layers", "5"], "settings.json"),
                 (LLM, ["configs", "save", "c2", "--model", "demo-7b", "--config", CONFIG], "configurations.json"),
                 (LLM, ["configs", "apply", "c1"], "settings.json"),
                 (LLM, ["folders", "--add", "/srv/gguf"], "model-folders.json"),
                 (LLM, ["apis", "--add", "box", "--address", "10.0.0.5:8080"], "external-apis.json"),
                 (LLM, ["nodes", "--add", "n1", "--address", "10.0.0.2"], "standin-settings.json"),
                 (LLM, ["add-model", "/models/x.gguf"], "models.json"),
                 (LLM, ["calibrate", "demo-7b"], "calibrations.json"),
                 (LLM, ["init-metal", "--bundle", RUNTIME], "config.json"),
                 (SD, ["register", "vae", "/models/v.safetensors"], "sd-models.json"),
                 (BUNDLES, ["install", "--lane", "llm", "--name", "b2", "--by", "operator"], "bundles.json"),
                 (IMAGE, ["--lang", "en", "remote", "add", "r1", "http://h:8188"], "remote-comfy.json")]
        for script, words, name in cases:
            with self.subTest(words=words[:2]):
                before = self.files()
                proc = subprocess.run([sys.executable, "-B", "-c", wrapper, script, *words], env=self.env(),
                                      cwd=RUNTIME, capture_output=True, text=True, timeout=60)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertEqual(proc.stderr, "%s: No space left on device\n" % os.path.join(self.home, name))
                self.assertEqual(self.files(), before)

    def test_a_start_line_the_disk_refuses_changes_no_answer(self):
        # The record of the run is the stand-in's own: the command answers as it would without it.
        with open(os.path.join(self.home, "standin-knobs.json"), "w") as f:
            json.dump({"run_log": "/dev/full"}, f)
        for words, check in ((["status", "--json"], 0), (["settings", "demo-7b", "--amd-layers", "4"], 0)):
            with self.subTest(words=words[0]):
                proc = self.tool(LLM, *words, env=self.env(PIMLAX_STANDIN_LOG="/dev/full"), check=check)
                self.assertEqual(proc.stderr, "")
        proc = self.tool(LLM, "status", "--json", env=self.env(PIMLAX_STANDIN_LOG="/dev/full"), check=0)
        self.assertEqual(json.loads(proc.stdout)["health"], "stopped")

    def owners_running(self):
        """The owner processes started for this home (they inherit its environment) still running."""
        running = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if b"resident_owner.py" not in f.read():
                        continue
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if ("PIMLAX_DAILY_HOME=%s" % self.home).encode() in f.read().split(b"\0"):
                        running.append(int(pid))
            except OSError:
                pass
        self.owners += running  # ended at tearDown should a check fail
        return running

    def test_a_load_whose_owner_list_cannot_be_used_leaves_nothing_running(self):
        # The list of started owners is how a stop finds an owner no session names: a load that
        # cannot record its owner there must not leave one behind. Neither a load nor a stop
        # prints more than the one line naming the file.
        path = os.path.join(self.home, "standin-owners.json")
        for text in ('{"llm": [12', '{"llm": 5}', '[]', '{"sd": {"pid": 3}}'):
            with self.subTest(text=text):
                self.write("standin-owners.json", text)
                for words in (["serve", "demo-7b"], ["stop"]):
                    proc = self.tool(LLM, *words, check=1)
                    self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
                    self.assertTrue(proc.stderr.startswith(path + ": "), proc.stderr)
                    self.assertEqual(self.owners_running(), [])
                with open(path) as f:
                    self.assertEqual(f.read(), text)
        # The file in order again: a load records its owner there, and a stop ends it.
        os.unlink(path)
        self.tool(LLM, "serve", "demo-7b", check=0)
        self.assertEqual(len(self.owners_running()), 1)
        self.tool(LLM, "stop", check=0)
        self.assertEqual(self.owners_running(), [])

    def test_configuration_ids_are_canonical_and_old_ones_name_the_same_configuration(self):
        self.tool(LLM, "configs", "save", "c1", "--model", "demo-7b", "--config", CONFIG, check=0)
        with open(os.path.join(self.home, "configurations.json")) as f:
            saved = json.load(f)
        self.assertRegex(saved["configurations"]["c1"]["id"], CANONICAL)

        # A configuration saved with the 32 digits this tool once wrote.
        old = "0123456789abcdef0123456789ABCDEF"
        same = "01234567-89ab-cdef-0123-456789abcdef"
        saved["configurations"]["c0"] = {"model": "demo-7b", "settings": {}, "gpus": [], "id": old}
        with open(os.path.join(self.home, "configurations.json"), "w") as f:
            json.dump(saved, f)
        listed = json.loads(self.tool(LLM, "configs", "--json", check=0).stdout)
        self.assertEqual(listed["configurations"]["c0"]["id"], same)
        self.tool(LLM, "serve", "demo-7b", "--configuration", "c0", check=0)
        active = self.track(self.session()["active"])
        self.assertEqual(active["configuration"], {"name": "c0", "id": same})
        self.tool(LLM, "configs", "rename", "c0", "c00", check=0)
        status = json.loads(self.tool(LLM, "status", "--json", check=0).stdout)
        self.assertEqual((status["loaded_configuration"]["name"], status["loaded_configuration"]["id"]),
                         ("c00", same))
        # The first write rewrote every id canonical, the same id as before.
        with open(os.path.join(self.home, "configurations.json")) as f:
            ids = {n: r["id"] for n, r in json.load(f)["configurations"].items()}
        self.assertEqual(ids, {"c1": saved["configurations"]["c1"]["id"], "c00": same})

    def test_a_list_read_refuses_a_file_it_cannot_read_instead_of_showing_defaults(self):
        # (file, the read, a value of the wrong shape and where it is wrong): the user's entries are
        # in the file, so neither the built-in defaults nor an empty list may stand for it.
        reads = [("model-folders.json", "folders", {"name": "kept"}, "top level"),
                 ("folders.json", "folders", [{"name": "kept"}, 3], "[1]"),
                 ("external-apis.json", "apis", {}, "top level"),
                 ("apis.json", "apis", ["x"], "[0]"),
                 ("configurations.json", "configs", [], "top level"),
                 ("configurations.json", "configs", {"schema": 1, "configurations": []}, '"configurations"'),
                 ("configurations.json", "configs", {"schema": 1, "configurations": {"c1": 3}}, '"configurations" "c1"')]
        whole = json.dumps({"schema": 1, "configurations": {"c1": {"model": "demo-7b"}}})
        # (shape, bytes, what the line says)
        broken = [("truncated", whole[:20].encode(), "cannot be parsed"),
                  ("empty", b"", "at line 1, column 1"),
                  ("UTF-16", whole.encode("utf-16"), "is not UTF-8"),
                  ("BOM", b"\xef\xbb\xbf" + whole.encode(), "cannot be parsed"),
                  ("directory", None, "Is a directory")]
        for name, word, wrong, where in reads:
            path = os.path.join(self.home, name)
            shapes = [("wrong shape", json.dumps(wrong).encode(), "at " + where)] + broken
            for kind, data, said in shapes:
                with self.subTest(name=name, kind=kind, wrong=wrong):
                    if data is None:
                        os.mkdir(path)
                    else:
                        with open(path, "wb") as f:
                            f.write(data)
                    try:
                        self.refused(LLM, [word, "--json"], path, said)
                    finally:
                        os.rmdir(path) if data is None else os.remove(path)
        # Without the files: the built-in folder, no APIs and no configurations, as before.
        self.assertEqual([f["name"] for f in json.loads(self.tool(LLM, "folders", "--json", check=0).stdout)],
                         ["models"])
        self.assertEqual(json.loads(self.tool(LLM, "apis", "--json", check=0).stdout), [])
        self.assertEqual(json.loads(self.tool(LLM, "configs", "--json", check=0).stdout)["configurations"], {})

    def test_a_folders_existence_is_seen_at_each_read(self):
        def exists():
            return {f["name"]: f["exists"] for f in json.loads(self.tool(LLM, "folders", "--json", check=0).stdout)}
        made, later = os.path.join(self.dir, "made"), os.path.join(self.dir, "later")
        os.makedirs(made)
        self.tool(LLM, "folders", "--add", made, check=0)
        self.tool(LLM, "folders", "--add", later, check=0)
        self.assertEqual(exists(), {"models": False, "made": True, "later": False})
        os.rmdir(made)
        os.makedirs(later)
        os.makedirs(os.path.join(self.home, "models"), exist_ok=True)
        self.assertEqual(exists(), {"models": True, "made": False, "later": True})

    def test_folders_and_apis_live_in_the_files_the_service_watches_and_old_homes_keep_theirs(self):
        self.write("folders.json", json.dumps([{"name": "old", "path": "/srv/old", "enabled": True, "preset": False}]))
        self.write("apis.json", json.dumps([{"name": "box", "address": "10.0.0.5:8080", "models": []}]))
        self.assertEqual([f["name"] for f in json.loads(self.tool(LLM, "folders", "--json", check=0).stdout)], ["old"])
        self.assertEqual([a["name"] for a in json.loads(self.tool(LLM, "apis", "--json", check=0).stdout)], ["box"])

        self.tool(LLM, "folders", "--add", "/srv/new", check=0)
        self.tool(LLM, "apis", "--add", "box2", "--address", "10.0.0.6:8080", check=0)
        with open(os.path.join(self.home, "model-folders.json")) as f:
            self.assertEqual([e["name"] for e in json.load(f)], ["old", "new"])
        with open(os.path.join(self.home, "external-apis.json")) as f:
            self.assertEqual([e["name"] for e in json.load(f)], ["box", "box2"])
        self.assertEqual([f["name"] for f in json.loads(self.tool(LLM, "folders", "--json", check=0).stdout)],
                         ["old", "new"])
        self.assertEqual([a["name"] for a in json.loads(self.tool(LLM, "apis", "--json", check=0).stdout)],
                         ["box", "box2"])


class ModelEndpoint(StandIn):
    def test_a_chat_completion_gets_an_openai_style_json_error(self):
        self.tool(LLM, "serve", "demo-7b", check=0)
        url = self.track(self.session()["active"])["url"]
        request = urllib.request.Request(url + "/chat/completions", method="POST",
                                         data=json.dumps({"model": "demo-7b", "messages": []}).encode(),
                                         headers={"Content-Type": "application/json"})
        with self.assertRaises(urllib.error.HTTPError) as caught:
            urllib.request.urlopen(request, timeout=10)
        self.assertEqual(caught.exception.code, 501)
        self.assertEqual(caught.exception.headers["Content-Type"], "application/json")
        error = json.loads(caught.exception.read())["error"]
        self.assertIsInstance(error["message"], str)
        self.assertIsInstance(error["type"], str)
