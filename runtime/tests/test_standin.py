"""Checks that the stand-in runtime answers as the service and the application read it."""

import contextlib
import fcntl
import importlib.machinery
import importlib.util
import io
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

RUNTIME = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NATIVE = os.path.join(RUNTIME, "native-hip")
LLM = os.path.join(NATIVE, "pimlax_daily.py")
SD = os.path.join(NATIVE, "pimlax_sd_daily.py")
TORCH = os.path.join(NATIVE, "torch", "pimlax_torch_daily.py")
LAUNCH = os.path.join(NATIVE, "bin", "pimlax-launch")
MAKE_HOME = os.path.join(RUNTIME, "make-home")
TOOL_PATH = "/usr/bin:/bin:/usr/sbin:/sbin"

NUMBER = (int, float)
# Typed keys of the status object as the application's status record reads
# them: (holder, key) -> accepted types. A key of another type would silently
# read as absent there, so the stand-in must never produce one.
STATUS_TYPES = {
    (None, "health"): str, (None, "execution_mode"): str, (None, "operation"): str,
    (None, "problems"): list, (None, "model"): str, (None, "api"): str,
    (None, "loaded_configuration"): dict, (None, "last_error"): str, (None, "host"): str,
    (None, "last_unload"): dict, (None, "metal"): dict, (None, "owner"): dict,
    ("metal", "state"): str, ("metal", "model"): str, ("metal", "api"): str,
    ("owner", "state"): str, ("owner", "pid"): NUMBER,
    ("last_unload", "model"): str, ("last_unload", "unloaded_at"): str, ("last_unload", "tag"): str,
    ("last_unload", "unload"): dict,
    (None, "limits"): dict, (None, "placement"): dict, (None, "settings"): dict, (None, "load"): dict,
    ("limits", "context_tokens"): NUMBER, ("limits", "max_tokens"): NUMBER, ("placement", "amd_layers"): NUMBER,
    ("placement", "validated"): bool, ("settings", "amd_layers"): NUMBER, ("settings", "speculative_mode"): str,
    ("load", "stage"): str, ("load", "model"): str, ("load", "elapsed_s"): NUMBER,
    ("loaded_configuration", "name"): str, ("loaded_configuration", "model"): str,
    ("loaded_configuration", "gpus"): list,
}
# Runs the tool's words in one interpreter, each as its own run (code, output, errors): a table of
# runs costs one start, and a run that hangs ends the whole at the time-out.
EACH = r"""
import contextlib, io, json, sys
sys.path.insert(0, sys.argv[1])
import pimlax_daily, standin
results = []
for words in json.loads(sys.argv[2]):
    out, err = io.StringIO(), io.StringIO()
    sys.argv = [pimlax_daily.__file__] + words
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            standin.run(pimlax_daily.ENTRY, pimlax_daily.main)
        except SystemExit as end:
            code = end.code
    results.append([code, out.getvalue(), err.getvalue()])
print(json.dumps(results))
"""
NATIVE_PHASE_WORDS = {"healthy", "loading", "stopping", "stopped", "busy", "RECOVERY REQUIRED", "degraded"}
METAL_HEALTH = {"busy", "healthy", "stopped", "loading", "unknown", "recovery-required"}
BROKER_REQUEST = b'{"op": "status", "include_events": false}\n'
# The table of configuration names that the service's and the application's checks follow too.
CONFIGURATION_NAMES = os.path.join(os.path.dirname(RUNTIME), "service", "tests", "fixtures",
                                   "configuration_names.json")


def check_status_document(test, text, metal_only=False):
    """Decodes `text` the way the status record does, strictly typed."""
    doc = json.loads(text)
    test.assertIsInstance(doc, dict)
    test.assertIsInstance(doc.get("health"), str)
    for (holder, key), kind in STATUS_TYPES.items():
        scope = doc if holder is None else doc.get(holder)
        if isinstance(scope, dict) and scope.get(key) is not None:
            test.assertIsInstance(scope[key], kind, "%s.%s" % (holder, key))
    test.assertTrue(all(isinstance(p, str) for p in doc.get("problems", [])))
    if metal_only:
        # What the service's Metal-only observation requires.
        test.assertEqual(doc["execution_mode"], "metal-only")
        test.assertEqual(doc["backend"], "metal")
        test.assertIsNone(doc.get("owner"))
        test.assertIn(doc["health"], METAL_HEALTH)
    else:
        test.assertIn(doc["health"], NATIVE_PHASE_WORDS)
    return doc


def broker_status(path):
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(5)
        s.connect(path)
        s.sendall(BROKER_REQUEST)
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    return json.loads(reply)


def gone(pid, wait=10):
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except OSError:
            return True
        time.sleep(0.05)
    return False


_make_home = None


def make_home(*argv):
    """Runs make-home's main in this interpreter: the same files as the command, without a new
    interpreter's start for every test, which costs more than most tests' own runs."""
    global _make_home
    if _make_home is None:
        loader = importlib.machinery.SourceFileLoader("make_home", MAKE_HOME)
        _make_home = importlib.util.module_from_spec(importlib.util.spec_from_loader("make_home", loader))
        loader.exec_module(_make_home)
    saved = sys.argv
    sys.argv = [MAKE_HOME, *argv]
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            code = _make_home.main()
    finally:
        sys.argv = saved
    if code:
        raise AssertionError("make-home %s: exit %s" % (" ".join(argv), code))


class StandIn(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="standin-test-")
        self.home = os.path.join(self.dir, "home")
        self.tmp = os.path.join(self.dir, "tmp")  # where the GPU ownership markers go
        self.owners = []
        self.make_home()

    def tearDown(self):
        for pid in self.owners:
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)

    def make_home(self, *options):
        make_home(self.home, *options)

    def knobs(self, value):
        with open(os.path.join(self.home, "standin-knobs.json"), "w") as f:
            json.dump(value, f)

    def env(self, **extra):
        # An empty machine unless a test builds one: the GPUs never come from the host's own /sys.
        env = dict(os.environ, PIMLAX_DAILY_HOME=self.home, ZUNOR_DAILY_HOME=self.home, PATH=TOOL_PATH,
                   ZUNOR_TMP_ROOT=self.tmp, ZUNOR_HOST_ROOT=os.path.join(self.dir, "host"))
        env.pop("PIMLAX_REGISTRY_ID", None)
        env.pop("PIMLAX_STANDIN_LOG", None)
        env.update(extra)
        return env

    def tool(self, script, *words, env=None, check=None):
        proc = subprocess.run([sys.executable, "-B", script, *words], env=env or self.env(), cwd=RUNTIME,
                              capture_output=True, text=True, timeout=60)
        if check is not None:
            self.assertEqual(proc.returncode, check, proc.stderr)
        return proc

    def runs(self, argvs):
        proc = subprocess.run([sys.executable, "-B", "-c", EACH, NATIVE, json.dumps(argvs)], env=self.env(),
                              cwd=RUNTIME, capture_output=True, text=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return json.loads(proc.stdout)

    def session(self, name="session.json", scope=None):
        with open(os.path.join(scope or self.home, name)) as f:
            value = json.load(f)
        # What the service's session reader insists on.
        self.assertIsInstance(value, dict)
        for key in ("active", "last_unloaded"):
            self.assertTrue(value.get(key) is None or isinstance(value[key], dict), key)
        return value

    def track(self, active):
        self.owners.append(active["owner_pid"])
        return active


class Status(StandIn):
    def test_stopped_home_reports_stopped_with_exit_0(self):
        proc = self.tool(LLM, "status", "--json", check=0)
        doc = check_status_document(self, proc.stdout)
        self.assertEqual(doc["health"], "stopped")
        self.assertEqual(doc["problems"], [])

    def test_last_error_reports_recovery_with_exit_3(self):
        with open(os.path.join(self.home, "session.json"), "w") as f:
            json.dump({"active": None, "last_error": "owner frozen"}, f)
        doc = check_status_document(self, self.tool(LLM, "status", "--json", check=3).stdout)
        self.assertEqual((doc["health"], doc["problems"]), ("RECOVERY REQUIRED", ["owner frozen"]))

    def test_metal_only_home_reports_the_metal_document(self):
        self.make_home("--metal-only")
        doc = check_status_document(self, self.tool(LLM, "status", "--json", check=0).stdout, metal_only=True)
        self.assertEqual(doc["health"], "stopped")
        with open(os.path.join(self.home, "metal-session.json"), "w") as f:
            json.dump({"last_error": "Metal server crashed"}, f)
        doc = check_status_document(self, self.tool(LLM, "status", "--json", check=3).stdout, metal_only=True)
        self.assertEqual(doc["health"], "recovery-required")

    def test_knobs_make_status_fail_on_purpose(self):
        cases = [
            ({"health": "loading", "problems": ["warming up"]}, 3, "loading"),
            ({"exit": 3, "health": "healthy"}, 3, "healthy"),
            ({"exit": 1}, 1, None),
            ({"signal": 9}, -9, None),
        ]
        for knob, code, health in cases:
            with self.subTest(knob=knob):
                self.knobs({"status": knob})
                proc = self.tool(LLM, "status", "--json", check=code)
                if health is None:
                    self.assertEqual(proc.stdout, "")
                else:
                    self.assertEqual(check_status_document(self, proc.stdout)["health"], health)

    def test_metal_status_reports_the_metal_session(self):
        doc = json.loads(self.tool(LLM, "metal", "status", "--json", check=0).stdout)
        self.assertEqual(doc, {"state": "stopped", "model": None, "api": None})
        with open(os.path.join(self.home, "metal-session.json"), "w") as f:
            json.dump({"active": {"model": "m", "url": "http://127.0.0.1:1/v1"}}, f)
        doc = json.loads(self.tool(LLM, "metal", "status", "--json", check=0).stdout)
        self.assertEqual(doc, {"state": "running", "model": "m", "api": "http://127.0.0.1:1/v1"})
        self.knobs({"metal": {"exit": 1}})
        self.tool(LLM, "metal", "status", "--json", check=1)

    def test_run_log_counts_every_run(self):
        self.knobs({"run_log": "runs.jsonl"})
        self.tool(LLM, "status", "--json", check=0)
        self.tool(LLM, "status", "--json", check=0)
        with open(os.path.join(self.home, "runs.jsonl")) as f:
            runs = [json.loads(line) for line in f]
        self.assertEqual([r["argv"][1:] for r in runs], [["status", "--json"]] * 2)


class Lifecycle(StandIn):
    def test_serve_then_stop_leaves_the_session_files_the_service_reads(self):
        self.tool(LLM, "serve", "demo-7b", "--configuration", "c0ffee", check=0)
        active = self.track(self.session()["active"])
        self.assertEqual(active["model"], "demo-7b")
        self.assertEqual(active["configuration"], {"name": "c0ffee"})
        self.assertIsNone(active["registry_id"])
        self.assertEqual(active["owner_pid"], active["http_pid"])
        self.assertEqual(broker_status(active["socket"])["state"], "ready")
        with urllib.request.urlopen(active["url"] + "/models", timeout=5) as reply:
            self.assertEqual([m["id"] for m in json.load(reply)["data"]], ["demo-7b"])
        doc = check_status_document(self, self.tool(LLM, "status", "--json", check=0).stdout)
        self.assertEqual((doc["health"], doc["model"], doc["owner"]["state"]), ("healthy", "demo-7b", "ready"))

        self.tool(LLM, "stop", check=0)
        session = self.session()
        self.assertIsNone(session["active"])
        self.assertIsNone(session["last_error"])
        unloaded = session["last_unloaded"]
        self.assertEqual((unloaded["tag"], unloaded["socket"]), (active["tag"], active["socket"]))
        self.assertTrue(gone(active["owner_pid"]))
        # Outside the Intel family an unload reads as complete only when it names at least one
        # step and every step is the boolean true; a clean stop must read so.
        unload = check_status_document(self, self.tool(LLM, "status", "--json", check=0).stdout)["last_unload"]
        self.assertNotIn("intel", json.dumps(unload["unload"]))
        self.assertTrue(unload["unload"])
        self.assertEqual({k: v for k, v in unload["unload"].items() if v is not True}, {})
        self.assertFalse(os.path.exists(active["socket"]))

    def test_a_serve_after_a_power_cycle_retires_the_owner_it_lost_and_claims_the_directory(self):
        self.tool(LLM, "serve", "demo-7b", check=0)
        lost = self.track(self.session()["active"])
        self.assertNotIn("retired", self.session())
        os.kill(lost["owner_pid"], signal.SIGKILL)  # the power cycle took it down
        self.assertTrue(gone(lost["owner_pid"]))
        cycle = os.path.join(self.dir, "cycle")
        os.makedirs(cycle)

        self.tool(LLM, "serve", "demo-7b", "--after-gpu-power-cycle", cycle, check=0)
        session = self.session()
        active = self.track(session["active"])
        self.assertNotEqual(active["tag"], lost["tag"])
        self.assertEqual(session["retired"]["active"], lost)
        self.assertEqual(session["retired"]["reason"], "gpu-power-cycle")
        with open(os.path.join(cycle, "new-owner.started.json")) as f:
            started = json.load(f)
        self.assertEqual((started["tag"], started["owner_pid"]), (active["tag"], active["owner_pid"]))

    def markers(self):
        """The tmp root's markers: name -> (mode, words)."""
        found = {}
        for name in sorted(os.listdir(self.tmp)) if os.path.isdir(self.tmp) else []:
            path = os.path.join(self.tmp, name)
            with open(path) as f:
                found[name] = (os.lstat(path).st_mode & 0o7777, f.read().split())
        return found

    def test_a_loaded_owner_holds_the_gpu_marker_that_names_it(self):
        cases = [([], None, "pemkora-gpu.lock", []),
                 (["--registry-id", "0xAB"], "00000000000000ab", "pimlax-device.lock.00000000000000ab",
                  ["registry_id=0x00000000000000ab"])]
        for flag, device, name, token in cases:
            with self.subTest(marker=name):
                scope = self.home if device is None else os.path.join(self.home, "devices", device)
                self.tool(LLM, *flag, "serve", "demo-7b", check=0)
                active = self.track(self.session(scope=scope)["active"])
                self.assertEqual(self.markers(), {name: (0o600, [str(active["owner_pid"]), active["tag"], *token])})
                self.tool(LLM, *flag, "stop", check=0)
                self.assertEqual(self.markers(), {})

        # An image model holds no GPU marker; an owner that is killed leaves its marker behind.
        self.tool(SD, "serve-qwen21", check=0)
        self.track(self.session("sd-session.json")["active"])
        self.assertEqual(self.markers(), {})
        self.tool(LLM, "serve", "demo-7b", check=0)
        active = self.track(self.session()["active"])
        os.kill(active["owner_pid"], signal.SIGKILL)
        self.assertTrue(gone(active["owner_pid"]))
        self.assertEqual(list(self.markers()), ["pemkora-gpu.lock"])
        # The owner of a later load takes it over.
        self.tool(LLM, "serve", "demo-7b", check=0)
        owner = self.track(self.session()["active"])["owner_pid"]
        self.assertEqual(self.markers()["pemkora-gpu.lock"][1][0], str(owner))

    def test_a_resident_stop_leaves_the_owner_unloaded_for_a_warm_reload_to_claim(self):
        self.knobs({"stop": {"resident": True}})
        self.tool(LLM, "serve", "demo-7b", check=0)
        first = self.track(self.session()["active"])
        self.tool(LLM, "stop", check=0)
        self.assertEqual(self.session()["last_unloaded"]["socket"], first["socket"])
        self.assertEqual(broker_status(first["socket"])["state"], "unloaded")
        self.assertEqual(self.markers(), {})
        claim = os.path.join(os.path.dirname(first["socket"]), "warm-reload.claim")
        self.assertFalse(os.path.exists(claim))

        # The next load claims the state directory the resident owner keeps,
        # and leaves the owner to whoever retires it.
        self.tool(LLM, "serve", "demo-7b", check=0)
        second = self.track(self.session()["active"])
        with open(claim) as f:
            self.assertEqual(json.load(f)["source_tag"], first["tag"])
        self.assertEqual(broker_status(first["socket"])["state"], "unloaded")
        os.kill(first["owner_pid"], signal.SIGINT)
        self.assertTrue(gone(first["owner_pid"]))
        self.assertFalse(os.path.exists(os.path.dirname(first["socket"])))
        self.assertEqual(self.markers()["pemkora-gpu.lock"][1][:2], [str(second["owner_pid"]), second["tag"]])

        # A load that fails after its claim still leaves the claim.
        self.tool(LLM, "stop", check=0)
        self.knobs({"stop": {"resident": True}, "serve": {"exit": 1}})
        self.tool(LLM, "serve", "demo-7b", check=1)
        self.assertTrue(os.path.exists(os.path.join(os.path.dirname(second["socket"]), "warm-reload.claim")))

    def test_without_resident_the_stopped_owner_leaves_nothing_to_claim(self):
        self.tool(LLM, "serve", "demo-7b", check=0)
        first = self.track(self.session()["active"])
        self.tool(LLM, "stop", check=0)
        self.tool(LLM, "serve", "demo-7b", check=0)
        self.track(self.session()["active"])
        self.assertFalse(os.path.exists(os.path.dirname(first["socket"])))

    def test_lane_work_holds_op_lock_and_survives_the_services_probe(self):
        # The stop follows a serve, so a lock file that showed the previous
        # word while held would be seen here as "serve".
        self.knobs({"serve": {"delay": 1.5}, "stop": {"delay": 1.5}})
        lock = os.path.join(self.home, "op.lock")
        for argv, word in ((["serve", "demo-7b"], "serve"), (["stop"], "stop")):
            proc = subprocess.Popen([sys.executable, "-B", LLM] + argv, env=self.env(), cwd=RUNTIME,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            seen = set()
            while proc.poll() is None:
                # The service's probe: exclusive, non-blocking, read-only, never creating.
                try:
                    fd = os.open(lock, os.O_RDONLY)
                except FileNotFoundError:
                    continue
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    fcntl.flock(fd, fcntl.LOCK_UN)
                except BlockingIOError:
                    words = os.read(fd, 4096).split()
                    seen.add(words[0].decode() if words else "serve")
                finally:
                    os.close(fd)
            proc.communicate()
            self.assertEqual(proc.returncode, 0)
            self.assertEqual(seen, {word})
            if word == "serve":
                self.track(self.session()["active"])
        self.assertEqual(sorted(os.listdir(self.home)).count("op.lock"), 1)
        self.assertFalse([n for n in os.listdir(self.home) if n.startswith(".op.lock.")])

    def test_selected_provider_uses_its_per_device_home(self):
        scope = os.path.join(self.home, "devices", "00000000000000ff")
        self.tool(LLM, "--registry-id", "0xFF", "serve", "demo-7b", check=0)
        session = self.session(scope=scope)
        active = self.track(session["active"])
        self.assertEqual((session["registry_id"], active["registry_id"]), ("0x00000000000000ff",) * 2)
        self.assertFalse(os.path.exists(os.path.join(self.home, "session.json")))
        # The sd tool takes the flag at the end, or the provider from the environment.
        self.tool(SD, "stop", env=self.env(PIMLAX_REGISTRY_ID="255"), check=0)
        self.tool(LLM, "--registry-id", "0xff", "stop", check=0)
        self.assertEqual(self.session(scope=scope)["last_unloaded"]["registry_id"], "0x00000000000000ff")

    def test_knobs_make_serve_fail_on_purpose(self):
        cases = [
            ({"exit": 7}, 7, None),
            ({"competing": "4242 [render-worker]"}, 1, "potential competing GPU process: 4242 [render-worker]\n"),
        ]
        for knob, code, stdout in cases:
            with self.subTest(knob=knob):
                self.knobs({"serve": knob})
                proc = self.tool(LLM, "serve", "demo-7b", check=code)
                if stdout:
                    self.assertEqual(proc.stdout, stdout)
                self.assertFalse(os.path.exists(os.path.join(self.home, "session.json")))

    def test_image_and_torch_lanes_keep_their_own_sessions(self):
        self.tool(SD, "serve-qwen21", check=0)
        sd = self.track(self.session("sd-session.json")["active"])
        self.assertEqual(sd["model"], "qwen-image")
        self.tool(SD, "stop", check=0)
        self.assertEqual(self.session("sd-session.json")["last_unloaded"]["tag"], sd["tag"])

        log = os.path.join(self.dir, "standin.log")
        torch_env = self.env(PIMLAX_TORCH_BUNDLE=RUNTIME, PIMLAX_STANDIN_LOG=log)
        self.tool(TORCH, "comfy", "start", env=torch_env, check=0)
        with open(log) as f:
            logged = json.loads(f.readline().split(": ", 1)[1])
        self.assertEqual(logged["env"]["PIMLAX_TORCH_BUNDLE"], RUNTIME)
        comfy = self.session("torch-session.json")["comfy"]
        self.owners.append(comfy["owner_pid"])
        self.tool(TORCH, "comfy", "stop", env=torch_env, check=0)
        self.assertIsNone(self.session("torch-session.json")["comfy"])
        self.assertTrue(gone(comfy["owner_pid"]))

    def test_vllm_start_is_the_second_stage_on_the_torch_lane(self):
        hf = os.path.join(self.dir, "hf")
        os.makedirs(hf)
        gguf = os.path.join(self.dir, "m.gguf")
        open(gguf, "w").close()
        words = ["vllm", "start", "--hf-dir", hf, "--gguf", gguf, "--model-id", "vendor/m", "--context", "8192"]
        env = self.env(PIMLAX_TORCH_BUNDLE=RUNTIME)
        refused = self.tool(TORCH, *words, env=env, check=1)
        self.assertIn("first stage", refused.stderr)
        for bad in (words[:-2], words + ["--context", "1"], words[:-1] + ["8k"], words[:3] + ["hf"] + words[4:]):
            self.tool(TORCH, *bad, env=env, check=2)

        self.tool(TORCH, "serve", env=env, check=0)
        active = self.track(self.session("torch-session.json")["active"])
        self.tool(TORCH, *words, "--registry-id", "0x00000000000000aa", env=env, check=1)
        self.tool(TORCH, *words, env=env, check=0)
        vllm = self.session("torch-session.json")["vllm"]
        self.assertEqual((vllm["model_id"], vllm["url"], vllm["context"]), ("vendor/m", active["url"], 8192))
        self.assertTrue(vllm["request_id"])
        self.tool(TORCH, "stop", env=env, check=0)
        self.assertIsNone(self.session("torch-session.json")["vllm"])
        self.assertTrue(gone(active["owner_pid"]))

    def test_a_stop_ends_every_owner_its_lane_started(self):
        # A load whose session was lost (a load cut short) leaves an owner no session names; the next
        # load on the same lane another. One stop of the lane ends both; another lane's owner stays.
        self.tool(SD, "serve", check=0)
        lost = self.track(self.session("sd-session.json")["active"])
        with open(os.path.join(self.home, "sd-session.json"), "w") as f:
            json.dump({"active": None}, f)
        self.tool(SD, "serve", check=0)
        named = self.track(self.session("sd-session.json")["active"])
        self.tool(LLM, "serve", "demo-7b", check=0)
        other = self.track(self.session()["active"])
        self.tool(SD, "stop", check=0)
        self.assertTrue(gone(lost["owner_pid"]) and gone(named["owner_pid"]))
        self.assertFalse(gone(other["owner_pid"], wait=0))
        self.tool(LLM, "stop", check=0)
        self.assertTrue(gone(other["owner_pid"]))

    def test_stop_without_an_owner_succeeds(self):
        self.tool(LLM, "stop", check=0)
        self.assertFalse(os.path.exists(os.path.join(self.home, "session.json")))


class Launcher(StandIn):
    def launch(self, *words, env):
        return subprocess.run([LAUNCH, *words], env=env, cwd=RUNTIME, capture_output=True, text=True, timeout=60)

    def test_capability_answer_with_a_cleared_environment(self):
        log = os.path.join(self.dir, "standin.log")
        proc = self.launch("device-selection-capability", env={"PATH": TOOL_PATH, "LC_ALL": "C",
                                                                "PIMLAX_STANDIN_LOG": log})
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(json.loads(proc.stdout), {"schema": 1, "provider_kind": "IOPCIDevice"})
        with open(log) as f:
            logged = json.loads(f.readline().split(": ", 1)[1])
        self.assertEqual(logged["argv"][1:], ["device-selection-capability"])
        self.assertEqual((logged["env"]["PATH"], logged["env"]["LC_ALL"]), (TOOL_PATH, "C"))

    def test_daily_plan_falls_back_unless_told_otherwise(self):
        self.assertEqual(self.launch("daily-plan", "demo-7b", env=self.env()).returncode, 1)
        self.knobs({"daily-plan": {"exit": 0}})
        self.assertEqual(self.launch("daily-plan", "demo-7b", "--shared-api", env=self.env()).returncode, 0)

    def test_native_serve_is_marked_native(self):
        proc = self.launch("daily-serve", "demo-7b", env=self.env())
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(self.track(self.session()["active"])["native_http"])
        self.assertEqual(self.launch("daily-stop", env=self.env()).returncode, 0)


class Home(StandIn):
    def load(self, *parts):
        with open(os.path.join(*parts)) as f:
            return json.load(f)

    def test_native_home_passes_the_catalogue_rules(self):
        config = self.load(self.home, "config.json")
        self.assertEqual(config["schema"], 1)
        self.assertIsInstance(config["bundle"], str)
        self.assertIsInstance(config["host_profile"], str)
        self.assertNotIn("family", config)
        self.assertEqual(self.load(config["host_profile"])["dext_bundle_id"], "amdgpu")
        bundle_models = self.load(config["bundle"], "native-hip", "pimlax-models.json")
        self.assertEqual(bundle_models["schema"], 1)
        self.assertTrue(bundle_models["models"])
        self.assertEqual(self.load(self.home, "sd-config.json")["schema"], 1)

    def test_metal_only_home_lists_metal_models_only(self):
        self.make_home("--metal-only", "--model", "metal-7b")
        config = self.load(self.home, "config.json")
        self.assertEqual(config["execution_mode"], "metal-only")
        self.assertTrue(os.path.isabs(config["bundle"]))
        for key in ("host_profile", "family", "device_selection"):
            self.assertIsNone(config.get(key))
        self.assertEqual(self.load(config["bundle"], "native-hip", "pimlax-models.json")["models"], {})
        self.assertEqual(self.load(self.home, "models.json")["models"], {"metal-7b": {"backend": "metal"}})
        script = os.path.join(config["bundle"], "native-hip", "pimlax_daily.py")
        self.assertTrue(os.path.isfile(script) and not os.path.islink(script))


class InitMetal(StandIn):
    def setUp(self):
        super().setUp()
        self.new_home = os.path.join(self.dir, "new-home")
        os.makedirs(self.new_home)

    def init_metal(self, bundle=RUNTIME, **env):
        return self.tool(LLM, "init-metal", "--bundle", bundle, env=self.env(PIMLAX_DAILY_HOME=self.new_home, **env))

    def load(self, name):
        with open(os.path.join(self.new_home, name)) as f:
            return json.load(f)

    def test_writes_a_metal_only_home_of_the_bundle(self):
        proc = self.init_metal()
        self.assertEqual(proc.returncode, 0, proc.stderr)
        config = self.load("config.json")
        self.assertEqual((config["bundle"], config["execution_mode"]), (RUNTIME, "metal-only"))
        self.assertEqual(self.load("models.json")["models"], {"metal-demo": {"backend": "metal"}})
        self.assertEqual(self.load("sd-config.json")["bundle"], RUNTIME)
        status = self.tool(LLM, "status", "--json", env=self.env(PIMLAX_DAILY_HOME=self.new_home), check=0)
        self.assertEqual(check_status_document(self, status.stdout, metal_only=True)["health"], "stopped")

    def test_a_home_it_makes_is_owner_only_whatever_the_umask(self):
        self.new_home = os.path.join(self.dir, "made", "home")
        previous = os.umask(0o002)
        try:
            proc = self.init_metal()
        finally:
            os.umask(previous)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        for folder in (self.new_home, os.path.dirname(self.new_home)):
            self.assertEqual(os.stat(folder).st_mode & 0o7777, 0o700, folder)

    def test_knobs_make_it_fail_with_their_code_and_message(self):
        with open(os.path.join(self.new_home, "standin-knobs.json"), "w") as f:
            json.dump({"init-metal": {"exit": 7, "stderr": "no room for the home\n"}}, f)
        proc = self.init_metal()
        self.assertEqual(proc.returncode, 7)
        self.assertIn("no room for the home", proc.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.new_home, "config.json")))

    def test_a_message_knob_replaces_the_refusal_text(self):
        with open(os.path.join(self.new_home, "standin-knobs.json"), "w") as f:
            json.dump({"init-metal": {"exit": 2, "message": "\n  bad thing  "}}, f)
        proc = self.init_metal()
        self.assertEqual((proc.returncode, proc.stderr), (2, "\n  bad thing  \n"))

    def test_a_bundle_without_the_tool_is_refused(self):
        proc = self.init_metal(bundle=self.dir)
        self.assertEqual(proc.returncode, 1)
        self.assertFalse(os.path.exists(os.path.join(self.new_home, "config.json")))


class StartLine(StandIn):
    def test_goes_to_the_named_file_instead_of_standard_error(self):
        log = os.path.join(self.dir, "standin.log")
        proc = self.tool(LLM, "status", "--json", env=self.env(PIMLAX_STANDIN_LOG=log), check=0)
        self.assertNotIn("pimlax-standin:", proc.stderr)
        self.tool(LLM, "stop", env=self.env(PIMLAX_STANDIN_LOG=log), check=0)
        with open(log) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 2)
        self.assertEqual(json.loads(lines[0].split(": ", 1)[1])["argv"][1:], ["status", "--json"])

    def test_is_not_written_without_it(self):
        # Callers read both streams as one text: the answer alone, as the real tool gives it.
        proc = self.tool(LLM, "status", "--json", check=0)
        self.assertEqual(proc.stderr, "")
        json.loads(proc.stdout)


if __name__ == "__main__":
    unittest.main()


class Writes(StandIn):
    """The commands of the settings, component, Metal and calibration ops."""

    def read(self, name):
        with open(os.path.join(self.home, name)) as f:
            return json.load(f)

    def test_settings_configurations_and_registrations_land_in_the_home_files(self):
        self.tool(LLM, "settings", "demo-7b", "--amd-layers", "40", "--gpu-placement", '{"version": 1}', check=0)
        self.assertEqual(self.read("settings.json")["demo-7b"], {"amd_layers": 40, "gpu_placement": {"version": 1}})
        self.tool(LLM, "settings", "demo-7b", check=2)
        self.tool(LLM, "clients", check=0)
        self.tool(LLM, "nodes", "--add", "n1", "--address", "10.0.0.2", check=0)
        self.assertEqual(self.read("standin-settings.json")["nodes"], {"add": "n1", "address": "10.0.0.2"})

        config = json.dumps({"settings": {"context_tokens": 512}, "gpus": []}, separators=(",", ":"))
        self.tool(LLM, "configs", "save", "c1", "--model", "demo-7b", "--config", config, check=0)
        self.tool(LLM, "configs", "rename", "c1", "c2", check=0)
        self.tool(LLM, "configs", "apply", "c2", check=0)
        self.assertEqual(list(self.read("configurations.json")["configurations"]), ["c2"])
        self.assertEqual(self.read("settings.json")["demo-7b"], {"context_tokens": 512})
        self.tool(LLM, "configs", "delete", "c1", check=1)

        # A rename onto another saved name is refused and both keep their settings.
        other = json.dumps({"settings": {"context_tokens": 64}, "gpus": []}, separators=(",", ":"))
        self.tool(LLM, "configs", "save", "c3", "--model", "demo-7b", "--config", other, check=0)
        self.tool(LLM, "configs", "rename", "c3", "c2", check=1)
        saved = self.read("configurations.json")["configurations"]
        self.assertEqual((saved["c2"]["settings"], saved["c3"]["settings"]),
                         ({"context_tokens": 512}, {"context_tokens": 64}))

        self.tool(LLM, "add-model", "/models/x.gguf", "--id", "x-1b", "--kv-bytes", "4", check=0)
        self.assertEqual(self.read("models.json")["models"]["x-1b"],
                         {"backend": "hip", "source": "/models/x.gguf", "kv_bytes": 4})
        self.tool(LLM, "add-model", "/models/y.gguf", "--id", "y", "--http-profile", "", check=0)
        self.assertEqual(self.read("models.json")["models"]["y"], {"backend": "hip", "source": "/models/y.gguf"})
        self.tool(LLM, "add-model", "/models/z.gguf", "--http-profile", "{", check=2)
        self.tool(LLM, "add-model", "/models/日本語.gguf", check=0)
        self.assertTrue(any(m.startswith("model-") for m in self.read("models.json")["models"]))
        self.tool(SD, "register", "vae", "/models/v.safetensors", check=0)
        self.assertEqual(self.read("sd-models.json"), {"vae": ["/models/v.safetensors"]})

    def test_configuration_names_follow_the_shared_table(self):
        reasons = {"empty": "cannot be empty", "length": "at most 64 characters", "dash": "cannot start with '-'",
                   "control": "control characters", "white_space": "white space", "bidi": "bidirectional controls",
                   "line_break": "line or paragraph separators", "invisible": "needs a visible character"}
        config = json.dumps({"settings": {}, "gpus": []})
        self.tool(LLM, "configs", "save", "base", "--model", "demo-7b", "--config", config, check=0)
        with open(CONFIGURATION_NAMES) as f:
            cases = json.load(f)
        for case in cases:
            name, fault = case["name"], case["fault"]
            with self.subTest(name=name.encode("unicode_escape"), fault=fault):
                for words in (["save", name, "--model", "demo-7b", "--config", config], ["rename", "base", name]):
                    run = self.tool(LLM, "configs", *words)
                    saved = self.read("configurations.json")["configurations"]
                    if fault == "none":
                        self.assertEqual(run.returncode, 0, run.stderr)
                        self.assertIn(name, saved)
                        del saved[name]
                        self.tool(LLM, "configs", "delete", name, check=0)
                        self.tool(LLM, "configs", "save", "base", "--model", "demo-7b", "--config", config, check=0)
                    else:
                        self.assertEqual(run.returncode, 2, run.stderr)
                        self.assertIn(reasons[fault], run.stderr)
                        self.assertEqual(list(saved), ["base"])

    def test_a_name_saved_in_another_unicode_form_is_refused(self):
        config = json.dumps({"settings": {}, "gpus": []})
        composed, combining = "caf\u00e9", "cafe\u0301"
        self.tool(LLM, "configs", "save", composed, "--model", "demo-7b", "--config", config, check=0)
        self.tool(LLM, "configs", "save", "other", "--model", "demo-7b", "--config", config, check=0)
        for words in (["save", combining, "--model", "demo-7b", "--config", config], ["rename", "other", combining]):
            run = self.tool(LLM, "configs", *words, check=1)
            self.assertIn("saved as caf\u00e9, the same name in another Unicode form", run.stderr)
            self.assertIn("cafe\\u{301}", run.stderr)
        self.assertEqual(sorted(self.read("configurations.json")["configurations"]), sorted([composed, "other"]))
        # Saving the saved name again, or renaming it to its own other form, shows no second name.
        self.tool(LLM, "configs", "save", composed, "--model", "demo-7b", "--config", config, check=0)
        self.tool(LLM, "configs", "rename", composed, combining, check=0)
        self.assertEqual(sorted(self.read("configurations.json")["configurations"]), sorted([combining, "other"]))

    def test_labels_that_show_as_something_else_and_bad_places_are_refused(self):
        folder = os.path.join(self.home, "models")
        refused = {"a\u202eexe": "bidirectional controls", "line1\u2028line2": "line or paragraph separators",
                   "\u200b": "needs a visible character"}
        for label, reason in refused.items():
            with self.subTest(label=label.encode("unicode_escape")):
                for command in (["nodes", "--add", label, "--address", "n:50443"],
                                ["apis", "--add", label, "--address", "h:8080"],
                                ["folders", "--add", folder, "--name", label]):
                    run = self.tool(LLM, *command, check=2)
                    self.assertIn(reason, run.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.home, "standin-settings.json")))
        self.assertEqual(json.loads(self.tool(LLM, "apis", "--json", check=0).stdout), [])
        for label in ("\U0001f469\u200d\U0001f4bb", "\u0645\u0631\u062d\u0628\u0627", "\u0e44\u0e17\u0e22"):
            self.tool(LLM, "nodes", "--add", label, "--address", "n:50443", check=0)
            self.tool(LLM, "apis", "--add", label, "--address", "h:8080", check=0)
        self.assertEqual(len(json.loads(self.tool(LLM, "apis", "--json", check=0).stdout)), 3)

        for address in ("h:99999", "h:0", "h:", "h:80a"):
            run = self.tool(LLM, "apis", "--add", "x", "--address", address, check=2)
            self.assertIn("the port of %s is not a number 1-65535" % address, run.stderr)
        self.tool(LLM, "apis", "--add", "v6", "--address", "[::1]:65535", check=0)
        run = self.tool(LLM, "folders", "--add", "/", check=2)
        self.assertIn("/ is the root of the file system, not a model folder", run.stderr)
        self.assertEqual([f["path"] for f in json.loads(self.tool(LLM, "folders", "--json", check=0).stdout)],
                         [folder])

    def test_names_of_characters_that_draw_nothing_are_refused(self):
        folder = os.path.join(self.home, "models")
        config = json.dumps({"settings": {}, "gpus": []})
        # Characters that draw nothing or only attach to a neighbour, alone, twice and with a space.
        unseen = ["\u2800", "\u0301", "\u20dd", "\ufff9", "\ufffa", "\ufffb", "\u3164", "\u115f", "\u1160",
                  "\uffa0", "\u00ad", "\u034f", "\u180e", "\u200b", "\u2060", "\ufe0f", "\U0001d159",
                  "\U0001d173", "\U000e0041"]
        names = unseen + [c + c for c in unseen] + ["\u0301\u2800\u3164", "\u2800 \u2800"]
        argvs = []
        for name in names:
            argvs += [["configs", "save", name, "--model", "demo-7b", "--config", config],
                      ["nodes", "--add", name, "--address", "n:50443"], ["apis", "--add", name, "--address", "h:1"],
                      ["folders", "--add", folder, "--name", name]]
        # A right-to-left override, in a label as in a name of blanks.
        refused = {"x\u202eevil": "bidirectional controls", "\u2800\u202e": "bidirectional controls"}
        for name in refused:
            argvs.append(["apis", "--add", name, "--address", "h:1"])
        for words, (code, _, errors) in zip(argvs, self.runs(argvs)):
            with self.subTest(words=[w.encode("unicode_escape") for w in words]):
                self.assertEqual(code, 2, errors)
                self.assertIn(refused.get(words[2], "needs a visible character"), errors)
        self.assertEqual(self.runs([["apis", "--json"]])[0][1].strip(), "[]")
        # The same characters with what they attach to, and a Braille cell that shows, are names.
        shown = ["e\u0301", "\u2801", "\u0928\u092e\u0938\u094d\u0924\u0947", "\u0e44\u0e17\u0e22"]
        saves = [["configs", "save", name, "--model", "demo-7b", "--config", config] for name in shown]
        self.assertEqual([run[0] for run in self.runs(saves)], [0] * len(shown))

    def test_model_folders_changed_are_what_the_list_shows(self):
        def listed():
            return [(f["name"], f["enabled"], f["preset"]) for f in
                    json.loads(self.tool(LLM, "folders", "--json", check=0).stdout)]
        self.assertEqual(listed(), [("models", True, True)])
        extra = os.path.join(self.home, "more models")
        os.makedirs(extra)
        self.tool(LLM, "folders", "--add", extra, check=0)
        self.assertEqual(listed(), [("models", True, True), ("more models", True, False)])
        for words, code in ((["--add", extra], 1), (["--enable", "other"], 1), (["--add"], 2),
                            (["--enable", "models", "--remove", "models"], 2)):
            self.tool(LLM, "folders", *words, check=code)
        self.tool(LLM, "folders", "--disable", "models", check=0)
        self.tool(LLM, "folders", "--remove", "more models", check=0)
        self.assertEqual(listed(), [("models", False, True)])
        self.assertFalse(os.path.exists(os.path.join(self.home, "standin-settings.json")))

    def test_external_apis_added_are_listed_checked_and_removed(self):
        def listed():
            return json.loads(self.tool(LLM, "apis", "--json", check=0).stdout)
        self.tool(LLM, "apis", "--add", "gpu-box", "--address", "10.0.0.5:8080", check=0)
        self.assertEqual(listed(), [{"name": "gpu-box", "address": "10.0.0.5:8080", "models": []}])
        self.tool(LLM, "apis", "--add", "gpu-box", "--address", "10.0.0.6:8080", check=1)
        self.tool(LLM, "apis", "--check", "gpu-box", check=0)
        self.tool(LLM, "apis", "--check", "other", check=1)
        self.tool(LLM, "apis", "--remove", "gpu-box", check=0)
        self.assertEqual(listed(), [])

    def test_ports_outside_the_range_or_in_use_are_refused(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            busy = taken.getsockname()[1]
            cases = [("80", 2), ("1023", 2), ("65536", 2), ("-1", 2), ("x", 2), (str(busy), 1), ("1024", 0)]
            for word in ("clients", "comfyui"):
                for port, code in cases:
                    with self.subTest(word=word, port=port):
                        self.tool(LLM, word, "--port", port, check=code)
                        read = json.loads(self.tool(LLM, word, "--json", check=0).stdout)
                        saved = read["port"] if word == "clients" else read["server"]["port"]
                        self.assertEqual(str(saved) == port, code == 0)

    def test_metal_start_and_stop_use_the_metal_session(self):
        self.tool(LLM, "metal", "start", "metal-demo", "--configuration-snapshot", '{"name": "m1"}', check=0)
        active = self.track(self.session("metal-session.json")["active"])
        self.assertEqual((active["model"], active["configuration"]), ("metal-demo", {"name": "m1"}))
        self.tool(LLM, "metal", "stop", "metal-demo", check=0)
        self.assertIsNone(self.session("metal-session.json")["active"])
        self.assertTrue(gone(active["owner_pid"]))

    def test_calibration_ends_with_4_once_its_cancel_file_exists(self):
        cancel = os.path.join(self.dir, "op.cancel")
        self.knobs({"calibrate": {"duration": 30}})
        run = subprocess.Popen([sys.executable, "-B", LLM, "calibrate", "demo-7b", "--max-runs", "2"],
                               env=self.env(PIMLAX_CALIBRATION_CANCEL=cancel), cwd=RUNTIME,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        time.sleep(0.5)
        open(cancel, "w").close()
        self.assertEqual(run.wait(timeout=20), 4)
        self.assertIn("cancelled", run.stdout.read())
        run.stdout.close()
        self.assertFalse(os.path.exists(os.path.join(self.home, "calibrations.json")))

        self.knobs({"calibrate": {"duration": 0}})
        os.unlink(cancel)
        self.tool(LLM, "calibrate", "demo-7b", "--max-runs", "2", env=self.env(PIMLAX_CALIBRATION_CANCEL=cancel),
                  check=0)
        shown = json.loads(self.tool(LLM, "calibrate", "demo-7b", "--show", "--json", check=0).stdout)
        self.assertEqual((shown["model"], shown["runs"]), ("demo-7b", 2))

    def test_bundle_tool_installs_activates_and_lists(self):
        bundles = os.path.join(NATIVE, "pimlax_bundles.py")
        self.tool(bundles, "activate", "--lane", "sd", "--name", "b1", "--by", "operator", "--home", self.home, check=1)
        self.tool(bundles, "install", "--lane", "sd", "--name", "b1", "--by", "operator", "--note", "x", check=0)
        self.tool(bundles, "activate", "--lane", "sd", "--name", "b1", "--by", "operator", "--home", self.home, check=0)
        listed = json.loads(self.tool(bundles, "list", "--json", check=0).stdout)
        self.assertEqual(listed["active"], {"sd": "b1"})
        self.assertEqual(listed["installed"][0]["note"], "x")


class Readers(StandIn):
    """The five reader commands as the service's read adapters run them."""

    def test_every_reader_prints_a_json_object_with_and_without_a_selected_provider(self):
        bundles = os.path.join(NATIVE, "pimlax_bundles.py")
        readers = [(LLM, "plan", "demo-7b", "--json"), (LLM, "settings", "--json"),
                   (LLM, "settings", "demo-7b", "--json"), (LLM, "metal", "status", "--json"),
                   (bundles, "list", "--json"), (LLM, "calibrate", "demo-7b", "--show", "--json")]
        for script, *words in readers:
            # The service puts the selected provider right after the daily tool's path.
            flagged = ["--registry-id", "0x00000000000000ab", *words] if script == LLM else words
            for argv in (words, flagged):
                with self.subTest(argv=argv):
                    self.assertIsInstance(json.loads(self.tool(script, *argv, check=0).stdout), dict)

    def test_plan_lays_the_asked_values_over_the_stored_settings(self):
        self.tool(LLM, "settings", "demo-7b", "--amd-layers", "40", "--power", "200", check=0)
        placement = '{"version": 1, "devices": []}'
        doc = json.loads(self.tool(LLM, "plan", "demo-7b", "--context-tokens", "4096", "--amd-layers", "8",
                                   "--speculative-mode", "off", "--gpu-placement", placement, "--json",
                                   check=0).stdout)
        self.assertEqual((doc["model"], doc["registered"]), ("demo-7b", True))
        self.assertEqual(doc["settings"], {"default_max_tokens": 4096, "amd_layers": 8, "power": 200,
                                           "context_tokens": 4096, "speculative_mode": "off",
                                           "gpu_placement": {"version": 1, "devices": []}})
        # A model of the home's own list counts as registered too, with its backend.
        self.make_home("--model", "local-3b:metal")
        local = json.loads(self.tool(LLM, "plan", "local-3b", "--json", check=0).stdout)
        self.assertEqual((local["registered"], local["backend"]), (True, "metal"))
        unknown = json.loads(self.tool(LLM, "plan", "nope", "--json", check=0).stdout)
        self.assertEqual((unknown["model"], unknown["registered"], unknown["settings"]),
                         ("nope", False, {"default_max_tokens": 4096}))
        for bad in (["plan", "demo-7b"], ["plan", "--json"], ["plan", "demo-7b", "--amd-layers", "--json"],
                    ["plan", "demo-7b", "--gpu-placement", "{", "--json"]):
            with self.subTest(argv=bad):
                self.tool(LLM, *bad, check=2)

    def test_calibration_show_answers_with_a_status_per_configuration(self):
        show = lambda *extra: json.loads(
            self.tool(LLM, "calibrate", "demo-7b", *extra, "--show", "--json", check=0).stdout)
        self.assertEqual(show()["status"], "not-measured")
        self.knobs({"calibrate": {"duration": 0}})
        self.tool(LLM, "calibrate", "demo-7b", "--configuration", "c1", check=0)
        measured = show("--configuration", "c1")
        self.assertEqual((measured["status"], measured["configuration"], measured["can_adopt"]),
                         ("calibrated", "c1", True))
        # A measurement of one configuration says nothing about another.
        self.assertEqual(show()["status"], "not-measured")
        self.assertEqual(show("--configuration", "c2")["configuration"], "c2")
