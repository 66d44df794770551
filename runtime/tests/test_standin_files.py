"""The tool's files as the user may leave them: what is no regular file, too large, not JSON or holds a
name twice is refused in one line naming it, and a hand edit made while the tool saves is never lost."""

import contextlib
import fcntl
import importlib
import io
import json
import os
import random
import socket
import sys
import tempfile

from test_standin import NATIVE, StandIn

CONFIG = json.dumps({"settings": {"context_tokens": 512}, "gpus": []})
LIMIT = 8 << 20

# (file, the reads of it, the writes that start from it)
READERS = [
    ("configurations.json", [["configs", "--json"]],
     [["configs", "save", "c2", "--model", "demo-7b", "--config", CONFIG], ["configs", "delete", "c1"]]),
    ("model-folders.json", [["folders", "--json"]], [["folders", "--add", "/srv/gguf"]]),
    ("external-apis.json", [["apis", "--json"]], [["apis", "--add", "box", "--address", "10.0.0.5:8080"]]),
    ("settings.json", [["settings", "--json"], ["settings", "demo-7b", "--json"]],
     [["settings", "demo-7b", "--amd-layers", "4"]]),
    ("standin-settings.json", [], [["nodes", "--add", "n1", "--address", "10.0.0.2"], ["clients", "--port", "9100"]]),
    ("models.json", [], [["add-model", "/models/x.gguf", "--id", "x-1b"]]),
]


class Files(StandIn):
    def path(self, name):
        return os.path.join(self.home, name)

    def refused_each(self, argvs, path, said, code=1):
        """Each run ends with `code` and one line that names the file and says `said`."""
        for words, (got, _, errors) in zip(argvs, self.runs(argvs)):
            with self.subTest(words=words):
                self.assertEqual(got, code, errors)
                self.assertEqual(len(errors.splitlines()), 1, errors)
                self.assertIn(path, errors)
                self.assertIn(said, errors)

    def test_what_is_no_regular_file_or_too_large_is_refused_without_waiting_or_reading_on(self):
        def fifo(path):
            os.mkfifo(path)

        def listening(path):
            held = socket.socket(socket.AF_UNIX)
            held.bind(path)
            self.addCleanup(held.close)

        def large(path):
            with open(path, "wb") as f:
                f.write(b" " * LIMIT + b"{}")

        def broken(path):
            with open(path, "w") as f:
                f.write("{\n")

        # (kind, how the file is made, what the line says)
        kinds = [("broken", broken, "cannot be parsed"), ("FIFO", fifo, "a FIFO, not a regular file"),
                 ("link to /dev/zero", lambda p: os.symlink("/dev/zero", p), "a character device"),
                 ("link to /dev/null", lambda p: os.symlink("/dev/null", p), "a character device"),
                 ("directory", os.mkdir, "Is a directory"), ("socket", listening, "a socket, not a regular file"),
                 ("too large", large, "larger than 8 MiB")]
        for name, reads, writes in READERS:
            path = self.path(name)
            for kind, make, said in kinds:
                with self.subTest(name=name, kind=kind):
                    if os.path.lexists(path):
                        os.remove(path)  # the home's own models.json
                    make(path)
                    try:
                        self.refused_each(reads + writes, path, said)
                        # Nothing was written over it.
                        self.assertEqual(os.path.islink(path), kind.startswith("link"))
                        self.assertEqual(os.path.isdir(path), kind == "directory")
                    finally:
                        os.rmdir(path) if kind == "directory" else os.remove(path)
        # A settings file that the reads of other settings take as absent while broken still cannot hang them.
        for kind, make, said in kinds[1:]:
            with self.subTest(name="standin-settings.json", kind=kind):
                make(self.path("standin-settings.json"))
                try:
                    self.refused_each([["clients", "--json"], ["comfyui", "--json"]],
                                      self.path("standin-settings.json"), said)
                finally:
                    path = self.path("standin-settings.json")
                    os.rmdir(path) if kind == "directory" else os.remove(path)
        # The lock a lane operation publishes, which "status" looks at.
        for kind, make, said in kinds[1:5]:
            with self.subTest(name="op.lock", kind=kind):
                path = self.path("op.lock")
                make(path)
                try:
                    self.refused_each([["status", "--json"]], path, said)
                finally:
                    os.rmdir(path) if kind == "directory" else os.remove(path)

    def test_numbers_json_has_not_are_refused_naming_the_file(self):
        # (file, its text with the value at VALUE, the reads and writes of it)
        files = [("model-folders.json", '[{"name": "a", "path": "/srv/a", "enabled": true, "size": VALUE}]'),
                 ("external-apis.json", '[{"name": "b", "address": "h:8080", "models": [], "weight": VALUE}]'),
                 ("configurations.json",
                  '{"schema": 1, "configurations": {"c1": {"model": "demo-7b", "settings": {"t": VALUE}}}}'),
                 ("settings.json", '{"demo-7b": {"temperature": VALUE}}')]
        commands = {name: reads + writes for name, reads, writes in READERS}
        for value, said in (("NaN", "NaN is not JSON"), ("Infinity", "Infinity is not JSON"),
                            ("-Infinity", "-Infinity is not JSON"), ("1e400", "1e400 is out of range"),
                            ("-2.5e308", "-2.5e308 is out of range")):
            for name, text in files:
                with self.subTest(name=name, value=value):
                    text = text.replace("VALUE", value)
                    with open(self.path(name), "w") as f:
                        f.write(text)
                    self.refused_each(commands[name], self.path(name), said)
                    with open(self.path(name)) as f:
                        self.assertEqual(f.read(), text)
                    os.remove(self.path(name))
            with self.subTest(config=value):
                bad = '{"settings": {"t": %s}, "gpus": []}' % value
                self.refused_each([["configs", "save", "c3", "--model", "demo-7b", "--config", bad]], "--config",
                                  "needs JSON", 2)
        self.assertFalse(os.path.exists(self.path("configurations.json")))

    def test_a_name_twice_in_a_file_is_said_and_no_write_drops_one(self):
        # Refused rather than kept both: the list is an object, so a write can hold each name once, and
        # which of the two the user means is theirs to say.
        files = [("configurations.json",
                  '{"schema": 1, "configurations": {"c1": {"model": "demo-7b"}, "c1": {"model": "other"}}}', "c1"),
                 ("configurations.json", '{"schema": 1, "configurations": {"\\u2800": {}, "\\u2800": {}}}',
                  "\\u{2800}"),
                 ("configurations.json", '{"schema": 1, "schema": 1, "configurations": {}}', "schema"),
                 ("settings.json", '{"demo-7b": {"amd_layers": 4}, "demo-7b": {"amd_layers": 8}}', "demo-7b"),
                 ("model-folders.json", '[{"name": "a", "path": "/srv/a", "path": "/srv/b"}]', "path"),
                 ("external-apis.json", '[{"name": "b", "name": "c", "address": "h:1", "models": []}]', "name"),
                 ("standin-settings.json", '{"nodes": {}, "nodes": {"add": "n0"}}', "nodes"),
                 ("models.json", '{"schema": 1, "models": {"m": {}, "m": {"backend": "hip"}}}', "m")]
        commands = {name: reads + writes for name, reads, writes in READERS}
        commands["configurations.json"] += [["configs", "rename", "c1", "c3"], ["configs", "default", "c1"]]
        for name, text, twice in files:
            with self.subTest(name=name, twice=twice):
                with open(self.path(name), "w") as f:
                    f.write(text)
                self.refused_each(commands[name], self.path(name), 'holds the name "%s" twice' % twice)
                with open(self.path(name)) as f:
                    self.assertEqual(f.read(), text)
                os.remove(self.path(name))


@contextlib.contextmanager
def in_process(home):
    """The tool's modules in this interpreter, on `home`, its output kept."""
    saved_path, saved_home = list(sys.path), os.environ.get("PIMLAX_DAILY_HOME")
    sys.path.insert(0, NATIVE)
    os.environ["PIMLAX_DAILY_HOME"] = home
    try:
        modules = [importlib.import_module(name) for name in ("standin", "standin_writes")]
        with contextlib.redirect_stdout(io.StringIO()):
            yield modules
    finally:
        sys.path[:] = saved_path
        if saved_home is None:
            os.environ.pop("PIMLAX_DAILY_HOME", None)
        else:
            os.environ["PIMLAX_DAILY_HOME"] = saved_home


def held(lock):
    """Whether another holds the lock file."""
    fd = os.open(lock, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


class HandEdits(StandIn):
    def hand_edit(self, path, name):
        """What a script does: reads the file, adds an entry, writes a new file and renames it over."""
        with open(path) as f:
            store = json.load(f)
        store["configurations"][name] = {"model": "demo-7b", "settings": {}}
        with open(path + ".edit", "w") as f:
            json.dump(store, f)
        os.rename(path + ".edit", path)

    def test_an_entry_added_by_hand_while_the_tool_saves_is_kept(self):
        path = os.path.join(self.home, "configurations.json")
        # Where names can be swapped atomically, and where the file is only looked at before the rename.
        for swapping in (True, False):
            with self.subTest(swapping=swapping):
                with open(path, "w") as f:
                    json.dump({"schema": 1, "configurations": {}}, f)
                with in_process(self.home) as (standin, writes):
                    self.race(path, standin, writes, swapping)

    def race(self, path, standin, writes, swapping):
        # The hand edit lands before one of the steps of a save on the file, chosen at random each
        # time: the read, the new file's making, the swap, and the look at what it displaced.
        steps = [(standin, "read_file"), (tempfile, "mkstemp"), (standin, "swap"), (standin, "same_file")]
        originals = {step: getattr(*step) for step in steps}
        plan, made = {}, set()

        def hooked(step):
            def call(*args, **kwargs):
                # The steps on the list's file and its new sibling, not those on the knobs' file.
                if any("configurations.json" in str(a) for a in (*args, *kwargs.values())):
                    plan["calls"] += 1
                    plan["unlocked"] += not held(path + ".lock")
                    if plan["calls"] == plan["at"]:
                        self.hand_edit(path, plan["name"])
                        made.add(plan["name"])
                if step == (standin, "swap") and not swapping:
                    return None
                return originals[step](*args, **kwargs)
            return call

        rng = random.Random(106)
        try:
            for step in steps:
                setattr(*step, hooked(step))
            for i in range(200):
                plan.update(calls=0, unlocked=0, at=rng.randint(1, 6), name="hand-%d" % i)
                with self.subTest(run=i, at=plan["at"]):
                    code = writes.configs(["save", "tool-%d" % i, "--model", "demo-7b", "--config", CONFIG], None)
                    self.assertEqual(code, 0)
                    # Another run of the tool would have waited for the whole of it.
                    self.assertEqual(plan["unlocked"], 0)
                    with open(path) as f:
                        saved = json.load(f)["configurations"]
                    # Every entry either side added so far.
                    self.assertLessEqual({"tool-%d" % j for j in range(i + 1)} | made, set(saved))
        finally:
            for step, original in originals.items():
                setattr(*step, original)
        # Most saves met an edit (the others' edit came before the read or after the save ended).
        self.assertGreater(len(made), 120)
        self.assertEqual(sorted(n for n in os.listdir(self.home) if n.startswith(".configurations")), [])


class OtherToolsHandEdits(StandIn):
    """The image tool, the bundle tool and the remote servers' list keep a hand edit made between
    their read and their write, as the daily tool does."""

    # (module under the tool's folder, file, the change, the hand edit, what both together hold)
    CASES = [
        ("pimlax_sd_daily", "sd-models.json", lambda m: m.register("checkpoint", "/m/tool.safetensors"),
         lambda v: v.setdefault("lora", []).append("/m/hand.safetensors"),
         lambda v: "/m/tool.safetensors" in v["checkpoint"] and "/m/hand.safetensors" in v.get("lora", [])),
        ("pimlax_bundles", "bundles.json", lambda m: m.main(["install", "--lane", "sd", "--name", "b1", "--by", "t"]),
         lambda v: v.setdefault("installed", []).append({"lane": "llm", "name": "hand", "by": "me"}),
         lambda v: {b["name"] for b in v["installed"]} == {"b1", "hand"}),
        ("pimlax_image", "remote-comfy.json", lambda m: m.remote(["add", "s1", "http://10.0.0.1:8188"]),
         lambda v: v.append({"id": "hand", "url": "http://10.0.0.2:8188"}),
         lambda v: {s["id"] for s in v} == {"kept", "gone", "s1", "hand"}),
        ("pimlax_image", "remote-comfy.json", lambda m: m.remote(["remove", "gone"]),
         lambda v: v.append({"id": "hand", "url": "http://10.0.0.2:8188"}),
         lambda v: {s["id"] for s in v} == {"kept", "hand"}),
    ]

    def test_an_edit_made_between_the_read_and_the_write_is_kept(self):
        starts = {"sd-models.json": {}, "bundles.json": {"installed": [], "active": {}},
                  "remote-comfy.json": [{"id": "kept", "url": "u"}, {"id": "gone", "url": "u"}]}
        folders = [os.path.join(NATIVE, "sdcpp", "comfyui")]
        for name, file, run, edit, holds in self.CASES:
            path = os.path.join(self.home, file)
            with self.subTest(tool=name, file=file), in_process(self.home) as (standin, _):
                with open(path, "w") as f:
                    json.dump(starts[file], f)
                sys.path[:0] = folders
                module = importlib.import_module(name)
                original, edited = standin.read_file, []

                def read_then_edit(read, *args, **kwargs):
                    found = original(read, *args, **kwargs)
                    if read == path and not edited:
                        # A script's write-and-rename lands right after the tool read the file.
                        with open(path) as f:
                            value = json.load(f)
                        edit(value)
                        with open(path + ".edit", "w") as f:
                            json.dump(value, f)
                        os.rename(path + ".edit", path)
                        edited.append(True)
                    return found

                standin.read_file = read_then_edit
                try:
                    self.assertEqual(run(module), 0)
                finally:
                    standin.read_file = original
                self.assertTrue(edited)
                with open(path) as f:
                    value = json.load(f)
                self.assertTrue(holds(value), value)
