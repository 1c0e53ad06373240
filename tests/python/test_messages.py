"""Every error a call can meet names what failed, with the real cause, and keeps its kind.

A table of cases: what is set up (a refused system call, something at a name the module writes,
a damaged or missing file), the call, and the exact message ({tmp}, {path} and {out} stand for
the test's directory, the segment and a merge's output). Then a sweep: for each of open, add,
delete, flush, compact, rebuild, build and merge, one call refused (EIO, EMFILE) at every step
the call takes; every OSError raised names a path under the test's directory, quoted, and
names no path twice, never a bare system text."""

import json
import os
import re
import shutil
import socket
from dataclasses import dataclass
from typing import Callable, Optional

import pytest

import tandrel
from segtools import DIM, build, has, interrupted_swap, vectors
from tandrel import RabitqIndex

pytestmark = pytest.mark.timeout(120)

STRESS = os.environ.get("TANDREL_STRESS") == "1"
EIO = "Input/output error (os error 5)"
EMFILE = "Too many open files (os error 24)"
ROWS = 40


@dataclass
class Ctx:
    tmp: str
    path: str  # a built segment
    out: str   # a merge's output, or a new build's path (nothing there)
    probe: Optional[Callable] = None
    handle: Optional[RabitqIndex] = None


def segment(path, n=ROWS):
    h = RabitqIndex(path, DIM)
    build(h, n=n)
    return h


def first_failure(c, spec, names, call):
    """Refuses the k-th call of one file operation ("open_read:EIO"), k = 1, 2, ..., until
    the call fails with an error mentioning `names`; that error is raised again. The calls
    before it either succeed or fail elsewhere (the setup stays usable)."""
    op, err = spec.split(":")
    for k in range(1, 400):
        c.probe("faults", f"{op}:{k}:{err}")
        try:
            call()
        except OSError as e:
            if names in str(e):
                raise
        finally:
            c.probe("faults", "")
    raise AssertionError(f"no refused {op} made the call fail naming {names}")


def with_pending_writes(c):
    """A handle on the segment holding an add and a delete that a flush checkpoints."""
    c.handle = RabitqIndex(c.path, DIM)
    c.handle.add("w0", vectors(1, seed=5)[0].tobytes(), json.dumps({"tag": "w0"}))
    c.handle.delete("r3")


def handle(c):
    c.handle = RabitqIndex(c.path, DIM)


def add_one(c):
    c.handle.add("x", vectors(1)[0].tobytes())


def flip_manifest(directory):
    p = os.path.join(directory, "manifest.bin")
    with open(p, "r+b") as f:
        f.seek(20)
        b = f.read(1)
        f.seek(20)
        f.write(bytes([b[0] ^ 1]))


def both_copies_damaged_after_a_stopped_swap(c):
    # A swap stopped after its two renames: `<path>.old` is the live segment the record names,
    # `<path>` the staged copy; neither opens.
    shutil.copytree(c.path, c.path + ".compacting")
    c.probe("swap_intent", c.path, c.path, c.path + ".compacting", None)
    os.rename(c.path, c.path + ".old")
    os.rename(c.path + ".compacting", c.path)
    flip_manifest(c.path)
    flip_manifest(c.path + ".old")


def dangling_wal_link(c):
    handle(c)
    os.symlink(os.path.join(c.tmp, "nowhere"), os.path.join(c.path, "wal.bin"))


def bound_socket(p):
    s = socket.socket(socket.AF_UNIX)
    s.bind(p)
    s.close()


def in_place_of_the_lock_file(make):
    """`make` puts something at `<path>.lock` in place of the file the build made."""
    def setup(c):
        os.unlink(c.path + ".lock")
        make(c.path + ".lock")
    return setup


def merge(c, inputs, out=None):
    return tandrel.merge_segments(out or c.out, inputs, [], 0, 0.0, [], None, 2)


def new_build(c, path):
    h = RabitqIndex(path, DIM)
    build(h, n=20, prefix="n")


def replaced_during_the_write(c):
    c.handle = RabitqIndex(c.path, DIM)
    c.handle.add("n0", vectors(1, seed=6)[0].tobytes(), "{}")  # the handle holds the log's descriptor
    c.probe("replace_target", os.path.join(c.path, "wal.bin"))
    c.probe("faults", "write:1:replace")  # a copy of the log, taken before the frame is written


def replaced_at_the_sync(c):
    c.handle = RabitqIndex(c.path, DIM)
    c.handle.set_durability(1)  # every add syncs the log
    c.handle.add("n0", vectors(1, seed=6)[0].tobytes(), "{}")  # the handle holds the log's descriptor
    c.probe("replace_target", os.path.join(c.path, "wal.bin"))
    # A copy of the log, renamed over it at the add's sync: taken after the frame was written,
    # it holds the row, as a copy taken after the sync does.
    c.probe("faults", "fdatasync:1:replace")


def a_fresh_handle_finds(row_id, vec):
    def check(c):
        c.handle.close()
        assert has(RabitqIndex(c.path, DIM), row_id, vec)
    return check


def not_beside(name):
    """No lock file was made beside the input `name` (under the test's directory)."""
    def check(c):
        assert not os.path.lexists(os.path.join(c.tmp, name + ".lock"))
    return check


def gone_from_segment(name):
    def check(c):
        assert not os.path.lexists(os.path.join(c.path, name))
    return check


def output_holds(*names):
    def check(c):
        assert sorted(os.listdir(c.out)) == sorted(names)
    return check


def users_files_in_output(c):
    os.mkdir(c.out)
    for name in ("b.txt", "a.txt"):
        with open(os.path.join(c.out, name), "w") as f:
            f.write("mine")


@dataclass
class Case:
    what: str
    setup: Callable
    call: Callable
    expected: Optional[str]  # None: the call succeeds
    hooks: bool = False
    after: Callable = lambda c: None


def nothing(c):
    pass


CASES = [
    # A data file of the segment that its open cannot read.
    Case("EIO at the open of a data file", nothing,
         lambda c: first_failure(c, "open_read:EIO", "metas.bin", lambda: RabitqIndex(c.path, DIM)),
         '"{path}/metas.bin": ' + EIO, hooks=True),
    Case("EMFILE at the open of a data file", nothing,
         lambda c: first_failure(c, "open_read:EMFILE", "metas.bin", lambda: RabitqIndex(c.path, DIM)),
         '"{path}/metas.bin": ' + EMFILE, hooks=True),
    # An add: its frame's write, the generation counter it reads first.
    Case("EIO at the write of an add", handle,
         lambda c: first_failure(c, "write:EIO", "wal.bin", lambda: add_one(c)),
         'wal.bin at "{path}": ' + EIO, hooks=True),
    Case("EMFILE at the reads of an add", handle,
         lambda c: first_failure(c, "open_read:EMFILE", "generation", lambda: add_one(c)),
         'OSError: "{path}/generation": ' + EMFILE, hooks=True),
    # A flush's temporaries.
    Case("EIO at a write of a flush", with_pending_writes,
         lambda c: first_failure(c, "write:EIO", "deleted", c.handle.flush),
         '"{path}/deleted.writing.tmp": ' + EIO, hooks=True),
    Case("EMFILE at a flush", with_pending_writes,
         lambda c: first_failure(c, "open_write:EMFILE", "delta", c.handle.flush),
         '"{path}/delta.writing.tmp": ' + EMFILE, hooks=True),
    # Inside a compaction's staging directory.
    # (Its first file is the swap's mark.)
    Case("EIO inside a compact's staging", handle,
         lambda c: first_failure(c, "write:EIO", ".compacting/", c.handle.compact),
         '"{path}.compacting/swap.writing.tmp": ' + EIO, hooks=True),
    Case("EMFILE inside a compact's staging", handle,
         lambda c: first_failure(c, "open_write:EMFILE", ".compacting/", c.handle.compact),
         '"{path}.compacting/swap.writing.tmp": ' + EMFILE, hooks=True),
    # Something else at a name the module writes.
    Case("a directory at the lock file", in_place_of_the_lock_file(os.mkdir), lambda c: RabitqIndex(c.path, DIM),
         'lock file "{path}.lock" is not a regular file (a directory stands there), so it cannot be the segment\'s '
         "lock file; nothing was locked"),
    Case("a socket at the lock file", in_place_of_the_lock_file(bound_socket), lambda c: RabitqIndex(c.path, DIM),
         'lock file "{path}.lock" is not a regular file (a socket stands there), so it cannot be the segment\'s '
         "lock file; nothing was locked"),
    Case("a directory at a temporary name",
         lambda c: (with_pending_writes(c), os.mkdir(os.path.join(c.path, "generation.writing.tmp"))),
         lambda c: c.handle.flush(), '"{path}/generation.writing.tmp": Is a directory (os error 21)'),
    Case("a socket at a temporary name (removed as a name)",
         lambda c: (with_pending_writes(c), bound_socket(os.path.join(c.path, "delta.writing.tmp"))),
         lambda c: c.handle.flush(), None, after=gone_from_segment("delta.writing.tmp")),
    # The record of a stopped swap that cannot be read: never "not built".
    Case("EACCES at the status query of <path>.swap", lambda c: interrupted_swap(c.probe, c.path),
         lambda c: first_failure(c, "stat:EACCES", ".swap", lambda: RabitqIndex(c.path, DIM).get_meta(["r1"])),
         '"{path}.swap": Permission denied (os error 13)', hooks=True),
    Case("EIO at the open of <path>.swap", lambda c: interrupted_swap(c.probe, c.path),
         lambda c: first_failure(c, "open_read:EIO", ".swap", lambda: RabitqIndex(c.path, DIM).get_meta(["r1"])),
         '"{path}.swap": ' + EIO, hooks=True),
    # A missing parent directory.
    Case("a missing parent directory of a new handle", nothing,
         lambda c: RabitqIndex(os.path.join(c.tmp, "missing", "idx"), DIM),
         'lock file "{tmp}/missing/idx.lock": No such file or directory (os error 2)'),
    Case("a missing parent directory of a merge input", nothing,
         lambda c: merge(c, [os.path.join(c.tmp, "missing", "idx")]),
         'merge: input "{tmp}/missing/idx" does not exist', after=not_beside("missing/idx")),
    # Each rename of the swap, by its two names.
    Case("EIO at the rename of the swap's record", handle,
         lambda c: first_failure(c, "rename:EIO", ".swap.writing.tmp", c.handle.compact),
         'cannot rename "{path}.swap.writing.tmp" to "{path}.swap": ' + EIO, hooks=True),
    Case("EIO at the swap's first rename", handle,
         lambda c: first_failure(c, "rename:EIO", '.old"', c.handle.compact),
         'cannot rename "{path}" to "{path}.old": ' + EIO, hooks=True),
    Case("EIO at the swap's second rename", handle,
         lambda c: first_failure(c, "rename:EIO", '.compacting" to', c.handle.compact),
         'cannot rename "{path}.compacting" to "{path}": ' + EIO, hooks=True),
    Case("EIO at the rename that puts a stopped swap's segment back", lambda c: interrupted_swap(c.probe, c.path),
         lambda c: first_failure(c, "rename:EIO", "restore", lambda: RabitqIndex(c.path, DIM)),
         'cannot restore the segment "{path}.old" to "{path}": ' + EIO, hooks=True),
    # A damaged manifest says which directory's.
    Case("a damaged manifest.bin", lambda c: flip_manifest(c.path), lambda c: RabitqIndex(c.path, DIM),
         'corrupt index: manifest.bin checksum mismatch in "{path}"'),
    Case("a damaged manifest.bin in both copies after a stopped swap", both_copies_damaged_after_a_stopped_swap,
         lambda c: RabitqIndex(c.path, DIM), 'corrupt index: manifest.bin checksum mismatch in "{path}"',
         hooks=True),
    # Merge inputs that are no segment: named, and no lock file left beside them.
    Case("a missing merge input", nothing, lambda c: merge(c, [os.path.join(c.tmp, "nope")]),
         'merge: input "{tmp}/nope" does not exist', after=not_beside("nope")),
    Case("a merge input that is a file", lambda c: open(os.path.join(c.tmp, "afile"), "w").close(),
         lambda c: merge(c, [os.path.join(c.tmp, "afile")]),
         'merge: input "{tmp}/afile" is not a directory (a regular file stands there)', after=not_beside("afile")),
    Case("a merge input that is an empty directory", lambda c: os.mkdir(os.path.join(c.tmp, "empty")),
         lambda c: merge(c, [c.path, os.path.join(c.tmp, "empty")]),
         'merge: input "{tmp}/empty" holds no segment (no manifest.bin)', after=not_beside("empty")),
    # A link at wal.bin, dangling: the open, a flush and an add.
    Case("a dangling link at wal.bin, at an open", dangling_wal_link, lambda c: RabitqIndex(c.path, DIM),
         'corrupt index: wal.bin at "{path}" exists but is unreadable ("{path}/wal.bin" is not a regular file (a '
         "symbolic link stands there)); refusing to open as an empty WAL (un-checkpointed writes would be lost)"),
    Case("a dangling link at wal.bin, at a flush", dangling_wal_link, lambda c: c.handle.flush(),
         'corrupt index: wal.bin at "{path}" exists but is unreadable ("{path}/wal.bin" is not a regular file (a '
         "symbolic link stands there)); refusing to open as an empty WAL (un-checkpointed writes would be lost)"),
    Case("a dangling link at wal.bin, at an add", dangling_wal_link, add_one,
         'wal.bin at "{path}" is not a regular file (a symbolic link stands there); nothing was written'),
    # A link or a FIFO at the path of a new build or of a merge's output.
    Case("a dangling link at the path of a new build", lambda c: os.symlink(os.path.join(c.tmp, "nowhere"), c.out),
         lambda c: new_build(c, c.out), '"{out}" is not a directory (a symbolic link stands there)'),
    Case("a FIFO at the path of a new build", lambda c: os.mkfifo(c.out), lambda c: new_build(c, c.out),
         'OSError: segment directory "{out}" is not a directory (a FIFO stands there)'),
    Case("a dangling link at a merge's output", lambda c: os.symlink(os.path.join(c.tmp, "nowhere"), c.out),
         lambda c: merge(c, [c.path]), 'merge: "{out}" is not a directory (a symbolic link stands there)'),
    Case("a FIFO at a merge's output", lambda c: os.mkfifo(c.out), lambda c: merge(c, [c.path]),
         'merge: "{out}" is not a directory (a FIFO stands there)'),
    Case("a merge's output that holds something", users_files_in_output, lambda c: merge(c, [c.path]),
         'merge: "{out}" holds "a.txt"; the output must be a new or empty directory (the merge removes nothing there)',
         after=output_holds("a.txt", "b.txt")),
    # A log replaced while a write appended to it, or at its sync: only what is known.
    Case("a log replaced during a write", replaced_during_the_write,
         lambda c: c.handle.add("n1", vectors(1, seed=7)[0].tobytes(), "{}"),
         'wal.bin at "{path}" was replaced by another file while this index appended to it, so the operation went '
         "to a file that is no longer the segment's log; this index did not apply it, and whether the segment's "
         "log holds it depends on what replaced the file (a copy taken after the write holds it): reopen the index "
         "(close() the handle; its next call reopens the segment)", hooks=True),
    Case("a log replaced at the sync of a write", replaced_at_the_sync,
         lambda c: c.handle.add("n1", vectors(1, seed=7)[0].tobytes(), json.dumps({"tag": "n1"})),
         'wal.bin at "{path}" was replaced by another file while this index appended to it and synced it, so the '
         "operation went to a file that is no longer the segment's log; this index applied it, and whether the "
         "segment's log holds it depends on what replaced the file (a copy taken after the sync holds it): reopen "
         "the index (close() the handle; its next call reopens the segment)", hooks=True,
         after=a_fresh_handle_finds("n1", vectors(1, seed=7)[0])),
]


@pytest.mark.parametrize("case", CASES, ids=[c.what for c in CASES])
def test_each_error_names_what_failed_and_its_cause(tmp_path, request, case):
    tmp = str(tmp_path)
    c = Ctx(tmp=tmp, path=os.path.join(tmp, "idx"), out=os.path.join(tmp, "out"))
    if case.hooks:
        c.probe = request.getfixturevalue("probe")
    segment(c.path).close()
    try:
        case.setup(c)
        if case.expected is None:
            case.call(c)
        else:
            with pytest.raises(Exception) as e:
                case.call(c)
            assert type(e.value) is OSError, repr(e.value)  # OSError itself, never a subclass nor RuntimeError
            assert e.value.args == (case.expected.format(tmp=tmp, path=c.path, out=c.out),)
    finally:
        if c.probe is not None:
            c.probe("faults", "")
            c.probe("replace_target", "")
    case.after(c)


# ---- the sweep ---------------------------------------------------------------------------------

SWEEP_ROWS = 30


def sweep_segment(path):
    """A segment with a checkpoint (delta.bin, deleted.bin) and a log since, sparse terms and a
    quarantined log: every file the calls read, write or carry."""
    h = RabitqIndex(path, DIM)
    x = vectors(SWEEP_ROWS)
    h.build(x.tobytes(), SWEEP_ROWS, [f"r{i}" for i in range(SWEEP_ROWS)],
            [json.dumps({"t": i}) for i in range(SWEEP_ROWS)], 2, sparse=[[(i % 3, 1.0)] for i in range(SWEEP_ROWS)])
    h.add("d0", vectors(1, seed=3)[0].tobytes(), '{"t": 99}')
    h.delete("r3")
    h.flush()
    h.add("w0", vectors(1, seed=4)[0].tobytes(), '{"t": 98}')
    h.delete("r4")
    h.close()
    with open(os.path.join(path, "wal.corrupt.bin"), "wb") as f:
        f.write(b"frames no replay applied")


NEW = vectors(SWEEP_ROWS, seed=6)


def rebuild_rows(h):
    h.build(NEW.tobytes(), SWEEP_ROWS, [f"n{i}" for i in range(SWEEP_ROWS)], ["{}"] * SWEEP_ROWS, 2)


# operation -> (path, out) -> the call. The handle calls make their handle first (outside the
# counted calls); "open" makes a new one; "build" writes over the segment (the swap) and into a
# new directory.
def on_handle(method):
    def prepare(path, out):
        h = RabitqIndex(path, DIM)
        return lambda: method(h)
    return prepare


SWEEP = {
    "open": lambda path, out: lambda: RabitqIndex(path, DIM),
    "add": on_handle(lambda h: h.add("z", vectors(1, seed=5)[0].tobytes(), '{"t": 1}')),
    "delete": on_handle(lambda h: h.delete("r5")),
    "flush": on_handle(lambda h: h.flush()),
    "compact": on_handle(lambda h: h.compact()),
    "rebuild": on_handle(lambda h: h.rebuild()),
    "build": on_handle(rebuild_rows),
    "build into a new directory": lambda path, out: lambda: rebuild_rows(RabitqIndex(out, DIM)),
    "merge": lambda path, out: lambda: tandrel.merge_segments(out, [path], [], 0, 0.0, [], None, 2),
}
SEAM_OPS = ["open_write", "write", "read", "fsync", "fdatasync", "rename", "unlink", "mkdir", "ftruncate", "link",
            "rmdir", "unlock", "open_read", "stat", "identity"]
QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')


@pytest.mark.hooks
@pytest.mark.parametrize("err", ["EIO", "EMFILE"])
@pytest.mark.parametrize("name", list(SWEEP))
def test_every_refused_step_of_an_operation_fails_naming_a_path(tmp_path, probe, name, err):
    """The k-th call of one file operation refused, for every operation of the seam and every k
    the call reaches (every third k under a normal run, every k with TANDREL_STRESS=1): each
    OSError raised names a path under the test's directory (quoted) and no path twice; no
    other exception is raised."""
    pristine = str(tmp_path / "pristine" / "idx")
    os.makedirs(os.path.dirname(pristine))
    sweep_segment(pristine)
    stride = 1 if STRESS else 3
    work = str(tmp_path / "w")
    bare, failures = [], 0
    for op in SEAM_OPS:
        k = 1
        while True:
            shutil.rmtree(work, ignore_errors=True)
            os.makedirs(work)
            path, out = os.path.join(work, "idx"), os.path.join(work, "out")
            shutil.copytree(pristine, path)
            call = SWEEP[name](path, out)
            probe("calls", None)
            probe("faults", f"{op}:{k}:{err}")
            try:
                call()
            except OSError as e:
                failures += 1
                text = str(e)
                named = QUOTED.findall(text)
                if not any(p == work or p.startswith(work + os.sep) or p.startswith(work + ".") for p in named):
                    bare.append((f"{op}:{k}", text))
                elif len(named) != len(set(named)):
                    bare.append((f"{op}:{k} names a path twice", text))
            except Exception as e:  # noqa: BLE001 - any other exception is a finding
                bare.append((f"{op}:{k}", f"{type(e).__name__}: {e}"))
            finally:
                fired = probe("calls", op) >= k
                probe("faults", "")
            if not fired:
                break
            k += stride
    assert failures > 0
    assert bare == []
