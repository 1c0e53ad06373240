"""A write decides on the log the segment holds and appends to it, or fails: another file
renamed over wal.bin (before a write, or at any moment of one, through the fault hooks), a
removed wal.bin, a log cut short in place or removed and then regrown by another handle, a
FIFO, socket, device or directory in its place, a lease another process holds on it, frames
carrying non-finite sparse weights, failing or short reads and a failing unlock (through the
fault hooks), a process short of descriptors, and a handle written from both sides of a fork.
In every case no acknowledged operation is lost, no call hangs, and a fresh open agrees with
the writer."""

import json
import math
import os
import shutil
import stat
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from segtools import DIM, LEASE_HOLDER, build, has, leases_disabled, read_line, vectors, wal_add_frame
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


# ---- a log cut short in place, or removed, and regrown by another handle ---------------------
#
# Handle A has read the log up to some length; then the file loses its end in place (the same
# inode: `truncate`, or a restore by `cp` over it) or is removed and a new file gets the freed
# inode number, and another handle appends frames c2, c3 (and c4) where A's last frames were.
# The identity and the length of the file cannot tell A that the bytes it read are gone; a
# write of A must not decide on its old view (its delete of c2 answering False), and A's flush
# must not checkpoint that view over the other handle's rows.

def cut_in_place(seg, wal, cut):
    """A holds the log's descriptor (its own writes); the file is cut short in place."""
    a = RabitqIndex(seg, DIM)
    for i in (1, 2, 3):
        add(a, f"n{i}")
    os.truncate(wal, cut())
    return a


def removed_inode_reused(seg, wal, cut):
    """A has read the log (replayed it) and holds no descriptor of it, so its inode is freed
    when wal.bin is removed; a new file that gets that inode number takes its place."""
    w = RabitqIndex(seg, DIM)
    for i in (1, 2, 3):
        add(w, f"n{i}")
    w.close()
    a = RabitqIndex(seg, DIM)
    assert a.count() == BASE + 3
    with open(wal, "rb") as f:
        kept = f.read(cut())
    ino = os.stat(wal).st_ino
    os.unlink(wal)
    made = []
    for k in range(64):
        made.append(os.path.join(seg, f"new{k}"))
        with open(made[-1], "wb") as f:
            f.write(kept)
        if os.stat(made[-1]).st_ino == ino:
            os.rename(made.pop(), wal)
            break
    for m in made:
        os.unlink(m)
    if not os.path.exists(wal):
        pytest.skip("this file system did not give the freed inode number to a new file")
    return a


def torn_bytes_cut_off(seg, wal, cut):
    """A has passed over torn bytes after its last frame (a writer that died mid-frame); then
    just those bytes are cut off in place, and the other handle's frame starts where they were."""
    a = RabitqIndex(seg, DIM)
    for i in (1, 2, 3):
        add(a, f"n{i}")
    with open(wal, "ab") as f:
        f.write(wal_add_frame("n4", vec(2), tag("n4"))[:40])
    assert a.delete("never") is False  # A's turn reads the torn bytes
    os.truncate(wal, os.path.getsize(wal) - 40)
    return a


# (name, setup, how long the other handle makes the log: "longer" than A has read, or "same")
REGROWN = [
    ("cut short in place, regrown longer", cut_in_place, "longer"),
    ("cut short in place, regrown to the length read", cut_in_place, "same"),
    ("removed, inode number reused, regrown longer", removed_inode_reused, "longer"),
    ("removed, inode number reused, regrown to the length read", removed_inode_reused, "same"),
    ("torn bytes cut off, regrown", torn_bytes_cut_off, "longer"),
]


@pytest.mark.parametrize("first", ["write", "flush"])
@pytest.mark.parametrize("setup,length", [c[1:] for c in REGROWN], ids=[c[0] for c in REGROWN])
def test_a_log_cut_short_and_regrown_is_not_taken_for_the_one_read(seg, setup, length, first):
    wal = os.path.join(seg, "wal.bin")
    sizes = []

    def cut():  # the log after n1 (n2 and n3 are lost with the bytes cut)
        sizes.append(os.path.getsize(wal))
        return sizes[0] - 2 * (sizes[0] // 3)

    a = setup(seg, wal, cut)
    b = RabitqIndex(seg, DIM)
    for i in (2, 3, 4) if length == "longer" else (2, 3):
        add(b, f"c{i}")  # a frame of c{i} is as long as one of n{i}
    if length == "same":
        assert os.path.getsize(wal) == sizes[0]
    b.close()

    # A's write decides on the rows the log holds, or is refused; it never answers False.
    deleted = False
    if first == "write":
        try:
            deleted = a.delete("c2")
            assert deleted is True
        except OSError as e:
            assert f'wal.bin at "{seg}"' in str(e) and "reopen" in str(e), str(e)
    a.flush()  # never checkpoints a view without c2 and c3
    fresh = RabitqIndex(seg, DIM)
    assert [fresh.count_matching(tag(i)) for i in ("c2", "c3")] == [0 if deleted else 1, 1]
    assert fresh.count_matching(tag("n1")) == 1
    # Reopened, A decides on what the segment holds.
    a.close()
    assert a.delete("c3") is True
    assert not live(seg, "c3")


# When the FIFO appears: before the handle's first write, after its checkpoint, or while it
# has frames of another writer to catch up with.
FIFO_MOMENTS = ["after the constructor", "after a flush", "in a catch-up"]

# What stands at wal.bin instead of a regular file: made by (name, make it at a path).
NOT_REGULAR = [
    ("fifo", os.mkfifo),
    ("socket", lambda p: os.mknod(p, stat.S_IFSOCK | 0o600)),
    ("device", lambda p: os.symlink(os.devnull, p)),
    ("directory", os.mkdir),
]


@pytest.mark.parametrize("make", [k[1] for k in NOT_REGULAR], ids=[k[0] for k in NOT_REGULAR])
@pytest.mark.parametrize("op", ["add", "delete"])
@pytest.mark.parametrize("moment", FIFO_MOMENTS)
def test_a_non_regular_wal_bin_is_refused_at_once(seg, moment, op, make):
    wal = os.path.join(seg, "wal.bin")
    a = RabitqIndex(seg, DIM)
    if moment == "after a flush":
        add(a, "n1")
        a.flush()
    elif moment == "in a catch-up":
        add(RabitqIndex(seg, DIM), "n1")
    if os.path.exists(wal):
        os.unlink(wal)
    make(wal)
    try:
        how, out = bounded(lambda: add(a, "n2") if op == "add" else a.delete("r3"))
    finally:
        release_fifo(wal)
    assert how == "err" and isinstance(out, OSError), (how, out)
    assert f'wal.bin at "{seg}"' in str(out) and "not a regular file" in str(out), str(out)
    # The writer's turn was released: another handle writes once a file is back.
    os.rmdir(wal) if os.path.isdir(wal) and not os.path.islink(wal) else os.unlink(wal)
    how, out = bounded(lambda: add(RabitqIndex(seg, DIM), "n3"))
    assert how == "ok", (how, out)
    assert live(seg, "n3") and not live(seg, "n2") and live(seg, "r3")


# ---- a lease on wal.bin ---------------------------------------------------------------------

@pytest.mark.parametrize("op, lease", [
    ("add", "read"), ("delete", "read"), ("flush", "read"),
    ("open", "write"),  # the replay's read of the log, in a new handle's open
])
def test_a_write_waits_for_a_lease_on_wal_bin_to_be_given_back(seg, op, lease):
    if leases_disabled():
        pytest.skip(leases_disabled())
    wal = os.path.join(seg, "wal.bin")
    # A logged add and delete, then no descriptor of wal.bin open for writing anywhere (a read
    # lease cannot be taken while one is). A replays them: its flush must sync the log
    # (through a descriptor of its own) before it writes the tombstones.
    w = RabitqIndex(seg, DIM)
    add(w, "n1")
    assert w.delete("r1") is True
    w.close()
    a = RabitqIndex(seg, DIM)
    assert a.count() == BASE

    if op == "open":
        a.close()  # no descriptor of wal.bin open anywhere: a write lease needs that
    p = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER, wal, lease], stdout=subprocess.PIPE, text=True)
    try:
        line = read_line(p, 30)
        if line.startswith("no lease"):
            pytest.skip(f"no {lease} lease on wal.bin here ({line})")
        assert line == "held", line
        how, out = bounded({"add": lambda: add(a, "n2"), "delete": lambda: a.delete("r2"),
                            "flush": a.flush, "open": lambda: RabitqIndex(seg, DIM).count()}[op])
        assert how == "ok", (how, out)
        assert read_line(p, 30) == "released"  # the lease was broken, and waited for
    finally:
        p.kill()
        p.wait(timeout=30)
        p.stdout.close()
    fresh = RabitqIndex(seg, DIM)
    assert live(seg, "n1") and not live(seg, "r1")
    assert fresh.count() == {"add": BASE + 1, "delete": BASE - 1, "flush": BASE, "open": BASE}[op]
    if op == "flush":
        assert os.path.getsize(wal) == 0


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
    # The reads of the call were reached (a write whose segment did not move on reads only the
    # frames it catches up with: its generation counter is known by the file's identity).
    assert "failed" in outcomes and nth >= 2


# A handle's writes around a checkpoint, so that the first append to the new wal.bin (whose
# directory is synced before the frame is written) is among them. (name, call)
WRITES = [
    ("add n1", lambda a: add(a, "n1")),
    ("delete r1", lambda a: a.delete("r1")),
    ("flush", lambda a: a.flush()),
    ("add n2", lambda a: add(a, "n2")),
    ("add n3", lambda a: add(a, "n3")),
    ("delete n1", lambda a: a.delete("n1")),
]
FAILED = "failed"


@pytest.mark.hooks
@pytest.mark.parametrize("op", ["write", "fsync", "fdatasync", "open_write", "read"])
def test_a_log_replaced_at_any_moment_of_a_write_loses_no_acknowledged_row(tmp_path, probe, faults, op):
    """Just before the nth call of one file operation, a byte-identical copy of wal.bin is
    renamed over it, for every n the writes reach: at the write of a frame, during the
    directory sync of the first append after the checkpoint, before a group commit's sync,
    ... Each write either fails, naming the path and saying to reopen (the handle is then
    reopened), or is durable: a fresh open holds every acknowledged add and lacks every
    acknowledged delete."""
    template = str(tmp_path / "template")
    build(RabitqIndex(template, DIM), n=BASE)
    nth, refused = 1, 0
    while True:
        path = str(tmp_path / f"idx{nth}")
        shutil.copytree(template, path)
        a = RabitqIndex(path, DIM)
        add(a, "n0")  # the handle holds the log's descriptor
        probe("replace_target", os.path.join(path, "wal.bin"))
        probe("calls", None)
        faults(f"{op}:{nth}:replace")
        out = {}
        try:
            for name, call in WRITES:
                try:
                    out[name] = call(a)
                except OSError as e:
                    assert f'wal.bin at "{path}"' in str(e) and "reopen" in str(e), (nth, name, str(e))
                    out[name] = FAILED
                    a.close()
        finally:
            fired = probe("calls", op) >= nth
            faults("")
            probe("replace_target", "")
        refused += list(out.values()).count(FAILED)

        where = (op, nth, out)
        assert live(path, "n0"), where
        assert out["delete r1"] in (True, FAILED), where
        assert live(path, "r1") == (out["delete r1"] is FAILED) or out["delete r1"] is FAILED, where
        for i in ("n2", "n3"):
            assert out[f"add {i}"] is FAILED or live(path, i), where
        if FAILED not in (out["add n1"], out["delete n1"]):
            assert out["delete n1"] is True, where  # n1 was acknowledged: it is there to delete
        if out["delete n1"] is True or (out["add n1"] is not FAILED and out["delete n1"] is not FAILED):
            assert not live(path, "n1"), where
        assert not os.path.exists(os.path.join(path, "wal.bin.replacing"))
        if not fired:
            break
        nth += 1
    assert refused > 0 and nth > 2  # the replacement was met, and refused


# The opens of wal.bin for writing: (name, whether the segment's log holds a delete logged by
# another handle, the call). The add creates the log; the delete opens the one there; the
# flush of a handle that replayed a delete syncs the log through a descriptor of its own.
WAL_OPENS = [
    ("add to a new log", False, lambda a: add(a, "n1")),
    ("delete", True, lambda a: a.delete("r2")),
    ("flush after a replayed delete", True, lambda a: a.flush()),
]


@pytest.mark.hooks
@pytest.mark.parametrize("logged,call", [c[1:] for c in WAL_OPENS], ids=[c[0] for c in WAL_OPENS])
def test_a_failed_open_of_wal_bin_names_the_path(tmp_path, probe, faults, logged, call):
    template = str(tmp_path / "template")
    build(RabitqIndex(template, DIM), n=BASE)
    if logged:
        w = RabitqIndex(template, DIM)
        assert w.delete("r1") is True
        w.close()
    path = str(tmp_path / "idx")
    texts, nth = [], 1
    while True:
        shutil.rmtree(path, ignore_errors=True)
        shutil.copytree(template, path)
        a = RabitqIndex(path, DIM)
        probe("calls", None)
        faults(f"open_write:{nth}:EACCES")
        try:
            call(a)
        except OSError as e:
            texts.append(str(e))
        finally:
            fired = probe("calls", "open_write") >= nth
            faults("")
        a.close()
        if not fired:
            break
        nth += 1
    assert f'wal.bin at "{path}": Permission denied (os error 13)' in texts, texts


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


# ---- the quarantine's copy cannot be made ------------------------------------------------

def test_a_flush_that_cannot_keep_the_damaged_log_changes_nothing(seg, capfd):
    """A directory of the user's at wal.corrupt.bin: the copy of a damaged log cannot be made
    there, so the flush fails naming it, prints no quarantine line, and keeps the log; once the
    directory is moved away the flush keeps the copy and empties the log."""
    wal = os.path.join(seg, "wal.bin")
    corrupt = os.path.join(seg, "wal.corrupt.bin")
    a = RabitqIndex(seg, DIM)
    add(a, "ok1")
    with open(wal, "ab") as f:  # a torn frame followed by an intact one: damage mid-file
        f.write(b"WQBR\x10\x00\x00\x00garbage" + wal_add_frame("ok2", vec(2), tag("ok2"), []))
    a = RabitqIndex(seg, DIM)
    assert "had a corrupt/torn record mid-file" in capfd.readouterr().err
    os.mkdir(corrupt)
    with open(os.path.join(corrupt, "mine.txt"), "w") as f:
        f.write("the user's")
    with open(wal, "rb") as f:
        raw = f.read()
    with pytest.raises(OSError) as e:
        a.flush()
    assert f'"{corrupt}"' in str(e.value) and "nothing was changed" in str(e.value), str(e.value)
    assert "quarantined" not in capfd.readouterr().err
    with open(wal, "rb") as f:
        assert f.read() == raw  # the damaged log stays for the next checkpoint to copy
    assert os.listdir(corrupt) == ["mine.txt"]
    assert live(seg, "ok1") and live(seg, "ok2")
    os.rename(corrupt, os.path.join(os.path.dirname(seg), "moved-aside"))
    a.flush()
    assert "quarantined a damaged wal.bin" in capfd.readouterr().err
    with open(corrupt, "rb") as f:
        assert f.read() == raw
    assert os.path.getsize(wal) == 0
    assert live(seg, "ok1") and live(seg, "ok2")
