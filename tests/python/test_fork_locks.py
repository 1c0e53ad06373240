"""Processes forked at moments their caller does not choose (multiprocessing forks replacement
workers from a helper thread while another thread is inside a call): a child never holds a
lock its parent took, and it can use the module at once. A writer killed inside its turn, or
whose turn's unlock failed, does not leave the segment's writers blocked behind a forked
worker's copy of its descriptor; nor does a process killed while holding `<path>.lock`, or
lock files its threads held at a fork. Children forked while other threads add, search,
checkpoint or run parallel work search and write through the inherited handle, and so does a
`fork` Pool replacing its workers while the parent writes. Every script runs in a session of
its own, killed with everything it forked at the end of the test; every wait is bounded, a
hang is a failure. Heavier fork counts with TANDREL_STRESS=1."""

import fcntl
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from segtools import DIM, build, leases_disabled, vectors
from tandrel import RabitqIndex

pytestmark = [pytest.mark.timeout(240), pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")]

STRESS = os.environ.get("TANDREL_STRESS") == "1"
BASE = 300  # rows of the built segment: "r0" .. "r299"
BOUND = 10.0  # seconds a call may take before it counts as hanging

# Prepended to every script: the arguments, a handle on the segment, and the helpers.
PRELUDE = """
import json, os, signal, sys, threading, time
import numpy as np
import tandrel
from tandrel import RabitqIndex

BOUND = %r
path = sys.argv[1]
args = sys.argv[2:]
h = RabitqIndex(path, %d)
x = np.random.default_rng(7).standard_normal((200000, %d)).astype("<f4")

def tag(row_id):
    return json.dumps({"tag": row_id})

def row(row_id, i):
    h.add(row_id, x[i].tobytes(), tag(row_id))

def reap(pid, timeout=BOUND):
    # The child's exit code, or "hung" (then it is killed) when it does not end in time.
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return "hung"
        time.sleep(0.01)

def child(body):
    # In a forked child: runs body, exits 0, 3 on an exception; SIGALRM ends a hang.
    signal.alarm(int(BOUND))
    try:
        body()
    except BaseException as e:
        print(f"child: {type(e).__name__}: {e}", file=sys.stderr, flush=True)
        os._exit(3)
    os._exit(0)
""" % (BOUND, DIM, DIM)

# Another process: a fresh handle (the constructor takes <path>.lock exclusively), then the
# calls given as JSON [[method, args...], ...]; prints their results.
OUTSIDE = """
import json, sys
from tandrel import RabitqIndex
h = RabitqIndex(sys.argv[1], int(sys.argv[2]))
out = []
for op, *a in json.loads(sys.argv[3]):
    if op == "add":
        h.add(a[0], [0.5] * %d, json.dumps({"tag": a[0]}))
        out.append(None)
    else:
        out.append(getattr(h, op)(*a))
print(json.dumps(out))
""" % DIM


def outside(path, *calls, timeout=BOUND):
    """Runs `calls` on a fresh handle in another process: ("ok", results), or ("hung", None)
    when it does not return within `timeout` seconds."""
    try:
        r = subprocess.run([sys.executable, "-c", OUTSIDE, path, str(DIM), json.dumps([list(c) for c in calls])],
                           capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return "hung", None
    assert r.returncode == 0, r.stderr
    return "ok", json.loads(r.stdout)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def live(path, ids):
    """Whether a fresh open of `path` holds a live row of each id."""
    return RabitqIndex(path, DIM).has_ids(ids)


@pytest.fixture
def seg(tmp_path):
    path = str(tmp_path / "idx")
    build(RabitqIndex(path, DIM), n=BASE)
    return path


@pytest.fixture
def script():
    """Starts PRELUDE + code as `python -c` with the segment path and args, in a session of its
    own; at the end of the test the session's processes (forked children included) are
    killed."""
    started = []

    def start(code, path, *args):
        p = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(code), path, *map(str, args)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
        started.append(p)
        return p

    yield start
    for p in started:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pass
        for f in (p.stdin, p.stdout, p.stderr):
            f.close()


def line(p, timeout=BOUND * 6):
    """The next line the script prints, waited for at most `timeout` seconds."""
    out = []
    t = threading.Thread(target=lambda: out.append(p.stdout.readline()), daemon=True)
    t.start()
    t.join(timeout)
    assert out and out[0], "the script printed nothing in time" + (
        "" if p.poll() is None else f" (exit {p.returncode}): {p.stderr.read()}")
    return out[0].strip()


def finish(p, timeout=BOUND * 6):
    """The script's exit code, waited for at most `timeout` seconds."""
    try:
        return p.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail("the script did not end in time")


# ---- a writer's turn outlives neither its writer nor its unlock ------------------------------

# The writer forks an idle worker once its turn's descriptor is open (after its first add),
# then adds again with a fault inside its turn: killed at its log write, or a failing unlock
# at the end of the turn (the descriptor is then closed instead).
WRITER_WITH_WORKER = """
row("w0", 0)
pid = os.fork()
if pid == 0:
    while True:
        time.sleep(60)
print(pid, flush=True)
tandrel._probe("faults", args[0])
row("w1", 1)
print("returned", flush=True)
sys.stdin.readline()
"""


@pytest.mark.hooks
@pytest.mark.parametrize("fault, writer_ends", [
    ("write:1:kill", "killed in its turn"),
    ("unlock:1:EIO", "alive, its turn's unlock failed"),
])
def test_a_writers_turn_is_not_held_by_its_forked_worker(seg, script, fault, writer_ends):
    w = script(WRITER_WITH_WORKER, seg, fault)
    worker = int(line(w))
    if writer_ends.startswith("killed"):
        assert finish(w) == -signal.SIGKILL
    else:
        assert line(w) == "returned"
    assert alive(worker)
    # Every writer of the segment, in any process, takes the turn: it must be free.
    assert outside(seg, ("add", "o1"), ("delete", "r1"), ("flush",)) == ("ok", [None, True, None])
    assert alive(worker)
    assert live(seg, ["w0", "o1", "r1"]) == [True, True, False]


# ---- lock files of the parent's threads stay with the parent ---------------------------------

# The main thread adds in a loop while a second thread forks idle children; once they are all
# forked and the adds stopped, each child adds one row through the inherited handle when
# told to.
FORK_DURING_ADDS = """
n = int(args[0])
stop = threading.Event()
added = []

def adder():
    while not stop.is_set():
        row(f"p{len(added)}", 1000 + len(added))
        added.append(1)

children = []

def forker():
    for k in range(n):
        time.sleep(0.003)
        go_r, go_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(go_w)
            os.read(go_r, 1)
            child(lambda: row(f"c{k}", 100 + k))
        os.close(go_r)
        children.append((pid, go_w))
    stop.set()

t = threading.Thread(target=forker)
t.start()
adder()
t.join()
print(json.dumps({"children": [pid for pid, _ in children], "added": len(added)}), flush=True)
sys.stdin.readline()
for _, go_w in children:
    os.write(go_w, b"g")
print(json.dumps([reap(pid) for pid, _ in children]), flush=True)
"""


def test_children_forked_during_adds_block_no_other_process(seg, script):
    n = 40 if STRESS else 12
    p = script(FORK_DURING_ADDS, seg, n)
    forked = json.loads(line(p))
    assert forked["added"] > 0 and all(alive(pid) for pid in forked["children"])
    # With every child alive and idle: another process's constructor (exclusive lock of
    # <path>.lock), flush and add.
    assert outside(seg, ("flush",), ("add", "o1")) == ("ok", [None, None])
    assert all(alive(pid) for pid in forked["children"])
    p.stdin.write("write\n")
    p.stdin.flush()
    assert json.loads(line(p)) == [0] * n  # each child's own add returned
    assert finish(p) == 0
    ids = [f"c{k}" for k in range(n)] + [f"p{i}" for i in range(forked["added"])] + ["o1"]
    assert live(seg, ids) == [True] * len(ids)


# The main thread blocks in an add on <path>.lock, which the test holds exclusively; a second
# thread then forks an idle child. Once the test lets go, the add takes the lock shared and
# the writer is killed at its log write, the lock file still held.
KILLED_HOLDING_LOCK_FILE = """
row("k0", 0)
print("ready", flush=True)
sys.stdin.readline()
tandrel._probe("faults", "write:1:kill")
ino = os.stat(tandrel._probe("sibling", path, ".lock")).st_ino

def waiting_for_lock_file():
    with open("/proc/locks") as f:
        return any("->" in l and f":{ino} " in l for l in f)

def forker():
    deadline = time.monotonic() + BOUND
    while not waiting_for_lock_file() and time.monotonic() < deadline:
        time.sleep(0.005)
    pid = os.fork()
    if pid == 0:
        while True:
            time.sleep(60)
    print(pid, flush=True)

threading.Thread(target=forker).start()
row("k1", 1)
"""


@pytest.mark.hooks
def test_a_writer_killed_holding_the_lock_file_blocks_no_other_process(seg, script):
    p = script(KILLED_HOLDING_LOCK_FILE, seg)
    assert line(p) == "ready"
    fd = os.open(seg + ".lock", os.O_RDWR | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        p.stdin.write("go\n")
        p.stdin.flush()
        forked = int(line(p))
    finally:
        os.close(fd)
    assert finish(p) == -signal.SIGKILL
    assert alive(forked)
    assert outside(seg, ("flush",), ("add", "o1")) == ("ok", [None, None])
    assert alive(forked)
    assert live(seg, ["k0", "k1", "o1"]) == [True, False, True]


# ---- children forked in the middle of other threads' calls -----------------------------------

# A second thread runs `what` in a loop while the main thread forks children; each child
# searches, adds a row and searches for it through the inherited handle.
FORK_DURING_CALLS = """
what, n = args[0], int(args[1])
stop = threading.Event()
rounds = [0]

def busy():
    while not stop.is_set():
        r = rounds[0]
        if what == "search":
            h.search(x[5].tobytes(), 10, 64, 400, json.dumps({"tag": {"$ne": "none"}}), True)
        elif what == "flush":
            for j in range(10):
                row(f"b{r}_{j}", 2000 + 10 * r + j)
            h.flush()
        elif what == "build":
            RabitqIndex(path + ".busy", x.shape[1]).build(x[:60000].tobytes(), 60000, [f"s{i}" for i in range(60000)],
                                                         ["{}"] * 60000, 64)
        rounds[0] = r + 1

t = threading.Thread(target=busy)
t.start()
while rounds[0] == 0:
    time.sleep(0.001)
codes = []
for k in range(n):
    time.sleep(0.002)
    pid = os.fork()
    if pid == 0:
        def body():
            assert len(h.search(x[5].tobytes(), 5)) == 5
            row(f"c{k}", 100 + k)
            assert h.search(x[100 + k].tobytes(), 1, 64, 400, tag(f"c{k}"), True)[0][0] == f"c{k}"
            if what == "build":
                assert h.count_matching(json.dumps({"tag": {"$ne": "none"}})) == h.count()
                sub = RabitqIndex(path + f".c{k}", x.shape[1])
                sub.build(x[:3000].tobytes(), 3000, [f"s{i}" for i in range(3000)], ["{}"] * 3000, 16)
                assert sub.search(x[7].tobytes(), 1)[0][0] == "s7"
        child(body)
    codes.append(reap(pid))
stop.set()
t.join()
print(json.dumps(codes), flush=True)
"""


@pytest.mark.parametrize("what", ["search", "flush", "build"])
def test_children_forked_during_other_threads_calls_search_and_write(tmp_path, script, what):
    path = str(tmp_path / "idx")
    # Enough rows that the filtered scans and searches of the busy thread go parallel.
    n_rows = 60000 if what == "build" else 20000
    x = vectors(n_rows, seed=11)
    ids = [f"r{i}" for i in range(n_rows)]
    RabitqIndex(path, DIM).build(x.tobytes(), n_rows, ids, [json.dumps({"tag": i}) for i in ids], 64)
    n = 60 if STRESS else 20
    p = script(FORK_DURING_CALLS, path, what, n)
    assert json.loads(line(p, timeout=BOUND * 20)) == [0] * n
    assert finish(p) == 0
    assert live(path, [f"c{k}" for k in range(n)]) == [True] * n


# A `fork` Pool that replaces every worker after one task (from its handler thread, while the
# main thread is inside an add): each task adds one row through the inherited handle.
POOL = """
import multiprocessing

def task(i):
    row(f"t{i}", 100 + i)
    return i

n = int(args[0])
with multiprocessing.get_context("fork").Pool(2, maxtasksperchild=1) as pool:
    res = pool.map_async(task, range(n), chunksize=1)
    deadline = time.monotonic() + 4 * BOUND
    parent = 0
    while not res.ready() and time.monotonic() < deadline:
        row(f"p{parent}", 1000 + parent)
        parent += 1
    done = sorted(res.get(timeout=1)) if res.ready() else None
print(json.dumps({"done": done, "parent": parent}), flush=True)
"""


def test_a_fork_pool_replacing_workers_writes_through_the_inherited_handle(seg, script):
    n = 60 if STRESS else 16
    p = script(POOL, seg, n)
    out = json.loads(line(p, timeout=BOUND * 8))
    assert out["done"] == list(range(n))
    assert finish(p) == 0
    ids = [f"t{i}" for i in range(n)] + [f"p{i}" for i in range(out["parent"])]
    assert live(seg, ids) == [True] * len(ids)


# ---- a fork never waits for another process ---------------------------------------------------

# Another process holds what a writer of this process waits for: the writers' turn (an
# exclusive flock of the segment directory), or a write lease on wal.bin (an open of the file
# then waits until the lease is given back). Prints "held", holds it until it reads a line.
HOLDER = """
import fcntl, os, signal, sys
path, what = sys.argv[1], sys.argv[2]
if what == "turn":
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(fd, fcntl.LOCK_EX)
else:
    signal.signal(signal.SIGIO, lambda *_: None)  # a lease break is noted, the lease kept
    fd = os.open(os.path.join(path, "wal.bin"), os.O_RDONLY)
    try:
        fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
    except OSError as e:
        print("no lease:", e, flush=True)
        sys.exit(0)
print("held", flush=True)
sys.stdin.readline()  # a line, not the end of input: a forked child holds a copy of the pipe
"""

# The forking script: a thread starts a call that waits for the holder; the main thread forks
# meanwhile and times the fork; the child searches and, once the holder is gone, adds through
# the inherited handle. Prints the fork's time, then the outcomes.
FORK_WHILE_WAITING = """
import subprocess
what, call = args
row("w0", 0)  # the turn's and the log's descriptors are open
if what == "lease":
    h.close()  # no descriptor of wal.bin left here: a write lease needs that
    if call == "reopen":
        other = RabitqIndex(path, %d)  # moves the segment on: the handle's next call reopens
        other.flush()
        other.close()
holder = subprocess.Popen([sys.executable, "-c", sys.stdin.readline().replace("\\\\n", "\\n"), path, what],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
said = holder.stdout.readline().strip()
if said != "held":
    print(said, flush=True)
    sys.exit(0)
done = []
t = threading.Thread(target=lambda: done.append(
    row("w1", 1) if call == "add" else h.flush() if call == "flush" else h.search(x[1].tobytes(), 1)))
t.start()
time.sleep(0.5)  # the thread waits for the holder by now
started = time.monotonic()
pid = os.fork()
if pid == 0:
    def body():
        h.search(x[0].tobytes(), 1)
        while not os.path.exists(path + ".released"):
            time.sleep(0.01)
        row("c0", 2)
    child(body)
print("fork %%.3f" %% (time.monotonic() - started), flush=True)
still_waiting = t.is_alive()
holder.stdin.write("\\n")
holder.stdin.flush()
holder.wait()
open(path + ".released", "w").close()
t.join(BOUND)
print(json.dumps({"waited": still_waiting, "thread": "done" if done else "hung", "child": reap(pid)}), flush=True)
""" % DIM


@pytest.mark.parametrize("what, call", [
    ("turn", "add"),     # the writers' turn, held by another process's writer
    ("turn", "flush"),   # the same, waited for by a checkpoint (the turn beside the lock file)
    ("lease", "add"),    # the open of wal.bin by the turn
    ("lease", "reopen"), # the open of a stale handle's index (the replay reads wal.bin)
])
def test_a_fork_does_not_wait_for_what_another_process_holds(seg, script, what, call):
    if what == "lease" and leases_disabled():
        pytest.skip(leases_disabled())
    p = script(FORK_WHILE_WAITING, seg, what, call)
    p.stdin.write(HOLDER.replace("\n", "\\n") + "\n")
    p.stdin.flush()
    first = line(p)
    if first.startswith("no lease"):
        pytest.skip(f"no write lease on wal.bin here ({first})")
    assert first.startswith("fork "), first
    assert float(first.split()[1]) < 0.5, first  # milliseconds, not the holder's time
    out = json.loads(line(p))
    assert out == {"waited": True, "thread": "done", "child": 0}, out
    assert finish(p) == 0
    assert live(seg, ["w0", "c0"] + (["w1"] if call == "add" else [])) == [True] * (3 if call == "add" else 2)


# A merge input whose lock file the merging process may not create (refused here with EACCES)
# is locked through the existing one opened read-only: a FIFO there is refused at once, and
# nothing else of the process waits meanwhile.
@pytest.mark.hooks
def test_a_fifo_at_a_read_only_merge_inputs_lock_file_blocks_no_other_thread(tmp_path, probe):
    import tandrel
    a, other = str(tmp_path / "a"), str(tmp_path / "other")
    build(RabitqIndex(a, DIM), n=50)
    build(RabitqIndex(other, DIM), n=50)
    os.remove(a + ".lock")
    os.mkfifo(a + ".lock")
    outcome = []

    def merge():
        probe("faults", "open_write:1:EACCES")
        try:
            tandrel.merge_segments(str(tmp_path / "m"), [a], [], 0, 0.0, [], None, 2)
            outcome.append("merged")
        except OSError as e:
            outcome.append(str(e))
        finally:
            probe("faults", "")

    t = threading.Thread(target=merge, daemon=True)
    t.start()
    t.join(BOUND)
    added = []
    w = threading.Thread(target=lambda: added.append(RabitqIndex(other, DIM).add("x", vectors(1)[0].tobytes())),
                         daemon=True)
    w.start()
    w.join(BOUND)
    blocked = t.is_alive() or w.is_alive()
    if blocked:  # let the stuck open go, so the process can end
        fd = os.open(a + ".lock", os.O_WRONLY | os.O_NONBLOCK)
        os.close(fd)
        t.join(BOUND)
        w.join(BOUND)
    assert not blocked
    assert added == [None]
    assert outcome == [f'merge: cannot lock input "{a}": lock file "{a}.lock" is not a regular file (a FIFO stands '
                       "there), so it cannot be the segment's lock file; nothing was locked"]
