"""The image-tool and package-tool stand-ins the store runs."""

import json
import os

from test_standin import LLM, NATIVE, SD, StandIn

IMAGE = os.path.join(NATIVE, "sdcpp", "comfyui", "pimlax_image.py")
PIP = os.path.join(NATIVE, "torch", "pimlax_comfy_pip.py")


class ImageTool(StandIn):
    def setUp(self):
        super().setUp()
        # A bundle of the test's own, reached through a link to the script.
        self.bundle = os.path.join(self.dir, "sdbundle")
        os.makedirs(os.path.join(self.bundle, "native-hip", "sdcpp", "comfyui"))
        self.script = os.path.join(self.bundle, "native-hip", "sdcpp", "comfyui", "pimlax_image.py")
        os.symlink(IMAGE, self.script)

    def image(self, *words, check=0, home=False):
        env = self.env()
        if not home:
            env.pop("PIMLAX_DAILY_HOME")
            env.pop("ZUNOR_DAILY_HOME")
        return self.tool(self.script, *words, env=env, check=check).stdout

    def bundle_knobs(self, value):
        with open(os.path.join(self.bundle, "standin-knobs.json"), "w") as f:
            json.dump(value, f)

    def test_commands_need_a_language_first_and_answer_one_line(self):
        cases = [
            (["--lang", "ja", "status", "--json"], {"phase": "idle", "busy": False}),
            (["--lang", "zh-Hans", "unregistered", "--json"], {"files": []}),
            (["--lang", "en", "metal", "start"], {"ok": True, "message": "metal start"}),
            (["--lang", "en", "metal", "stop"], {"ok": True, "message": "metal stop"}),
            (["--lang", "ja", "remote", "status"], {"servers": []}),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(json.loads(self.image(*words).splitlines()[-1]), expected)
        for bad in (["status", "--json"], ["--lang", "fr", "status", "--json"], ["--lang", "ja", "status"],
                    ["--lang", "ja", "remote", "add", "x"], ["--lang", "ja", "remote", "add", "x", "u", "--bad", "1"]):
            with self.subTest(bad=bad):
                self.image(*bad, check=2)

    def test_status_names_the_lane_that_holds_the_gpu_and_the_load_leaves_its_evidence(self):
        # The application runs the tool with ZUNOR_DAILY_HOME only.
        env = dict(self.env(), PIMLAX_DAILY_HOME="")

        def phase():
            return json.loads(self.tool(self.script, "--lang", "en", "status", "--json", env=env,
                                        check=0).stdout.splitlines()[-1])

        self.assertEqual(phase(), {"phase": "idle", "busy": False})
        for script, words, session, expected, layers in (
                (SD, ["serve"], "sd-session.json", {"phase": "sd", "busy": False}, False),
                (LLM, ["serve", "demo-7b"], "session.json", {"phase": "idle", "busy": False}, True)):
            with self.subTest(session=session):
                self.tool(script, *words, check=0)
                active = self.track(self.session(session)["active"])
                self.assertEqual(phase(), expected)
                # What the service's admission reads: the evidence directory and what the load occupies.
                with open(os.path.join(active["evidence"], "model-record.json")) as f:
                    self.assertEqual("amd_layers" in json.load(f)["layout"], layers)
                self.assertEqual(active["evidence"], os.path.join(self.home, "evidence", active["tag"]))
                self.tool(script, "stop", check=0)
                self.assertEqual(phase(), {"phase": "idle", "busy": False})

    def test_status_is_scripted_read_by_read_from_the_bundle(self):
        self.bundle_knobs({"status": {"sequence": [{"output": '{"phase": "llm"}\n'},
                                                   {"output": '{"phase": "llm"}\n'},
                                                   {"output": '{"phase": "idle"}\n'}]}})
        phases = [json.loads(self.image("--lang", "ja", "status", "--json"))["phase"] for _ in range(4)]
        self.assertEqual(phases, ["llm", "llm", "idle", "idle"])

    def test_remote_servers_are_kept_in_the_daily_home(self):
        self.image("--lang", "ja", "remote", "add", "lan1", "http://h:8188", "--name", "LAN", home=True)
        self.image("--lang", "ja", "remote", "add", "lan2", "http://g:8188", "--auth-env", "TOKEN", home=True)
        servers = json.loads(self.image("--lang", "ja", "remote", "status", home=True))["servers"]
        self.assertEqual([(s["id"], s["name"], s["url"], s["auth_env"]) for s in servers],
                         [("lan1", "LAN", "http://h:8188", None), ("lan2", "lan2", "http://g:8188", "TOKEN")])
        self.image("--lang", "ja", "remote", "remove", "lan1", home=True)
        servers = json.loads(self.image("--lang", "ja", "remote", "status", home=True))["servers"]
        self.assertEqual([s["id"] for s in servers], ["lan2"])
        self.assertTrue(os.path.exists(os.path.join(self.home, "remote-comfy.json")))
        self.assertFalse(os.path.exists(os.path.join(self.bundle, "remote-comfy.json")))


class PackageTool(StandIn):
    def test_prints_one_result_line_with_the_target_it_was_given(self):
        for words, target in ((["--recommended", "--json"], None),
                              (["--recommended", "--json", "--target", "/d/python-packages"], "/d/python-packages")):
            with self.subTest(words=words):
                result = json.loads(self.tool(PIP, *words, check=0).stdout.splitlines()[-1])
                self.assertEqual((result["status"], result["target"]), ("ok", target))
                self.assertTrue(result["installed"])
        self.tool(PIP, "--json", check=2)
        self.knobs({"pimlax_comfy_pip install": {"output": "no result\n", "exit": 1}})
        self.assertEqual(self.tool(PIP, "--recommended", "--json", check=1).stdout, "no result\n")


if __name__ == "__main__":
    import unittest
    unittest.main()
