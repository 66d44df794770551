"""The tool's files as the user may leave them: what is no regular file, too large, not JSON or holds a
name twice is refused in one line naming it."""

import json
import os
import socket

from test_standin import StandIn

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
