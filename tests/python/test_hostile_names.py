"""Names the module writes are never followed and never waited on, and segment files are opened
only as regular files, waiting for a lease like any open of a regular file.

A symbolic link (to a file outside the index, or to nothing), a hard link to a file outside, a
FIFO or a directory, put at the name of a temporary the module writes: beside the segment (the
swap's record), inside it (a flush's files), and, while the call runs, in the staging directory
of compact/rebuild/build and in a merge's output. No file outside is written or created, no call
blocks, and the call either succeeds with every row or fails naming the path, losing nothing.
The open's recovery removes a leftover at the record's temporary as a name. A link at wal.bin
is refused by the open and by every write. A write lease another process holds on a data file
makes a new handle's open wait until it is given back, with or without /proc. The open opens
each file it reads once, and where /proc is not mounted a FIFO put at a file while the open
runs is refused at once, never waited on."""

import json
import os
import re
import stat
import subprocess
import sys
import threading
import time

import pytest

import tandrel
from segtools import DIM, LEASE_HOLDER, build, leases_disabled, read_line, vectors, wal_add_frame
from tandrel import RabitqIndex

pytestmark = pytest.mark.timeout(300)

ROWS = 60  # rows of the built segment: "r0" .. "r59"
BOUND = 10.0  # seconds a call may take before it counts as hanging
OUTSIDE_BYTES = b"a file outside the index, never to be written\n"


def tag(row_id):
    return json.dumps({"tag": row_id})


def vec(seed):
    return vectors(1, seed=7000 + seed)[0].tolist()


# ---- what is put at a name ------------------------------------------------------------------

def symlink(name, outside):
    outside.write_bytes(OUTSIDE_BYTES)
    os.symlink(str(outside), name)


def dangling(name, outside):
    os.symlink(str(outside), name)  # `outside` does not exist: a write through it would create it


def hard_link(name, outside):
    outside.write_bytes(OUTSIDE_BYTES)
    os.link(str(outside), name)


def fifo(name, outside):
    os.mkfifo(name)


def directory(name, outside):
    os.mkdir(name)  # cannot be removed as a name: the write refuses it, naming the path


ENTRIES = [("symlink", symlink), ("dangling symlink", dangling), ("hard link", hard_link), ("fifo", fifo),
           ("directory", directory)]
ENTRY_IDS = [e[0] for e in ENTRIES]
PLANT = [e[1] for e in ENTRIES]


def outside_state(outside_dir):
    """Every file of the directory outside the index, with its bytes."""
    return {p.name: p.read_bytes() for p in sorted(outside_dir.iterdir())}


def release_fifos(paths):
    """Opens each FIFO's other ends for a moment, so that an open blocked on it goes on."""
    for p in paths:
        for flags in (os.O_RDONLY | os.O_NONBLOCK, os.O_WRONLY | os.O_NONBLOCK):
            try:
                os.close(os.open(p, flags))
            except OSError:
                pass


def bounded(call, fifos=lambda: []):
    """Runs `call` on a thread and waits BOUND seconds: ("ok", result), ("err", exception) or
    ("hung", None). A hung call is let go (its FIFOs opened from the other side) so that it
    ends before the next test."""
    out = []

    def run():
        try:
            out.append(("ok", call()))
        except Exception as e:  # noqa: BLE001 - the outcome is what is compared
            out.append(("err", e))

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(BOUND)
    if out:
        return out[0]
    deadline = time.monotonic() + 30
    while t.is_alive() and time.monotonic() < deadline:
        release_fifos(fifos())
        t.join(0.05)
    return ("hung", None)


def fifos_below(*dirs):
    def find():
        found = []
        for d in dirs:
            for root, _, files in os.walk(d):
                names = [os.path.join(root, f) for f in files]
                found += [n for n in names if stat.S_ISFIFO(os.lstat(n).st_mode)]
        return found
    return find


def check_outcome(how, out, path, rows, names, kept=True):
    """The call succeeded and `path` opens with `rows` rows, or it failed with an OSError
    naming one of `names` (and, when `kept`, `path` still opens with `rows` rows); it never
    hung."""
    assert how != "hung", "the call blocked"
    if how == "err":
        assert isinstance(out, OSError), repr(out)
        assert any(n in str(out) for n in names), str(out)
        if not kept:
            return
    assert RabitqIndex(path, DIM).count() == rows


@pytest.fixture
def seg(tmp_path):
    """A built segment, its handle, and an empty directory standing for the world outside."""
    path = str(tmp_path / "idx")
    h = RabitqIndex(path, DIM)
    build(h, n=ROWS)
    outside = tmp_path / "outside"
    outside.mkdir()
    return path, h, outside


def rebuild_over(h):
    build(h, n=ROWS, prefix="b", seed=1)


SWAPS = {"compact": lambda h: h.compact(), "rebuild": lambda h: h.rebuild(), "build": rebuild_over}


# ---- beside the segment: the swap's record ----------------------------------------------------

@pytest.mark.parametrize("plant", PLANT, ids=ENTRY_IDS)
@pytest.mark.parametrize("op", list(SWAPS))
def test_an_entry_at_the_swap_records_temporary_is_not_followed(seg, op, plant):
    path, h, outside = seg
    temp = path + ".swap.writing.tmp"
    plant(temp, outside / "target")
    before = outside_state(outside)
    how, out = bounded(lambda: SWAPS[op](h), fifos_below(os.path.dirname(path)))
    assert outside_state(outside) == before
    check_outcome(how, out, path, ROWS, [temp])


@pytest.mark.parametrize("plant", [symlink, dangling, fifo], ids=["symlink", "dangling symlink", "fifo"])
def test_the_open_removes_a_leftover_at_the_swap_records_temporary_as_a_name(seg, plant):
    path, h, outside = seg
    h.close()
    temp = path + ".swap.writing.tmp"
    plant(temp, outside / "target")
    before = outside_state(outside)
    how, out = bounded(lambda: RabitqIndex(path, DIM).count(), fifos_below(os.path.dirname(path)))
    assert (how, out) == ("ok", ROWS)
    assert not os.path.lexists(temp)
    assert outside_state(outside) == before


# ---- inside the segment: a flush's temporaries -----------------------------------------------

FLUSH_TEMPORARIES = ["generation.writing.tmp", "deleted.writing.tmp", "delta.writing.tmp", "wal.writing.tmp"]


@pytest.mark.parametrize("plant", PLANT, ids=ENTRY_IDS)
@pytest.mark.parametrize("name", FLUSH_TEMPORARIES)
def test_an_entry_at_a_flush_temporary_is_not_followed(seg, name, plant):
    path, h, outside = seg
    for i in range(3):
        h.add(f"n{i}", vec(i), tag(f"n{i}"))
    assert h.delete("r0") is True
    temp = os.path.join(path, name)
    plant(temp, outside / "target")
    before = outside_state(outside)
    how, out = bounded(h.flush, fifos_below(path))
    assert outside_state(outside) == before
    check_outcome(how, out, path, ROWS + 3 - 1, [temp])
    if how == "ok":
        fresh = RabitqIndex(path, DIM)
        assert fresh.count_matching(tag("n2")) == 1 and fresh.count_matching(tag("r0")) == 0


# ---- inside the staging directory, while the call runs ---------------------------------------

# The temporaries each call writes in `<path>.compacting` (listed from what the calls write).
STAGED = {
    "compact": ["crcs", "format", "generation", "idhash", "ids", "ids_off", "manifest", "meta_off", "sparse"],
    "rebuild": ["codes", "crcs", "format", "generation", "idhash", "ids", "ids_off", "manifest", "meta", "meta_off",
                "metas", "orig", "origscale", "sparse", "str_0"],
}
STAGED["build"] = STAGED["rebuild"]


@pytest.mark.hooks
@pytest.mark.parametrize("plant", PLANT, ids=ENTRY_IDS)
@pytest.mark.parametrize("op", list(SWAPS))
def test_entries_put_in_the_staging_directory_meanwhile_are_not_followed(seg, probe, op, plant):
    path, h, outside = seg
    staging = path + ".compacting"
    placed = []

    def place():
        # As soon as the staging directory stands, before the call writes into it: an entry at
        # each temporary it will write, each linked to a file of its own outside.
        if not os.path.isdir(staging):
            probe("hook", "open_write", 1, place)
            return
        for name in STAGED[op]:
            plant(os.path.join(staging, name + ".writing.tmp"), outside / name)
        placed.append(outside_state(outside))

    probe("hook", "open_write", 1, place)
    try:
        how, out = bounded(lambda: SWAPS[op](h), fifos_below(staging))
    finally:
        probe("faults", "")
    assert placed, "the staging directory was never seen"
    assert outside_state(outside) == placed[0]
    check_outcome(how, out, path, ROWS, [staging])
    if how == "ok":
        for name in os.listdir(path):
            assert not os.path.islink(os.path.join(path, name)), name


# ---- in a merge's output ----------------------------------------------------------------------

MERGE_TEMPORARIES = ["crcs", "format", "generation", "idhash", "ids_off", "manifest", "meta_off", "sparse"]


@pytest.mark.hooks
@pytest.mark.parametrize("plant", PLANT, ids=ENTRY_IDS)
@pytest.mark.parametrize("name", MERGE_TEMPORARIES)
def test_an_entry_at_a_merge_output_temporary_is_not_followed(seg, probe, name, plant):
    path, h, outside = seg
    h.close()
    out_dir = os.path.join(os.path.dirname(path), "merged")
    temp = os.path.join(out_dir, name + ".writing.tmp")
    placed = []

    def place():
        # As soon as the merge made its output (an output holding anything is refused before),
        # before it writes into it.
        if not os.path.isdir(out_dir):
            probe("hook", "open_write", 1, place)
            return
        plant(temp, outside / "target")
        placed.append(outside_state(outside))

    probe("hook", "open_write", 1, place)
    try:
        how, out = bounded(lambda: tandrel.merge_segments(out_dir, [path], [], 0, 0.0, [], None, 2),
                           fifos_below(out_dir))
    finally:
        probe("faults", "")
    assert placed, "the output was never seen"
    assert outside_state(outside) == placed[0]
    check_outcome(how, out, out_dir, ROWS, [temp], kept=False)  # a failed merge leaves no segment
    if how == "ok":
        assert out == (ROWS, [])
        assert RabitqIndex(out_dir, DIM).count_matching(tag("r7")) == 1


# ---- a link at wal.bin -------------------------------------------------------------------------

WAL_LINKS = ["to a log outside", "dangling"]
WAL_CALLS = {
    "open": lambda h, path: RabitqIndex(path, DIM).count(),
    "add": lambda h, path: h.add("n9", vec(9), tag("n9")),
    "delete": lambda h, path: h.delete("r3"),
    "flush": lambda h, path: h.flush(),
}


WAL_CASES = [(link, call) for link in WAL_LINKS for call in WAL_CALLS]


@pytest.mark.parametrize("link,call", WAL_CASES)
def test_a_symbolic_link_at_wal_bin_is_refused(seg, link, call):
    path, _, outside = seg
    wal = os.path.join(path, "wal.bin")
    # A handle opens the segment without a log (it records none, and would take up the first
    # one a writer creates); then a link to a log elsewhere, holding an add of its own, is put
    # in its place: replayed or appended to, it would be taken for the segment's.
    assert not os.path.lexists(wal)
    h = RabitqIndex(path, DIM)
    assert h.count() == ROWS
    target = outside / "wal.bin"
    if link == "to a log outside":
        target.write_bytes(wal_add_frame("x_outside", vec(5), tag("x_outside")))
    before = outside_state(outside)
    os.symlink(str(target), wal)
    how, out = bounded(lambda: WAL_CALLS[call](h, path))
    assert how == "err" and isinstance(out, OSError), (how, out)
    assert "wal.bin" in str(out) and "not a regular file" in str(out), str(out)
    assert outside_state(outside) == before
    # Once the link is gone, nothing of the outside log is in the segment, and the refused
    # write did not happen.
    os.unlink(wal)
    fresh = RabitqIndex(path, DIM)
    assert fresh.count() == ROWS
    assert fresh.count_matching(tag("x_outside")) == 0
    assert fresh.count_matching(tag("n9")) == 0 and fresh.count_matching(tag("r3")) == 1


# ---- a lease on a data file ---------------------------------------------------------------------



@pytest.mark.parametrize("proc", ["/proc", "no /proc"])
@pytest.mark.parametrize("name", ["manifest.bin", "codes.bin", "delta.bin"])
def test_an_open_waits_for_a_lease_on_a_data_file_to_be_given_back(seg, request, name, proc):
    """The open's non-blocking open of the file is refused while the lease is broken; the
    open then waits until it is given back: through the descriptor's /proc entry, or where
    /proc is not mounted by opening the name again, without blocking, until it opens."""
    if leases_disabled():
        pytest.skip(leases_disabled())
    probe = request.getfixturevalue("probe") if proc == "no /proc" else None
    path, h, _ = seg
    h.add("n1", vec(1), tag("n1"))
    assert h.delete("r1") is True
    h.flush()  # delta.bin and deleted.bin
    h.close()  # no descriptor or map of the segment's files open here: a write lease needs that
    del h
    p = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER, os.path.join(path, name), "write"],
                         stdout=subprocess.PIPE, text=True)
    try:
        line = read_line(p, 30)
        if line.startswith("no lease"):
            pytest.skip(f"no write lease on {name} here ({line})")
        assert line == "held", line
        if probe is not None:
            probe("hide_proc", True)
        how, out = bounded(lambda: RabitqIndex(path, DIM).count())
        assert (how, out) == ("ok", ROWS), (how, out)
        assert read_line(p, 30) == "released"  # the lease was broken, and waited for
    finally:
        if probe is not None:
            probe("faults", "")
        p.kill()
        p.wait(timeout=30)
        p.stdout.close()


# ---- the one open of segment files ------------------------------------------------------------

def named_in_segment(path, e):
    """The segment file an error names first (its name in `path`, "." for the directory
    itself), or the whole text when it names none."""
    m = re.search(r'"([^"]*)"', str(e))
    if m and (m[1] == path or m[1].startswith(path + "/")):
        return os.path.relpath(m[1], path)
    return str(e)


@pytest.mark.hooks
def test_each_file_the_open_reads_is_opened_once(seg, probe):
    """A new handle's open makes one open per file it reads. Each open call of the open, refused
    in turn, fails the open naming the file it was for (or is answered by a fallback); no two
    opens in a row name one file, as a look at the name and then a second open of it would."""
    path, h, _ = seg
    h.add("n1", vec(1), tag("n1"))  # the open reads wal.bin too
    h.close()
    probe("calls", None)
    assert RabitqIndex(path, DIM).count() == ROWS + 1
    calls = probe("calls", "open_read")
    named = []
    for k in range(1, calls + 1):
        probe("faults", f"open_read:{k}:EACCES")
        try:
            RabitqIndex(path, DIM).count()
            named.append(None)  # answered by a fallback
        except OSError as e:
            assert "Permission denied" in str(e), (k, str(e))
            named.append(named_in_segment(path, e))
        finally:
            probe("faults", "")
    assert {"format.bin", "manifest.bin", "codes.bin", "wal.bin", "crcs.bin"} <= set(named), named
    assert [a for a, b in zip(named, named[1:]) if a is not None and a == b] == [], named


@pytest.mark.hooks
@pytest.mark.parametrize("name", ["wal.bin", "codes.bin"])
def test_a_fifo_put_at_a_file_during_the_open_is_refused_without_proc(seg, probe, name):
    """Where /proc is not mounted, a FIFO put at a file the open reads, just before any one of the
    open's opens (each in turn), is refused naming the file; it never hangs the open, which
    holds the lock file meanwhile, and with it every other open of the segment."""
    path, h, _ = seg
    h.add("n1", vec(1), tag("n1"))  # the open reads wal.bin too
    h.close()
    target = os.path.join(path, name)
    aside = os.path.join(os.path.dirname(path), name + ".aside")
    probe("calls", None)
    probe("hide_proc", True)
    assert RabitqIndex(path, DIM).count() == ROWS + 1
    calls = probe("calls", "open_read")
    probe("faults", "")

    def swap():
        os.rename(target, aside)
        os.mkfifo(target)

    refused = 0
    for k in range(1, calls + 1):
        probe("hide_proc", True)
        probe("hook", "open_read", k, swap)
        try:
            how, out = bounded(lambda: RabitqIndex(path, DIM).count(), lambda: [target])
        finally:
            probe("faults", "")
            if os.path.lexists(aside):
                os.unlink(target)
                os.rename(aside, target)
        assert how != "hung", f"the open blocked on a FIFO put at {name} before its open {k} of {calls}"
        if how == "err":
            assert isinstance(out, OSError), (k, out)
            assert f'"{target}" is not a regular file (a FIFO stands there)' in str(out), (k, str(out))
            refused += 1
        else:
            assert out == ROWS + 1, (k, out)
    assert refused > 0  # the FIFO was met by the open, not only put there after it


# ---- a link at the generation counter ------------------------------------------------------

@pytest.mark.parametrize("call", ["add", "flush", "open"])
def test_a_symbolic_link_at_the_generation_counter_is_refused(seg, call):
    """The counter is read only when its identity changes: a link put in its place is looked at
    itself, and its read refuses it, naming the file; the file it points to is never read as
    the counter nor written."""
    path, h, outside = seg
    counter = os.path.join(path, "generation")
    target = outside / "generation"
    target.write_bytes((7).to_bytes(8, "little"))
    h.add("n1", vec(1), tag("n1"))  # the handle knows the counter by its identity now
    before = outside_state(outside)
    os.rename(counter, os.path.join(str(outside), "kept"))
    os.symlink(str(target), counter)
    call_fn = {"add": lambda: h.add("n2", vec(2), tag("n2")), "flush": h.flush,
               "open": lambda: RabitqIndex(path, DIM).count()}[call]
    how, out = bounded(call_fn)
    if call == "open":
        # A reader takes an unreadable counter for generation 0; the open itself reads no counter.
        assert how == "ok", (how, out)
    else:
        assert how == "err" and isinstance(out, OSError), (how, out)
        assert f'"{counter}" is not a regular file (a symbolic link stands there)' in str(out), str(out)
    assert {k: v for k, v in outside_state(outside).items() if k != "kept"} == before
    os.unlink(counter)
    os.rename(os.path.join(str(outside), "kept"), counter)
    fresh = RabitqIndex(path, DIM)
    assert fresh.count_matching(tag("n1")) == 1 and fresh.count_matching(tag("n2")) == 0
