"""A write decides on the log the segment holds and appends to it, or fails: another file
renamed over wal.bin, a removed wal.bin, a FIFO in its place, frames carrying non-finite
sparse weights, failing or short reads and a failing unlock (through the fault hooks), a
process short of descriptors, and a handle written from both sides of a fork. In every case
no acknowledged operation is lost, no call hangs, and a fresh open agrees with the writer."""

import json
import math
import os
import shutil
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from segtools import DIM, build, has, vectors, wal_add_frame
from tandrel import RabitqIndex

pytestmark = pytest.mark.timeout(180)

BASE = 100  # rows of the built segment: "r0" .. "r99"
BOUND = 10.0  # seconds a call may take before it counts as hanging


def vec(seed):
    return vectors(1, seed=5000 + seed)[0].tolist()


def tag(row_id):
    return json.dumps({"tag": row_id})


def add(h, row_id, seed=None):
    h.add(row_id, vec(len(row_id) if seed is None else seed), tag(row_id))


def live(path, row_id):
    """Whether a fresh open of `path` holds a live row `row_id`."""
    return RabitqIndex(path, DIM).count_matching(tag(row_id)) == 1


def bounded(call):
    """Runs `call` on a thread and waits BOUND seconds: ("ok", result), ("err", exception)
    or ("hung", None)."""
    out = []

    def run():
        try:
            out.append(("ok", call()))
        except Exception as e:  # noqa: BLE001 - the outcome is what is compared
            out.append(("err", e))

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(BOUND)
    return out[0] if out else ("hung", None)


def release_fifo(fifo):
    """Opens the FIFO's read end for a moment, so that a writer blocked opening it goes on."""
    try:
        fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        os.close(fd)
    except OSError:
        pass


@pytest.fixture
def seg(tmp_path):
    path = str(tmp_path / "idx")
    build(RabitqIndex(path, DIM), n=BASE)
    return path


# ---- hostile changes to the log ------------------------------------------------------------

def rename_copy_over(wal):
    shutil.copyfile(wal, wal + ".copy")
    os.rename(wal + ".copy", wal)


def unlink(wal):
    os.unlink(wal)


# (name, change made to wal.bin under two handles that both wrote, expected error fragment)
REPLACED = [
    ("a byte-identical copy renamed over wal.bin", rename_copy_over, "was replaced by another file"),
    ("wal.bin unlinked", unlink, "was removed"),
]


@pytest.mark.parametrize("change,expected", [c[1:] for c in REPLACED], ids=[c[0] for c in REPLACED])
def test_a_replaced_or_removed_log_gets_no_acknowledged_write(seg, change, expected):
    a, b = RabitqIndex(seg, DIM), RabitqIndex(seg, DIM)
    add(a, "n1")
    add(b, "n2")  # both hold an append descriptor of the log
    change(os.path.join(seg, "wal.bin"))

    for call in (lambda: add(a, "n3"), lambda: b.delete("n1"), lambda: a.delete("r7")):
        with pytest.raises(OSError) as e:
            call()
        text = str(e.value)
        assert f'wal.bin at "{seg}" {expected}' in text and "reopen" in text, text
    assert not live(seg, "n3") and live(seg, "r7")  # nothing was acknowledged

    # Reopened, each handle decides on the log the segment holds and appends to it.
    a.close()
    b.close()
    add(a, "n4")
    assert b.delete("n4") is True
    add(b, "n5")
    assert a.delete("r7") is True
    fresh = RabitqIndex(seg, DIM)
    assert fresh.count_matching(tag("n5")) == 1
    assert fresh.count_matching(tag("n4")) == 0 and fresh.count_matching(tag("r7")) == 0
    a.flush()
    assert RabitqIndex(seg, DIM).count() == fresh.count()


# When the FIFO appears: before the handle's first write, after its checkpoint, or while it
# has frames of another writer to catch up with.
FIFO_MOMENTS = ["after the constructor", "after a flush", "in a catch-up"]


@pytest.mark.parametrize("op", ["add", "delete"])
@pytest.mark.parametrize("moment", FIFO_MOMENTS)
def test_a_fifo_at_wal_bin_is_refused_at_once(seg, moment, op):
    wal = os.path.join(seg, "wal.bin")
    a = RabitqIndex(seg, DIM)
    if moment == "after a flush":
        add(a, "n1")
        a.flush()
    elif moment == "in a catch-up":
        add(RabitqIndex(seg, DIM), "n1")
    if os.path.exists(wal):
        os.unlink(wal)
    os.mkfifo(wal)
    try:
        how, out = bounded(lambda: add(a, "n2") if op == "add" else a.delete("r3"))
    finally:
        release_fifo(wal)
    assert how == "err" and isinstance(out, OSError), (how, out)
    assert f'wal.bin at "{seg}"' in str(out) and "not a regular file" in str(out), str(out)
    # The writer's turn was released: another handle writes once a file is back.
    os.unlink(wal)
    how, out = bounded(lambda: add(RabitqIndex(seg, DIM), "n3"))
    assert how == "ok", (how, out)
    assert live(seg, "n3") and not live(seg, "n2") and live(seg, "r3")


# ---- non-finite sparse weights in logged frames -----------------------------------------

@pytest.mark.parametrize("reader", ["catch-up", "replay"])
@pytest.mark.parametrize("weight", [math.nan, math.inf, -math.inf], ids=["nan", "inf", "-inf"])
def test_a_logged_non_finite_sparse_weight_is_damage(seg, capfd, reader, weight):
    wal = os.path.join(seg, "wal.bin")
    a = RabitqIndex(seg, DIM) if reader == "catch-up" else None
    frames = [wal_add_frame("ok1", vec(1), tag("ok1"), [(5, 1.0)]),
              wal_add_frame("h_bad", vec(2), tag("h_bad"), [(5, weight)]),
              wal_add_frame("ok2", vec(3), tag("ok2"), [(5, 0.5)])]
    with open(wal, "ab") as f:
        f.write(b"".join(frames))
    if reader == "catch-up":
        add(a, "x")  # the write applies the frames appended before it
    else:
        a = RabitqIndex(seg, DIM)
    assert "had a corrupt/torn record mid-file" in capfd.readouterr().err

    assert [i for i, _ in a.sparse_search([(5, 1.0)], 10)] == ["ok1", "ok2"]
    assert "h_bad" not in [i for i, _ in a.search_hybrid(vec(2), [(5, 1.0)], 10)]
    assert a.count_matching(tag("h_bad")) == 0 and a.count_matching(tag("ok2")) == 1
    a.flush()  # the damaged log is kept aside, the row stays out
    assert os.path.exists(os.path.join(seg, "wal.corrupt.bin"))
    fresh = RabitqIndex(seg, DIM)
    assert [i for i, _ in fresh.sparse_search([(5, 1.0)], 10)] == ["ok1", "ok2"]


# ---- failures injected through the fault hooks -----------------------------------------

@pytest.fixture
def faults(probe):
    """Arms file-operation faults for one call; always disarmed afterwards."""
    def arm(spec):
        probe("faults", spec)
    yield arm
    probe("faults", "")


def stale_writer(seg):
    """Handle A holds the log's descriptors at generation 0; another handle then adds "b1"
    and checkpoints (generation 1, a new wal.bin): A is stale and must not write through its
    old index."""
    a = RabitqIndex(seg, DIM)
    add(a, "a0")
    b = RabitqIndex(seg, DIM)
    add(b, "b1")
    b.flush()
    return a


@pytest.mark.hooks
@pytest.mark.parametrize("nth", [1, 2], ids=["first read", "the reopen's read"])
@pytest.mark.parametrize("op", ["add", "delete"])
def test_a_generation_that_cannot_be_read_fails_the_write(seg, faults, nth, op):
    a = stale_writer(seg)
    faults(f"read:{nth}:EIO")
    with pytest.raises(OSError):
        add(a, "a1") if op == "add" else a.delete("b1")
    faults("")
    assert live(seg, "b1") and not live(seg, "a1")
    if op == "add":
        add(a, "a1")
        assert live(seg, "a1")
    else:
        assert a.delete("b1") is True  # a row another handle added, checkpointed since
        assert not live(seg, "b1")
    assert live(seg, "a0")


def two_writers(path):
    """A wrote "n1", then B wrote "n2" and "n3": A's next write catches up with two frames,
    and A's log length differs from what it wrote (its flush checkpoints a fresh view)."""
    a = RabitqIndex(path, DIM)
    add(a, "n1")
    b = RabitqIndex(path, DIM)
    add(b, "n2")
    add(b, "n3")
    return a, b


# What A runs while the reads fail, and what must then hold.
SHORT_READ_CALLS = [
    ("catch-up of an add", lambda a: add(a, "n4")),
    ("catch-up of a delete", lambda a: a.delete("n2")),
    ("flush through a fresh view", lambda a: a.flush()),
]


@pytest.mark.hooks
@pytest.mark.parametrize("call", [c[1] for c in SHORT_READ_CALLS], ids=[c[0] for c in SHORT_READ_CALLS])
def test_every_read_ending_early_fails_the_call_or_loses_nothing(tmp_path, probe, faults, capfd, call):
    """Each read the call makes, in turn, returns half of what it asked for and the next one
    nothing (the file seems to end there): the call either fails, with nothing applied,
    checkpointed or emptied, or succeeds; either way the rows stay as acknowledged and A's
    next write decides on all of them."""
    template = str(tmp_path / "template")
    build(RabitqIndex(template, DIM), n=BASE)
    nth, outcomes = 1, []
    while True:
        path = str(tmp_path / f"idx{nth}")
        shutil.copytree(template, path)
        a, b = two_writers(path)
        probe("calls", None)
        faults(f"read:{nth}:short,read:{nth + 1}:zero")
        try:
            call(a)
            outcome = "ok"
        except OSError:
            outcome = "failed"
        fired = probe("calls", "read") >= nth
        faults("")
        outcomes.append(outcome)
        rows = {i: live(path, i) for i in ("n1", "n2", "n3", "n4", "r5")}
        assert rows["n1"] and rows["n3"] and rows["r5"], (nth, outcome, rows)
        if outcome == "failed":
            assert rows["n2"] and not rows["n4"], (nth, rows)
        # A's next writes see B's rows, however the call ended.
        assert a.delete("n3") is True, nth
        add(a, "n5")
        assert not live(path, "n3") and live(path, "n5")
        assert "corrupt/torn" not in capfd.readouterr().err, nth  # the log is intact
        if not fired:
            break
        nth += 1
    assert "failed" in outcomes and nth > 2  # the reads of the call were reached


@pytest.mark.hooks
def test_a_failing_unlock_still_ends_the_writers_turn(seg, faults):
    a, b = RabitqIndex(seg, DIM), RabitqIndex(seg, DIM)
    add(a, "n0")
    faults("unlock:1:EIO")
    add(a, "n1")  # logged and applied: the unlock only ended its turn
    faults("")
    how, out = bounded(lambda: add(b, "n2"))  # not kept waiting for a's turn
    assert how == "ok", (how, out)
    assert b.delete("n1") is True
    add(a, "n3")  # a's next turn takes a new descriptor
    assert a.delete("n2") is True
    fresh = RabitqIndex(seg, DIM)
    assert [fresh.count_matching(tag(i)) for i in ("n0", "n1", "n2", "n3")] == [1, 0, 0, 1]


# ---- a process short of descriptors --------------------------------------------------------

# Runs in a child (its descriptor limit must not touch the test process). For each count k of
# free descriptors: a stale handle (see stale_writer) adds "k{k}" and deletes "b1" with only
# k descriptors free; prints what each call answered.
SHORT_OF_FDS = """
import json, os, resource, shutil, sys
sys.path.insert(0, sys.argv[1])
from tandrel import RabitqIndex
from segtools import DIM, vectors

template, work = sys.argv[2], sys.argv[3]

def fds():
    return {int(n) for n in os.listdir("/proc/self/fd")}

results = []
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
for k in range(9):
    path = os.path.join(work, f"idx{k}")
    shutil.copytree(template, path)
    a = RabitqIndex(path, DIM)
    a.add("a0", vectors(1, seed=1)[0].tobytes(), json.dumps({"tag": "a0"}))
    b = RabitqIndex(path, DIM)
    b.add("b1", vectors(1, seed=2)[0].tobytes(), json.dumps({"tag": "b1"}))
    b.flush()
    del b
    v = vectors(1, seed=3)[0].tobytes()
    meta = json.dumps({"tag": f"k{k}"})
    used = fds()
    limit = 0
    while limit - len([u for u in used if u < limit]) < k:
        limit += 1
    out = {}
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
    try:
        for name, call in (("add", lambda: a.add(f"k{k}", v, meta)), ("delete", lambda: a.delete("b1"))):
            try:
                out[name] = call()
            except OSError as e:
                out[name] = "OSError: " + str(e)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    results.append(out)
    a.close()
print(json.dumps(results))
"""


def test_a_writer_short_of_descriptors_fails_or_is_durable(tmp_path):
    template = str(tmp_path / "template")
    build(RabitqIndex(template, DIM), n=BASE)
    here = os.path.dirname(os.path.abspath(__file__))
    work = tmp_path / "work"
    work.mkdir()
    p = subprocess.run([sys.executable, "-c", textwrap.dedent(SHORT_OF_FDS), here, template, str(work)],
                       capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    results = json.loads(p.stdout)
    assert len(results) == 9
    for k, out in enumerate(results):
        path = str(work / f"idx{k}")
        fresh = RabitqIndex(path, DIM)
        if out["add"] is None:  # acknowledged: durable
            assert fresh.count_matching(tag(f"k{k}")) == 1, (k, out)
        else:
            assert out["add"].startswith("OSError"), (k, out)
        # b1 was live: the delete removes it or fails, never answers False.
        assert out["delete"] is True or str(out["delete"]).startswith("OSError"), (k, out)
        assert fresh.count_matching(tag("b1")) == (0 if out["delete"] is True else 1), (k, out)
        assert fresh.count_matching(tag("a0")) == 1
    assert results[0]["add"] is not None and any(out["add"] is None for out in results)  # both outcomes met


# ---- one handle written from both sides of a fork ------------------------------------------

@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_a_handle_written_from_both_sides_of_a_fork(seg, capfd):
    n = 400
    h = RabitqIndex(seg, DIM)
    add(h, "p_first")  # the parent holds the log's descriptors before the fork
    x = vectors(2 * n, seed=77)
    pid = os.fork()
    if pid == 0:  # the child: its own writes through the inherited handle
        code = 0
        try:
            for i in range(n):
                h.add(f"c{i}", x[i].tobytes(), tag(f"c{i}"))
        except BaseException:  # noqa: BLE001 - reported through the exit status
            code = 1
        os._exit(code)
    for i in range(n):
        h.add(f"p{i}", x[n + i].tobytes(), tag(f"p{i}"))
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0

    assert h.delete("never") is False  # a write: catches up with the child's frames
    fresh = RabitqIndex(seg, DIM)
    assert h.count() == fresh.count() == BASE + 2 * n + 1
    assert all(h.count_matching(tag(f"c{i}")) == 1 for i in range(n))
    assert all(h.delete(f"c{i}") is True for i in range(0, n, 7))
    assert has(h, "c1", x[1]) and has(h, "p1", x[n + 1])
    assert "corrupt/torn" not in capfd.readouterr().err  # the log is intact
    assert RabitqIndex(seg, DIM).count() == BASE + 2 * n + 1 - len(range(0, n, 7))
