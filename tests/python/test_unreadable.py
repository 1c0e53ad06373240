"""A file that cannot be read is not a file that is absent. One call refused by the system
(EIO, EACCES, EPERM at an open, a status query or a read), or an open answering not-found for
a file the directory holds, at every step of an open, a compaction, a rebuild and a merge: the
call fails with an OSError naming the file it could not read (never "corrupt index", never
another process's doing), or its outcome is what it is without the fault. A copy is never
written from an input that was not read whole, and a failed compaction or rebuild leaves the
old segment as it was."""

import errno
import json
import os
import re
import shutil

import pytest

import tandrel
from segtools import DIM, generation, vectors
from tandrel import RabitqIndex

pytestmark = [pytest.mark.timeout(120), pytest.mark.hooks]

N = 40
BIG = '{"big":12345678901234567,"i":7}'  # a 64-bit integer the typed columns hold as a double
IDS = [f"r{i}" for i in range(N)] + ["d0", "w0"]
Q = vectors(1, seed=9)[0].tobytes()


def build_segment(path):
    """Every file a segment can hold: metadata texts (meta.bin, meta_off.bin) with a value the
    typed columns cannot give back, sparse terms (sparse.bin), per-row exponents
    (origscale.bin), the id files and idhash.bin; a checkpoint (delta.bin, deleted.bin) and a
    log (wal.bin) with a row and a delete since."""
    h = RabitqIndex(path, DIM)
    metas = [BIG if i == 7 else json.dumps({"big": 12345678901234567 + i, "i": i}) for i in range(N)]
    h.build(vectors(N).tobytes(), N, IDS[:N], metas, 2, sparse=[[(i % 5, 1.0 + i)] for i in range(N)])
    v = vectors(2, seed=3)
    h.add("d0", v[0].tobytes(), '{"big":98765432109876543,"i":40}', [(3, 2.5)])
    h.delete("r3")
    h.flush()
    h.add("w0", v[1].tobytes(), '{"big":1,"i":41}', [(4, 1.5)])
    h.delete("r4")
    h.close()


def answers(path):
    """What a fresh handle on `path` answers: row count, metadata texts byte for byte, sparse
    terms, a sparse search and an exact dense search."""
    h = RabitqIndex(path, DIM)
    try:
        return (h.count(), h.get_meta(IDS), h.get_sparse(IDS), h.sparse_search([(3, 1.0), (4, 1.0), (0, 1.0)], 50),
                h.search(Q, 10, 64, 400))
    finally:
        h.close()


def files_under(path):
    """The segment's files and their bytes; the mark a directory swap leaves in it (a token
    of its own, not the segment's data) left out."""
    out = {}
    for name in sorted(os.listdir(path)):
        if name == "swap.token":
            continue
        with open(os.path.join(path, name), "rb") as f:
            out[name] = f.read()
    return out


# The calls under test: (segment path, output path) -> what the plain open answered. Compact
# and rebuild run on a handle made before the fault is armed.
def run_open(path, out):
    return answers(path)


def run_merge(path, out):
    tandrel.merge_segments(out, [path], [], 0, 0.0, [], None, 2)


OPS = {"open": (run_open, None), "compact": (None, "compact"), "rebuild": (None, "rebuild"), "merge": (run_merge, None)}

# (operation, errno) -> files the sweep must meet and name. The sweep refuses the k-th call of
# the operation for every k; the files listed are those whose failure was taken for absence
# (their fallbacks answer differently; a log or delta left out) or blamed on damage or on
# another process.
REFUSED = ["sparse.bin", "meta.bin", "meta_off.bin"]
FAULTS = {
    ("open_read", "EIO"): REFUSED + ["ids.bin", "idhash.bin"],
    ("open_read", "EACCES"): REFUSED + ["ids.bin", "idhash.bin"],
    ("stat", "EPERM"): ["manifest.bin", "generation", "wal.bin"],  # the open's consistency check
    ("read", "EIO"): ["delta.bin", "wal.bin"],
    ("open_read", "ENOENT"): ["wal.bin", "delta.bin", "origscale.bin"],  # there, but not found
}
# What the maintenance calls read besides: the checksum pass over every recorded file.
MAINTENANCE_FAULTS = {("stat", "EPERM"): REFUSED, ("read", "EIO"): REFUSED}

NAMED = re.compile(r'"([^"]+)": [^"]+ \(os error \d+\)')


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    root = tmp_path_factory.mktemp("unreadable")
    path = str(root / "pristine" / "idx")
    os.makedirs(os.path.dirname(path))
    build_segment(path)
    return path


@pytest.fixture(scope="module")
def expected(pristine, tmp_path_factory):
    """Per operation, what the result answers when nothing fails."""
    root = tmp_path_factory.mktemp("expected")
    out = {"open": answers(pristine)}
    for name in ("compact", "rebuild", "merge"):
        path = str(root / name / "idx")
        shutil.copytree(pristine, path)
        merged = str(root / name / "merged")
        run_one(name, path, merged)
        out[name] = answers(merged if name == "merge" else path)
    return out


def run_one(name, path, out):
    fn, method = OPS[name]
    if method is None:
        fn(path, out)
        return
    h = RabitqIndex(path, DIM)
    try:
        getattr(h, method)()
    finally:
        h.close()


@pytest.mark.parametrize("fault", list(FAULTS), ids=lambda f: f"{f[0]}:{f[1]}")
@pytest.mark.parametrize("name", list(OPS))
def test_one_refused_call_fails_naming_the_file_or_changes_nothing(tmp_path, probe, pristine, expected, name, fault):
    op, err = fault
    code = getattr(errno, err)
    tail = f"{os.strerror(code)} (os error {code})"
    before = files_under(pristine)
    gen = generation(pristine)
    named = set()
    k = 0
    while True:
        k += 1
        base = tmp_path / str(k)
        path, out = str(base / "idx"), str(base / "merged")
        shutil.copytree(pristine, path)
        fn, method = OPS[name]
        h = RabitqIndex(path, DIM) if method else None
        probe("calls", None)
        probe("faults", f"{op}:{k}:{err}")
        failure = got = None
        try:
            if method:
                getattr(h, method)()
            else:
                got = fn(path, out)
        except OSError as e:
            failure = e
        finally:
            fired = probe("calls", op) >= k
            probe("faults", "")
            if h is not None:
                h.close()
        if failure is not None:
            # The system's error, named by the reads of a segment. (The handle's own steps of
            # a compaction or rebuild, and the writing of a copy, report it bare.)
            text = str(failure)
            assert "corrupt index" not in text and "another process" not in text, (k, text)
            assert text.endswith(tail), (k, text)
            m = NAMED.fullmatch(text)
            if name == "open":
                assert m, (k, text)
            if m:
                assert m.group(1).startswith(str(base) + os.sep), (k, text)
                named.add(os.path.basename(m.group(1)))
        # The segment: untouched unless a compaction or rebuild swapped in its copy, which
        # then answers as the copy made without the fault.
        if name in ("compact", "rebuild") and generation(path) != gen:
            assert answers(path) == expected[name], k
        else:
            assert files_under(path) == before, (k, failure)
        if name == "merge":
            # Whatever the outcome, a copy that says it is a segment answers in full.
            assert failure is not None or os.path.exists(os.path.join(out, "manifest.bin")), k
            if os.path.exists(os.path.join(out, "manifest.bin")):
                assert answers(out) == expected["merge"], k
        elif name == "open" and failure is None:
            assert got == expected["open"], k
        shutil.rmtree(base)
        if not fired:
            break
    want = set(FAULTS[fault])
    if name != "open":
        want |= set(MAINTENANCE_FAULTS.get(fault, []))
    assert want <= named, (sorted(want - named), sorted(named))
