"""Several writers on one segment: every `add` and `delete` decides on every operation that
another handle (of this process or of another) acknowledged before it, through checkpoints
and compactions in between, and what a handle's reads see of the others' writes."""

import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from segtools import DIM, build, has, vectors
from tandrel import RabitqIndex

pytestmark = pytest.mark.timeout(120)

HERE = os.path.dirname(os.path.abspath(__file__))
BASE = 300  # rows of the built segment: "r0" .. "r299"

# A handle in a child process that runs the calls it reads from stdin, one JSON list
# [method, args...] a line, and answers each with one JSON line {"ok": result} or {"err": text}.
SERVER = """
import json, sys
import tandrel
from tandrel import RabitqIndex
h = RabitqIndex(sys.argv[1], int(sys.argv[2]))
print(json.dumps("ready"), flush=True)
for line in sys.stdin:
    op, *args = json.loads(line)
    try:
        out = {"ok": tandrel._probe(op, *args) if op == "faults" else getattr(h, op)(*args)}
    except Exception as e:
        out = {"err": f"{type(e).__name__}: {e}"}
    print(json.dumps(out), flush=True)
"""


def vec(seed):
    return vectors(1, seed=1000 + seed)[0].tolist()


def tag(row_id):
    return json.dumps({"tag": row_id})


class Local:
    """A second handle in this process."""

    def __init__(self, path):
        self.h = RabitqIndex(path, DIM)

    def __call__(self, op, *args):
        return getattr(self.h, op)(*args)

    def close(self):
        return ""


class Remote:
    """A handle in another process."""

    def __init__(self, path):
        self.p = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SERVER), path, str(DIM)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True)
        assert json.loads(self.p.stdout.readline()) == "ready", self.p.stderr.read()

    def __call__(self, op, *args):
        self.p.stdin.write(json.dumps([op, *args]) + "\n")
        self.p.stdin.flush()
        out = json.loads(self.p.stdout.readline())
        assert "err" not in out, out["err"]
        return out["ok"]

    def killed_by(self, op, *args):
        """Runs a call that kills the child; its exit status."""
        self.p.stdin.write(json.dumps([op, *args]) + "\n")
        self.p.stdin.flush()
        assert self.p.stdout.readline() == ""
        status = self.p.wait(timeout=60)
        for f in (self.p.stdin, self.p.stdout, self.p.stderr):
            f.close()
        return status

    def close(self):
        if self.p.stdin.closed:
            return ""
        self.p.stdin.close()
        err = self.p.stderr.read()
        assert self.p.wait(timeout=60) == 0, err
        self.p.stdout.close()
        self.p.stderr.close()
        return err


@pytest.fixture(params=["same process", "other process"])
def writers(request, tmp_path):
    """Handle A (this process) and handle B (opened at once, in the given place), both open
    on one built segment before either writes."""
    path = str(tmp_path / "idx")
    a = RabitqIndex(path, DIM)
    build(a, n=BASE)
    b = (Local if request.param == "same process" else Remote)(path)
    yield path, a, b
    b.close()


def run(a, b, steps):
    for who, op, *rest in steps:
        call = a if who == "A" else None
        if op == "add":
            row_id, seed = rest
            args = (row_id, vec(seed), tag(row_id))
        elif op == "delete":
            row_id, want = rest
            args = (row_id,)
        else:
            args = ()
        got = getattr(a, op)(*args) if call is not None else b(op, *args)
        if op == "delete":
            assert got is want, f"{who}.delete({row_id!r})"


def check_rows(h, live, gone):
    for row_id, seed in live.items():
        assert h.count_matching(tag(row_id)) == 1, row_id  # one row under the id
        assert has(h, row_id, vec(seed)), row_id             # and it is the latest one
    for row_id in gone:
        assert h.count_matching(tag(row_id)) == 0, row_id


# (name, steps, live rows {id: vector seed}, deleted ids). A step is (handle, "add", id,
# vector seed), (handle, "delete", id, expected result), or (handle, "flush" / "compact").
CASES = [
    ("delete a row the other handle added",
     [("A", "add", "n1", 1), ("B", "delete", "n1", True), ("B", "delete", "n1", False)],
     {}, ["n1"]),
    ("upsert a row the other handle added",
     [("A", "add", "n1", 1), ("B", "add", "n1", 2)],
     {"n1": 2}, []),
    ("upsert, then the first handle deletes",
     [("A", "add", "n1", 1), ("B", "add", "n1", 2), ("A", "delete", "n1", True)],
     {}, ["n1"]),
    ("re-add a deleted row, then the deleter deletes it again",
     [("A", "delete", "r1", True), ("B", "add", "r1", 3), ("A", "delete", "r1", True),
      ("B", "delete", "r1", False)],
     {}, ["r1"]),
    ("interleaved deletes of each other's rows",
     [("A", "add", "n1", 1), ("B", "add", "n2", 2), ("A", "delete", "n2", True),
      ("B", "delete", "n1", True), ("B", "add", "n3", 3)],
     {"n3": 3}, ["n1", "n2"]),
    ("a write after the other handle's checkpoint",
     [("A", "add", "n1", 1), ("A", "flush"), ("B", "add", "n2", 2), ("A", "add", "n3", 3),
      ("B", "delete", "n3", True), ("B", "delete", "n1", True)],
     {"n2": 2}, ["n1", "n3"]),
    ("a write after the other handle's compaction",
     [("A", "delete", "r2", True), ("A", "compact"), ("B", "add", "n2", 2), ("A", "add", "n3", 3),
      ("B", "delete", "n3", True), ("B", "delete", "r2", False), ("A", "delete", "n2", True)],
     {}, ["r2", "n2", "n3"]),
    ("the second handle checkpoints what it caught up with",
     [("A", "add", "n1", 1), ("B", "add", "n2", 2), ("B", "flush"), ("A", "delete", "n2", True),
      ("B", "delete", "n1", True)],
     {}, ["n1", "n2"]),
]


@pytest.mark.parametrize("steps,live,gone", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_writes_decide_on_every_acknowledged_operation(writers, steps, live, gone):
    path, a, b = writers
    run(a, b, steps)
    expected = BASE + sum(1 for i in live if not i.startswith("r")) - sum(1 for i in gone if i.startswith("r"))
    for reopen in range(2):  # the log as the writers left it, then its checkpoint
        fresh = RabitqIndex(path, DIM)
        assert fresh.count() == expected
        check_rows(fresh, live, gone)
        fresh.flush()


def test_reads_see_the_other_handles_writes_from_the_own_next_write(tmp_path):
    path = str(tmp_path / "idx")
    a = RabitqIndex(path, DIM)
    build(a, n=BASE)
    b = RabitqIndex(path, DIM)
    a.add("n1", vec(1), tag("n1"))
    assert not has(b, "n1", vec(1)) and b.count() == BASE  # not before its own write
    assert b.delete("never") is False                      # a write that logs nothing
    assert has(b, "n1", vec(1)) and b.count() == BASE + 1
    a.delete("r5")
    assert has(b, "r5", vectors(BASE)[5])
    a.flush()
    time.sleep(0.1)  # past the 50 ms a search trusts its last look at the generation
    assert not has(b, "r5", vectors(BASE)[5])  # after the checkpoint: reopened


def test_concurrent_writers(writers, capfd):
    """Both handles add at the same time, then each deletes every row of the other: every
    delete finds its row, and the log holds every frame intact."""
    path, a, b = writers
    n = 150
    results = []

    def other(calls):
        t = threading.Thread(target=lambda: results.extend(b(*c) for c in calls))
        t.start()
        return t

    t = other([("add", f"b{i}", vec(i), tag(f"b{i}")) for i in range(n)])
    for i in range(n):
        a.add(f"a{i}", vec(n + i), tag(f"a{i}"))
    t.join()
    assert results == [None] * n

    t = other([("delete", f"a{i}") for i in range(n)])
    mine = [a.delete(f"b{i}") for i in range(n)]
    t.join()
    assert mine == [True] * n and results[n:] == [True] * n

    fresh = RabitqIndex(path, DIM)
    assert fresh.count() == BASE
    assert a.delete("b0") is False and a.count() == BASE  # its write brought in b's deletes
    assert "corrupt/torn" not in capfd.readouterr().err + b.close()  # no damage in the log


@pytest.mark.hooks
@pytest.mark.parametrize("how", ["failed write", "writer killed in its turn"])
def test_a_torn_frame_of_another_writer_is_passed_over(tmp_path, probe, how):
    path = str(tmp_path / "idx")
    b = RabitqIndex(path, DIM)
    build(b, n=BASE)
    b.count()
    # The other writer's next frame reaches the log only in part.
    torn = "write:1:short,write:2:" + ("EIO" if how == "failed write" else "kill")
    if how == "failed write":
        a = RabitqIndex(path, DIM)
        a.add("n1", vec(1), tag("n1"))
        probe("faults", torn)
        try:
            with pytest.raises(OSError):
                a.add("n2", vec(2), tag("n2"))
        finally:
            probe("faults", "")
    else:
        a = Remote(path)
        a("add", "n1", vec(1), tag("n1"))
        a("faults", torn)
        assert a.killed_by("add", "n2", vec(2), tag("n2")) == -9
    assert b.delete("n1") is True   # the frame before the torn one is applied
    b.add("n3", vec(3), tag("n3"))   # and the next frame follows the torn bytes
    live, gone = {"n3": 3}, ["n1", "n2"]
    if how == "failed write":
        assert a.delete("n3") is True  # found past the torn bytes
        live, gone = {}, gone + ["n3"]
    fresh = RabitqIndex(path, DIM)
    check_rows(fresh, live, gone)
    assert fresh.count() == BASE + len(live)


# ---- a removed lock file never lets two writers overlap ------------------------------------

# Adds rows "<name>-<i>" for the given seconds, flushing every 50 adds; prints "ok <id>" for
# each acknowledged add and "err <text>" for each refused call.
LOCK_LOOP_WRITER = """
import json, sys, time
import numpy as np
from tandrel import RabitqIndex
path, name, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
h = RabitqIndex(path, %d)
x = np.random.default_rng(len(name)).standard_normal(%d).astype("<f4").tobytes()
end = time.monotonic() + seconds
i = 0
while time.monotonic() < end:
    rid = f"{name}-{i}"
    i += 1
    try:
        h.add(rid, x)
        print("ok", rid, flush=True)
    except OSError as e:
        print("err", json.dumps(str(e)), flush=True)
    if i %% 50 == 0:
        try:
            h.flush()
        except OSError as e:
            print("err", json.dumps(str(e)), flush=True)
""" % (DIM, DIM)

# Removes <path>.lock every millisecond for the given seconds.
LOCK_REMOVER = """
import os, sys, time
lock, end = sys.argv[1], time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    try:
        os.unlink(lock)
    except FileNotFoundError:
        pass
    time.sleep(0.001)
"""


def test_removing_the_lock_file_loses_no_acknowledged_add(tmp_path):
    path = str(tmp_path / "idx")
    build(RabitqIndex(path, DIM), n=BASE)
    seconds = 20.0 if os.environ.get("TANDREL_STRESS") == "1" else 4.0
    writers = [subprocess.Popen([sys.executable, "-c", LOCK_LOOP_WRITER, path, name, str(seconds)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for name in ("a", "b")]
    remover = subprocess.Popen([sys.executable, "-c", LOCK_REMOVER, path + ".lock", str(seconds + 1)])
    try:
        outs = [w.communicate(timeout=seconds + 60) for w in writers]
    finally:
        for p in writers + [remover]:
            p.kill()
            p.wait(timeout=30)
    acknowledged, errors = [], []
    for w, (out, err) in zip(writers, outs):
        assert w.returncode == 0, err
        for ln in out.splitlines():
            kind, rest = ln.split(" ", 1)
            (acknowledged if kind == "ok" else errors).append(rest)
    assert len(acknowledged) > 200
    found = RabitqIndex(path, DIM).has_ids(acknowledged)
    lost = [i for i, f in zip(acknowledged, found) if not f]
    assert lost == [], f"{len(lost)} of {len(acknowledged)} acknowledged adds lost"
    for e in errors:  # a refusal names what it concerns
        assert f'"{path}' in json.loads(e), e
