"""The directory swap of a replacing build: failures, kills and power cuts at each step, the
put-back of the live segment when the second rename fails, the roll-back when the new
directory does not open (and what recovery keeps when that roll-back fails too), a quarantined
log that must survive every outcome, and the user's own directories at the names the swap
uses, which the swap and recovery never remove or move. The swap's record outlives the steps
it guards (a failed removal of `<path>.old` is finished later), names a directory only once it
exists, and is trusted only on evidence: an identity that cannot be read, or that a reused
inode number could fake, leaves everything as it is."""

import errno
import json
import os
import re
import shutil
import subprocess
import sys

import pytest

import tandrel
from segtools import DIM, build, generation, has, run_under_shim, vectors
from tandrel import RabitqIndex
from test_crash import CHILD, spawn
from test_powerloss import power_cut, run_child

pytestmark = pytest.mark.timeout(60)

OLD = vectors(300, seed=0)
NEW = vectors(300, seed=4)
QUARANTINED = b"frames no replay applied"
# A read refused with EIO, naming the file it could not read.
READ_EIO = r'".+": Input/output error \(os error 5\)'


@pytest.fixture
def probe(probe):
    """The hooks' entry point (skips without them); disarms the faults afterwards."""
    yield probe
    probe("faults", "")


def old_segment(tmp_path, name):
    path = str(tmp_path / name)
    h = RabitqIndex(path, DIM)
    build(h, prefix="a")
    with open(os.path.join(path, "wal.corrupt.bin"), "wb") as f:
        f.write(QUARANTINED)
    return path, h


def swap_calls(tmp_path, probe, op="build"):
    """Renames, fsyncs, unlinks, rmdirs and mkdirs of one replacing build (or of another
    maintenance call `op`), counted on a twin of the segment."""
    _, h = old_segment(tmp_path, "twin")
    probe("calls", None)
    MAINTENANCE[op](h)
    counts = {name: probe("calls", name) for name in ("rename", "fsync", "unlink", "rmdir", "mkdir")}
    probe("faults", "")
    return counts


def quarantined(path):
    with open(os.path.join(path, "wal.corrupt.bin"), "rb") as f:
        return f.read()


def nth_call(calls, op, at):
    """The call of `op` at position `at`: counted from the first (1 = first) when positive, back
    from the last (-1 = last) when negative."""
    return at if at > 0 else calls[op] + 1 + at


# (file operation, its position among the build's calls of it (nth_call), errno, exception,
#  which segment `<path>` serves once recovered, whether the handle still holds an index right
#  after the failure, what the error names before the system's text). The build's last fsync,
#  that of the intent's removal after the swap, is not in the table: its failure is not raised
#  (test_compact_crash).
SWAP_FAILURES = [
    # the staging directory cannot be made, after the swap's record naming it
    ("mkdir", 1, "EACCES", OSError, "old", True, 'cannot make the directory "{path}.compacting"'),
    # its parent fsync, and its mark: it is removed again
    ("fsync", 3, "EIO", OSError, "old", True, 'cannot sync the directory "{parent}"'),
    ("rename", 2, "EIO", OSError, "old", True,
     'cannot rename "{path}.compacting/swap.writing.tmp" to "{path}.compacting/swap.token"'),
    # parent fsync of the staged directory, before any rename
    ("fsync", -9, "EACCES", PermissionError, "old", True, 'cannot sync the directory "{parent}"'),
    # the live directory's mark, before any rename
    ("rename", -5, "EIO", OSError, "old", True, 'cannot rename "{path}/swap.writing.tmp" to "{path}/swap.token"'),
    # fsync and rename of the swap's intent (naming the staged directory): nothing moved yet
    ("fsync", -6, "EIO", OSError, "old", True, '"{path}.swap.writing.tmp"'),
    ("rename", -4, "EACCES", PermissionError, "old", True, 'cannot rename "{path}.swap.writing.tmp" to "{path}.swap"'),
    # first rename (<path> -> <path>.old): nothing moved yet
    ("rename", -3, "EEXIST", FileExistsError, "old", False, 'cannot rename "{path}" to "{path}.old"'),
    # second rename (staged -> <path>): the old segment is put back at once and reopened
    ("rename", -2, "ENOENT", FileNotFoundError, "old", True, 'cannot rename "{path}.compacting" to "{path}"'),
    # parent fsync after both renames: the new segment is in place
    ("fsync", -4, "EIO", OSError, "new", False, 'cannot sync the directory "{parent}"'),
]


@pytest.mark.parametrize("op,at,err,exc,served,holds,names", SWAP_FAILURES)
def test_failed_swap_step_is_recovered_with_the_quarantined_log(tmp_path, probe, op, at, err, exc, served, holds,
                                                                names):
    calls = swap_calls(tmp_path, probe)
    path, h = old_segment(tmp_path, "idx")
    nth = nth_call(calls, op, at)
    probe("faults", f"{op}:{nth}:{err}")
    with pytest.raises(exc) as e:
        build(h, prefix="b", seed=4)
    probe("faults", "")
    assert type(e.value) is exc and len(e.value.args) == 1
    code = getattr(errno, err)
    assert e.value.args[0] == names.format(path=path, parent=tmp_path) + f": {os.strerror(code)} (os error {code})"
    assert probe("state", h)[0] is holds
    # The next constructor repairs what the failed step left.
    fresh = RabitqIndex(path, DIM)
    rows, prefix = (OLD, "a") if served == "old" else (NEW, "b")
    assert all(has(fresh, f"{prefix}{i}", rows[i]) for i in (0, 150, 299))
    assert sorted(os.listdir(tmp_path)) == ["idx", "idx.lock", "twin", "twin.lock"]
    assert quarantined(path) == QUARANTINED


def fail_new_open(path, h, probe, prefix):
    """A replacing build whose reopen of the swapped-in directory fails: a read fault armed
    at the k-th read, k growing until the failure lands on that reopen (reads before the swap
    fail the build early and leave everything as it was)."""
    for k in range(1, 40):
        probe("faults", f"read:{k}:EIO")
        try:
            build(h, prefix=prefix, seed=4)
        except OSError as e:
            if os.path.exists(path + ".broken") and ids_in(path + ".broken").startswith(prefix.encode()):
                return e
            continue
        finally:
            probe("faults", "")
        raise AssertionError("the build succeeded before a fault reached the reopen")
    raise AssertionError("no read fault reached the reopen after the swap")


def ids_in(directory):
    with open(os.path.join(directory, "ids.bin"), "rb") as f:
        return f.read()


def test_swap_whose_new_directory_fails_to_open_rolls_back(tmp_path, probe):
    path, h = old_segment(tmp_path, "idx")
    e = fail_new_open(path, h, probe, "b")
    assert type(e) is OSError
    # The reopen of the new directory (at <path> then) names the file it could not read.
    assert re.fullmatch(rf'"{re.escape(path)}/[^/"]+": Input/output error \(os error 5\)', e.args[0]), e.args
    # <path> serves the old segment again, reopened by the handle; the new one is kept aside.
    assert probe("state", h)[0] is True
    assert generation(path) == 0
    assert all(has(h, f"a{i}", OLD[i]) for i in (0, 150, 299))
    assert ids_in(path + ".broken").startswith(b"b") and generation(path + ".broken") == 1
    assert not os.path.exists(path + ".old") and not os.path.exists(path + ".compacting")
    assert quarantined(path) == QUARANTINED
    # A second failed swap replaces the first one's <path>.broken.
    fail_new_open(path, h, probe, "c")
    assert ids_in(path + ".broken").startswith(b"c")
    assert all(has(h, f"a{i}", OLD[i]) for i in (0, 150, 299))
    # And a swap that opens publishes the new segment and drops <path>.old.
    build(h, prefix="d", seed=4)
    assert generation(path) == 1 and not os.path.exists(path + ".old")
    assert has(h, "d7", NEW[7]) and quarantined(path) == QUARANTINED
    # The <path>.broken of the roll-back is still the module's own, through that swap and a
    # fresh handle's recovery: the next failed swap replaces it.
    assert ids_in(path + ".broken").startswith(b"c")
    h = RabitqIndex(path, DIM)
    fail_new_open(path, h, probe, "e")
    assert ids_in(path + ".broken").startswith(b"e") and has(h, "d7", NEW[7])


@pytest.mark.parametrize("put_back_fails", [False, True])
def test_failed_second_rename_puts_the_live_segment_back_at_once(tmp_path, probe, put_back_fails):
    second = swap_calls(tmp_path, probe)["rename"] - 1  # the last one marks the record done
    path, h = old_segment(tmp_path, "idx")
    other = RabitqIndex(path, DIM)  # another handle, open before the build
    faults = f"rename:{second}:ENOENT" + (f",rename:{second + 1}:EIO" if put_back_fails else "")
    probe("faults", faults)
    with pytest.raises(FileNotFoundError):
        build(h, prefix="b", seed=4)
    probe("faults", "")
    if put_back_fails:
        # Nothing else can be done now: the segment waits in <path>.old for the next recovery.
        assert not os.path.exists(path) and os.path.exists(path + ".old")
        assert probe("state", h)[0] is False
        h = RabitqIndex(path, DIM)
    else:
        # <path> is there again right away, without any recovery: this handle serves the old
        # segment and another handle writes to it.
        assert os.path.exists(path) and not os.path.exists(path + ".old")
        assert probe("state", h)[0] is True and generation(path) == 0
        other.add("z1", NEW[0].tobytes(), '{"tag": "z1"}')
        other.flush()
        assert has(h, "z1", NEW[0])
    assert all(has(h, f"a{i}", OLD[i]) for i in (0, 150, 299))
    assert quarantined(path) == QUARANTINED


def damage_manifest(directory):
    with open(os.path.join(directory, "manifest.bin"), "r+b") as f:
        f.write(b"\xff" * 64)


# A swapped-in directory fails to open and the roll-back's first rename (<path> ->
# <path>.broken) fails too: <path> keeps the new directory, <path>.old the old one. Which of
# them fails to open again when the next handle recovers (the first failure may have been
# passing), and what that recovery must make of it: keep the copy that opens, and delete
# neither when neither opens.
ROLLBACK_FAILURES = [
    # the new directory opens now: it is kept and the old one removed, as after any swap
    ("nothing", "new"),
    # the new directory still fails: the old one comes back, the new one goes to .broken
    ("new", "old"),
    # neither opens: both stay where they are and the open's error is raised
    ("both", None),
]


@pytest.mark.parametrize("damaged,served", ROLLBACK_FAILURES)
def test_failed_roll_back_keeps_the_copy_that_opens(tmp_path, probe, damaged, served):
    # The roll-back's first rename comes where a published swap marks its record done.
    renames = swap_calls(tmp_path, probe)["rename"]
    path, h = old_segment(tmp_path, "idx")
    for k in range(1, 40):
        probe("faults", f"read:{k}:EIO,rename:{renames}:EIO")
        try:
            build(h, prefix="b", seed=4)
            raise AssertionError("the build succeeded before a fault reached the reopen")
        except OSError as e:
            assert len(e.args) == 1 and re.fullmatch(READ_EIO, e.args[0]), e.args
        finally:
            probe("faults", "")
        if os.path.exists(path + ".old"):
            break
    else:
        raise AssertionError("no read fault reached the reopen after the swap")
    assert ids_in(path).startswith(b"b") and ids_in(path + ".old").startswith(b"a")
    if damaged in ("new", "both"):
        damage_manifest(path)
    if damaged == "both":
        damage_manifest(path + ".old")
    if served is None:
        with pytest.raises(OSError):
            RabitqIndex(path, DIM)
        assert ids_in(path).startswith(b"b") and ids_in(path + ".old").startswith(b"a")
        return
    fresh = RabitqIndex(path, DIM)
    rows, prefix = (OLD, "a") if served == "old" else (NEW, "b")
    assert all(has(fresh, f"{prefix}{i}", rows[i]) for i in (0, 150, 299))
    assert not os.path.exists(path + ".old") and quarantined(path) == QUARANTINED
    if served == "old":
        assert ids_in(path + ".broken").startswith(b"b")


# Points of a replacing build's swap where its process is killed or the power goes: (file
# operation, its position among the build's calls of it (nth_call), which segment <path>
# serves afterwards after a kill, and after a power cut).
SWAP_CRASHES = [
    ("rename", 1, "old", "old"),   # the swap's first record not yet in place
    ("mkdir", 1, "old", "old"),    # that record durable, the staging directory not yet made
    ("fsync", 3, "old", "old"),    # the staging directory made, its entry not yet synced
    ("rename", 2, "old", "old"),   # its mark not yet in place
    ("fsync", 5, "old", "old"),    # its mark in place, not yet synced
    ("fsync", -9, "old", "old"),   # staging complete, the staged directory's entry being synced
    ("rename", -5, "old", "old"),  # the live directory's mark not yet in place
    ("fsync", -7, "old", "old"),   # that mark in place, not yet synced
    ("fsync", -6, "old", "old"),   # the swap's intent written to its temporary, not yet synced
    ("rename", -4, "old", "old"),  # the intent synced, not yet in place
    ("fsync", -5, "old", "old"),   # the intent in place, its directory entry not yet synced
    ("rename", -3, "old", "old"),  # the intent durable, before the first rename
    ("rename", -2, "old", "old"),  # between the two renames
    ("fsync", -4, "new", "old"),   # both renames done, not yet synced
    ("rename", -1, "new", "new"),  # the new segment reopened, the intent not yet marked done
    ("unlink", -2, "new", "new"),  # marked done, <path>.old removed but for its mark
    ("rmdir", -1, "new", "new"),   # <path>.old empty, not yet removed
    ("unlink", -1, "new", "new"),  # <path>.old removed, the intent not yet
    ("fsync", -1, "new", "new"),   # the intent removed, its removal not yet synced
]


@pytest.mark.parametrize("cut", ["kill", "power"])
@pytest.mark.parametrize("op,at,after_kill,after_power", SWAP_CRASHES)
def test_crash_at_each_point_of_the_swap_is_recovered(tmp_path, probe, op, at, after_kill, after_power, cut):
    nth = nth_call(swap_calls(tmp_path, probe), op, at)
    root = tmp_path / "root"
    root.mkdir()
    path, h = old_segment(root, "idx")
    del h
    spec = f"{op}:{nth}:kill"
    if cut == "kill":
        p = spawn(["build", path], faults=spec)
        _, err = p.communicate(timeout=60)
        assert p.returncode == -9, err
    else:
        journal = tmp_path / "journal"
        journal.mkdir()
        out, err = run_child(["build", path], str(root), str(journal), faults=spec)
        assert "B" not in out, err
        power_cut(str(root), str(journal), 0)
    fresh = RabitqIndex(path, DIM)
    served = after_kill if cut == "kill" else after_power
    rows, prefix = (OLD, "a") if served == "old" else (NEW, "b")
    assert all(has(fresh, f"{prefix}{i}", rows[i]) for i in (0, 150, 299))
    # Nothing of the swap is left beside the segment, its intent included.
    assert [n for n in sorted(os.listdir(root)) if n not in ("idx", "idx.lock")] == []
    assert quarantined(path) == QUARANTINED


def tree(root):
    """Every file under `root` with its bytes, and every directory, by relative path."""
    out = {}
    for d, dirs, files in os.walk(root):
        for name in dirs:
            p = os.path.join(d, name)
            out[os.path.relpath(p, root)] = ("link", os.readlink(p)) if os.path.islink(p) else "dir"
        for name in files:
            p = os.path.join(d, name)
            if os.path.islink(p):
                out[os.path.relpath(p, root)] = ("link", os.readlink(p))
            elif not os.path.isfile(p):
                out[os.path.relpath(p, root)] = "not a regular file"  # a FIFO is never opened
            else:
                with open(p, "rb") as f:
                    out[os.path.relpath(p, root)] = f.read()
    return out


MAINTENANCE = {
    "compact": lambda h: h.compact(),
    "rebuild": lambda h: h.rebuild(),
    "build": lambda h: build(h, prefix="b", seed=4),
}


# What a user keeps beside a segment under a name the swap uses: a copy of the segment (a
# backup made with cp -r), an unrelated directory, or a file.
def users_copy(path, theirs):
    shutil.copytree(path, theirs)


def users_directory(path, theirs):
    os.makedirs(os.path.join(theirs, "notes"))
    with open(os.path.join(theirs, "notes", "todo.txt"), "w") as f:
        f.write("keep me")


def users_file(path, theirs):
    with open(theirs, "w") as f:
        f.write("keep me")


USERS_ENTRIES = [
    (".old", users_copy),
    (".old", users_file),
    (".compacting", users_copy),
    (".compacting", users_directory),
    (".broken", users_copy),
    (".broken", users_directory),
    (".swap", users_file),
    (".swap", users_directory),
]


@pytest.mark.parametrize("op", list(MAINTENANCE))
@pytest.mark.parametrize("suffix,make", USERS_ENTRIES)
def test_a_users_entry_at_a_swap_name_fails_maintenance_before_anything_changes(tmp_path, op, suffix, make):
    path = str(tmp_path / "idx")
    h = RabitqIndex(path, DIM)
    build(h, prefix="a")
    h.add("k", NEW[0].tobytes(), '{"tag": "k"}')
    theirs = path + suffix
    make(path, theirs)
    before = tree(tmp_path)
    with pytest.raises(OSError) as e:
        MAINTENANCE[op](h)
    assert type(e.value) is OSError
    assert e.value.args == (f'{op}: "{theirs}" was not left there by this index\'s directory swap, which needs that '
                            "name; move it elsewhere (compact, rebuild and build never remove or move what they did "
                            "not leave)",)
    assert tree(tmp_path) == before
    assert has(h, "a7", OLD[7]) and has(h, "k", NEW[0]) and generation(path) == 0
    # A fresh handle's recovery leaves it too; once it is moved away, the operation goes ahead.
    assert has(RabitqIndex(path, DIM), "k", NEW[0])
    assert tree(tmp_path) == before
    os.rename(theirs, str(tmp_path / "elsewhere"))
    MAINTENANCE[op](h)
    assert generation(path) == 1 and os.path.exists(str(tmp_path / "elsewhere"))


def test_a_previous_index_moved_aside_is_kept_when_a_new_one_is_built_at_its_path(tmp_path):
    path = str(tmp_path / "idx")
    build(RabitqIndex(path, DIM), prefix="a")
    os.rename(path, path + ".old")  # mv idx idx.old
    kept = tree(path + ".old")
    h = RabitqIndex(path, DIM)
    assert h.count() == 0 and not os.path.exists(path)  # nothing built at idx: idx.old is not its own
    build(h, prefix="b", seed=4)
    assert tree(path + ".old") == kept
    assert generation(path) == 0 and has(h, "b7", NEW[7]) and not has(h, "a7", OLD[7])
    assert has(RabitqIndex(path + ".old", DIM), "a7", OLD[7])


def test_a_swap_by_hand_keeps_the_previous_index(tmp_path):
    path = str(tmp_path / "idx")
    build(RabitqIndex(path, DIM), prefix="a")
    build(RabitqIndex(path + ".new", DIM), prefix="b", seed=4)
    os.rename(path, path + ".old")  # mv idx idx.old; mv idx.new idx
    os.rename(path + ".new", path)
    kept = tree(path + ".old")
    h = RabitqIndex(path, DIM)
    assert has(h, "b7", NEW[7])
    assert tree(path + ".old") == kept
    with pytest.raises(OSError, match="idx.old"):
        h.compact()
    assert tree(path + ".old") == kept and has(h, "b7", NEW[7])


# The removal of <path>.old after a swap that fails part way: an unlink inside it (the last
# one, just before the record's own), or its rmdir. The swap itself is complete; the record
# stays, and the next call, whichever it is, finishes the removal.
OLD_REMOVAL_FAILURES = [("unlink", -2), ("rmdir", -1)]
NEXT_CALLS = {
    "open": lambda h, path: RabitqIndex(path, DIM),
    "compact": lambda h, path: h.compact() or h,
}


@pytest.mark.parametrize("then", list(NEXT_CALLS))
@pytest.mark.parametrize("op,at", OLD_REMOVAL_FAILURES)
def test_a_failed_removal_of_old_is_finished_by_the_next_call(tmp_path, probe, op, at, then):
    nth = nth_call(swap_calls(tmp_path, probe, "compact"), op, at)
    path, h = old_segment(tmp_path, "idx")
    probe("faults", f"{op}:{nth}:EIO")
    h.compact()  # the new segment is in place: the failed clean-up is not the call's failure
    probe("faults", "")
    assert generation(path) == 1 and os.path.isdir(path + ".old")
    h = NEXT_CALLS[then](h, path)
    assert sorted(os.listdir(tmp_path)) == ["idx", "idx.lock", "twin", "twin.lock"]
    assert all(has(h, f"a{i}", OLD[i]) for i in (0, 150, 299)) and quarantined(path) == QUARANTINED
    g = generation(path)
    h.compact()
    assert generation(path) == g + 1 and sorted(os.listdir(tmp_path)) == ["idx", "idx.lock", "twin", "twin.lock"]


@pytest.mark.parametrize("op", list(MAINTENANCE))
def test_a_users_staging_directory_after_a_crash_before_the_swap_made_its_own_is_kept(tmp_path, op):
    # Killed after the swap's first record (naming only the live directory), before it made
    # <path>.compacting; then the user puts a directory of their own there.
    path, h = old_segment(tmp_path, "idx")
    p = spawn([op, path], faults="mkdir:1:kill")  # crash_child's modes are named as the calls
    _, err = p.communicate(timeout=60)
    assert p.returncode == -9, err
    assert not os.path.exists(path + ".compacting")
    users_directory(path, path + ".compacting")
    before = tree(tmp_path)
    fresh = RabitqIndex(path, DIM)
    assert tree(tmp_path) == {k: v for k, v in before.items() if k != "idx.swap"}
    assert all(has(fresh, f"a{i}", OLD[i]) for i in (0, 150, 299))
    with pytest.raises(OSError, match="idx.compacting\" was not left there by this index's directory swap"):
        MAINTENANCE[op](fresh)
    assert tree(tmp_path) == {k: v for k, v in before.items() if k != "idx.swap"}


def stopped_between_renames(tmp_path, probe, root, op="compact", acked=0):
    """A compact (or another maintenance call `op`) killed between its two renames, in a segment
    under `root` that first took `acked` acknowledged adds ("z0", "z1", ...): the rows are in
    <path>.old, the new segment in <path>.compacting, nothing at <path>. Returns the path and a
    handle opened before the compact."""
    second = swap_calls(tmp_path, probe, op)["rename"] - 1  # the last one marks the record done
    path, h = old_segment(root, "idx")
    for i in range(acked):
        h.add(f"z{i}", NEW[i].tobytes(), json.dumps({"tag": f"z{i}"}))
    p = spawn([op, path], faults=f"rename:{second}:kill")
    _, err = p.communicate(timeout=60)
    assert p.returncode == -9, err
    assert not os.path.exists(path) and os.path.isdir(path + ".old") and os.path.isdir(path + ".compacting")
    return path, h


def legacy_record(probe, path):
    """Rewrites the record of a swap stopped between its renames as a version that named its
    directories by their identities (device, inode number, birth time) wrote it."""
    probe("swap_intent_legacy", path, path + ".old", path + ".compacting", None)


@pytest.mark.parametrize("call", ["open"] + list(MAINTENANCE))
def test_identities_of_a_legacy_record_that_cannot_be_read_leave_an_interrupted_swap_as_it_is(tmp_path, probe,
                                                                                             call):
    path, h = stopped_between_renames(tmp_path, probe, tmp_path)
    legacy_record(probe, path)
    before = tree(tmp_path)
    # The identity query refused, as some sandboxes refuse statx: nothing is taken for "not the
    # swap's", nothing is removed, moved or forgotten, and the error names what it could not read.
    probe("faults", "identity:1:EPERM:*")
    with pytest.raises(OSError) as e:
        NEXT_CALLS["open"](h, path) if call == "open" else MAINTENANCE[call](h)
    probe("faults", "")
    assert type(e.value) is OSError
    assert e.value.args[0].startswith(f'cannot read the identity of "{path}.'), e.value.args
    assert e.value.args[0].endswith(": Operation not permitted (os error 1)")
    assert tree(tmp_path) == before
    # Once the query works again, the next open puts the rows back.
    fresh = RabitqIndex(path, DIM)
    assert all(has(fresh, f"a{i}", OLD[i]) for i in (0, 150, 299)) and quarantined(path) == QUARANTINED
    assert sorted(os.listdir(tmp_path)) == ["idx", "idx.lock", "twin", "twin.lock"]


CHILD_OPEN = """
import json, sys
from segtools import DIM
from tandrel import RabitqIndex
path = sys.argv[1]
try:
    h = RabitqIndex(path, DIM)
    {then}
    print(json.dumps({{"count": h.count()}}))
except OSError as e:
    print(json.dumps({{"error": e.args[0]}}))
"""


def open_under_shim(fsshim, path, fail="", no_btime=False, then="pass"):
    """Opens the segment at `path` in a child under the file-system shim (and runs `then` on the
    handle `h`): its count, or the OSError's text."""
    code = CHILD_OPEN.format(then=then).replace("sys.argv[1]", repr(path))
    p = run_under_shim(fsshim, code, fail, no_btime)
    assert p.returncode == 0 and p.stdout, p.stderr
    return json.loads(p.stdout.splitlines()[-1])


# The maintenance calls as code for a child (its handle is `h`).
MAINTENANCE_CODE = {
    "compact": "h.compact()",
    "rebuild": "h.rebuild()",
    "build": "__import__('segtools').build(h, prefix='b', seed=4)",
}


@pytest.mark.parametrize("op", list(MAINTENANCE))
def test_maintenance_that_cannot_look_at_a_swap_name_names_it(tmp_path, fsshim, op):
    path, h = old_segment(tmp_path, "idx")
    del h
    before = tree(tmp_path)
    for suffix in (".compacting", ".old", ".broken"):
        out = open_under_shim(fsshim, path, f"stat:{errno.EACCES}:idx{suffix}", then=MAINTENANCE_CODE[op])
        # Never a bare "No such file or directory", nor "not left there": what it could not look at.
        assert out == {"error": f'cannot look at "{path}{suffix}": Permission denied (os error 13)'}
        assert tree(tmp_path) == before
    MAINTENANCE[op](RabitqIndex(path, DIM))
    assert generation(path) == 1 and sorted(os.listdir(tmp_path)) == ["idx", "idx.lock"]


@pytest.mark.parametrize("hide_btime,hide_generation,refusal", [
    # ext4 made with 128-byte inodes: the inode generation, which changes on every reuse
    (True, False, "was not left there by this index's directory swap"),
    # no generation either: nothing proves the directory is the swap's, so it is not taken
    (True, True, "no birth time or inode generation"),
])
def test_a_legacy_records_old_reusing_its_inode_number_is_kept(tmp_path, probe, hide_btime, hide_generation,
                                                                refusal):
    # A record of a version that named directories by their identities, on a file system
    # without birth times: the swap's renames done, the new segment at <path>, its <path>.old
    # (recorded, then removed). The user then makes a directory of their own at <path>.old:
    # ext4 often gives it the inode of the removed one (that inode number, another generation).
    # When it picks another inode, the record is made to name the new directory's inode number,
    # keeping the removed directory's generation: what such a reuse leaves.
    path, h = old_segment(tmp_path, "idx")
    os.mkdir(path + ".old")
    probe("hide_identity_evidence", hide_btime, hide_generation)
    probe("swap_intent_legacy", path, path + ".old", path, None)
    live = record_line(path, "live")
    assert live[3:5] == ["0", "0"]  # no birth time recorded
    os.rmdir(path + ".old")
    users_directory(path, path + ".old")
    st = os.lstat(path + ".old")
    if (st.st_dev, st.st_ino) != (int(live[1]), int(live[2])):
        with open(path + ".swap") as f:
            text = f.read()
        with open(path + ".swap", "w") as f:
            f.write(text.replace(" ".join(live), " ".join([live[0], str(st.st_dev), str(st.st_ino)] + live[3:])))
    kept = tree(path + ".old")
    fresh = RabitqIndex(path, DIM)
    assert tree(path + ".old") == kept
    assert all(has(fresh, f"a{i}", OLD[i]) for i in (0, 150, 299))
    with pytest.raises(OSError) as e:
        fresh.compact()
    probe("faults", "")  # ends the hiding
    assert e.value.args[0].startswith(f'compact: "{path}.old" ') and refusal in e.value.args[0], e.value.args
    assert tree(path + ".old") == kept and generation(path) == 0


def record_line(path, role):
    with open(path + ".swap") as f:
        return next(line.split() for line in f if line.startswith(role + " "))


# Looks that fail once in the next open after a swap stopped between its renames (the rows in
# <path>.old): (what fails, errno, the path it fails on, by its end, whether the open must fail
# before changing anything: the look comes before any move; where it comes after one, what
# was moved had been read).
REFUSED_LOOKS = [
    ("stat", errno.EIO, "idx.old/manifest.bin", True),
    ("stat", errno.EACCES, "idx.old/manifest.bin", True),
    ("stat", errno.EPERM, "idx.old/manifest.bin", True),
    ("stat", errno.EIO, "/idx/manifest.bin", False),
    ("stat", errno.EIO, "/idx.old", True),
    ("stat", errno.EIO, "/idx.compacting", True),
    ("stat", errno.EIO, "/idx.swap", True),
    ("open", errno.EIO, "idx.old/swap.token", True),
    ("open", errno.EMFILE, "idx.compacting/swap.token", True),
    ("open", errno.EACCES, "/idx.swap", True),
    # a file system that answers not-found for a file that is there
    ("stat", errno.ENOENT, "idx.old/manifest.bin", True),
    ("open", errno.ENOENT, "idx.old/swap.token", True),
    ("open", errno.ENOENT, "idx.compacting/swap.token", True),
]


@pytest.mark.parametrize("kind,err,suffix,unchanged", REFUSED_LOOKS)
def test_a_look_that_fails_after_a_stopped_swap_loses_no_row(tmp_path, probe, fsshim, kind, err, suffix, unchanged):
    root = tmp_path / "root"
    root.mkdir()
    path, h = stopped_between_renames(tmp_path, probe, root)
    del h
    before = tree(root)
    out = open_under_shim(fsshim, path, f"{kind}:{err}:{suffix}")
    if "error" in out:
        # Nothing moved, removed or forgotten; the error names a path beside or inside the index.
        assert f'"{root}/' in out["error"] and out["error"].endswith(f"(os error {err})"), out
        assert tree(root) == before or not unchanged
        if err == errno.ENOENT:
            # A file that is there is never called missing: the error says what the open answered.
            token = f"{root}/{suffix}"
            assert out["error"] == (f'cannot read "{token}": "{os.path.dirname(token)}" lists it, but its open '
                                    "answered No such file or directory (os error 2)"), out
    else:
        assert out == {"count": 300}
    fresh = RabitqIndex(path, DIM)
    assert fresh.count() == 300 and all(has(fresh, f"a{i}", OLD[i]) for i in (0, 150, 299))
    assert sorted(os.listdir(root)) == ["idx", "idx.lock"] and quarantined(path) == QUARANTINED


# Where a replacing build is stopped, and which rows <path> must serve once recovered: (the
# kill point, as in SWAP_CRASHES, "old" or "new").
STOPPED_BUILDS = {
    "while staging": (("rename", 3), "old"),
    "after the renames, before the new segment opened": (("rename", -1), "new"),
    "done, <path>.old not yet removed": (("fsync", -2), "new"),
}
# Looks that recovery makes at those stops (status queries of the names and their manifests,
# the marks, the directories it lists to remove, the new segment's open), each refused once:
# (what fails, errno, the path it fails on, by its end).
LOOKS_AT_A_STOP = [
    ("stat", errno.EIO, "/idx/manifest.bin"),
    ("stat", errno.EACCES, "idx.old/manifest.bin"),
    ("stat", errno.EIO, "idx.compacting/manifest.bin"),
    ("stat", errno.EPERM, "/idx"),
    ("stat", errno.EIO, "/idx.old"),
    ("stat", errno.EIO, "/idx.compacting"),
    ("open", errno.EIO, "/idx/swap.token"),
    ("open", errno.EACCES, "idx.old/swap.token"),
    ("open", errno.EMFILE, "idx.compacting/swap.token"),
    ("open", errno.EIO, "/idx.old"),
    ("open", errno.EMFILE, "/idx.compacting"),
    ("open", errno.EIO, "/idx/codes.bin"),
    ("open", errno.EACCES, "/idx.swap"),
]


@pytest.mark.timeout(300)
@pytest.mark.parametrize("stop", list(STOPPED_BUILDS))
def test_a_look_refused_at_any_stop_of_a_swap_neither_loses_rows_nor_rolls_back(tmp_path, probe, fsshim, stop):
    """A replacing build stopped while staging, after its renames or once done; the next open
    meets one refused look. It fails naming what it could not read, or serves the rows it must;
    either way a clean open then serves exactly those rows (the old ones before the new segment
    opened, the new ones after: a refused call never rolls a swap back) with nothing of the swap
    left beside the index."""
    (op, at), served = STOPPED_BUILDS[stop]
    nth = nth_call(swap_calls(tmp_path, probe), op, at)
    rows, prefix = (OLD, "a") if served == "old" else (NEW, "b")
    refused = []
    for k, (kind, err, suffix) in enumerate(LOOKS_AT_A_STOP):
        root = tmp_path / f"root{k}"
        root.mkdir()
        path, h = old_segment(root, "idx")
        del h
        p = spawn(["build", path], faults=f"{op}:{nth}:kill")
        _, child_err = p.communicate(timeout=60)
        assert p.returncode == -9, child_err
        out = open_under_shim(fsshim, path, f"{kind}:{err}:{suffix}")
        if "error" in out:
            assert f'"{root}/' in out["error"] and out["error"].endswith(f"(os error {err})"), (suffix, out)
            refused.append(suffix)
        else:
            assert out == {"count": 300}, (suffix, out)
        fresh = RabitqIndex(path, DIM)
        assert all(has(fresh, f"{prefix}{i}", rows[i]) for i in (0, 150, 299)), (suffix, out)
        assert sorted(os.listdir(root)) == ["idx", "idx.lock"], (suffix, out)
        assert quarantined(path) == QUARANTINED
    # The refusals reached the looks that decide (never all answered past).
    assert "/idx/manifest.bin" in refused, refused


# Calls refused once in the next open after a swap whose removal of <path>.old failed and whose
# new segment then took writes: (what fails, errno, the path it fails on, by its end).
REFUSED_CALLS = [
    ("open", errno.EIO, "/idx/codes.bin"),
    ("open", errno.EMFILE, "/idx/codes.bin"),
    ("open", errno.EACCES, "/idx/wal.bin"),
    ("open", errno.EIO, "/idx/ids.bin"),
    ("stat", errno.EIO, "/idx/manifest.bin"),
]


def compact_keeping_old(root, calls, done_written=True):
    """A compact of a new segment under `root` whose removal of <path>.old fails at every unlink
    (so it stays whole, with its manifest, for recovery to finish), and, unless `done_written`,
    whose record is not marked done either. Returns the path and the handle."""
    # The unlinks inside <path>.old come last but for the record's own: fail every unlink from
    # the first of them on.
    for back in range(1, 40):
        path, h = old_segment(root, f"idx{back}")
        faults = f"unlink:{calls['unlink'] - back}:EIO:*"
        if not done_written:
            faults += f",rename:{calls['rename']}:EIO"
        probe_faults = tandrel._probe
        probe_faults("faults", faults)
        try:
            h.compact()
        finally:
            probe_faults("faults", "")
        if os.path.exists(os.path.join(path + ".old", "manifest.bin")) and os.path.exists(path + ".old/codes.bin"):
            if len(os.listdir(path + ".old")) >= len(os.listdir(path)) - 1:
                return path, h
        h.close()
        shutil.rmtree(path, ignore_errors=True)
        shutil.rmtree(path + ".old", ignore_errors=True)
        for sibling in (".swap", ".lock"):
            if os.path.exists(path + sibling):
                os.unlink(path + sibling)
    raise AssertionError("no unlink fault kept <path>.old whole")


@pytest.mark.parametrize("done_written", [True, False])
@pytest.mark.parametrize("kind,err,suffix", REFUSED_CALLS)
def test_a_finished_swap_is_never_rolled_back_over_later_writes(tmp_path, probe, fsshim, kind, err, suffix,
                                                                 done_written):
    calls = swap_calls(tmp_path, probe, "compact")
    root = tmp_path / "root"
    root.mkdir()
    path, h = compact_keeping_old(root, calls, done_written)
    assert os.path.isdir(path + ".old") and generation(path) == 1
    for i in range(3):
        h.add(f"z{i}", NEW[i].tobytes(), json.dumps({"tag": f"z{i}"}))
    h.close()
    name = os.path.basename(path)
    out = open_under_shim(fsshim, path, f"{kind}:{err}:{suffix.replace('idx', name)}")
    if "error" in out:
        assert f'"{path}' in out["error"] and out["error"].endswith(f"(os error {err})"), out
    else:
        assert out == {"count": 303}
    fresh = RabitqIndex(path, DIM)
    assert fresh.count() == 303 and all(has(fresh, f"z{i}", NEW[i]) for i in range(3))
    assert sorted(os.listdir(root)) == [name, name + ".lock"]
    # The same with one read refused anywhere in that open (the file system's, not the shim's).
    for k in range(1, 400):
        probe("faults", f"read:{k}:EIO")
        try:
            assert RabitqIndex(path, DIM).count() == 303
            break  # past the last read of an open
        except OSError:
            pass
        finally:
            probe("faults", "")
    assert RabitqIndex(path, DIM).count() == 303


def test_old_stays_whole_until_the_record_says_the_swap_is_done(tmp_path, probe):
    """A compact whose record cannot be marked done once the new segment opened (the record's
    rename refused): the compact has happened and returns, but <path>.old, which nothing removes
    before the record says done, stays whole beside it. Writes follow; the next open marks the
    record done, then removes <path>.old, and serves every row."""
    calls = swap_calls(tmp_path, probe, "compact")
    root = tmp_path / "root"
    root.mkdir()
    path, h = old_segment(root, "idx")
    before = tree(path)
    probe("faults", f"rename:{calls['rename']}:EIO")
    try:
        h.compact()
    finally:
        probe("faults", "")
    assert generation(path) == 1
    assert {k: v for k, v in tree(path + ".old").items() if k != "swap.token"} == before
    with open(path + ".swap") as f:
        assert "done" not in f.read().split()
    for i in range(3):
        h.add(f"z{i}", NEW[i].tobytes(), json.dumps({"tag": f"z{i}"}))
    h.close()
    fresh = RabitqIndex(path, DIM)
    assert serves_old_rows(fresh) and sorted(os.listdir(root)) == ["idx", "idx.lock"]


# Kill points where the next open must find the swap's own directories by their marks alone: on
# a file system that keeps no birth times and no inode generations (NFS, FUSE; here the shim
# hides both from the killed process and from the one that recovers). Every point of
# SWAP_CRASHES, for each of the calls that swap.
@pytest.mark.timeout(300)
@pytest.mark.parametrize("op", list(MAINTENANCE))
def test_every_kill_point_of_a_swap_recovers_without_birth_times(tmp_path, probe, fsshim, op):
    calls = swap_calls(tmp_path, probe, op)
    env = dict(os.environ, LD_PRELOAD=fsshim, FSSHIM_NO_BTIME="1", FSSHIM_FAIL="")
    for kop, at, after_kill, _ in SWAP_CRASHES:
        root = tmp_path / f"{kop}{at}"
        root.mkdir()
        path, h = old_segment(root, "idx")
        del h
        env["CRASH_FAULTS"] = f"{kop}:{nth_call(calls, kop, at)}:kill"
        p = subprocess.run([sys.executable, CHILD, op, path], capture_output=True, text=True, env=env, timeout=60)
        assert p.returncode == -9, (kop, at, p.stderr)
        prefix = "b" if op == "build" and after_kill == "new" else "a"
        check = (f"assert all(__import__('segtools').has(h, '{prefix}' + str(i), "
                 f"__import__('segtools').vectors(300, seed={4 if prefix == 'b' else 0})[i]) for i in (0, 150, 299)); "
                 "h.compact()")
        out = open_under_shim(fsshim, path, no_btime=True, then=check)
        assert out == {"count": 300}, (kop, at, out)
        assert sorted(os.listdir(root)) == ["idx", "idx.lock"], (kop, at)
        assert quarantined(path) == QUARANTINED


@pytest.mark.parametrize("legacy", [False, True])
def test_a_copy_of_a_folder_with_a_stopped_swap_answers_every_row_or_names_old(tmp_path, probe, legacy):
    root = tmp_path / "root"
    root.mkdir()
    path, h = stopped_between_renames(tmp_path, probe, root)
    del h
    if legacy:
        legacy_record(probe, path)
    # cp -a, or a backup restored: every directory is new, with the same files.
    copy = tmp_path / "copy"
    shutil.copytree(root, copy, symlinks=True)
    cpath = str(copy / "idx")
    if legacy:
        # The record names the originals by their identities: nothing proves the copies are
        # the swap's, and the rows in <path>.old are named rather than answered as no index.
        before = tree(copy)
        for call in (lambda: RabitqIndex(cpath, DIM), lambda: RabitqIndex(cpath, DIM).count()):
            with pytest.raises(OSError) as e:
                call()
            assert e.value.args[0].startswith(f'cannot restore the segment "{cpath}.old" to "{cpath}": '), e.value.args
            assert e.value.args[0].endswith("if it holds this index's rows, move it back by hand")
            assert tree(copy) == before
        os.rename(cpath + ".old", cpath)  # as the message says
    fresh = RabitqIndex(cpath, DIM)
    assert fresh.count() == 300 and all(has(fresh, f"a{i}", OLD[i]) for i in (0, 150, 299))
    if legacy:
        # The copy of the staging directory is not provably the swap's either: compact names it.
        with pytest.raises(OSError, match=r'idx.compacting" was not left there by this index'):
            fresh.compact()
        shutil.rmtree(cpath + ".compacting")
    fresh.compact()
    assert fresh.count() == 300 and sorted(os.listdir(copy)) == ["idx", "idx.lock"]
    assert quarantined(cpath) == QUARANTINED
    # The original recovers as ever.
    assert RabitqIndex(path, DIM).count() == 300 and sorted(os.listdir(root)) == ["idx", "idx.lock"]


# What someone else may have put at a directory's mark (`swap.token`): (what, how it is made
# at `p`, the file a link points to).
MARK_ENTRIES = {
    "symbolic link": lambda p, target: os.symlink(target, p),
    "FIFO": lambda p, target: os.mkfifo(p),
    "directory": lambda p, target: os.mkdir(p),
}


@pytest.mark.parametrize("what", list(MARK_ENTRIES))
def test_anything_but_a_file_at_the_live_directorys_mark_is_never_followed_nor_waited_on(tmp_path, what):
    """The swap writes the live directory's mark as every file it replaces: a new temporary
    renamed over the name. A link or FIFO there is replaced as a name (the link's target
    untouched, nothing waits); a directory there fails the compact, naming it, before any
    rename, and the segment serves on."""
    target = tmp_path / "target"
    target.write_bytes(b"keep")
    path, h = old_segment(tmp_path, "idx")
    MARK_ENTRIES[what](os.path.join(path, "swap.token"), target)
    if what == "directory":
        with pytest.raises(OSError) as e:
            h.compact()
        assert type(e.value) is OSError and e.value.args == (f'cannot rename "{path}/swap.writing.tmp" to "{path}/swap.token": Is a directory '
                                f"(os error {errno.EISDIR})",)
        assert generation(path) == 0
    else:
        h.compact()
        assert generation(path) == 1 and os.path.isfile(os.path.join(path, "swap.token"))
    assert target.read_bytes() == b"keep"
    assert all(has(h, f"a{i}", OLD[i]) for i in (0, 150, 299))
    assert all(has(RabitqIndex(path, DIM), f"a{i}", OLD[i]) for i in (0, 150, 299))


@pytest.mark.parametrize("what", list(MARK_ENTRIES))
def test_a_mark_that_is_no_file_proves_nothing(tmp_path, probe, what):
    """After a swap stopped between its renames, the mark of <path>.old is replaced: by a link to
    a file holding the very token the record names, by a FIFO, by a directory. None of them is
    read through or waited on: <path>.old is not proven the swap's, and the open refuses naming
    it (never an empty index), with nothing moved; with the mark back, the rows come back."""
    root = tmp_path / "root"
    root.mkdir()
    path, h = stopped_between_renames(tmp_path, probe, root)
    del h
    mark = os.path.join(path + ".old", "swap.token")
    real = tmp_path / "real-mark"
    shutil.move(mark, real)
    kept = real.read_bytes()
    MARK_ENTRIES[what](mark, real)
    before = tree(root)
    with pytest.raises(OSError) as e:
        RabitqIndex(path, DIM)
    assert e.value.args[0].startswith(f'cannot restore the segment "{path}.old" to "{path}": '), e.value.args
    assert tree(root) == before and real.read_bytes() == kept
    (os.rmdir if what == "directory" else os.unlink)(mark)
    shutil.move(real, mark)
    fresh = RabitqIndex(path, DIM)
    assert fresh.count() == 300 and sorted(os.listdir(root)) == ["idx", "idx.lock"]



def serves_old_rows(h, acked=3):
    """Whether `h` serves every row of the segment before the stopped swap: the old build's and
    the acknowledged adds since."""
    return (h.count() == 300 + acked and all(has(h, f"a{i}", OLD[i]) for i in (0, 150, 299))
            and all(has(h, f"z{i}", NEW[i]) for i in range(acked)))


@pytest.mark.parametrize("count", ["1", "*"])
@pytest.mark.parametrize("op", list(MAINTENANCE))
def test_a_not_found_answer_for_old_after_a_stop_between_renames_moves_it_back(tmp_path, probe, fsshim, op, count):
    """A swap stopped between its renames, then a file system that answers not-found for
    <path>.old/manifest.bin although it is there (an NFS client after a server restart, a FUSE
    file system), once or at every look. Before the swap is done, recovery only renames <path>.old
    back: every acknowledged row is served by that very open, and nothing is left beside (a
    build's new segment, which never returned, is discarded like a compact's)."""
    root = tmp_path / "root"
    root.mkdir()
    path, h = stopped_between_renames(tmp_path, probe, root, op, acked=3)
    del h
    out = open_under_shim(fsshim, path, f"stat:{errno.ENOENT}:idx.old/manifest.bin:{count}")
    assert out == {"count": 303}
    assert serves_old_rows(RabitqIndex(path, DIM))
    assert sorted(os.listdir(root)) == ["idx", "idx.lock"] and quarantined(path) == QUARANTINED


# How the record of a swap stopped between its renames is found damaged: (name, from its bytes
# to what stands at <path>.swap: bytes, or None for a directory there).
DAMAGED_RECORDS = [
    ("emptied", lambda t: b""),
    ("cut to its header", lambda t: t.split(b"\n")[0] + b"\n"),
    ("cut to its header and live line", lambda t: b"".join(t.splitlines(True)[:2])),
    ("cut inside its last token", lambda t: t[:-9]),
    ("its last line end cut", lambda t: t[:-1]),
    ("CRLF line ends", lambda t: t.replace(b"\n", b"\r\n")),
    ("one byte of its header changed", lambda t: t[:8] + bytes([t[8] ^ 1]) + t[9:]),
    ("a token's first digit no hex digit", lambda t: re.sub(rb"\nlive .", b"\nlive g", t, count=1)),
    ("a line of no known role added", lambda t: t + b"moved 0\n"),
    ("longer than any record", lambda t: t + b"#" * 5000),
    ("a directory", lambda t: None),
]


@pytest.mark.timeout(300)
@pytest.mark.parametrize("op", list(MAINTENANCE))
def test_a_damaged_record_after_a_stop_between_renames_is_never_an_index_never_built(tmp_path, probe, op):
    """After a swap stopped between its renames (every row in <path>.old, nothing at <path>), the
    record is found damaged. The open, and flush, compact, rebuild and build of a handle opened
    before, fail naming the record, with nothing moved or made; never an index never built (count
    0, a flush or compact that returns, a build at <path> beside the rows). Done as the error
    says, every row is served."""
    root = tmp_path / "root"
    root.mkdir()
    path, h = stopped_between_renames(tmp_path, probe, root, op, acked=3)
    kept = tmp_path / "kept"
    shutil.copytree(root, kept, symlinks=True)
    with open(path + ".swap", "rb") as f:
        record = f.read()
    calls = {"open": lambda: RabitqIndex(path, DIM).count(), "flush": h.flush, **{k: (lambda f=f: f(h))
                                                                                   for k, f in MAINTENANCE.items()}}
    for name, damage in DAMAGED_RECORDS:
        shutil.rmtree(root)
        shutil.copytree(kept, root, symlinks=True)
        damaged = damage(record)
        os.unlink(path + ".swap")
        if damaged is None:
            os.mkdir(path + ".swap")
        else:
            with open(path + ".swap", "wb") as f:
                f.write(damaged)
        before = tree(root)
        for call, run in calls.items():
            with pytest.raises(OSError) as e:
                run()
            assert type(e.value) is OSError, (name, call)
            assert e.value.args[0].startswith(f'"{path}.swap" does not read as the record of this index\'s '
                                              "directory swap"), (name, call, e.value.args)
            assert tree(root) == before, (name, call)
        # As the error says: the directory that holds the rows back at <path>, the record removed.
        os.rename(path + ".old", path)
        (os.rmdir if damaged is None else os.unlink)(path + ".swap")
        shutil.rmtree(path + ".compacting")
        fresh = RabitqIndex(path, DIM)
        assert serves_old_rows(fresh), name
        fresh.compact()
        assert serves_old_rows(fresh) and sorted(os.listdir(root)) == ["idx", "idx.lock"], name
