"""The store's read commands of the stand-in, its scripted knobs and its selection observation."""

import json
import os
import subprocess
import sys
import time
import unittest

from test_standin import LLM, NATIVE, RUNTIME, StandIn, check_status_document

OBSERVE = os.path.join(NATIVE, "pimlax_selection_observation.py")
GPU_KEYS = ("device_id", "backend", "connection_epoch", "name", "memory_kind", "support")


class ReadCommands(StandIn):
    def read(self, *words, registry=False):
        argv = (["--registry-id", "0x00000000000000ab"] if registry else []) + list(words)
        return self.tool(LLM, *argv, check=0).stdout

    def test_each_read_prints_what_the_application_decodes(self):
        # (words, check of the decoded answer); the last line is the answer.
        cases = [
            (["clients", "--json"], lambda d: self.assertEqual((d["base_url"], d["port"]),
                                                               ("http://127.0.0.1:8080/v1", 8080))),
            (["folders", "--json"], lambda d: self.assertTrue(all({"name", "path"} <= set(f) for f in d) and d)),
            (["apis", "--json"], lambda d: self.assertEqual(d, [])),
            (["comfyui", "--json"], lambda d: self.assertEqual((d["server"]["port"], d["sd_bundle"]),
                                                               (8188, RUNTIME))),
            (["comfyui", "status", "--json"], lambda d: self.assertIsInstance(d["installs"], list)),
            (["configs", "--json"], lambda d: self.assertEqual(d, {"schema": 1, "configurations": {},
                                                                   "defaults": {}})),
            (["gpus", "--json"], lambda d: self.assertTrue(all(isinstance(g.get(k), str)
                                                               for g in d["devices"] for k in GPU_KEYS))),
            (["plan", "--gguf", "/m/x-7b.Q4.gguf", "--json"],
             lambda d: self.assertEqual((d["model"], d["registered"]), ("x-7b.Q4", False))),
            # A file named in another script gets an id the service takes as a plain name, its own.
            (["plan", "--gguf", "/m/日本語モデル.gguf", "--json"],
             lambda d: self.assertRegex(d["model"], r"\Amodel-[0-9a-f]{8}\Z")),
            (["plan", "--gguf", "/m/🦙 llama q4.gguf", "--json"],
             lambda d: self.assertRegex(d["model"], r"\Allama-q4-[0-9a-f]{8}\Z")),
            (["plan", "--gguf", "", "--name", "mine", "--json"],
             lambda d: self.assertEqual((d["model"], d["gguf"]), ("mine", ""))),
        ]
        for words, check in cases:
            for registry in (False, True):
                with self.subTest(words=words, registry=registry):
                    check(json.loads(self.read(*words, registry=registry).splitlines()[-1]))
        # Noise comes before the inventory line.
        self.assertGreater(len(self.read("gpus", "--json").splitlines()), 1)
        rows = [json.loads(line) for line in self.read("models").splitlines()]
        self.assertIn("demo-7b", [r["id"] for r in rows])
        self.assertTrue(all(r["registered"] and isinstance(r["backend"], str) for r in rows))
        self.assertIn("no problems", self.read("doctor"))
        for bad in (["gpus"], ["models", "--json"], ["plan", "--gguf", "x"], ["plan", "--gguf", "x", "--bad", "1",
                                                                              "--json"]):
            with self.subTest(bad=bad):
                self.tool(LLM, *bad, check=2)

    def test_plans_carry_what_the_plan_reader_requires_and_the_homes_gpus(self):
        # The reader needs "split", "model", a whole layer count, settings with a token limit and an
        # inventory whose devices are the GPU list's; the runtime GPU is the one hip "R9700".
        plans = [json.loads(self.read("plan", "demo-7b", "--json")),
                 json.loads(self.read("plan", "--gguf", "/m/x.gguf", "--json").splitlines()[-1])]
        for doc in plans:
            with self.subTest(model=doc["model"]):
                self.assertIs(doc["split"], False)
                self.assertIsInstance(doc["layers"], int)
                self.assertIsInstance(doc["settings"]["default_max_tokens"], int)
                inventory = doc["gpu_inventory"]
                self.assertIs(inventory["executable"], True)
                self.assertEqual(inventory["total_layers"], doc["layers"])
                listed = json.loads(self.read("gpus", "--json").splitlines()[-1])["devices"]
                self.assertEqual(inventory["devices"], listed)
                self.assertEqual([(g["backend"], g["name"]) for g in listed], [("hip", "R9700")])
        # A reconnected GPU shows its new epoch in the list and in every plan read after it.
        gpus = [dict(json.loads(self.read("gpus", "--json").splitlines()[-1])["devices"][0], connection_epoch="2")]
        with open(os.path.join(self.home, "gpus.json"), "w") as f:
            json.dump(gpus, f)
        self.assertEqual(json.loads(self.read("plan", "demo-7b", "--json"))["gpu_inventory"]["devices"], gpus)

    def test_the_gpus_of_the_machine_are_named_as_the_service_names_them(self):
        # A fake machine: an R9700 on bus 3, a display device the runtime cannot run and a bridge.
        host = os.path.join(self.dir, "host")
        devices = {"0000:03:00.0": {"vendor": "0x1002", "device": "0x7551", "class": "0x030000"},
                   "0000:04:00.0": {"vendor": "0x8086", "device": "0x1234", "class": "0x030000"},
                   "0000:00:01.0": {"vendor": "0x1002", "device": "0x7551", "class": "0x060400"}}
        for address, attributes in devices.items():
            os.makedirs(os.path.join(host, "sys/bus/pci/devices", address))
            for name, value in attributes.items():
                with open(os.path.join(host, "sys/bus/pci/devices", address, name), "w") as f:
                    f.write(value + "\n")
        os.makedirs(os.path.join(host, "proc/sys/kernel/random"))
        with open(os.path.join(host, "proc/sys/kernel/random/boot_id"), "w") as f:
            f.write("b00t\n")
        listed = json.loads(self.read("gpus", "--json").splitlines()[-1])["devices"]
        # The registry id of bus 3, device 0, function 0 is 0x0100000300000000.
        self.assertEqual([(g["device_id"], g["connection_epoch"], g["name"]) for g in listed],
                         [("pci:1002:7551:3:0:0", "b00t:72057606922829824", "R9700")])
        self.assertEqual(json.loads(self.read("plan", "demo-7b", "--json"))["gpu_inventory"]["devices"], listed)

    def test_reads_show_what_was_written_and_never_write(self):
        self.tool(LLM, "comfyui", "--json", check=0)
        self.tool(LLM, "clients", "--json", check=0)
        self.assertFalse(os.path.exists(os.path.join(self.home, "standin-settings.json")))
        self.tool(LLM, "clients", "--port", "9000", check=0)
        self.tool(LLM, "comfyui", "--port", "8200", check=0)
        self.assertEqual(json.loads(self.read("clients", "--json"))["base_url"], "http://127.0.0.1:9000/v1")
        self.assertEqual(json.loads(self.read("comfyui", "--json"))["server"]["port"], 8200)
        gpus = [{"device_id": "d1", "backend": "hip", "connection_epoch": "7", "name": "G", "memory_kind": "VRAM",
                 "support": "supported"}]
        with open(os.path.join(self.home, "gpus.json"), "w") as f:
            json.dump(gpus, f)
        self.assertEqual(json.loads(self.read("gpus", "--json").splitlines()[-1])["devices"], gpus)

        config = json.dumps({"settings": {"context_tokens": 512}, "gpus": []})
        self.tool(LLM, "configs", "save", "c1", "--model", "demo-7b", "--config", config, check=0)
        self.tool(LLM, "configs", "default", "c1", check=0)
        listed = self.read("configs", "--json")
        self.assertEqual(len(listed.splitlines()), 1)
        store = json.loads(listed)
        self.assertEqual((store["configurations"]["c1"]["model"], store["defaults"]), ("demo-7b", {"demo-7b": "c1"}))

    def test_status_reports_the_loaded_model_and_a_load_in_flight(self):
        self.tool(LLM, "settings", "demo-7b", "--amd-layers", "30", "--context-tokens", "16384", check=0)
        gpu = {"device_id": "d1", "backend": "hip", "name": "G"}
        self.tool(LLM, "configs", "save", "c1", "--model", "demo-7b", "--config",
                  json.dumps({"settings": {"context_tokens": 16384}, "gpus": [gpu]}), check=0)
        self.knobs({"serve": {"delay": 1}})
        serve = subprocess.Popen([sys.executable, "-B", LLM, "serve", "demo-7b", "--configuration", "c1"],
                                 env=self.env(), cwd=RUNTIME, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        load = None
        while serve.poll() is None and load is None:
            load = check_status_document(self, self.read("status", "--json")).get("load")
        self.assertEqual(serve.wait(timeout=30), 0)
        self.assertEqual((load["stage"], load["model"]), ("loading", "demo-7b"))
        self.track(self.session()["active"])

        doc = check_status_document(self, self.read("status", "--json"))
        self.assertNotIn("load", doc)
        self.assertEqual(doc["limits"]["context_tokens"], 16384)
        self.assertEqual(doc["placement"], {"amd_layers": 30, "validated": True})
        self.assertEqual(doc["settings"]["amd_layers"], 30)
        saved_id = json.loads(self.read("configs", "--json"))["configurations"]["c1"]["id"]
        self.assertEqual(doc["loaded_configuration"],
                         {"name": "c1", "id": saved_id, "model": "demo-7b", "gpus": [gpu], "context_tokens": 16384})
        # Renamed while it runs: the id stays, the status gives the name it has now.
        self.tool(LLM, "configs", "rename", "c1", "c2", check=0)
        loaded = check_status_document(self, self.read("status", "--json"))["loaded_configuration"]
        self.assertEqual((loaded["name"], loaded.get("id")), ("c2", saved_id))

    def test_calibration_show_after_a_run_holds_picks_and_next(self):
        self.knobs({"calibrate": {"duration": 0, "picks": True}})
        self.assertNotIn("recommendations", json.loads(self.read("calibrate", "demo-7b", "--show", "--json")))
        self.tool(LLM, "calibrate", "demo-7b", check=0)
        self.knobs({"calibrate": {}})
        self.assertNotIn("next", json.loads(self.read("calibrate", "demo-7b", "--show", "--json")))
        self.knobs({"calibrate": {"picks": True}})
        shown = json.loads(self.read("calibrate", "demo-7b", "--show", "--json"))
        self.assertTrue(all(isinstance(p["amd_layers"], int) for p in shown["recommendations"].values()))
        self.assertTrue(shown["next"] and all(isinstance(n, int) for n in shown["next"]))


class ScriptedKnobs(StandIn):
    def test_a_sequence_answers_each_run_in_turn_and_repeats_its_last(self):
        scripted = '{"health": "healthy", "model": "x"}\n'
        self.knobs({"status": {"sequence": [{"exit": 1}, {"output": scripted, "exit": 3}, {"output": "boom"}]},
                    "clients": {"sequence": [{"output": "not json"}, {}]}})
        self.tool(LLM, "status", "--json", check=1)
        self.assertEqual(self.tool(LLM, "status", "--json", check=3).stdout, scripted)
        for _ in range(2):
            self.assertEqual(self.tool(LLM, "status", "--json", check=0).stdout, "boom")
        # Commands count their runs apart.
        self.assertEqual(self.read_clients(), "not json")
        self.assertIn("base_url", self.read_clients())

    def read_clients(self):
        return self.tool(LLM, "clients", "--json", check=0).stdout

    def test_scripted_output_replaces_a_write_and_keeps_its_exit(self):
        self.knobs({"settings": {"output": "nope\n", "exit": 5}})
        proc = self.tool(LLM, "settings", "demo-7b", "--amd-layers", "4", check=5)
        self.assertEqual(proc.stdout, "nope\n")
        self.assertFalse(os.path.exists(os.path.join(self.home, "settings.json")))

    def test_a_full_disk_fails_the_write_with_its_error_and_leaves_the_reads_answering(self):
        self.tool(LLM, "clients", "--port", "9000", check=0)
        self.knobs({"clients": {"no_space": True}})
        proc = self.tool(LLM, "clients", "--port", "9093", check=1)
        self.assertEqual(proc.stderr, "%s: No space left on device\n" % os.path.join(self.home, "standin-settings.json"))
        self.assertEqual(json.loads(self.read_clients())["port"], 9000)
        self.assertEqual([n for n in os.listdir(self.home) if n.startswith(".standin-settings")], [])


class SelectionObservation(StandIn):
    def observe(self, check=0, **env):
        proc = self.tool(OBSERVE, "--registry-id", "0x00000000000000a1", env=self.env(**env), check=check)
        return json.loads(proc.stdout) if check == 0 else proc

    def test_answers_for_its_home_and_logs_its_start(self):
        log = os.path.join(self.dir, "standin.log")
        self.assertEqual(self.observe(PIMLAX_STANDIN_LOG=log),
                         {"schema": 1, "registry_id": "0x00000000000000a1", "controller_home": self.home,
                          "selection_rebind_allowed": True})
        with open(log) as f:
            start = json.loads(f.read().split(": ", 1)[1])
        self.assertEqual((start["entry"], start["env"]["PIMLAX_DAILY_HOME"]),
                         ("pimlax_selection_observation", self.home))

        # A live owner of the home's own lane keeps the selection where it is.
        with open(os.path.join(self.home, "session.json"), "w") as f:
            json.dump({"active": {"model": "m", "owner_pid": os.getpid()}}, f)
        self.assertFalse(self.observe()["selection_rebind_allowed"])
        self.knobs({"pimlax_selection_observation": {"selection_rebind_allowed": True}})
        self.assertTrue(self.observe()["selection_rebind_allowed"])
        self.knobs({"pimlax_selection_observation": {"exit": 1}})
        self.observe(check=1)
        self.tool(OBSERVE, check=2)


if __name__ == "__main__":
    unittest.main()
