#!/usr/bin/env python3
"""Runs CTest's tests one process each, as CTest would, and prints each test's processor time.

  scripts/test-cpu.py [--build-dir build] [-j N] [-R REGEX] [-E REGEX] [-L LABEL] [-LE LABEL]
                      [--top N] [--json FILE]

A test's time is the user and system time of its process and of every
descendant that was waited for (wait4's figures: a process left running past
the test, or never waited for, is not counted). The tests are those that
`ctest --show-only=json-v1` lists with the same selection, run with their
command, working directory and ENVIRONMENT property; a test over its TIMEOUT
(default 300 s) is killed and marked. Figures are printed sorted, largest
first, with the totals; --json writes them all for a later comparison.
"""

import argparse
import concurrent.futures
import json
import os
import signal
import subprocess
import sys
import threading
import time


def listed(args):
    command = ["ctest", "--test-dir", args.build_dir, "--show-only=json-v1"]
    for flag, value in (("-R", args.regex), ("-E", args.exclude), ("-L", args.label), ("-LE", args.label_exclude)):
        if value:
            command += [flag, value]
    return json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)["tests"]


def properties(test):
    return {p["name"]: p["value"] for p in test.get("properties", [])}


def run(test, default_timeout):
    props = properties(test)
    env = dict(os.environ)
    for item in props.get("ENVIRONMENT", []):
        key, _, value = item.partition("=")
        env[key] = value
    timeout = float(props.get("TIMEOUT", default_timeout)) or default_timeout
    started = time.monotonic()
    proc = subprocess.Popen(test["command"], cwd=props.get("WORKING_DIRECTORY"), env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    timer = threading.Timer(timeout, lambda: os.killpg(proc.pid, signal.SIGKILL))
    timer.start()
    _, status, usage = os.wait4(proc.pid, 0)
    timer.cancel()
    proc.returncode = 0  # reaped here
    try:
        os.killpg(proc.pid, signal.SIGKILL)  # what the test left behind in its group
    except ProcessLookupError:
        pass
    # A test that says it skipped (its SKIP_RETURN_CODE) counts as passed, as in CTest.
    skip = props.get("SKIP_RETURN_CODE")
    if skip is not None and os.WIFEXITED(status) and os.WEXITSTATUS(status) == int(skip):
        status = 0
    return {"name": test["name"], "user": usage.ru_utime, "system": usage.ru_stime,
            "wall": time.monotonic() - started, "status": status}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("-j", type=int, default=1)
    parser.add_argument("-R", dest="regex")
    parser.add_argument("-E", dest="exclude")
    parser.add_argument("-L", dest="label")
    parser.add_argument("-LE", dest="label_exclude")
    parser.add_argument("--timeout", type=float, default=300)
    parser.add_argument("--top", type=int, default=15)
    parser.add_argument("--json")
    args = parser.parse_args()

    tests = [t for t in listed(args) if t.get("command")]
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.j) as pool:
        for result in pool.map(lambda t: run(t, args.timeout), tests):
            results.append(result)
            print("%8.1f s  %s%s" % (result["user"] + result["system"], result["name"],
                                     "" if result["status"] == 0 else "  (failed: status %d)" % result["status"]),
                  file=sys.stderr, flush=True)
    results.sort(key=lambda r: r["user"] + r["system"], reverse=True)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(results, f, indent=1)
    print("%-70s %9s %9s %9s" % ("test", "user s", "system s", "wall s"))
    for r in results[:args.top]:
        print("%-70s %9.1f %9.1f %9.1f" % (r["name"][:70], r["user"], r["system"], r["wall"]))
    user = sum(r["user"] for r in results)
    system = sum(r["system"] for r in results)
    failed = sum(1 for r in results if r["status"] != 0)
    print("%d tests, %d failed: %.0f s user + %.0f s system = %.0f s" % (len(results), failed, user, system,
                                                                           user + system))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
