#!/usr/bin/env python3
"""Recall@k against the data's distance from the origin.

Not a test and never run by CI. A segment keeps no float32 copy of its rows: final
distances come from the int8 rerank codes, and each row is quantised on a grid of
2^e / 127 with 2^e the smallest power of two >= the row's largest absolute component.
Rows far from the origin next to their spread therefore keep fewer significant bits of
what tells them apart, and recall drops whatever nprobe and rerank are.

This script measures that. It draws --rows rows and --queries held-out queries of --dim
dimensions from one seeded Gaussian mixture (bench/compare.py's make_mixture: centres
N(0, 1), anisotropic components with a decaying spectrum, overlapping), then for each
offset in --offsets adds the offset to every component of rows and queries, builds a
segment of the shifted rows (sqrt(rows) clusters unless --clusters), and measures
recall@k of `search` against the exact top k of the same float32 rows, at each --nprobe,
at every cluster with --rerank, and at every cluster with --big-rerank. Each offset in
--centred adds a variant whose rows and queries have the mean of the shifted rows
subtracted (what a caller does to fix it). It also runs calibrate_nprobe at
--calibrate-target on each segment and gives the held-out recall at the nprobe it picks.

Ground truth: exact squared L2 over the float32 rows the segment was given, computed in
float64 after subtracting the rows' float64 mean from rows and queries (a common shift
changes no distance, and it keeps |q|^2 - 2 q.x + |x|^2 free of cancellation at large
offsets).

Prints a Markdown table to stdout (progress to stderr). Recall does not depend on the
machine's load; the figures are deterministic for a given module and seed.

    PYTHONPATH=build/dev python3 bench/recall_offset.py
    PYTHONPATH=build/dev python3 bench/recall_offset.py --rows 20000 --dim 64 --offsets 0,100
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

import numpy as np

import tandrel

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import exact_knn, make_mixture  # noqa: E402  (standard library only at import)


def ints(text):
    return [int(v) for v in text.split(",") if v.strip()]


def floats(text):
    return [float(v) for v in text.split(",") if v.strip()]


def exact_top(base, queries, k):
    """Indices of the exact k nearest rows of each query (float64, see the docstring)."""
    mu = base.mean(axis=0, dtype=np.float64)
    ids, _ = exact_knn(base.astype(np.float64) - mu, queries.astype(np.float64) - mu, k, np)
    return ids[:, :k]


def recall(index, queries, truth, k, nprobe, rerank):
    found = 0
    for q, t in zip(queries, truth):
        got = {int(i) for i, _ in index.search(q.tobytes(), k, nprobe=nprobe, rerank=rerank)}
        found += len(got.intersection(t.tolist()))
    return found / (k * len(queries))


def grid_step(rows):
    """Median over rows of the int8 grid step 2^e / 127 the segment stores each row with."""
    m = np.abs(rows).max(axis=1).astype(np.float64)
    e = np.ceil(np.log2(np.maximum(m, 1e-30)))
    return float(np.median(np.exp2(e) / 127.0))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rows", type=int, default=50_000)
    ap.add_argument("--dim", type=int, default=96)
    ap.add_argument("--queries", type=int, default=500, help="held-out queries from the same mixture")
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--clusters", type=int, default=0, help="0: floor(sqrt(rows))")
    ap.add_argument("--nprobe", type=ints, default=[8, 32], help="comma list, besides every cluster")
    ap.add_argument("--rerank", type=int, default=400)
    ap.add_argument("--big-rerank", type=int, default=20_000, help="rerank of the second every-cluster column")
    ap.add_argument("--offsets", type=floats, default=[0.0, 10.0, 100.0, 1000.0])
    ap.add_argument("--centred", type=floats, default=[100.0], help="offsets also run with the mean subtracted")
    ap.add_argument("--calibrate-target", type=float, default=0.95)
    ap.add_argument("--calibrate-grid", type=ints, default=[4, 8, 16, 32, 64, 128])
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--dir", default=None, help="where the segments go (default: a temporary directory, removed)")
    a = ap.parse_args()

    n, dim, k = a.rows, a.dim, a.k
    clusters = a.clusters or int(np.sqrt(n))
    print(f"data: {n:,} x {dim} mixture, {a.queries} held-out queries, seed {a.seed}", file=sys.stderr)
    base0 = make_mixture(n, dim, a.seed, 0, np)
    queries0 = make_mixture(a.queries, dim, a.seed, 1, np)
    ids = [str(i) for i in range(n)]
    metas = ["{}"] * n

    variants = [(f"+{off:g}" if off else "0 (as drawn)", off, False) for off in a.offsets]
    variants += [(f"+{off:g}, centred", off, True) for off in a.centred]

    root = a.dir or tempfile.mkdtemp(prefix="tandrel_recall_offset_")
    os.makedirs(root, exist_ok=True)
    lines = []
    try:
        for v, (label, off, centred) in enumerate(variants):
            base = (base0 + np.float32(off)).astype("<f4")
            queries = (queries0 + np.float32(off)).astype("<f4")
            if centred:
                mean = base.mean(axis=0, dtype=np.float64).astype(np.float32)
                base, queries = base - mean, queries - mean
            t0 = time.perf_counter()
            truth = exact_top(base, queries, k)
            path = os.path.join(root, f"seg{v}")
            shutil.rmtree(path, ignore_errors=True)
            index = tandrel.RabitqIndex(path, dim)
            index.build(base.tobytes(), n, ids, metas, clusters)
            built = time.perf_counter() - t0
            cells = [f"{recall(index, queries, truth, k, p, a.rerank):.3f}" for p in a.nprobe]
            cells.append(f"{recall(index, queries, truth, k, clusters, a.rerank):.3f}")
            cells.append(f"{recall(index, queries, truth, k, clusters, a.big_rerank):.3f}")
            chosen = index.calibrate_nprobe(200, k, a.calibrate_target, a.calibrate_grid)
            cells.append(f"{chosen} ({recall(index, queries, truth, k, chosen, a.rerank):.3f})")
            lines.append(f"| {label} | {grid_step(base):.4f} | " + " | ".join(cells) + " |")
            index.close()
            shutil.rmtree(path, ignore_errors=True)
            print(f"{label}: truth and build {built:.1f} s, all done {time.perf_counter() - t0:.1f} s",
                  file=sys.stderr)
    finally:
        if a.dir is None:
            shutil.rmtree(root, ignore_errors=True)

    head = ([f"nprobe {p}" for p in a.nprobe] + [f"every cluster ({clusters})", f"every cluster, rerank {a.big_rerank:,}",
            f"calibrate_nprobe {a.calibrate_target:g} (held-out recall there)"])
    print(f"recall@{k}, {n:,} x {dim} Gaussian mixture (seed {a.seed}), {clusters} clusters, {a.queries} held-out "
          f"queries, rerank {a.rerank} unless given; exact float32 ground truth; calibrate_nprobe(200, {k}, "
          f"{a.calibrate_target:g}, {a.calibrate_grid})\n")
    print("| offset | int8 step (median row) | " + " | ".join(head) + " |")
    print("|---|---:|" + "---:|" * len(head))
    for line in lines:
        print(line)


if __name__ == "__main__":
    main()
