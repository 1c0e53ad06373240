"""Reads of a segment that fail for a moment or meet a file changing under them are I/O
errors naming the file, never "corrupt index": descriptors or memory short at any open, read
or stat of a reopen, reads ending early, and a data file cut short under the checksum pass.
Damage found on a quiet directory keeps its "corrupt index" texts."""

import json
import os

import pytest

from segtools import DIM, build, vectors
from tandrel import RabitqIndex

pytestmark = [pytest.mark.timeout(120), pytest.mark.hooks]


@pytest.fixture
def seg(tmp_path):
    """A segment with every control file: delta.bin and deleted.bin from a checkpoint, and a
    wal.bin holding an add and a delete since."""
    path = str(tmp_path / "idx")
    h = RabitqIndex(path, DIM)
    build(h, n=100)
    v = vectors(2, seed=7)
    h.add("d0", v[0].tobytes(), json.dumps({"tag": "d0"}))
    h.delete("r3")
    h.flush()
    h.add("w0", v[1].tobytes(), json.dumps({"tag": "w0"}))
    h.delete("r4")
    h.close()
    return path


def answer(h):
    return h.get_meta(["d0", "w0", "r3", "r4", "r5"])


EXPECTED = ['{"tag":"d0"}', '{"tag":"w0"}', "null", "null", '{"tag":"r5"}']


@pytest.mark.parametrize("op, what", [
    ("open_read", "EMFILE"),
    ("open_read", "ENFILE"),
    ("read", "ENOMEM"),
    ("read", "zero"),    # the file seems to end there: a read ending early
    ("stat", "ENOMEM"),  # the checksum pass's status query
])
def test_every_read_of_a_reopen_failing_for_the_moment_names_its_file(seg, probe, op, what):
    """The k-th call of one operation during a reopen fails, for every k: the call either
    answers or raises an OSError naming a file of the segment, never "corrupt index"; the
    next call reopens and answers in full."""
    h = RabitqIndex(seg, DIM)
    assert answer(h) == EXPECTED
    k, failures = 1, []
    while True:
        h.close()  # the next read reopens
        probe("calls", None)
        probe("faults", f"{op}:{k}:{what}")
        try:
            answer(h)
        except OSError as e:
            failures.append(str(e))
            assert "corrupt index" not in str(e) and seg in str(e), (k, str(e))
        fired = probe("calls", op) >= k
        probe("faults", "")
        assert answer(h) == EXPECTED, k
        if not fired:
            break
        k += 1
    assert failures, "no call of the reopen failed"


def recorded_size(seg, name):
    return os.path.getsize(os.path.join(seg, name))


def cut_before_open(seg, probe, path):
    os.truncate(path, 0)


def mapped(path):
    with open("/proc/self/maps") as f:
        return any(line.rstrip("\n").endswith(" " + path) for line in f)


def at_first_stat_while_mapped(probe, path, then):
    """Runs `then` once, just before the first status query made while this process maps
    `path`: the checksum pass's query of codes.bin, which it checks first (names in byte
    order). The open's status queries of the directory come before the mapping and after the
    pass."""
    done = []

    def hook():
        if not done and mapped(path):
            done.append(True)
            then()

    for k in range(1, 64):
        probe("hook", "stat", k, hook)


def cut_after_mapping(seg, probe, path):
    at_first_stat_while_mapped(probe, path, lambda: os.truncate(path, 0))


def cut_while_read(seg, probe, path):
    # After the checksum pass opened codes.bin and took its length, before it reads.
    at_first_stat_while_mapped(probe, path, lambda: probe("hook", "read", 1, lambda: os.truncate(path, 0)))


@pytest.mark.parametrize("cut, expected", [
    (cut_before_open, "corrupt index: codes.bin is 0 bytes, expected {size}"),
    (cut_after_mapping, '"{path}" is 0 bytes, not the {size} bytes the open mapped: the file changed while the '
                        "segment was being read"),
    (cut_while_read, '"{path}": read ended after 0 of the {size} bytes the file holds'),
], ids=["on a quiet directory", "after the open mapped it", "while the checksum pass reads it"])
def test_a_data_file_cut_short_under_the_checksum_pass_is_no_bit_rot(seg, probe, cut, expected):
    path = os.path.join(seg, "codes.bin")
    size = recorded_size(seg, "codes.bin")
    cut(seg, probe, path)
    try:
        with pytest.raises(OSError) as e:
            RabitqIndex(seg, DIM)
    finally:
        probe("faults", "")
    assert e.value.args == (expected.format(path=path, size=size),)
    assert "bit-rot" not in str(e.value)
