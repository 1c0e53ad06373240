"""Files a segment must have but lost: a data file that crcs.bin records, and the tombstone
file of a checkpoint. Maintenance refuses to copy from such a segment, the open refuses a
checkpoint without its tombstones, and verify_integrity reports both."""

import json
import os
import shutil

import pytest

from crash_child import row_vector
from segtools import DIM, build, run_compact, run_merge, run_rebuild, recorded, vectors, write_crcs
from tandrel import RabitqIndex

pytestmark = pytest.mark.timeout(120)

MISSING = "No such file or directory (os error 2)"


def files_under(path):
    out = {}
    for name in sorted(os.listdir(path)):
        with open(os.path.join(path, name), "rb") as f:
            out[name] = f.read()
    return out


MAINTENANCE = [run_compact, run_rebuild, run_merge]


def op_id(f):
    return f.__name__[4:]


# ---- recorded data files -----------------------------------------------------------------------


def with_optional_files(tmp_path, n=40):
    """A built segment with metadata texts, sparse terms and idhash.bin, open on a handle."""
    path = str(tmp_path / "idx")
    h = RabitqIndex(path, DIM)
    ids = [f"r{i}" for i in range(n)]
    metas = [json.dumps({"tag": rid, "n": i}) for i, rid in enumerate(ids)]
    h.build(vectors(n).tobytes(), n, ids, metas, 2, sparse=[[(i % 5, 1.0 + i), (7, 0.5)] for i in range(n)])
    assert h.count() == n
    return path, h


# The recorded files the open lets go missing (it falls back to slower sources or to the
# typed columns), so only the maintenance check stands between them and a clean-looking copy
# with every row's sparse terms or metadata texts gone.
OPTIONAL_FILES = ["meta.bin", "meta_off.bin", "sparse.bin", "idhash.bin"]


@pytest.mark.parametrize("op", MAINTENANCE, ids=op_id)
@pytest.mark.parametrize("name", OPTIONAL_FILES)
def test_missing_recorded_file_is_refused_and_left_alone(tmp_path, name, op):
    path, h = with_optional_files(tmp_path)
    assert name in recorded(path)
    os.remove(os.path.join(path, name))
    before = files_under(path)
    assert h.verify_integrity() == (False, [f"{name}: unreadable ({MISSING})"])
    with pytest.raises(OSError) as e:
        op(tmp_path, path, h)
    assert e.value.args == (f"corrupt index: recorded file {name} is unreadable ({MISSING})",)
    assert files_under(path) == before
    # No output was started, so none can pass for a clean segment.
    assert sorted(os.listdir(tmp_path)) == ["idx", "idx.lock"]
    # The open itself still treats the file as an absent accelerator.
    assert RabitqIndex(path, DIM).count() == 40


@pytest.mark.parametrize("op", MAINTENANCE, ids=op_id)
@pytest.mark.parametrize("unrecord", ["entry dropped", "no crcs.bin"])
def test_missing_file_that_crcs_does_not_record_is_not_damage(tmp_path, unrecord, op):
    # Nothing says such a file was ever written (a segment of an earlier version): maintenance
    # goes on from what the segment holds, as it always has.
    path, h = with_optional_files(tmp_path)
    table = recorded(path)
    del table["sparse.bin"]
    if unrecord == "no crcs.bin":
        os.remove(os.path.join(path, "crcs.bin"))
    else:
        write_crcs(path, table)
    os.remove(os.path.join(path, "sparse.bin"))
    h = RabitqIndex(path, DIM)
    op(tmp_path, path, h)
    out = str(tmp_path / "merged") if op is run_merge else path
    assert RabitqIndex(out, DIM).count() == 40


# ---- the tombstones of a checkpoint --------------------------------------------------------------

QUERIES = [vectors(1, seed=100 + i)[0].tobytes() for i in range(4)]


def churn(h):
    """Deletes, an upsert and new rows, all in the log until the next checkpoint."""
    for rid in ("r1", "r2"):
        assert h.delete(rid)
    for rid in ("r3", "new0", "new1"):
        h.add(rid, row_vector(rid).tobytes(), json.dumps({"tag": rid, "moved": True}))


def answers(h):
    return h.count(), [h.search(q, 10, 8, 100) for q in QUERIES]


def checkpointed(tmp_path):
    path = str(tmp_path / "idx")
    h = RabitqIndex(path, DIM)
    build(h, n=30)
    churn(h)
    h.flush()
    assert {"delta.bin", "deleted.bin"} <= set(os.listdir(path))
    return path, h


LOST = ("corrupt index: deleted.bin is missing beside delta.bin (tombstone data lost) \u2014 refusing to open to "
        "avoid resurrecting deleted/superseded rows; restore from backup or run repair")


def run_open(tmp_path, path, h):
    RabitqIndex(path, DIM)


@pytest.mark.parametrize("op", [run_open] + MAINTENANCE, ids=op_id)
def test_checkpoint_without_its_tombstones_is_refused(tmp_path, op):
    path, h = checkpointed(tmp_path)
    os.remove(os.path.join(path, "deleted.bin"))
    before = files_under(path)
    with pytest.raises(OSError) as e:
        op(tmp_path, path, h)
    assert e.value.args == (LOST,)
    assert files_under(path) == before
    assert sorted(os.listdir(tmp_path)) == ["idx", "idx.lock"]


@pytest.mark.parametrize("crcs", [True, False], ids=["recorded", "legacy"])
def test_verify_reports_lost_tombstones_in_name_order(tmp_path, crcs):
    path, h = checkpointed(tmp_path)
    note = "no per-file checksums recorded (legacy index; run vacuum/rebuild to enable)"
    if not crcs:
        os.remove(os.path.join(path, "crcs.bin"))
        h = RabitqIndex(path, DIM)
    os.remove(os.path.join(path, "deleted.bin"))
    lost = "deleted.bin: missing beside delta.bin (checkpointed tombstones lost)"
    if not crcs:
        assert h.verify_integrity() == (False, [note, lost])
        return
    os.remove(os.path.join(path, "codes.bin"))  # sorts before deleted.bin
    os.remove(os.path.join(path, "metas.bin"))  # and this one after it
    assert h.verify_integrity() == (False, [f"codes.bin: unreadable ({MISSING})", lost,
                                            f"metas.bin: unreadable ({MISSING})"])


def test_checkpoint_cut_between_its_two_files_still_opens(tmp_path):
    # deleted.bin is written first: a first checkpoint cut before delta.bin leaves the new
    # tombstones beside the full log, which recreates the rows they name.
    path = str(tmp_path / "idx")
    h = RabitqIndex(path, DIM)
    build(h, n=30)
    churn(h)
    cut = str(tmp_path / "cut")
    shutil.copytree(path, cut)
    h.flush()
    shutil.copy(os.path.join(path, "deleted.bin"), os.path.join(cut, "deleted.bin"))
    assert "delta.bin" not in os.listdir(cut)
    assert answers(RabitqIndex(cut, DIM)) == answers(h)
