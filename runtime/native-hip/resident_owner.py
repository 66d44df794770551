"""Stand-in owner of a loaded model.

  resident_owner.py serve --state-dir DIR --model M --tag T [--lane L]
                          [--lifetime SECONDS] [--events-path PATH]
                          [--marker PATH [--marker-token TOKEN]]

Answers the broker status request ({"op": "status", ...} and a line feed) on
DIR/control.sock with one JSON line, and lists its model at "/v1/models" over
HTTP on 127.0.0.1 (a POST, a chat completion among them, gets 501 with an
OpenAI-style JSON error body). It announces itself in DIR/owner.json, ends by itself after
its lifetime or on SIGINT/SIGTERM, and then removes DIR. SIGUSR1 unloads it but
leaves it resident, its status "unloaded", until one of those ends it.

With --marker it holds the GPU ownership marker at PATH while it is loaded: an
owner-only file of "PID TAG" and the extra token, removed when the owner unloads
or ends, unless a later owner has taken it over by then. An owner that is
killed leaves its marker behind.
"""

import argparse
import http.server
import json
import os
import shutil
import signal
import socketserver
import sys
import threading
import time


def write_marker(path, text):
    """Publishes the marker whole, owner-only, never through a link."""
    temp = "%s.%d.tmp" % (path, os.getpid())
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        os.fchmod(fd, 0o600)
        os.write(fd, text.encode())
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(temp, path)


def release_marker(path, pid):
    """Removes the marker while it still names this owner."""
    try:
        with open(path, encoding="utf-8") as f:
            words = f.read().split()
    except (OSError, ValueError):
        return
    if words[:1] == [str(pid)]:
        try:
            os.unlink(path)
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=["serve"])
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--model", required=True)
    parser.add_argument("--tag", required=True)
    parser.add_argument("--lane", default="llm")
    parser.add_argument("--lifetime", type=float, default=300)
    parser.add_argument("--events-path")
    parser.add_argument("--marker")
    parser.add_argument("--marker-token")
    args = parser.parse_args()

    state = {"state": "ready", "pid": os.getpid(), "model": args.model, "tag": args.tag, "lane": args.lane,
             "events_path": args.events_path}
    done = threading.Event()
    socket_path = os.path.join(args.state_dir, "control.sock")

    class Broker(socketserver.StreamRequestHandler):
        def handle(self):
            line = self.rfile.readline(65536)
            try:
                request = json.loads(line)
            except ValueError:
                request = None
            if isinstance(request, dict) and request.get("op") == "status":
                reply = dict(state)
            else:
                reply = {"error": "unknown request"}
            self.wfile.write((json.dumps(reply) + "\n").encode())

    class Models(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path.rstrip("/").endswith("/models"):
                body = json.dumps({"object": "list", "data": [
                    {"id": args.model, "object": "model", "owned_by": "pimlax-standin"}]}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            else:
                self.send_error(404)

        def do_POST(self):
            # It never runs a model: a completion is refused as an OpenAI-compatible server
            # refuses, with a JSON error body its clients read.
            length = int(self.headers.get("Content-Length") or 0)
            if length > 0:
                self.rfile.read(min(length, 1 << 20))
            body = json.dumps({"error": {
                "message": "the stand-in runtime serves no model; %s is not implemented" % self.path,
                "type": "not_implemented"}}).encode()
            self.send_response(501)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *unused):
            pass

    class UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
        daemon_threads = True

    broker = UnixServer(socket_path, Broker)
    web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Models)
    for server in (broker, web):
        threading.Thread(target=server.serve_forever, daemon=True).start()

    def end(*unused):
        state["state"] = "unloaded"
        done.set()

    def unload(*unused):
        # Unloaded but resident: the GPU is free again, and a warm reload
        # may claim this state directory until the owner is retired.
        state["state"] = "unloaded"
        if args.marker:
            release_marker(args.marker, os.getpid())

    signal.signal(signal.SIGTERM, end)
    signal.signal(signal.SIGINT, end)
    signal.signal(signal.SIGUSR1, unload)

    if args.marker:
        write_marker(args.marker, " ".join(w for w in (str(os.getpid()), args.tag, args.marker_token) if w) + "\n")

    info = {"pid": os.getpid(), "socket": socket_path, "url": "http://127.0.0.1:%d/v1" % web.server_address[1],
            "events_path": args.events_path}
    tmp = os.path.join(args.state_dir, ".owner.json")
    with open(tmp, "w") as f:
        json.dump(info, f)
    os.rename(tmp, os.path.join(args.state_dir, "owner.json"))

    # Short waits: a signal that lands on a server thread has its handler run
    # only once the main thread wakes.
    deadline = time.monotonic() + args.lifetime
    while not done.wait(max(0.0, min(0.1, deadline - time.monotonic()))) and time.monotonic() < deadline:
        pass
    # The GPU is free once the owner is told to end: the marker goes before the servers' shutdown,
    # which waits out their polls, so that a stop that cannot wait long still finds it gone.
    if args.marker:
        release_marker(args.marker, os.getpid())
    broker.shutdown()
    web.shutdown()
    shutil.rmtree(args.state_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
