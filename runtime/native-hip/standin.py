"""Shared pieces of the stand-in runtime's entry points.

The stand-in answers the command words, exit codes, JSON documents and files
that the service and the application rely on; it never runs a model. A load is
simulated by a short-lived owner process (resident_owner.py) that answers the
broker status request on a Unix socket and lists its model over HTTP.

Behaviour knobs: an optional JSON object in "standin-knobs.json" of the daily
home (or, for runs without a daily home, of the bundle root). Keys are a
command word ("serve") or an entry point and a word ("pimlax_sd_daily serve");
the entry-specific object is applied over the generic one. Knob members:
  exit       exit with this code instead of doing the work (status: 3 still
             prints the document)
  message    with "exit": the refusal's text on standard error instead of
             the default one
  delay      seconds to wait first (while holding op.lock for lane operations)
  hold       a file's absolute path: wait after "delay" until it exists (a
             minute at most), so that a test ends the wait when it is ready
  hold_unlocked  serve and stop: as "hold", before the run takes the lane's
             op.lock, so that the operation shows only in the service's
             journal, as one whose run was stopped before it began
  signal     end by this signal instead of doing the work
  stdout / stderr   text to print
  competing  "PID [name]": report a potentially competing GPU process and
             refuse the load (exit 1 unless "exit" says otherwise)
  health / problems   override the status document's words
  last_error write this text as the lane session's "last_error" on serve
  no_space   the run's writes of the home's files fail as on a full disk
             (exit 1 with one line: the file and "No space left on device")
  driver_registry_id  recorded in a served session's "active"
  output     the run's whole standard output: printed in place of the
             command's own answer, after the delay and before the exit
             ("exit", default 0; status accepts 3 too)
  sequence   a list of knob objects, one per run of this command, laid
             over the others in order; the last one answers every later
             run. The runs are counted in "standin-reads.json" beside the
             knob file.
  resident   on stop: unload the owner but leave it running, its broker
             answering "unloaded"; the next serve then makes a warm reload
             that claims the owner's state directory ("warm-reload.claim"
             beside its socket) before it loads, whether the load succeeds
             or not, and leaves retiring the old owner to the service
PIMLAX_STANDIN_LOG: when it names a file, the start line of every run is
appended there; without it the line is not written (the output holds only
what the command itself prints, as the real tool's does). A disk that
refuses the line (a full one) leaves the run as it is.
Top level: "owner_lifetime" (seconds an owner lives, default 300); "run_log"
(a file name in the daily home that every run appends its start line to, so
that tests can count the runs a cache saves).
"""

# Each run is a new interpreter that the application starts dozens of times a minute: a module only
# some commands use is imported where it is used.
import json
import os
import sys
import time

KNOBS_FILE = "standin-knobs.json"
LOGGED_ENV = ("PIMLAX_DAILY_HOME", "ZUNOR_DAILY_HOME", "PIMLAX_REGISTRY_ID",
              "PIMLAX_CALIBRATION_CANCEL", "PIMLAX_TORCH_BUNDLE", "PATH", "LC_ALL")
NATIVE_HIP = os.path.dirname(os.path.abspath(__file__))
OWNER_SCRIPT = os.path.join(NATIVE_HIP, "resident_owner.py")
# Every owner a load starts, so that a stop ends it even when no session names it.
OWNERS_FILE = "standin-owners.json"
SESSION_FILES = {"llm": "session.json", "sd": "sd-session.json", "torch": "torch-session.json",
                 "metal": "metal-session.json"}
DEFAULT_OWNER_LIFETIME = 300


class Failure(Exception):
    """A refusal: its text goes to standard error and the run exits with its code."""

    def __init__(self, text, code=1):
        super().__init__(text)
        self.code = code


class Scripted(Exception):
    """The run printed its scripted output and ends with this code."""

    def __init__(self, code):
        super().__init__(code)
        self.code = code


def now_text():
    import datetime

    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def log_start(entry):
    """One line in PIMLAX_STANDIN_LOG, when it names a file, with how this run was started."""
    record = {"entry": entry, "argv": sys.argv, "bytecode_off": bool(sys.flags.dont_write_bytecode),
              "cwd": os.getcwd(), "env": {k: os.environ.get(k) for k in LOGGED_ENV}}
    line = "pimlax-standin: " + json.dumps(record)
    # Never on the tool's own streams: callers merge them and read the JSON there.
    log_path = os.environ.get("PIMLAX_STANDIN_LOG")
    if log_path:
        append_line(log_path, line)
    home = daily_home(required=False)
    knobs_file = load_json(os.path.join(home, KNOBS_FILE)) if home else None
    log = knobs_file.get("run_log") if isinstance(knobs_file, dict) else None
    if isinstance(log, str) and log:
        append_line(os.path.join(home, log), json.dumps(record))


def append_line(path, line):
    """Appends a record of the run; a disk that refuses it (a full one) leaves the run as it is.

    The real tool keeps no such record, so the command answers as it would without it; nothing is
    said, since callers read both streams as the command's answer.
    """
    try:
        # Without blocking: a FIFO nobody reads would hold the run at its start.
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY, 0o666)
        with os.fdopen(fd, "a", encoding="utf-8") as f:
            f.write(line + "\n")
    except OSError:
        pass


def bundle_root():
    """The bundle root: the part of this file's path before "/native-hip/"."""
    return os.path.dirname(NATIVE_HIP)


def daily_home(required=True):
    home = os.environ.get("PIMLAX_DAILY_HOME") or os.environ.get("ZUNOR_DAILY_HOME")
    if not home and required:
        raise Failure("PIMLAX_DAILY_HOME is not set", 2)
    return home


def parse_registry_id(text):
    digits, radix = (text[2:], 16) if text[:2] in ("0x", "0X") else (text, 10)
    valid = "0123456789abcdefABCDEF" if radix == 16 else "0123456789"
    if not digits or any(c not in valid for c in digits):
        raise Failure("registry ID must be a nonzero decimal or 0x uint64 value", 2)
    value = int(digits, radix)
    if value == 0 or value >= 1 << 64:
        raise Failure("registry ID must be a nonzero uint64 value", 2)
    return value


def take_registry(words):
    """Removes "--registry-id ID" from the words; the flag wins over the environment."""
    words = list(words)
    text = None
    if "--registry-id" in words:
        i = words.index("--registry-id")
        if i + 1 >= len(words):
            raise Failure("--registry-id needs a value", 2)
        text = words[i + 1]
        del words[i:i + 2]
    elif os.environ.get("PIMLAX_REGISTRY_ID"):
        text = os.environ["PIMLAX_REGISTRY_ID"]
    return words, (None if text is None else parse_registry_id(text))


def registry_text(registry):
    return None if registry is None else "0x%016x" % registry


def lane_home(home, registry):
    return home if registry is None else os.path.join(home, "devices", "%016x" % registry)


# A home file larger than this is refused unread: the service takes at most 8 MiB of a tool's answer,
# so no list this large could be shown, and a link to /dev/zero would be read without end.
READ_LIMIT = 8 << 20


def file_kind(mode):
    """Why a file of this mode is not read, as the refusal says it."""
    import errno
    import stat

    if stat.S_ISDIR(mode):
        return os.strerror(errno.EISDIR)
    kinds = ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
             (stat.S_ISSOCK, "a socket"))
    return "%s, not a regular file" % next((kind for test, kind in kinds if test(mode)), "an unknown kind")


def read_file(path, tail=""):
    """The bytes and the status of a home file, or None when there is none.

    It is opened without blocking (a FIFO would wait for a writer for ever), and what is not a
    regular file or is larger than READ_LIMIT is refused in one line naming it: no read or write
    of the tool hangs on a file or reads without end.
    """
    import stat

    def refused(why, kind=True):
        failure = Failure("%s: cannot be read (%s)%s" % (path, why, tail))
        failure.kind = kind  # the file's kind or size, rather than the system's refusal
        return failure

    try:
        # Looked at first so that a socket, which cannot be opened, is named as what it is.
        mode = os.stat(path).st_mode
        if not stat.S_ISREG(mode):
            raise refused(file_kind(mode))
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY)
    except FileNotFoundError:
        return None
    except OSError as error:
        raise refused(error.strerror, False) from None
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode):
            raise refused(file_kind(status.st_mode))
        chunks, size = [], 0
        while True:
            chunk = os.read(fd, min(1 << 20, READ_LIMIT + 1 - size))
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
            if size > READ_LIMIT:
                raise refused("larger than %d MiB" % (READ_LIMIT >> 20))
        return b"".join(chunks), status
    except OSError as error:
        raise refused(error.strerror, False) from None
    finally:
        os.close(fd)


class NotJson(ValueError):
    """What a file holds that the JSON of the service and the application does not, as said."""


def no_constant(word):
    raise NotJson("cannot be parsed (%s is not JSON)" % word)


def finite(text):
    value = float(text)
    if value in (float("inf"), float("-inf")):
        raise NotJson("cannot be parsed (%s is out of range)" % text)
    return value


def one_each(pairs):
    """An object whose names are each there once: a second one would silently stand for the first,
    and the next write would drop it."""
    found = {}
    for name, value in pairs:
        if name in found:
            import standin_names

            raise NotJson('holds the name "%s" twice' % standin_names.escaped(name))
        found[name] = value
    return found


def parse_json(text):
    """JSON as the service and the application read it: NaN, Infinity, numbers beyond a double and a
    name twice in one object are refused (NotJson), not taken."""
    return json.loads(text, parse_constant=no_constant, parse_float=finite, object_pairs_hook=one_each)


def load_json(path, default=None):
    """The value of a file, `default` when it is missing, cannot be read or is not JSON; what is no
    regular file or is too large is refused (read_file), as it would hang the run or fill its memory."""
    try:
        found = read_file(path)
    except Failure as failure:
        if failure.kind:
            raise
        return default
    if found is None:
        return default
    try:
        return parse_json(found[0].decode("utf-8"))
    except ValueError:
        return default


def line_column(data, offset):
    """Line and column (both from 1) of a byte or character offset."""
    before = data[:offset]
    newline = b"\n" if isinstance(data, bytes) else "\n"
    return before.count(newline) + 1, offset - (before.rfind(newline) + 1) + 1


def unusable(path, where, why, tail="; the file was left unchanged"):
    return Failure("%s: %s %s%s" % (path, why, where, tail))


MISSING = object()


def decode_file(path, tail):
    """The JSON value of a file: MISSING when there is no such file; a file that is there but
    cannot be read, is not UTF-8 or does not parse is refused in one line naming it and where."""
    found = read_file(path, tail)
    return MISSING if found is None else decode_bytes(path, found[0], tail)


def decode_bytes(path, data, tail):
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise unusable(path, "at line %d, column %d" % line_column(data, error.start), "is not UTF-8", tail)
    try:
        return parse_json(text)
    except NotJson as error:
        raise Failure("%s: %s%s" % (path, error, tail))
    except ValueError as error:
        where = "at line %d, column %d" % (error.lineno, error.colno) if hasattr(error, "lineno") else ""
        why = "cannot be parsed (%s)" % getattr(error, "msg", error)
        raise unusable(path, where, why, tail)


def load_for_write(path, default, shape=dict):
    """The value of the file a write starts from: `default` when there is no such file.

    A file that exists but cannot be read as JSON of the expected shape is the
    user's data all the same: the write is refused, naming the file and the
    position, instead of replacing it with what the command would have made of
    an empty one.
    """
    value = decode_file(path, "; the file was left unchanged")
    return default if value is MISSING else require(path, value, shape, "top level")


def load_for_read(path, default, shape=dict):
    """The value of a file a read shows: `default` when there is no such file. One that is there
    but cannot be read as JSON of the shape is refused rather than shown as the defaults: the
    user's entries are in it."""
    value = decode_file(path, "")
    return default if value is MISSING else require(path, value, shape, "top level", "")


def require(path, value, shape, where, tail="; the file was left unchanged"):
    """Refuses a write (or, with no tail, a read) when a value is not of the shape kept there."""
    if not isinstance(value, shape):
        raise unusable(path, "at %s" % where, "holds no JSON %s" % ("array" if shape is list else "object"), tail)
    return value


def member_for_write(path, holder, key, default, shape=dict):
    """holder[key] for a write that changes it: `default` when absent, else it must have the shape."""
    if key not in holder:
        return default
    return require(path, holder[key], shape, json.dumps(key, ensure_ascii=False))


def entries_for_write(path, listed):
    """A list of records for a write: a member that is no record is refused, never dropped."""
    for i, entry in enumerate(listed):
        require(path, entry, dict, "[%d]" % i)
    return listed


def canonical_id(value):
    """A configuration id in the canonical form the service checks; 32 hex digits (as this
    tool once wrote them) name the same id."""
    if isinstance(value, str) and len(value) == 32 and all(c in "0123456789abcdefABCDEF" for c in value):
        import uuid

        return str(uuid.UUID(hex=value))
    return value


# Set by the knob "no_space": every write_json of this run fails as on a full disk.
NO_SPACE = False


def write_failure(path, error):
    """One line naming the file and the system's reason, as the run's refusal."""
    return Failure("%s: %s" % (path, error.strerror or error))


def make_private_dirs(path):
    """Creates `path` and its missing parents owner-only (0700) whatever the umask, as the service
    refuses a home or daemon folder that its group or others may write; folders already there keep
    their mode."""
    parent = os.path.dirname(path)
    if parent != path and not os.path.isdir(parent):
        make_private_dirs(parent)
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        return
    os.chmod(path, 0o700)


def write_json(path, value):
    """Replaces the file through a flushed temporary sibling and a rename; a failure (a full
    disk) is refused with the file and the reason, the old file intact."""
    tmp = None
    try:
        tmp = write_temp(path, value)
        os.rename(tmp, path)
        tmp = None
    except OSError as error:
        raise write_failure(path, error) from None
    finally:
        drop(tmp)


def write_temp(path, value):
    """A flushed temporary sibling of `path` that holds `value`."""
    import tempfile  # not at the top: most runs only read, and each run is a new interpreter

    if NO_SPACE:
        import errno

        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), path)
    directory = os.path.dirname(path) or "."
    os.makedirs(directory, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=directory)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(value, f, indent=2)
            f.write("\n")
            f.flush()
            os.fsync(f.fileno())
    except BaseException:
        drop(tmp)
        raise
    return tmp


def drop(path):
    if path is not None:
        try:
            os.unlink(path)
        except OSError:
            pass


# How often a change is made again on a file that was replaced while it was saved.
CHANGE_ATTEMPTS = 20


def change_json(path, default, change, shape=dict, source=None):
    """Read, change and write one of the home's files, so that no change of another is lost.

    The whole of it holds an exclusive lock on "NAME.lock" beside the file, so that two runs never
    interleave. A hand edit takes no lock: the file is replaced only while it is still the one read
    (device, inode, size, time and content), atomically where the system can swap two names, and
    when it was replaced meanwhile the change is made again on what is there now. `change(value)`
    returns the value to write, or None to write nothing; it may run more than once. `source` is
    the file read while `path` is absent (a list under its old name).
    """
    import copy
    import fcntl

    tail = "; the file was left unchanged"
    lock = path + ".lock"
    try:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        lock_fd = os.open(lock, os.O_RDWR | os.O_CREAT | os.O_NONBLOCK | os.O_CLOEXEC, 0o600)
    except OSError as error:
        raise write_failure(lock, error) from None
    try:
        fcntl.flock(lock_fd, fcntl.LOCK_EX)
        for _ in range(CHANGE_ATTEMPTS):
            read = source if source and not os.path.lexists(path) else path
            seen = read_file(read, tail)
            value = copy.deepcopy(default) if seen is None else decode_bytes(read, seen[0], tail)
            value = require(read, value, shape, "top level")
            changed = change(value)
            if changed is None:
                return
            if replace_if_same(path, changed, seen if read == path else None, read, seen):
                return
        raise Failure("%s: was replaced again and again while this change was saved; the change was "
                      "not made" % path)
    finally:
        os.close(lock_fd)


def same_file(path, seen):
    """Whether `path` is still the file read as `seen` (None: there was none)."""
    try:
        now = read_file(path)
    except Failure:
        return False
    if now is None or seen is None:
        return now is seen
    a, b = now[1], seen[1]
    return ((a.st_dev, a.st_ino, a.st_size, a.st_mtime_ns) == (b.st_dev, b.st_ino, b.st_size, b.st_mtime_ns)
            and now[0] == seen[0])


def replace_if_same(path, value, seen, source, source_seen):
    """Writes `value` over `path` when it is still the file read as `seen`; False when it was not."""
    tmp = None
    try:
        tmp = write_temp(path, value)
        if source != path and not same_file(source, source_seen):
            return False
        if seen is None:
            # Only where there is still no file: a link fails on a name that exists.
            try:
                os.link(tmp, path)
                return True
            except FileExistsError:
                return False
            except OSError:
                if os.path.lexists(path):
                    return False
                os.rename(tmp, path)
                tmp = None
                return True
        swapped = swap(tmp, path)
        if swapped is None:
            # No atomic swap here: the check and the rename are as close as they can be.
            if not same_file(path, seen):
                return False
            os.rename(tmp, path)
            tmp = None
            return True
        if not swapped:
            return False  # removed meanwhile
        # `tmp` now holds what was there: either the file read, or a newer one that goes back.
        if same_file(tmp, seen):
            return True
        os.rename(tmp, path)
        tmp = None
        return False
    except OSError as error:
        raise write_failure(path, error) from None
    finally:
        drop(tmp)


def swap(a, b):
    """Exchanges two names atomically (Linux's renameat2): True, False when one of them is gone, or
    None where the system or the file system cannot."""
    import ctypes
    import errno

    try:
        libc = ctypes.CDLL(None, use_errno=True)
        renameat2 = libc.renameat2
    except (OSError, AttributeError):
        return None
    at_cwd, exchange = -100, 2
    if renameat2(at_cwd, os.fsencode(a), at_cwd, os.fsencode(b), exchange) == 0:
        return True
    code = ctypes.get_errno()
    if code == errno.ENOENT:
        return False
    if code in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP, errno.EPERM):
        return None
    raise OSError(code, os.strerror(code), b)


def knobs(home, entry, word):
    """The knobs for this command: generic word first, then entry and word,
    then this run's step of a "sequence"."""
    for base in (home, bundle_root()):
        if not base:
            continue
        value = load_json(os.path.join(base, KNOBS_FILE))
        if isinstance(value, dict):
            merged = {"owner_lifetime": value.get("owner_lifetime", DEFAULT_OWNER_LIFETIME)}
            for key in (word, "%s %s" % (entry, word)):
                if isinstance(value.get(key), dict):
                    merged.update(value[key])
            steps = merged.pop("sequence", None)
            if isinstance(steps, list) and steps:
                step = steps[min(count_read(base, "%s %s" % (entry, word)), len(steps) - 1)]
                if isinstance(step, dict):
                    merged.update(step)
            return merged
    return {"owner_lifetime": DEFAULT_OWNER_LIFETIME}


def count_read(base, key):
    """How many runs of `key` came before this one; counts this one."""
    path = os.path.join(base, "standin-reads.json")
    # Runs of one command may overlap: the count is read and written under a lock.
    import fcntl

    with open(os.path.join(base, ".standin-reads.lock"), "a") as lock:
        fcntl.flock(lock.fileno(), fcntl.LOCK_EX)
        counts = load_json(path, {})
        counts = counts if isinstance(counts, dict) else {}
        seen = counts.get(key, 0) if isinstance(counts.get(key), int) else 0
        counts[key] = seen + 1
        write_json(path, counts)
    return seen


def wait_for(path):
    """Waits until `path` exists, a minute at most."""
    until = time.monotonic() + 60
    while not os.path.exists(path) and time.monotonic() < until:
        time.sleep(0.02)


def apply_knobs(k):
    """Delay, hold, printed texts and on-purpose failures, in that order."""
    global NO_SPACE
    NO_SPACE = bool(k.get("no_space"))
    if k.get("delay"):
        time.sleep(float(k["delay"]))
    if k.get("hold"):
        wait_for(k["hold"])
    if k.get("stdout"):
        sys.stdout.write(k["stdout"])
        sys.stdout.flush()
    if k.get("stderr"):
        sys.stderr.write(k["stderr"])
        sys.stderr.flush()
    if k.get("signal"):
        os.kill(os.getpid(), int(k["signal"]))
        time.sleep(5)
    if isinstance(k.get("output"), str):
        sys.stdout.write(k["output"])
        sys.stdout.flush()
        raise Scripted(int(k.get("exit") or 0))
    if k.get("exit") not in (None, 0):
        message = k.get("message")
        if not isinstance(message, str):
            message = "stand-in: failing on purpose with exit code %d" % int(k["exit"])
        raise Failure(message, int(k["exit"]))


class OpLock:
    """The scope's "op.lock", held while an operation works; its first word names the operation.

    Operations on one scope exclude each other through a lock on the scope
    directory. The named "op.lock" is published whole: a new file that already
    holds the operation's word and its lock is renamed over the old one, so a
    probe never finds the lock held while the file still names the previous
    operation (or nothing yet). The service's probe only ever looks at the
    named file, so it can neither delay nor fail the operation.
    """

    def __init__(self, scope, operation, subject=None):
        import fcntl
        import tempfile

        os.makedirs(scope, exist_ok=True)
        self.scope_fd = os.open(scope, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        fcntl.flock(self.scope_fd, fcntl.LOCK_EX)
        fd = temp = None
        try:
            fd, temp = tempfile.mkstemp(prefix=".op.lock.", dir=scope)
            os.fchmod(fd, 0o644)
            fcntl.flock(fd, fcntl.LOCK_EX)
            words = "%s %d" % (operation, os.getpid()) + (" %s" % subject if subject else "")
            os.write(fd, (words + "\n").encode())
            os.rename(temp, os.path.join(scope, "op.lock"))
        except BaseException as error:
            if fd is not None:
                os.close(fd)
            os.close(self.scope_fd)
            if temp is not None and os.path.lexists(temp):
                os.unlink(temp)
            if isinstance(error, OSError):
                raise write_failure(os.path.join(scope, "op.lock"), error) from None
            raise
        self.fd = fd

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        os.close(self.fd)
        os.close(self.scope_fd)


def held_operation(scope):
    """The first word of a held "op.lock", or None."""
    words = held_words(scope)
    return None if words is None else (words[0] if words else "serve")


def held_words(scope):
    """The words of a held "op.lock" (operation, pid and its subject when it
    names one), or None when no operation holds it."""
    import fcntl
    import stat

    path = os.path.join(scope, "op.lock")
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY)
    except OSError:
        return None
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise Failure("%s: cannot be read (%s)" % (path, file_kind(mode)))
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
            fcntl.flock(fd, fcntl.LOCK_UN)
            return None
        except OSError:
            return os.read(fd, 4096).decode("utf-8", "replace").split()
    finally:
        os.close(fd)


def read_session(scope, lane):
    """The lane's session; one that cannot be read is refused, never started afresh."""
    return load_for_write(os.path.join(scope, SESSION_FILES[lane]), {})


def write_session(scope, lane, session):
    write_json(os.path.join(scope, SESSION_FILES[lane]), session)


def alive(pid):
    """Whether the process runs; a zombie has ended, only its parent's wait is missing."""
    if not isinstance(pid, int) or isinstance(pid, bool) or pid < 1:
        return False
    try:
        os.kill(pid, 0)
    except PermissionError:
        return True
    except OSError:
        return False
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return True


def is_our_owner(pid):
    """Only an owner this stand-in started is ever signalled."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return b"resident_owner.py" in f.read()
    except (OSError, TypeError):
        return False


def evidence_dir(home, tag):
    """The owner's evidence directory under the host profile's evidence root, when it names one:
    its events ("native.stdout") and the record of what it placed where ("model-record.json")."""
    config = load_json(os.path.join(home, "config.json"), {}) or {}
    profile_path = config.get("host_profile") if isinstance(config, dict) else None
    profile = load_json(profile_path, {}) if isinstance(profile_path, str) else {}
    root = profile.get("evidence_root") if isinstance(profile, dict) else None
    if not isinstance(root, str):
        return None
    path = os.path.join(root, "evidence", tag)
    os.makedirs(path, exist_ok=True)
    open(os.path.join(path, "native.stdout"), "a").close()
    return path


def model_record(lane, model):
    """What a load placed: a language model's placement record from the bundle, else one
    without layers (an image engine takes its GPU whole)."""
    if lane == "llm":
        listing = load_json(os.path.join(bundle_root(), "native-hip", "pimlax-models.json"), {}) or {}
        entry = (listing.get("models") or {}).get(model) if isinstance(listing, dict) else None
        name = entry.get("record") if isinstance(entry, dict) else None
        record = load_json(os.path.join(bundle_root(), name)) if isinstance(name, str) else None
        if isinstance(record, dict):
            return record
    return {"schema": 3, "model": model, "lane": lane, "layout": {}, "rpc_peer": None, "rpc_peers": []}


def marker_root():
    """Where GPU ownership markers go: ZUNOR_TMP_ROOT, the service's root for them.

    Without it the stand-in writes none: the machine's /tmp is shared by every
    service and test running on it, and a marker there would claim its GPU.
    """
    root = os.environ.get("ZUNOR_TMP_ROOT")
    if not root:
        return None
    os.makedirs(root, exist_ok=True)
    return root


def marker_of(registry):
    """The GPU ownership marker a lane owner holds, and its extra token, or (None, None).

    A selected provider has its own lock beside the global one, its text
    naming the provider; the single-board layout holds the global lock.
    """
    root = marker_root()
    if root is None:
        return None, None
    if registry is None:
        return os.path.join(root, "pemkora-gpu.lock"), None
    return os.path.join(root, "pimlax-device.lock.%016x" % registry), "registry_id=0x%016x" % registry


def start_owner(home, lane, model, tag, lifetime, marker=(None, None)):
    """Starts a detached owner and waits until it answers; returns its owner.json.

    `marker` is the ownership marker path and extra token the owner holds.
    """
    import subprocess
    import tempfile

    state_dir = tempfile.mkdtemp(prefix="pmx-", dir="/tmp")
    evidence = evidence_dir(home, tag)
    events = os.path.join(evidence, "native.stdout") if evidence else None
    command = [sys.executable, "-B", OWNER_SCRIPT, "serve", "--state-dir", state_dir, "--model", model,
               "--tag", tag, "--lane", lane, "--lifetime", str(lifetime)]
    if events:
        command += ["--events-path", events]
    if marker[0]:
        command += ["--marker", marker[0]]
        if marker[1]:
            command += ["--marker-token", marker[1]]
    with open(os.path.join(state_dir, "owner.log"), "ab") as log:
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log,
                                start_new_session=True, close_fds=True)
    info_path = os.path.join(state_dir, "owner.json")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        info = load_json(info_path)
        if isinstance(info, dict):
            return info
        if proc.poll() is not None:
            raise Failure("owner exited during start with code %s" % proc.returncode)
        time.sleep(0.05)
    proc.kill()
    raise Failure("owner did not come up within 10 seconds")


def started_owners(scope):
    """The owners this stand-in started in the scope, by lane, still to be ended by a stop.

    A file of another shape is refused with one line naming it, like every file a run writes over.
    """
    path = os.path.join(scope, OWNERS_FILE)
    owners = load_for_write(path, {})
    for lane in owners:
        member_for_write(path, owners, lane, [], list)
    return owners


def note_owner(scope, lane, pid, started):
    """Records (or forgets) an owner of the lane; called under the scope's op.lock."""
    owners = started_owners(scope)
    pids = [p for p in owners.get(lane, []) if isinstance(p, int) and p != pid and alive(p)]
    owners[lane] = pids + [pid] if started else pids
    write_json(os.path.join(scope, OWNERS_FILE), owners)


def claim_resident(last_unloaded):
    """A warm reload: claims the state directory of the owner the last stop left resident."""
    socket = last_unloaded.get("socket") if isinstance(last_unloaded, dict) else None
    if not isinstance(socket, str) or not os.path.exists(socket):
        return
    claim = os.path.join(os.path.dirname(socket), "warm-reload.claim")
    write_json(claim, {"source_tag": last_unloaded.get("tag"), "claimed_by": os.getpid(), "claimed_at": now_text()})


def unload_owner(pid, socket):
    """Unloads the owner but leaves it resident; waits until its broker says so."""
    if not alive(pid) or not is_our_owner(pid):
        return
    import signal

    os.kill(pid, signal.SIGUSR1)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and alive(pid):
        if owner_state(socket) == "unloaded":
            return
        time.sleep(0.05)
    raise Failure("owner %d did not unload within 5 seconds" % pid)


def owner_state(socket_path):
    """The "state" the owner's broker reports, or None."""
    import socket as socketlib

    try:
        with socketlib.socket(socketlib.AF_UNIX) as s:
            s.settimeout(2)
            s.connect(socket_path)
            s.sendall(b'{"op": "status"}\n')
            reply = s.makefile("rb").readline(65536)
        value = json.loads(reply)
    except (OSError, ValueError):
        return None
    return value.get("state") if isinstance(value, dict) else None


def end_owner(pid):
    """Asks the owner to end and waits for it a little; a stranger's pid is left alone."""
    if not alive(pid) or not is_our_owner(pid):
        return
    import signal

    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 5
    while alive(pid) and is_our_owner(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    if alive(pid) and is_our_owner(pid):
        os.kill(pid, signal.SIGKILL)


def serve(entry, lane, model, registry, options=None, native_http=False):
    """Loads `model` on `lane`: holds op.lock, starts an owner, writes the session."""
    options = options or {}
    home = daily_home()
    scope = lane_home(home, registry)
    k = knobs(home, entry, "serve")
    if k.get("hold_unlocked"):
        wait_for(k["hold_unlocked"])
    with OpLock(scope, "serve", model):
        session = read_session(scope, lane)
        active = session.get("active")
        if isinstance(active, dict) and active and alive(active.get("owner_pid")):
            raise Failure("%s is already loaded on lane %s; stop it first" % (active.get("model"), lane))
        claim_resident(session.get("last_unloaded"))
        if k.get("competing"):
            print("potential competing GPU process: %s" % k["competing"], flush=True)
            k.setdefault("exit", 1)
        apply_knobs(k)
        print("loading %s on lane %s" % (model, lane), flush=True)
        import secrets

        tag = "%s-%s" % (lane, secrets.token_hex(6))
        # The language-model and PyTorch lanes (a vLLM run among them) own the
        # GPU through its ownership marker.
        marker = marker_of(registry) if lane in ("llm", "torch") else (None, None)
        # The file that keeps track of owners is read before one starts: an owner nobody can find
        # again would outlive every stop.
        started_owners(scope)
        owner = start_owner(home, lane, model, tag, k["owner_lifetime"], marker)
        try:
            note_owner(scope, lane, owner["pid"], True)
            publish(scope, lane, model, registry, options, k, session, active, tag, owner, native_http)
        except BaseException:
            # A load that failed after its owner started leaves nothing running.
            end_owner(owner["pid"])
            try:
                note_owner(scope, lane, owner["pid"], False)
            except (Failure, OSError):
                pass  # the run already fails with its first reason, and the owner has ended
            raise


def publish(scope, lane, model, registry, options, k, session, active, tag, owner, native_http):
    """Writes the loaded owner into the lane's session."""
    home = daily_home()
    cycle = options.get("after_gpu_power_cycle")
    if cycle:
        # After a GPU power cycle the owner it took down is kept as
        # "retired", and the recovery directory is claimed once the new
        # owner runs.
        if isinstance(active, dict) and active:
            session["retired"] = {"active": active, "reason": "gpu-power-cycle", "retired_at": now_text()}
        write_json(os.path.join(cycle, "new-owner.started.json"),
                   {"tag": tag, "owner_pid": owner["pid"], "started_at": now_text()})
    # The evidence directory says what the load occupies, for the service's
    # admission of the next load on any lane.
    evidence = evidence_dir(home, tag)
    if evidence:
        write_json(os.path.join(evidence, "model-record.json"), model_record(lane, model))
    active = {"tag": tag, "model": model, "lane": lane, "url": owner["url"], "pins": None,
              "evidence": evidence,
              "bundle": bundle_root(), "registry_id": registry_text(registry),
              "driver_registry_id": k.get("driver_registry_id"), "owner_pid": owner["pid"],
              "http_pid": owner["pid"], "socket": owner["socket"], "native_http": native_http,
              "shared_api": bool(options.get("shared_api")), "started_at": now_text()}
    if options.get("configuration"):
        # The configuration's id, where it has one, names it for the load's whole life: a rename
        # changes its name only.
        named = {"name": options["configuration"]}
        saved = load_json(os.path.join(home, "configurations.json"), {})
        saved = saved.get("configurations") if isinstance(saved, dict) else None
        record = saved.get(named["name"]) if isinstance(saved, dict) else None
        if isinstance(record, dict) and isinstance(record.get("id"), str):
            named["id"] = canonical_id(record["id"])
        active["configuration"] = named
    session.update({"schema": 1, "registry_id": registry_text(registry), "active": active,
                    "last_error": k.get("last_error")})
    session.setdefault("last_unloaded", None)
    write_session(scope, lane, session)
    print("ready: %s at %s (owner %d)" % (model, owner["url"], owner["pid"]), flush=True)


def stop(entry, lane, registry, part=None):
    """Unloads the lane's owner (or only its ComfyUI part) and records the unload."""
    home = daily_home()
    scope = lane_home(home, registry)
    k = knobs(home, entry, "stop")
    if k.get("hold_unlocked"):
        wait_for(k["hold_unlocked"])
    with OpLock(scope, "stop"):
        apply_knobs(k)
        session = read_session(scope, lane)
        if part == "comfy":
            comfy = session.get("comfy")
            if isinstance(comfy, dict):
                end_owner(comfy.get("owner_pid"))
            session["comfy"] = None
            write_session(scope, lane, session)
            print("ComfyUI stopped", flush=True)
            return
        active = session.get("active")
        kept = active.get("owner_pid") if isinstance(active, dict) and k.get("resident") else None
        # Owners of the lane no session names (a load cut short) end too.
        for pid in started_owners(scope).get(lane, []):
            if pid != kept and (not isinstance(active, dict) or pid != active.get("owner_pid")):
                end_owner(pid)
                note_owner(scope, lane, pid, False)
        if not isinstance(active, dict) or not active:
            print("nothing to stop on lane %s" % lane, flush=True)
            return
        if kept:
            unload_owner(active.get("owner_pid"), active.get("socket"))
        else:
            end_owner(active.get("owner_pid"))
            note_owner(scope, lane, active.get("owner_pid"), False)
        if "vllm" in session:
            session["vllm"] = None  # a vLLM run ends with its owner
        session.update({"active": None, "last_error": None, "last_unloaded": {
            "tag": active.get("tag"), "model": active.get("model"), "registry_id": registry_text(registry),
            "unloaded_at": now_text(), "evidence": None, "socket": active.get("socket"),
            # A complete unload of this GPU family is one whose every step says true: a step
            # that did not happen (no GPU reset, no exit pending) is left out, not set false.
            "unload": {"model_unloaded": True, "contexts_stopped": True, "dma_completed": True,
                       "transport_finalized": True}}})
        write_session(scope, lane, session)
        print("stopped %s on lane %s" % (active.get("model"), lane), flush=True)


def run(entry, body):
    """Runs an entry point's body, turning refusals into their exit codes."""
    try:
        log_start(entry)
        code = body(sys.argv[1:])
    except Failure as failure:
        print(str(failure), file=sys.stderr, flush=True)
        code = failure.code
    except Scripted as scripted:
        code = scripted.code
    except OSError as error:
        # What the disk refuses anywhere else (a full one) is one line too, never a traceback.
        named = "%s: %s" % (error.filename, error.strerror) if error.filename and error.strerror else str(error)
        print(named, file=sys.stderr, flush=True)
        code = 1
    sys.stdout.flush()
    sys.exit(code or 0)
