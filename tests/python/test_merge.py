"""merge_segments from Python: argument errors before any file is written, the rows that
survive (later inputs win, tombstones are reported), inputs left untouched, a killed merge
that leaves no segment behind, the maintenance pool it runs on (environment table, thread
names, nice only on its threads, the interpreter lock released), one merge at a time into an
output (under its lock file, held exclusively while the merge writes and never while it waits
for an input's lock; what a killed merge left is refused as unfinished), waits for the locks of
other processes that a signal ends with nothing written (and that a fork meanwhile does not
wait for), and inputs that other processes change meanwhile (each input read as one
generation under its shared lock, held only around its open; lock failures naming the input).
Heavier merge counts with TANDREL_STRESS=1."""

import errno
import fcntl
import hashlib
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import tandrel

HERE = os.path.dirname(os.path.abspath(__file__))


def make_segment(path, ids, dim=8, seed=0, metas=None, n_clusters=4, **kw):
    x = np.random.default_rng(seed).standard_normal((len(ids), dim)).astype("<f4")
    h = tandrel.RabitqIndex(str(path), dim)
    metas = metas or [json.dumps({"tag": i, "n": k}) for k, i in enumerate(ids)]
    h.build(x.tobytes(), len(ids), ids, metas, n_clusters, **kw)
    return h, x


def checksums(path):
    out = {}
    for root, _, files in os.walk(path):
        for f in files:
            p = os.path.join(root, f)
            with open(p, "rb") as fh:
                out[os.path.relpath(p, path)] = hashlib.sha256(fh.read()).hexdigest()
    return out


@pytest.fixture
def two(tmp_path):
    a, xa = make_segment(tmp_path / "a", [f"r{i}" for i in range(60)], seed=1)
    b, xb = make_segment(tmp_path / "b", [f"r{i}" for i in range(40, 100)], seed=2)
    return tmp_path, a, b, xa, xb


GOOD = dict(out=None, dirs=None, tombstones=[], n_clusters=0, scale=0.0, skip=[], pca=None, n_bits=2)


@pytest.mark.parametrize("change, exc, text", [
    (dict(dirs="SEG"), TypeError, "argument 'dirs': "),
    (dict(out=5), TypeError, "argument 'out': "),
    (dict(tombstones=[1]), TypeError, "argument 'tombstones': "),
    (dict(skip="x"), TypeError, "argument 'skip': "),
    (dict(n_clusters=-1), OverflowError, ""),
    (dict(n_bits=-2), OverflowError, ""),
    (dict(n_clusters=2 ** 64), OverflowError, ""),
    (dict(scale="big"), TypeError, "argument 'scale': "),
    (dict(pca="ab"), TypeError, "argument 'pca': "),
    (dict(pca=[[0.0] * 8]), ValueError, "pca must be a 2-sequence [mean, comps], got 1 elements"),
    (dict(pca=[[0.0], [1.0], [2.0]]), ValueError, "pca must be a 2-sequence [mean, comps], got 3 elements"),
    (dict(pca=[[0.0], "x"]), TypeError, "argument 'pca': "),
    (dict(seed=-1), OverflowError, ""),
])
def test_argument_errors_write_nothing(two, change, exc, text):
    tmp, *_ = two
    args = dict(GOOD, out=str(tmp / "out"), dirs=[str(tmp / "a"), str(tmp / "b")])
    args.update(change)
    with pytest.raises(exc) as e:
        tandrel.merge_segments(**args)
    assert str(e.value).startswith(text)
    assert not (tmp / "out").exists()


def test_rows_survive_by_the_rules(two):
    tmp, a, b, xa, xb = two
    late = np.linspace(-1, 1, 8).astype("<f4")
    b.add("late", late.tobytes(), json.dumps({"tag": "late", "s": "x"}))   # a delta row of b
    b.add("r45", xb[1].tobytes(), json.dumps({"tag": "r45", "n": "upserted"}))
    b.delete("r50")                 # deleted in b, still live in a: a's row survives
    a.delete("r10")                 # deleted in a and absent from b: gone, not reported
    a.close(), b.close()
    before = {d: checksums(tmp / d) for d in "ab"}
    mean, comps = [0.5] * 8, [0.25] * 24
    rows, dropped = tandrel.merge_segments(str(tmp / "m"), [str(tmp / "a"), str(tmp / "b")],
                                           ["r41", "r3", "absent", "r3"], 0, 0.0, ["tag"], [mean, comps], 3)
    assert dropped == ["r3", "r41", "r41"]          # in the order met: a's main rows, then b's
    assert rows == 100 + 1 - 1 - 2                   # r0..r99, late; minus r10; minus r3, r41
    assert {d: checksums(tmp / d) for d in "ab"} == before
    m = tandrel.RabitqIndex(str(tmp / "m"), 8)
    assert m.count() == rows and m.fit_count() == rows and m.format_version()[0] == 3
    assert m.pca_basis() == (pytest.approx(mean), pytest.approx(comps))
    got = dict(zip(["r45", "r50", "r10", "r41", "late", "r59"],
                   m.get_meta(["r45", "r50", "r10", "r41", "late", "r59"])))
    assert json.loads(got["r45"])["n"] == "upserted"
    assert json.loads(got["r50"]) == {"tag": "r50", "n": 50}          # from a
    assert json.loads(got["r59"]) == {"tag": "r59", "n": 19}          # b (later) wins
    assert got["r10"] == "null" and got["r41"] == "null"
    # "tag" was skipped: no column, so a filter on it matches nothing; "n" is typed both ways.
    assert m.count_matching(json.dumps({"tag": "r45"})) == 0
    assert m.count_matching(json.dumps({"n": "upserted"})) == 1
    assert m.count_matching(json.dumps({"n": {"$lt": 5}})) == 8       # a: r0 r1 r2 r4, b: r40 r42 r43 r44
    # Vectors are the sources' int8 codes re-encoded: each row finds itself.
    for rid, vec in [("r5", xa[5]), ("r70", xb[30]), ("late", late)]:
        assert m.search(vec.tobytes(), 1, 64, 400)[0][0] == rid
    with open(tmp / "m" / "generation", "rb") as f:
        assert f.read() == b"\0" * 8


def test_all_rows_tombstoned_builds_nothing(two):
    tmp, *_ = two
    ids = [f"r{i}" for i in range(100)]
    rows, dropped = tandrel.merge_segments(str(tmp / "none"), [str(tmp / "a"), str(tmp / "b")], ids, 0, 0.0,
                                           [], None, 2, seed=5)
    assert rows == 0 and sorted(dropped) == sorted(ids + [f"r{i}" for i in range(40, 60)])
    assert not (tmp / "none").exists()
    assert tandrel.merge_segments(str(tmp / "none"), [], [], 0, 0.0, [], None, 2) == (0, [])


def test_output_spelled_as_an_input_is_refused(two, monkeypatch):
    tmp, *_ = two
    os.symlink(tmp / "a", tmp / "link")
    monkeypatch.chdir(tmp)
    for out in [str(tmp / "a") + "/", str(tmp / "link"), "a", str(tmp / "b" / ".." / "a")]:
        with pytest.raises(OSError, match="^merge: output dir must not be one of the input dirs$"):
            tandrel.merge_segments(out, [str(tmp / "b"), str(tmp / "a")], [], 0, 0.0, [], None, 2)


def test_merge_errors_are_oserrors(tmp_path):
    make_segment(tmp_path / "d8", ["a", "b"], dim=8)
    make_segment(tmp_path / "d4", ["c", "d"], dim=4, n_clusters=1)
    with pytest.raises(OSError, match=r"^merge: segment dim 4 != expected 8 \(cannot merge"):
        tandrel.merge_segments(str(tmp_path / "o"), [str(tmp_path / "d8"), str(tmp_path / "d4")], [], 0, 0.0, [],
                               None, 2)
    with pytest.raises(OSError):
        tandrel.merge_segments(str(tmp_path / "o"), [str(tmp_path / "missing")], [], 0, 0.0, [], None, 2)
    assert not (tmp_path / "o").exists()


def test_interpreter_lock_is_released_during_a_merge(tmp_path):
    make_segment(tmp_path / "big", [f"r{i}" for i in range(40000)], dim=64, n_clusters=64)
    ticks = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(time.monotonic())

    t = threading.Thread(target=spin)
    t.start()
    time.sleep(0.05)
    start = time.monotonic()
    rows, _ = tandrel.merge_segments(str(tmp_path / "m"), [str(tmp_path / "big")], [], 400, 0.0, [], None, 2)
    end = time.monotonic()
    stop.set()
    t.join()
    assert rows == 40000
    during = [x for x in ticks if start + 0.01 < x < end - 0.01]
    assert end - start > 0.05 and len(during) > 100


KILL_CHILD = textwrap.dedent("""
    import sys, tandrel
    out, dirs = sys.argv[1], sys.argv[2:]
    print("go", flush=True)
    tandrel.merge_segments(out, dirs, [], 0, 0.0, [], None, 2)
    print("done", flush=True)
""")


def test_killed_merge_leaves_no_segment_and_untouched_inputs(tmp_path):
    make_segment(tmp_path / "a", [f"a{i}" for i in range(30000)], dim=32, seed=1, n_clusters=32)
    make_segment(tmp_path / "b", [f"b{i}" for i in range(30000)], dim=32, seed=2, n_clusters=32)
    before = {d: checksums(tmp_path / d) for d in "ab"}
    rng = np.random.default_rng(7)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(tandrel.__file__) + os.pathsep + os.environ.get("PYTHONPATH", ""))
    killed = 0
    for trial in range(6):
        out = tmp_path / f"out{trial}"
        p = subprocess.Popen([sys.executable, "-c", KILL_CHILD, str(out), str(tmp_path / "a"), str(tmp_path / "b")],
                             stdout=subprocess.PIPE, text=True, env=env)
        assert p.stdout.readline().strip() == "go"
        # Early kills always land inside the merge; later ones may find it finished.
        time.sleep([0.0, 0.02, 0.05][trial] if trial < 3 else float(rng.uniform(0.0, 0.6)))
        p.send_signal(signal.SIGKILL)
        p.wait(timeout=60)
        if (out / "manifest.bin").exists():
            # The merge finished before the kill: a complete segment.
            ok, problems = tandrel.RabitqIndex(str(out), 32).verify_integrity()
            assert ok, problems
        else:
            killed += 1   # no manifest.bin: nothing here opens as a segment
    assert killed > 0
    assert {d: checksums(tmp_path / d) for d in "ab"} == before


POOL_CHILD = textwrap.dedent("""
    import json, os, sys, threading, tandrel
    def threads():
        out = {}
        for tid in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{tid}/comm") as f:
                    out[int(tid)] = (f.read().strip(), os.getpriority(os.PRIO_PROCESS, int(tid)))
            except (FileNotFoundError, ProcessLookupError):  # the thread ended after listdir
                continue
        return out
    tandrel.merge_segments(sys.argv[1], [sys.argv[2]], [], 0, 0.0, [], None, 2)
    t = threads()
    print(json.dumps({"maint": sorted([v for v in t.values() if v[0].startswith("tandrel-maint")]),
                      "others": [v[0] for k, v in t.items() if not v[0].startswith("tandrel-maint")
                                 and k != threading.get_native_id()],
                      "main_nice": t[threading.get_native_id()][1]}))
""")


def default_threads():
    n = max(len(os.sched_getaffinity(0)), 1)
    return max(min(n, 4), n // 4)


@pytest.mark.parametrize("threads_env, nice_env, want_threads, want_nice", [
    (None, None, None, 0),
    ("3", " 5 ", 3, 5),
    (" +3 ", "+7", 3, 7),
    ("0", "-3", None, 0),
    ("-2", "25", None, 19),
    ("two", "abc", None, 0),
    ("4294967296", "5x", None, 0),
    ("1", "", 1, 0),
])
def test_pool_environment_names_and_nice(tmp_path, threads_env, nice_env, want_threads, want_nice):
    make_segment(tmp_path / "s", [f"r{i}" for i in range(3000)], dim=16)
    env = {k: v for k, v in os.environ.items() if not k.startswith("TANDREL_MAINT")}
    env["PYTHONPATH"] = os.path.dirname(tandrel.__file__) + os.pathsep + os.environ.get("PYTHONPATH", "")
    if threads_env is not None:
        env["TANDREL_MAINT_THREADS"] = threads_env
    if nice_env is not None:
        env["TANDREL_MAINT_NICE"] = nice_env
    res = subprocess.run([sys.executable, "-c", POOL_CHILD, str(tmp_path / "o"), str(tmp_path / "s")], env=env,
                         capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    got = json.loads(res.stdout.strip().splitlines()[-1])
    n = want_threads or default_threads()
    base = os.getpriority(os.PRIO_PROCESS, 0)
    # A worker only ever lowers its priority: in a process niced further it keeps the value.
    nice = max(base, want_nice) if want_nice > 0 else base
    # Linux keeps 15 bytes of a thread name: "tandrel-maint-10" shows as "tandrel-maint-1".
    assert got["maint"] == sorted([f"tandrel-maint-{i}"[:15], nice] for i in range(n))
    assert got["main_nice"] == base
    # The merge's parallel passes ran on the maintenance threads: the search pool never started.
    assert got["others"] == []


# An output that holds anything is refused before the merge writes or removes anything: a
# segment written to after its build (delta.bin, deleted.bin, and rows only in wal.bin) stays
# whole with every add and delete it acknowledged, and a file or directory of the user's stays
# as it is. The error names the output and its first entry in byte order.
EARLIER_LIVE = sorted({f"o{i}" for i in range(30)} - {"o3", "o5"} | {"od0", "od1", "ow0"})


def written_to_segment(path):
    h, x = make_segment(path, [f"o{i}" for i in range(30)], seed=3)
    for i, rid in enumerate(["od0", "od1"]):
        h.add(rid, x[i].tobytes(), json.dumps({"tag": rid}))
    h.delete("o3")
    h.flush()                                   # delta.bin and deleted.bin
    h.add("ow0", x[2].tobytes(), json.dumps({"tag": "ow0"}))
    h.delete("o5")                              # both only in wal.bin
    h.close()


def live_ids(path, ids):
    h = tandrel.RabitqIndex(str(path), 8)
    try:
        return h.count(), sorted(i for i, m in zip(ids, h.get_meta(ids)) if m != "null")
    finally:
        h.close()


def users_file(out):
    out.mkdir()
    (out / "notes.txt").write_text("mine")


def hidden_file(out):
    out.mkdir()
    (out / ".keep").write_bytes(b"")


def subdirectory(out):
    (out / "sub").mkdir(parents=True)


OCCUPIED_OUTPUTS = [
    ("an earlier segment written to", written_to_segment, "codes.bin"),
    ("a file of the user's", users_file, "notes.txt"),
    ("a hidden file", hidden_file, ".keep"),
    ("a subdirectory", subdirectory, "sub"),
]


@pytest.mark.parametrize("make, first", [c[1:] for c in OCCUPIED_OUTPUTS], ids=[c[0] for c in OCCUPIED_OUTPUTS])
def test_a_merge_into_an_output_that_holds_anything_is_refused_before_it_changes_anything(tmp_path, make, first):
    make_segment(tmp_path / "src", [f"s{i}" for i in range(40)], seed=4)
    out = tmp_path / "out"
    make(out)
    before, around = checksums(out), sorted(os.listdir(tmp_path))
    with pytest.raises(OSError) as e:
        tandrel.merge_segments(str(out), [str(tmp_path / "src")], [], 0, 0.0, [], None, 2)
    assert type(e.value) is OSError
    assert e.value.args == (f'merge: "{out}" holds "{first}"; the output must be a new or empty directory (the merge '
                            "removes nothing there)",)
    assert checksums(out) == before and sorted(os.listdir(tmp_path)) == around
    if make is written_to_segment:
        assert live_ids(out, EARLIER_LIVE + ["o3", "o5"]) == (len(EARLIER_LIVE), EARLIER_LIVE)


# ---- one merge at a time writes an output ---------------------------------------------------
#
# A merge writes `out` under the exclusive lock of `<out>.lock`, from its second look at `out`
# to its last write, taken once every input is open and its lock released: a second merge into
# the same `out` waits, then finds it taken and is refused. Its first look, before any input is
# opened, waits for that lock only where the lock file exists, and lets go of it at once. What
# a merge killed part way leaves is refused as such, naming what may be removed.

PYENV = dict(os.environ, PYTHONPATH=os.path.dirname(tandrel.__file__) + os.pathsep + os.environ.get("PYTHONPATH", ""))

# Merges its input argv[1] into each output path read from stdin, printing "ok" or the error.
MERGE_ON_REQUEST = textwrap.dedent("""
    import sys, tandrel
    print("ready", flush=True)
    for line in sys.stdin:
        try:
            tandrel.merge_segments(line.rstrip("\\n"), [sys.argv[1]], [], 0, 0.0, [], None, 2)
            print("ok", flush=True)
        except OSError as e:
            print("error " + str(e), flush=True)
""")


def racing_processes(srcs):
    """Two processes, each merging its own input; a round hands both the same output at once."""
    procs = [subprocess.Popen([sys.executable, "-c", MERGE_ON_REQUEST, str(s)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=PYENV) for s in srcs]
    for p in procs:
        assert p.stdout.readline().strip() == "ready"

    def round_(out):
        for p in procs:
            p.stdin.write(f"{out}\n")
            p.stdin.flush()
        return [p.stdout.readline().strip() for p in procs]

    def stop():
        for p in procs:
            p.stdin.close()
            p.wait(timeout=60)

    return round_, stop


def racing_threads(srcs):
    """Two threads of this process, each merging its own input, released by a barrier."""
    barrier = threading.Barrier(2)

    def round_(out):
        got = [None, None]

        def merge(i):
            barrier.wait()
            try:
                tandrel.merge_segments(str(out), [str(srcs[i])], [], 0, 0.0, [], None, 2)
                got[i] = "ok"
            except OSError as e:
                got[i] = f"error {e}"

        ts = [threading.Thread(target=merge, args=(i,)) for i in range(2)]
        for t in ts:
            t.start()
        for t in ts:
            t.join(60)
        return got

    return round_, lambda: None


RACE_ROWS = 1500


@pytest.mark.timeout(120)
@pytest.mark.parametrize("racers", [racing_processes, racing_threads], ids=["two processes", "two threads"])
def test_two_merges_into_one_new_output_never_both_write_it(tmp_path, racers):
    """Round after round, two merges of different inputs start into the same new output at
    once: exactly one succeeds, the other is refused naming the output it found taken, and the
    output holds exactly the rows of the one that succeeded, each under its own id."""
    srcs = [tmp_path / "a", tmp_path / "b"]
    rows = {}
    for k, src in enumerate(srcs):
        ids = [f"{'ab'[k]}{i}" for i in range(RACE_ROWS)]
        h, x = make_segment(src, ids, dim=16, seed=20 + k, n_clusters=8)
        h.close()
        rows[k] = (ids, x)
    round_, stop = racers(srcs)
    try:
        for n in range(12):
            out = tmp_path / f"out{n}"
            got = round_(out)
            assert sorted(got)[1:] == ["ok"], (n, got)   # exactly one success
            won = got.index("ok")
            assert got[1 - won] == (f'error merge: "{out}" holds "codes.bin"; the output must be a new or empty '
                                    "directory (the merge removes nothing there)"), (n, got)
            ids, x = rows[won]
            m = tandrel.RabitqIndex(str(out), 16)
            try:
                assert m.count() == RACE_ROWS and m.verify_integrity() == (True, [])
                found = [m.search(x[i].tobytes(), 1, 64, 400)[0][0] for i in range(RACE_ROWS)]
                assert found == ids, n
                assert set(m.get_meta(rows[1 - won][0][::50])) == {"null"}
            finally:
                m.close()
    finally:
        stop()


# Arms one file-operation fault (a kill) and merges argv[3:] into argv[2].
KILLED_AT = textwrap.dedent("""
    import sys, tandrel
    tandrel._probe("faults", sys.argv[1])
    tandrel.merge_segments(sys.argv[2], sys.argv[3:], [], 0, 0.0, [], None, 2)
""")


@pytest.mark.hooks
@pytest.mark.timeout(120)
@pytest.mark.parametrize("kill_at", ["write:1", "rename:1", "the manifest's rename"])
def test_a_merge_killed_part_way_leaves_an_output_refused_as_unfinished(tmp_path, probe, kill_at):
    """Killed at the first bytes it streams, before the rename of its first whole file, or just
    before the rename of manifest.bin: `out` holds only files of the unfinished segment, and the
    next merge says so and that it may be removed; removed, the merge goes through."""
    ids = [f"s{i}" for i in range(400)]
    h, x = make_segment(tmp_path / "src", ids, seed=9)
    h.close()
    if kill_at == "the manifest's rename":   # the last rename of a merge: count them
        probe("calls", None)
        tandrel.merge_segments(str(tmp_path / "counted"), [str(tmp_path / "src")], [], 0, 0.0, [], None, 2)
        kill_at = f"rename:{probe('calls', 'rename')}"
        probe("faults", "")
    out = tmp_path / "out"
    child = subprocess.run([sys.executable, "-c", KILLED_AT, f"{kill_at}:kill", str(out), str(tmp_path / "src")],
                           env=PYENV, capture_output=True, text=True, timeout=60)
    assert child.returncode == -signal.SIGKILL, child.stderr
    left = sorted(os.listdir(out))
    assert left and "manifest.bin" not in left
    with pytest.raises(OSError) as e:
        tandrel.merge_segments(str(out), [str(tmp_path / "src")], [], 0, 0.0, [], None, 2)
    assert type(e.value) is OSError
    assert e.value.args == (f'merge: "{out}" holds the files of a merge (or build) that did not finish (no '
                            "manifest.bin); it holds no segment and may be removed before merging again",)
    assert sorted(os.listdir(out)) == left
    shutil.rmtree(out)
    assert tandrel.merge_segments(str(out), [str(tmp_path / "src")], [], 0, 0.0, [], None, 2) == (400, [])
    m = tandrel.RabitqIndex(str(out), 8)
    assert m.verify_integrity() == (True, [])
    assert [m.search(x[i].tobytes(), 1, 64, 400)[0][0] for i in range(0, 400, 37)] == ids[::37]


def file_in_the_way(tmp_path):
    (tmp_path / "p").write_text("mine")


@pytest.mark.timeout(60)
@pytest.mark.parametrize("setup, refusal", [
    (lambda tmp_path: None, None),
    (file_in_the_way, 'merge: cannot look at the output "{out}": Not a directory (os error 20)'),
], ids=["missing parents", "a file where a parent goes"])
def test_the_parents_of_an_output_and_its_lock_file(tmp_path, setup, refusal):
    """The lock file goes beside `out`: missing parents are made for it (the merge makes them
    anyway); a file where a parent goes is refused naming `out`, with nothing made."""
    make_segment(tmp_path / "src", [f"s{i}" for i in range(50)], seed=5)[0].close()
    setup(tmp_path)
    out = tmp_path / "p" / "q" / "out"
    around = sorted(os.listdir(tmp_path))
    if refusal is None:
        assert tandrel.merge_segments(str(out), [str(tmp_path / "src")], [], 0, 0.0, [], None, 2) == (50, [])
        assert sorted(os.listdir(out.parent)) == ["out", "out.lock"]
    else:
        with pytest.raises(OSError) as e:
            tandrel.merge_segments(str(out), [str(tmp_path / "src")], [], 0, 0.0, [], None, 2)
        assert type(e.value) is OSError and e.value.args == (refusal.format(out=out),)
        assert sorted(os.listdir(tmp_path)) == around


HOLD_LOCK = textwrap.dedent("""
    import fcntl, os, sys, time
    fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o666)
    fcntl.flock(fd, fcntl.LOCK_EX)
    print("locked", flush=True)
    sys.stdin.read()   # held until stdin closes
""")


def hold_lock(lock):
    """Another process holding `lock` exclusively until it is let go of (let_go)."""
    holder = subprocess.Popen([sys.executable, "-c", HOLD_LOCK, str(lock)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline().strip() == "locked"
    return holder


def let_go(holder):
    holder.kill()
    holder.wait(timeout=30)


def wait_until_waited_for(lock, timeout=30):
    """Until some process waits for a flock of `lock` (a waiter's line in /proc/locks names its
    inode)."""
    deadline = time.monotonic() + timeout
    while True:
        if os.path.exists(lock):
            ino = os.stat(lock).st_ino
            with open("/proc/locks") as f:
                if any("->" in line and f":{ino} " in line for line in f):
                    return
        assert time.monotonic() < deadline, f"nobody waits for {lock}"
        time.sleep(0.005)


def in_thread(fn):
    """Runs fn on a thread: its outcome (a value or an OSError), appended to the list returned."""
    done = []

    def run():
        try:
            done.append(fn())
        except OSError as e:
            done.append(e)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, done


@pytest.mark.timeout(60)
@pytest.mark.parametrize("x_lock", [False, True], ids=["no lock file beside x", "a lock file beside x"])
def test_a_merge_waiting_for_the_lock_of_an_input_holds_no_lock_of_its_output(tmp_path, x_lock):
    """Merges crossed: A (out x, input y) and B (out y, input x). B writing y holds y's lock
    while it waits for x's as an input's, so A must not hold x's lock while it waits for y's.
    Here another process holds y's lock exclusively, as B would: A waits for it, and meanwhile
    x's lock is free (B could take it, finish, and let go of y's); once y's lock is released, A
    completes. With a lock file beside x, A's first look takes x's lock and lets go of it before
    any input's lock is waited for."""
    ids = [f"y{i}" for i in range(60)]
    make_segment(tmp_path / "y", ids, seed=4)[0].close()
    x, y_lock = tmp_path / "x", f"{tmp_path / 'y'}.lock"
    if x_lock:
        open(f"{x}.lock", "w").close()
    holder = hold_lock(y_lock)
    try:
        t, done = in_thread(lambda: tandrel.merge_segments(str(x), [str(tmp_path / "y")], [], 0, 0.0, [], None, 2))
        wait_until_waited_for(y_lock)
        assert not done
        assert not os.path.exists(f"{x}.lock") or try_exclusive(f"{x}.lock")
        assert not x.exists()
    finally:
        let_go(holder)
    t.join(30)
    assert done == [(60, [])]


@pytest.mark.timeout(60)
@pytest.mark.parametrize("stage, poked", [
    ("first look", False),
    ("first look", True),
    pytest.param("writing", False, marks=pytest.mark.hooks),
    pytest.param("writing", True, marks=pytest.mark.hooks),
], ids=["at its first look, released", "at its first look, interrupted", "before it writes, released",
        "before it writes, interrupted"])
def test_a_merge_waits_for_the_lock_of_its_output(tmp_path, stage, poked):
    """Another process holds `<out>.lock` exclusively. Where the lock file stands when the merge
    starts, the merge's first look at `out` waits for it, before any input is opened. Where the
    lock is taken only after that look (as by a merge into `out` starting meanwhile), the merge
    opens its input, lets go of the input's lock, and waits before it writes anything. Either
    wait runs on the calling thread: released, the merge goes on and writes `out`; a signal that
    interrupts the wait fails the merge with the interruption, naming the output and its lock
    file, as a handle's lock wait does, with nothing written."""
    src = tmp_path / "src"
    make_segment(src, [f"s{i}" for i in range(50)], seed=5)[0].close()
    out = tmp_path / "out"
    lock = f"{out}.lock"
    holder, held = None, []
    if stage == "first look":
        holder = hold_lock(lock)
    else:
        # Just before the input's lock file is opened, after the merge's first look found no
        # lock file beside `out`.
        tandrel._probe("hook", "open_write", 1, lambda: held.append(hold_lock(lock)))
    opens = tandrel.ivf_open_count()
    previous = signal.signal(signal.SIGUSR1, lambda *_: None)
    stop = threading.Event()
    seen = {}

    def meanwhile():
        try:
            wait_until_waited_for(lock)
            seen["opened"] = tandrel.ivf_open_count() - opens
            seen["input free"] = try_exclusive(f"{src}.lock")
            seen["out"] = out.exists()
            main = threading.main_thread().ident
            for _ in range(5 if poked else 0):
                signal.pthread_kill(main, signal.SIGUSR1)
                if stop.wait(0.1):
                    return
        finally:
            # Poked, held until the merge has failed (let go of after a while all the same, so
            # that a merge the signals did not stop ends, and the test fails instead of hanging).
            if not poked or not stop.wait(10):
                for h in [holder] + held:
                    if h is not None:
                        let_go(h)

    helper = threading.Thread(target=meanwhile, daemon=True)
    helper.start()
    try:
        if poked:
            with pytest.raises(OSError) as e:
                tandrel.merge_segments(str(out), [str(src)], [], 0, 0.0, [], None, 2)
            assert type(e.value) is OSError
            assert e.value.args == (f'merge: cannot lock the output "{out}": lock file "{lock}": Interrupted '
                                    "system call (os error 4)",)
            assert not out.exists()
        else:
            assert tandrel.merge_segments(str(out), [str(src)], [], 0, 0.0, [], None, 2) == (50, [])
    finally:
        stop.set()
        helper.join(30)
        signal.signal(signal.SIGUSR1, previous)
        if stage == "writing":
            tandrel._probe("faults", "")
        for h in [holder] + held:
            if h is not None:
                let_go(h)
    # While it waited: nothing in `out`; at its first look no input opened yet, before it writes
    # its input opened and the input's lock let go of.
    assert seen == {"opened": 0 if stage == "first look" else 1, "input free": True, "out": False}


# A merge of argv[2:] into argv[1] in a process of its own, as a user's would run, with SIGUSR1
# handled by a handler that returns and SIGINT by Python's own (Ctrl-C raises KeyboardInterrupt).
# It says "merging", merges, says how that ended (its result, or the exceptions it ended with: a
# KeyboardInterrupt is raised once the merge has returned, while its OSError is handled or just
# after), then waits for a line and merges again. With MERGE_ASK=1 it stops just after
# its first look at the output (the open of its first input's lock file), says "looked" and
# waits for a line before going on.
MERGE_CHILD = textwrap.dedent("""
    import json, os, signal, sys, time
    import tandrel
    out, dirs = sys.argv[1], sys.argv[2:]
    signal.signal(signal.SIGUSR1, lambda *_: None)
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def say(at, **what):
        print(json.dumps(dict(at=at, **what)), flush=True)

    def told(e):
        if not isinstance(e, BaseException):
            return ["returned", list(e)]
        c = e.__context__
        return [type(e).__name__, str(e), None if c is None else [type(c).__name__, str(c)]]

    def merge():
        return tandrel.merge_segments(out, dirs, [], 0, 0.0, [], None, 2)

    if os.environ.get("MERGE_ASK") == "1":
        def looked():
            say("looked")
            sys.stdin.readline()
        tandrel._probe("hook", "open_write", 1, looked)
    say("merging")
    ended = []
    try:
        try:
            ended.append(merge())
        except OSError as e:
            ended.append(e)
        time.sleep(0.1)
    except KeyboardInterrupt as e:
        ended.append(e)
    if os.environ.get("MERGE_ASK") == "1":
        tandrel._probe("faults", "")
    say("ended", how=[told(e) for e in ended])
    sys.stdin.readline()
    say("merged again", how=list(merge()))
""")


class Child:
    """A process running `script` (MERGE_CHILD unless given), which says what it did in lines of
    JSON: read on a thread, each awaited with a timeout."""

    def __init__(self, args, env=PYENV, script=MERGE_CHILD):
        self.p = subprocess.Popen([sys.executable, "-c", script, *map(str, args)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, env=env)
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(json.loads(line)) for line in self.p.stdout],
                         daemon=True).start()

    def said(self, at, timeout):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"the merging process did not say {at!r} within {timeout} s") from None
        assert line["at"] == at, line
        return line

    def go_on(self):
        self.p.stdin.write("\n")
        self.p.stdin.flush()

    def end(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait(timeout=30)


def interrupted_lock_text(named, what):
    return f'merge: cannot lock {what} "{named}": lock file "{named}.lock": Interrupted system call (os error 4)'


# (the lock another process holds, the text naming it, `out` made empty before the merge).
MERGE_WAITS = {
    "the first input's": ("a", "input", False),
    "a later input's, the first one's let go of": ("b", "input", True),
    "the output's, before the merge writes": ("m", "the output", False),
}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("sig", [signal.SIGUSR1, signal.SIGINT], ids=["a handler that returns", "Ctrl-C"])
@pytest.mark.parametrize("held", [pytest.param(k, marks=[pytest.mark.hooks] if v[0] == "m" else [])
                                  for k, v in MERGE_WAITS.items()], ids=list(MERGE_WAITS))
def test_a_signal_ends_a_merges_wait_for_a_lock_with_nothing_written(tmp_path, held, sig):
    """Another process holds a lock the merge of a and b into m waits for: the first input's,
    the second input's (the first input opened and its lock let go of), or the output's (taken
    just after the merge's first look at m found no lock file, as by another merge into m
    starting meanwhile; the merge then opens both inputs and waits before it writes). Every
    other lock is free meanwhile. A signal to the merging process ends the wait at once: with a
    handler that returns, the merge fails with the interruption naming the lock file; with
    Ctrl-C, KeyboardInterrupt is raised (the merge's OSError being its context or raised just
    before it). Either way nothing is written (no m made, or the empty m left empty, no file
    beside the segments but the holder's lock file) and the merging process holds no lock; the
    same merge, made again once the holder has let go, goes through."""
    for name, seed in (("a", 1), ("b", 2)):
        make_segment(tmp_path / name, [f"{name}{i}" for i in range(50)], seed=seed)[0].close()
    named, what, out_made = MERGE_WAITS[held]
    out, lock = tmp_path / "m", f"{tmp_path / named}.lock"
    if out_made:
        out.mkdir()
    holder = None if named == "m" else hold_lock(lock)
    before = sorted(os.listdir(tmp_path))
    child = Child([out, tmp_path / "a", tmp_path / "b"], dict(PYENV, MERGE_ASK="1" if named == "m" else "0"))
    try:
        child.said("merging", 60)
        if named == "m":
            child.said("looked", 60)
            holder = hold_lock(lock)
            child.go_on()
        wait_until_waited_for(lock)
        others = sorted(f for f in os.listdir(tmp_path) if f.endswith(".lock") and f != os.path.basename(lock))
        assert {f: try_exclusive(tmp_path / f) for f in others} == {f: True for f in others}
        sent = time.monotonic()
        os.kill(child.p.pid, sig)
        how = child.said("ended", 10)["how"]
        took = time.monotonic() - sent
        oserror = ["OSError", interrupted_lock_text(tmp_path / named, what), None]
        if sig == signal.SIGUSR1:
            assert how == [oserror]
        else:   # KeyboardInterrupt raised last, while the OSError is handled or once it has been
            assert how[-1][0] == "KeyboardInterrupt"
            seen = {tuple(e) for h in how for e in (h[:2], h[2]) if e is not None}
            assert seen == {tuple(oserror[:2]), ("KeyboardInterrupt", "")}, how
        assert took < 3, took
        assert sorted(os.listdir(tmp_path)) == sorted(set(before) | {os.path.basename(lock)})
        assert (os.listdir(out) == []) if out_made else not out.exists()
        let_go(holder)
        holder = None
        locks = sorted(f for f in os.listdir(tmp_path) if f.endswith(".lock"))
        assert {f: try_exclusive(tmp_path / f) for f in locks} == {f: True for f in locks}
        child.go_on()
        assert child.said("merged again", 120)["how"] == [100, []]
        assert child.p.wait(timeout=30) == 0
    finally:
        if holder is not None:
            let_go(holder)
        child.end()
    assert tandrel.RabitqIndex(str(out), 8).count() == 100


# A thread merges a and b into m (in argv[1]); once told (a line) that it waits for b's lock, the
# main thread forks, and the child merges a alone into c (bounded by an alarm). Says the fork's
# time, the child's exit code and whether the merge still waited; then, after a line, the
# merge's result.
FORK_WHILE_A_MERGE_WAITS = textwrap.dedent("""
    import json, os, signal, sys, threading, time
    import tandrel
    tmp = sys.argv[1]

    def merge(out, dirs):
        return tandrel.merge_segments(os.path.join(tmp, out), [os.path.join(tmp, d) for d in dirs], [], 0, 0.0,
                                      [], None, 2)

    done = []
    t = threading.Thread(target=lambda: done.append(list(merge("m", ["a", "b"]))))
    t.start()
    sys.stdin.readline()
    started = time.monotonic()
    pid = os.fork()
    if pid == 0:
        signal.alarm(30)
        try:
            os._exit(0 if merge("c", ["a"]) == (50, []) else 1)
        except BaseException:
            os._exit(2)
    forked = time.monotonic() - started
    _, status = os.waitpid(pid, 0)
    print(json.dumps({"at": "forked", "took": forked, "child": os.waitstatus_to_exitcode(status),
                      "waiting": t.is_alive()}), flush=True)
    sys.stdin.readline()
    t.join(60)
    print(json.dumps({"at": "merged", "how": done}), flush=True)
""")


@pytest.mark.timeout(120)
def test_a_fork_while_a_merge_waits_for_a_lock_returns_at_once_and_the_child_merges(tmp_path):
    """The merge waits for b's lock, held by another process, on the thread that called it,
    holding nothing the fork handlers take: a fork by another thread meanwhile returns at once,
    and the child (which has no maintenance pool) merges on its own; the waiting merge goes on
    once b's lock is let go of."""
    for name, seed in (("a", 1), ("b", 2)):
        make_segment(tmp_path / name, [f"{name}{i}" for i in range(50)], seed=seed)[0].close()
    holder = hold_lock(tmp_path / "b.lock")
    child = Child([tmp_path], script=FORK_WHILE_A_MERGE_WAITS)
    try:
        wait_until_waited_for(tmp_path / "b.lock")
        child.go_on()
        forked = child.said("forked", 20)
        assert forked["took"] < 5 and forked == dict(forked, child=0, waiting=True), forked
        let_go(holder)
        holder = None
        child.go_on()
        assert child.said("merged", 60)["how"] == [[100, []]]
        assert child.p.wait(timeout=60) == 0
    finally:
        if holder is not None:
            let_go(holder)
        child.end()
    assert tandrel.RabitqIndex(str(tmp_path / "c"), 8).count() == 50


# ---- inputs that other processes change -------------------------------------------------------

STRESS = os.environ.get("TANDREL_STRESS") == "1"

# Runs one maintenance operation on the segment at argv[1] in a loop until the file argv[3]
# appears: compact, rebuild, or an upsert of one row (same id and vector, its tag kept) then a
# flush. The live ids stay the same throughout. Prints "ready" after the first round and the
# number of rounds at the end.
MAINTAIN_LOOP = textwrap.dedent("""
    import json, os, sys
    import numpy as np
    import tandrel
    path, op, stop = sys.argv[1:4]
    h = tandrel.RabitqIndex(path, 8)
    x = np.random.default_rng(11).standard_normal((200, 8)).astype("<f4")
    k = 0
    while not os.path.exists(stop):
        if op == "compact":
            h.compact()
        elif op == "rebuild":
            h.rebuild()
        else:
            i = k % 200
            h.add(f"r{i}", x[i].tobytes(), json.dumps({"tag": f"r{i}", "n": i}))
            h.flush()
        k += 1
        if k == 1:
            print("ready", flush=True)
    print(k, flush=True)
""")


# What someone else may have put at `<out>.lock`: (what, how it is made in `tmp`).
OUTPUT_LOCK_ENTRIES = {
    "symbolic link": lambda tmp, lock: os.symlink(tmp / "target", lock),
    "dangling symbolic link": lambda tmp, lock: os.symlink(tmp / "nowhere", lock),
    "FIFO": lambda tmp, lock: os.mkfifo(lock),
    "directory": lambda tmp, lock: os.mkdir(lock),
}


@pytest.mark.timeout(60)
@pytest.mark.parametrize("what", list(OUTPUT_LOCK_ENTRIES))
def test_anything_but_a_regular_file_at_the_outputs_lock_file_is_refused_at_once(tmp_path, what):
    """The output's lock file is never followed nor waited on: the merge refuses at once,
    naming it and what stands there, and writes nothing (no `out`, the link's target as it
    was, nothing where a dangling link points)."""
    src = tmp_path / "src"
    make_segment(src, [f"s{i}" for i in range(30)])[0].close()
    (tmp_path / "target").write_bytes(b"keep")
    out = tmp_path / "out"
    OUTPUT_LOCK_ENTRIES[what](tmp_path, f"{out}.lock")
    kind = "symbolic link" if "link" in what else what
    with pytest.raises(OSError) as e:
        tandrel.merge_segments(str(out), [str(src)], [], 0, 0.0, [], None, 2)
    assert e.value.args == (f'merge: cannot lock the output "{out}": lock file "{out}.lock" is not a regular file '
                            f"(a {kind} stands there), so it cannot be the segment's lock file; nothing was locked",)
    assert not os.path.exists(out) and not os.path.exists(tmp_path / "nowhere")
    assert (tmp_path / "target").read_bytes() == b"keep"


@pytest.mark.parametrize("op", ["compact", "rebuild", "flush"])
def test_merges_beside_maintenance_of_their_input_never_fail(tmp_path, op):
    """Another process compacts, rebuilds or checkpoints the input over and over: every merge
    succeeds with all of the input's rows (a merge opens each input as one generation, under
    the input's shared lock, and holds nothing afterwards)."""
    n = 200
    ids = [f"r{i}" for i in range(n)]
    path = tmp_path / "a"
    # Metadata with several typed fields: more files for an open to read.
    metas = [json.dumps({"tag": rid, "n": i, "s": f"s{i % 7}", "f": i / 3}) for i, rid in enumerate(ids)]
    h, x = make_segment(path, ids, seed=11, metas=metas, sparse=[[(i % 5, 1.0)] for i in range(n)])
    h.close()
    env = dict(os.environ, PYTHONPATH=os.path.dirname(tandrel.__file__) + os.pathsep + os.environ.get("PYTHONPATH", ""))
    stop = tmp_path / "stop"
    p = subprocess.Popen([sys.executable, "-c", MAINTAIN_LOOP, str(path), op, str(stop)], stdout=subprocess.PIPE,
                         text=True, env=env)
    try:
        assert p.stdout.readline().strip() == "ready"
        merges = 1000 if STRESS else 200
        for k in range(merges):
            out = tmp_path / f"out{k}"
            # The input listed three times: three opens per merge meet the loop, and the input's
            # rows are written once.
            assert tandrel.merge_segments(str(out), [str(path)] * 3, [], 0, 0.0, [], None, 2) == (n, [])
            if k % 25 == 0:
                m = tandrel.RabitqIndex(str(out), 8)
                picks = ids[k % 7::41]
                assert m.count() == n
                assert [json.loads(t)["tag"] for t in m.get_meta(picks)] == picks
                m.close()
            shutil.rmtree(out)
    finally:
        stop.touch()
        rounds, _ = p.communicate(timeout=120)
    assert p.returncode == 0
    assert int(rounds.split()[-1]) > 1  # the input changed while the merges ran


@pytest.fixture
def inputs(tmp_path):
    a, _ = make_segment(tmp_path / "a", [f"a{i}" for i in range(50)], seed=1)
    b, _ = make_segment(tmp_path / "b", [f"b{i}" for i in range(50)], seed=2)
    return tmp_path, a, b


def merge_ab(tmp):
    return tandrel.merge_segments(str(tmp / "m"), [str(tmp / "a"), str(tmp / "b")], [], 0, 0.0, [], None, 2)


def test_a_merge_meeting_an_input_in_the_middle_of_a_swap_waits_and_reads_the_new_segment(inputs):
    """b is between the two renames of a swap, under b's exclusive lock, as a compaction,
    rebuild or build leaves it for a moment: the merge waits for the lock, then reads the
    swapped-in segment whole."""
    tmp, *_ = inputs
    make_segment(tmp / "b.compacting", [f"c{i}" for i in range(30)], seed=3)[0].close()
    fd = os.open(tmp / "b.lock", os.O_RDWR)
    fcntl.flock(fd, fcntl.LOCK_EX)
    done = []

    def merge():
        try:
            done.append(merge_ab(tmp))
        except OSError as e:
            done.append(e)

    t = threading.Thread(target=merge)
    try:
        os.rename(tmp / "b", tmp / "b.old")
        t.start()
        t.join(0.5)
        assert not done  # waiting to open b
        os.rename(tmp / "b.compacting", tmp / "b")
    finally:
        fcntl.flock(fd, fcntl.LOCK_UN)
        os.close(fd)
    t.join(60)
    assert done == [(80, [])]  # a's 50 rows and the new b's 30


def try_exclusive(lock):
    fd = os.open(lock, os.O_RDWR)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def upsert_then(h, then):
    h.add("a7", np.full(8, 0.5, dtype="<f4").tobytes(), json.dumps({"tag": "changed"}))
    h.add("late", np.full(8, 0.25, dtype="<f4").tobytes(), json.dumps({"tag": "late"}))
    then()


# What another handle does to input a after the merge opened it.
AFTER_OPEN = {
    "compact": lambda h: upsert_then(h, h.compact),
    "rebuild": lambda h: upsert_then(h, h.rebuild),
    "flush": lambda h: upsert_then(h, h.flush),
}


@pytest.mark.hooks
@pytest.mark.parametrize("change", ["compact", "rebuild", "flush"])
def test_changes_to_an_input_after_its_open_do_not_reach_the_merge(inputs, probe, change):
    """Input a is checkpointed, compacted or rebuilt (its directory swapped) by another handle
    right after the merge opened it, while the merge opens b: a's lock is free by then, and
    the merge still writes a's rows as it opened them."""
    tmp, a, _ = inputs
    seen = {}

    def meanwhile():  # just before b's lock file is opened (after a's)
        seen["a free"] = try_exclusive(tmp / "a.lock")
        if seen["a free"]:
            AFTER_OPEN[change](a)

    probe("hook", "open_write", 2, meanwhile)
    try:
        assert merge_ab(tmp) == (100, [])
    finally:
        probe("faults", "")
    assert seen == {"a free": True}
    assert a.count() == 51  # the change happened: "late" is in a now
    m = tandrel.RabitqIndex(str(tmp / "m"), 8)
    assert m.get_meta(["late"]) == ["null"]
    assert json.loads(m.get_meta(["a7"])[0])["tag"] == "a7"
    assert m.verify_integrity() == (True, [])


# The opens for writing of a merge of a and b into a new m: a's lock file (1), b's (2), then
# the output's (3), in the writing stage once both inputs are open.
@pytest.mark.hooks
@pytest.mark.parametrize("spec, named, what", [
    ("open_write:1:EMFILE", "a", "input"),
    ("open_write:2:EMFILE", "b", "input"),
    ("open_write:1:ENFILE", "a", "input"),
    ("open_write:3:EMFILE", "m", "the output"),
])
def test_an_input_or_output_that_cannot_be_locked_fails_the_merge_naming_it(inputs, probe, spec, named, what):
    tmp, *_ = inputs
    probe("faults", spec)
    try:
        with pytest.raises(OSError) as e:
            merge_ab(tmp)
    finally:
        probe("faults", "")
    d = tmp / named
    code = {"ENFILE": errno.ENFILE, "EMFILE": errno.EMFILE}[spec.split(":")[2]]
    assert type(e.value) is OSError
    assert e.value.args == (f'merge: cannot lock {what} "{d}": lock file "{d}.lock": {os.strerror(code)} (os error '
                            f'{code})',)
    assert not (tmp / "m").exists()


@pytest.mark.hooks
@pytest.mark.parametrize("spec", ["open_write:1:EACCES", "open_write:2:EPERM"])
def test_an_input_the_reader_may_not_write_beside_is_locked_through_its_lock_file_read_only(inputs, probe, spec):
    # The lock files exist (the inputs' handles made them): opened read-only, they still lock.
    tmp, *_ = inputs
    probe("faults", spec)
    try:
        assert merge_ab(tmp) == (100, [])
    finally:
        probe("faults", "")


@pytest.mark.hooks
def test_an_input_on_a_read_only_file_system_is_read_unlocked(inputs, probe):
    tmp, *_ = inputs
    probe("faults", "open_write:1:EROFS")  # a's: nothing on such a file system changes it
    try:
        assert merge_ab(tmp) == (100, [])
    finally:
        probe("faults", "")
