"""Power loss, not only process death: the child records what each fsync/fdatasync made
durable; after it dies, the directory is rebuilt as a power cut would have left it (unsynced
bytes and directory entries dropped, optionally a torn last block of unsynced bytes), and
every acknowledged operation must still be there."""

import os
import random
import subprocess
import sys
import time

import pytest

import tandrel
from crash_child import row_vector
from segtools import DIM, build, has, vectors
from tandrel import RabitqIndex

pytestmark = [
    pytest.mark.timeout(180),
    pytest.mark.skipif(not hasattr(tandrel, "_probe"), reason="module built without test hooks"),
]

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "crash_child.py")
STRESS = os.environ.get("TANDREL_STRESS") == "1"
ROUNDS = 8 if STRESS else 2
TEARS = [0, 7]  # 0: unsynced bytes vanish; otherwise a seeded torn tail stays


def run_child(args, root, journal, delay=None, faults=None, limit=None):
    env = dict(os.environ)
    env.pop("CRASH_FAULTS", None)
    env["CRASH_POWERLOSS"] = f"{root}|{journal}"
    if faults:
        env["CRASH_FAULTS"] = faults
    if limit:
        env["CRASH_LIMIT"] = str(limit)
    p = subprocess.Popen([sys.executable, CHILD, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, env=env)
    if delay is not None:
        first = p.stdout.readline()
        time.sleep(delay)
        p.kill()
        rest, err = p.communicate(timeout=90)
        out = first + rest
    else:
        out, err = p.communicate(timeout=90)
    assert p.returncode in (0, -9), err
    return out, err


def power_cut(root, journal, tear):
    tandrel._probe("powerloss_restore", root, journal, tear)


def acked(out):
    return [line[2:] for line in out.splitlines() if line.startswith("A ")]


def missing(path, ids):
    h = RabitqIndex(path, DIM)
    return [i for i in ids if not has(h, i, row_vector(i))]


@pytest.fixture
def area(tmp_path):
    root = tmp_path / "root"
    journal = tmp_path / "journal"
    root.mkdir()
    return str(root), journal


def fresh_journal(journal, r):
    j = journal.parent / f"{journal.name}{r}"
    j.mkdir()
    return str(j)


@pytest.mark.parametrize("tear", TEARS)
@pytest.mark.parametrize("mode", ["adds", "flush"])
def test_acknowledged_writes_survive_a_power_cut(area, mode, tear):
    root, journal = area
    path = os.path.join(root, "idx")
    build(RabitqIndex(path, DIM), n=200)
    rng = random.Random(hash((mode, tear)) & 0xFFFF)
    ids = []
    for r in range(ROUNDS):
        j = fresh_journal(journal, r)
        out, _ = run_child([mode, path, f"{mode[0]}{r}_"], root, j, delay=rng.uniform(0.05, 0.4))
        power_cut(root, j, tear + r if tear else 0)
        ids += acked(out)
        assert missing(path, ids) == [], "acknowledged rows lost in a power cut"
    assert len(ids) >= ROUNDS


@pytest.mark.parametrize("tear", TEARS)
def test_a_first_build_survives_a_power_cut_once_acknowledged(area, tear):
    # The parent directory exists (and is durable); the build makes the segment directory.
    root, journal = area
    os.mkdir(os.path.join(root, "a"))
    path = os.path.join(root, "a", "idx")
    j = fresh_journal(journal, 0)
    out, err = run_child(["build", path], root, j)
    assert "B" in out, err
    power_cut(root, j, tear)
    h = RabitqIndex(path, DIM)
    rows = vectors(300, seed=4)
    assert all(has(h, f"b{i}", rows[i]) for i in (0, 150, 299))


def replacing_build(root, journal, tear, delay=None, faults=None):
    path = os.path.join(root, "idx")
    if not os.path.exists(path):
        h0 = RabitqIndex(path, DIM)
        build(h0, prefix="a")
        for i in range(5):
            h0.add(f"k{i}", row_vector(f"k{i}").tobytes(), f'{{"tag": "k{i}"}}')
        del h0
    out, err = run_child(["build", path], root, journal, delay=delay, faults=faults)
    power_cut(root, journal, tear)
    h = RabitqIndex(path, DIM)
    olds = [has(h, f"a{i}", r) for i, r in zip((0, 150, 299), vectors(300, seed=0)[[0, 150, 299]])]
    news = [has(h, f"b{i}", r) for i, r in zip((0, 150, 299), vectors(300, seed=4)[[0, 150, 299]])]
    assert (all(olds) and not any(news)) or (all(news) and not any(olds)), (olds, news, out, err)
    if "B" in out:
        assert all(news), "an acknowledged build was lost in a power cut"
    if all(olds):
        assert all(has(h, f"k{i}", row_vector(f"k{i}")) for i in range(5))


@pytest.mark.parametrize("tear", TEARS)
def test_a_replacing_build_and_its_swap_survive_a_power_cut(tmp_path, tear):
    rng = random.Random(11 + tear)
    for r in range(ROUNDS + 1):
        root = tmp_path / f"root{r}"
        root.mkdir()
        j = tmp_path / f"journal{r}"
        j.mkdir()
        # The last round lets the build finish and acknowledge.
        delay = None if r == ROUNDS else rng.uniform(0.05, 0.8)
        replacing_build(str(root), str(j), tear, delay=delay)


# Power cuts at chosen syncs of a replacing build (about 46): among them the staging
# directory's entry, the staged generation, the directory syncs around the swap, the intent
# marked done and the last one before the acknowledgement.
BUILD_POINTS = [f"fsync:{k}:kill" for k in (range(1, 49) if STRESS else
                                            (1, 3, 22, 36, 38, 40, 41, 42, 43, 44, 45, 46, 1000))]


@pytest.mark.parametrize("spec", BUILD_POINTS)
def test_power_cut_at_chosen_syncs_of_a_replacing_build(tmp_path, spec):
    root = tmp_path / "root"
    root.mkdir()
    j = tmp_path / "journal"
    j.mkdir()
    replacing_build(str(root), str(j), 0, faults=spec)
