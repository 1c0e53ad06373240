"""Filter answers over the same live rows are the same before and after every maintenance
operation: flush and reopen, compact, rebuild and merge_segments. The rows mix null values,
absent keys and values of several types, in the built main part and in the delta."""

import json

import pytest

import tandrel
from segtools import DIM, vectors
from tandrel import RabitqIndex

pytestmark = pytest.mark.timeout(120)

# Built rows. "c" holds strings, a number and nulls (a numeric and a string column), "n"
# numbers and nulls, "b" booleans and nulls, "o" and "a" an object and an array, "z" only
# nulls (no column at all).
MAIN = {
    "m0": {"c": "x", "n": 1, "b": True},
    "m1": {"c": None, "n": None},
    "m2": {},
    "m3": {"c": "y", "n": 2.5, "o": {"k": 1}},
    "m4": {"c": 3, "b": False},
    "m5": None,
    "m6": {"c": "x", "a": [1, 2], "z": None},
    "m7": {"n": -1, "c": None, "b": None},
    "m8": {"c": "y", "n": 7},
    "m9": {"b": True, "o": None},
}
# Rows added to the delta afterwards (the same keys; one new string value), an upsert of a
# built row, and deletions of a built and an added row.
DELTA = {
    "d0": {"c": None},
    "d1": {"c": "x", "n": None},
    "d2": {"c": "new", "b": None},
    "d3": {},
    "d4": {"c": 4, "n": 2},
    "d5": {"b": True, "c": None, "z": None},
    "d6": {"n": 9},
    "m0": {"c": None, "n": 5},
}
DELETED = ["m8", "d6"]
# With a skip set (even an empty one) added rows may bring keys the build never saw: they get
# columns of their own, null still meaning absent.
GROWN = {
    "g0": {"w": "v", "c": "x"},
    "g1": {"w": None, "n": 3},
    "g2": {"w": 2},
}

FILTERS = [
    {"c": None},
    {"c": {"$eq": None}},
    {"c": {"$ne": None}},
    {"c": {"$exists": True}},
    {"c": {"$exists": False}},
    {"c": "x"},
    {"c": {"$ne": "x"}},
    {"c": {"$in": [None, "x"]}},
    {"c": {"$in": [None]}},
    {"c": {"$nin": [None, "y"]}},
    {"c": {"$nin": ["y"]}},
    {"c": 3},
    {"c": {"$gte": 3}},
    {"c": {"$not": {"$exists": True}}},
    {"n": None},
    {"n": {"$exists": True}},
    {"n": {"$ne": None}},
    {"n": {"$gte": 1}},
    {"n": {"$lt": 2}},
    {"n": {"$ne": 1}},
    {"n": {"$in": [2, None]}},
    {"n": {"$nin": [5]}},
    {"b": True},
    {"b": None},
    {"b": {"$ne": False}},
    {"b": {"$exists": False}},
    {"z": None},
    {"z": {"$exists": True}},
    {"o": {"$exists": True}},
    {"o": None},
    {"a": {"$exists": False}},
    {"$or": [{"c": None}, {"n": {"$gt": 2}}]},
    {"$nor": [{"c": {"$exists": True}}, {"b": True}]},
    {"$not": {"n": None}},
    {"absent_key": None},
    {"w": None},
    {"w": "v"},
    {"w": {"$exists": True}},
    {"w": {"$in": [None, 2]}},
]


def answers(h):
    out = []
    for f in FILTERS:
        text = json.dumps(f)
        out.append((text, h.count_matching(text), sorted(h.ids_matching(text))))
    return out


def meta_text(m):
    return "null" if m is None else json.dumps(m)


def open_handle(path, skip):
    return RabitqIndex(path, DIM) if skip is None else RabitqIndex(path, DIM, skip_fields=skip)


@pytest.fixture(params=[None, []], ids=["no_skip_set", "empty_skip_set"])
def seg(tmp_path, request):
    skip = request.param
    path = str(tmp_path / "idx")
    h = open_handle(path, skip)
    ids = list(MAIN)
    h.build(vectors(len(ids)).tobytes(), len(ids), ids, [meta_text(MAIN[i]) for i in ids], 2)
    added = dict(DELTA, **(GROWN if skip is not None else {}))
    x = vectors(len(added), seed=1)
    for v, (rid, m) in zip(x, added.items()):
        h.add(rid, v.tobytes(), meta_text(m))
    for rid in DELETED:
        assert h.delete(rid)
    return tmp_path, path, h, skip


# Each operation returns the directory holding its result and the handles to ask afterwards.
def flush_reopen(tmp, path, h):
    h.flush()
    h.close()
    return path, []


def compact(tmp, path, h):
    h.compact()
    return path, [h]


def rebuild(tmp, path, h):
    h.rebuild()
    return path, [h]


def merge(tmp, path, h):
    h.close()
    out = str(tmp / "merged")
    _, dropped = tandrel.merge_segments(out, [path], [], 0, 0.0, [], None, 2)
    assert dropped == []
    return out, []


@pytest.mark.parametrize("op", [flush_reopen, compact, rebuild, merge], ids=lambda f: f.__name__)
def test_filter_answers_survive_maintenance(seg, op):
    tmp, path, h, skip = seg
    before = answers(h)
    live = h.count()
    # The fixture shows what is at stake: a null is an absent value before any maintenance.
    got = {text: ids for text, _, ids in before}
    grown = skip is not None
    null_c = ["d0", "d3", "d5"] + ["g1", "g2"] * grown + ["m0", "m1", "m2", "m5", "m7", "m9"]
    assert got[json.dumps({"c": None})] == null_c
    assert got[json.dumps({"c": {"$exists": True}})] == ["d1", "d2", "d4"] + ["g0"] * grown + ["m3", "m4", "m6"]
    if grown:
        assert got[json.dumps({"w": {"$exists": True}})] == ["g0", "g2"]
    out, handles = op(tmp, path, h)
    for after in handles + [open_handle(out, skip)]:
        assert after.count() == live
        assert answers(after) == before


# ---- keys that only some handles type ---------------------------------------------------------
#
# Rows added through a handle with a skip set (here an empty one) bring keys the build never
# saw: "color" (strings), "w" (numbers). That handle types them, a handle without a skip set
# does not. Whichever handle compacts or rebuilds, the new segment keeps them typed, and it
# keeps "tag", typed by the build, even when run by a handle whose skip set names it, and
# "color" when run by a handle that skips it. "note", skipped by the build and in no added row,
# stays without a column, except that a rebuild by a handle with a skip set types every key its
# skip set does not name.
KEY_FILTERS = {
    json.dumps({"color": "red"}): ["k0", "k2"],
    json.dumps({"color": {"$exists": True}}): ["k0", "k1", "k2"],
    json.dumps({"w": {"$gte": 2}}): ["k1", "k2"],
    json.dumps({"tag": "m3"}): ["m3"],
    json.dumps({"note": "built"}): [],
}


@pytest.mark.parametrize("op", ["compact", "rebuild"])
@pytest.mark.parametrize("runner", [None, [], ["tag"], ["color"]], ids=["no_skip_set", "empty_skip_set",
                                                                       "skips_a_built_key", "skips_a_grown_key"])
def test_maintenance_keeps_every_key_a_handle_could_filter(tmp_path, op, runner):
    path = str(tmp_path / "idx")
    ids = list(MAIN)
    builder = RabitqIndex(path, DIM)
    builder.build(vectors(len(ids)).tobytes(), len(ids), ids, [json.dumps({"tag": i, "note": "built"}) for i in ids], 2,
                  skip_index=["note"])
    typing = RabitqIndex(path, DIM, skip_fields=[])
    added = {"k0": {"color": "red", "w": 1}, "k1": {"color": "blue", "w": 2}, "k2": {"color": "red", "w": 3.5}}
    for v, (rid, m) in zip(vectors(len(added), seed=3), added.items()):
        typing.add(rid, v.tobytes(), json.dumps(m))
    for text, want in KEY_FILTERS.items():
        assert sorted(typing.ids_matching(text)) == want, text
    assert builder.count_matching(json.dumps({"color": "red"})) == 0  # no skip set: not typed

    getattr(open_handle(path, runner), op)()
    expected = dict(KEY_FILTERS)
    if op == "rebuild" and runner is not None:
        expected[json.dumps({"note": "built"})] = sorted(ids)
    for skip in (None, [], runner):
        after = open_handle(path, skip)
        assert after.count() == len(ids) + len(added)
        for text, want in expected.items():
            assert sorted(after.ids_matching(text)) == want, (skip, text)
            assert after.count_matching(text) == len(want), (skip, text)
    # The metadata texts are kept as they were, whatever got a column.
    assert [json.loads(t) for t in open_handle(path, None).get_meta(["k2"])] == [added["k2"]]
