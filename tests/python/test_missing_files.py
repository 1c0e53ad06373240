"""Files a segment must have but lost: a data file that crcs.bin records. Maintenance refuses
to copy from such a segment, and verify_integrity reports it."""

import json
import os

import pytest

import tandrel
from crash_child import row_vector
from segtools import DIM, build, recorded, vectors, write_crcs
from tandrel import RabitqIndex

pytestmark = pytest.mark.timeout(120)

MISSING = "No such file or directory (os error 2)"


def files_under(path):
    out = {}
    for name in sorted(os.listdir(path)):
        with open(os.path.join(path, name), "rb") as f:
            out[name] = f.read()
    return out


def run_compact(tmp_path, path, h):
    h.compact()


def run_rebuild(tmp_path, path, h):
    h.rebuild()


def run_merge(tmp_path, path, h):
    tandrel.merge_segments(str(tmp_path / "merged"), [path], [], 0, 0.0, [], None, 2)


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
