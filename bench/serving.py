#!/usr/bin/env python3
"""Serving-process search: one CPU, every CPU, and after a build in the same process.

    python3 bench/serving.py --module-dir build/rel-py                       # 1,000,000 x 128
    python3 bench/serving.py --module-dir OLD/build/rel-py --module-dir build/rel-py --rounds 9
    python3 bench/serving.py --module-dir build/rel-py --rows 100000 --modes one,all

The segment is built once by a process of its own (a Gaussian mixture from compare.py's
make_mixture, floor(sqrt(n)) lists, 2-bit codes) and cached under --dir (default
/tmp/tandrel_bench_serving, keyed by rows, dim and seed); `flock` on
/tmp/tandrel_bench_serving.lock keeps two runs from building it at once. Every measurement
then runs in a fresh serving process that opens the segment and only searches, one query per
call from Python, at every --nprobe (rerank --rerank, k --k):

  one        the process pinned to one CPU (--cpu) before anything is imported
  all        every CPU of the affinity mask
  build-one  a build of a small segment first (every CPU, as a notebook does before it
             searches), then the searching thread pinned to --cpu
  build-all  a build first, then searches on every CPU
  threads2   2 Python threads on every CPU, each issuing queries from its own slice
  threads4   4 Python threads likewise

Per process and nprobe: --passes timed passes over all queries after one warm-up pass; the
process's figure is the median pass. QPS is queries / wall seconds of a pass; "CPU s/q" is the
process's CPU time (every thread) per query, and "CPUs busy" that CPU time over the wall time
divided by the searching threads: how many CPUs one searching thread keeps busy. Rounds
alternate: every round runs every mode for every module directory, the order reversed every
other round, so a slow spell of a shared machine touches all of them. The table gives the
median [min-max] over rounds, and per module the ratios of the modes to `one` per round. Every
process checks that its passes return the results of its first pass, and the results of
different modes and modules are compared too (they must be the same rows and distances).
The load average is printed before and after.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from compare import log, make_mixture, median  # noqa: E402  (standard library only at import)

MODES = ("one", "all", "build-one", "build-all", "threads2", "threads4")


def seg_dir(args):
    return os.path.join(args.dir, f"mix_{args.rows}_{args.dim}_{args.seed}")


# --------------------------------------------------------------------------- data and build


def prepare(args):
    """Generates the data and builds the segment once, under the lock (a child process with
    the first module directory, so the building process is not the searching one)."""
    path = seg_dir(args)
    if os.path.exists(os.path.join(path, "done")):
        return
    os.makedirs(args.dir, exist_ok=True)
    cmd = ["flock", args.lock, sys.executable, os.path.abspath(__file__), "--worker", "build",
           "--module-dir", args.module_dir[0], "--rows", str(args.rows), "--dim", str(args.dim),
           "--seed", str(args.seed), "--dir", args.dir, "--queries", str(args.queries)]
    log(f"building {args.rows} x {args.dim} under {path} (lock {args.lock})")
    subprocess.run(cmd, check=True)


def worker_build(args):
    path = seg_dir(args)
    if os.path.exists(os.path.join(path, "done")):  # built by a run that held the lock first
        return
    import numpy as np

    import tandrel

    n, dim = args.rows, args.dim
    base = make_mixture(n, dim, args.seed, 0, np)
    queries = make_mixture(args.queries, dim, args.seed, 1, np)
    os.makedirs(path, exist_ok=True)
    np.save(os.path.join(path, "queries.npy"), queries)
    nlist = max(1, int(n**0.5))
    idx = tandrel.RabitqIndex(os.path.join(path, "seg"), dim, n_bits=2)
    t = time.perf_counter()
    idx.build(np.ascontiguousarray(base, dtype="<f4").tobytes(), n, [str(i) for i in range(n)], ["{}"] * n,
              nlist, seed=42)
    log(f"built in {time.perf_counter() - t:.1f} s, {nlist} lists")
    with open(os.path.join(path, "done"), "w") as f:
        f.write("ok\n")


# --------------------------------------------------------------------------- serving worker


def worker_serve(args):
    mode = args.mode
    cpus = sorted(os.sched_getaffinity(0))
    if mode == "one":
        os.sched_setaffinity(0, {args.cpu})  # before any import: every thread sees one CPU
    sys.path.insert(0, os.path.abspath(args.module_dir[0]))
    import threading

    import numpy as np

    import tandrel

    path = seg_dir(args)
    dim = args.dim
    Q = np.load(os.path.join(path, "queries.npy"))
    qb = [np.ascontiguousarray(q, dtype="<f4").tobytes() for q in Q]
    nq = len(qb)
    built_s = None
    if mode.startswith("build-"):
        import tempfile

        rng = np.random.default_rng(5)
        n = args.build_rows
        x = rng.standard_normal((n, dim)).astype("<f4")
        with tempfile.TemporaryDirectory(prefix="tandrel_serving_") as tmp:
            h = tandrel.RabitqIndex(os.path.join(tmp, "b"), dim, n_bits=2)
            t = time.perf_counter()
            h.build(x.tobytes(), n, [str(i) for i in range(n)], ["{}"] * n, max(1, int(n**0.5)))
            built_s = time.perf_counter() - t
            del h
        if mode == "build-one":
            os.sched_setaffinity(0, {args.cpu})  # this thread only, as a caller pinning itself does
    idx = tandrel.RabitqIndex(os.path.join(path, "seg"), dim, n_bits=2)
    nthreads = int(mode[len("threads"):]) if mode.startswith("threads") else 1

    def one_pass(nprobe):
        out = [None] * nq
        if nthreads == 1:
            t0w, t0c = time.perf_counter(), time.process_time()
            for i in range(nq):
                out[i] = idx.search(qb[i], args.k, nprobe=nprobe, rerank=args.rerank)
            return time.perf_counter() - t0w, time.process_time() - t0c, out
        barrier = threading.Barrier(nthreads + 1)

        def work(t):
            barrier.wait()
            for i in range(t, nq, nthreads):
                out[i] = idx.search(qb[i], args.k, nprobe=nprobe, rerank=args.rerank)

        ts = [threading.Thread(target=work, args=(t,)) for t in range(nthreads)]
        for t in ts:
            t.start()
        barrier.wait()
        t0w, t0c = time.perf_counter(), time.process_time()
        for t in ts:
            t.join()
        return time.perf_counter() - t0w, time.process_time() - t0c, out

    res = {"mode": mode, "build_s": built_s, "points": {}}
    for nprobe in args.nprobe:
        _, _, first = one_pass(nprobe)  # warm-up, and the reference results
        passes, differs = [], 0
        for _ in range(args.passes):
            wall, cpu, out = one_pass(nprobe)
            passes.append((nq / wall, cpu / nq, cpu / wall / nthreads))
            differs += out != first
        passes.sort()
        qps, cpu_q, busy = passes[len(passes) // 2]
        digest = hashlib.sha1(json.dumps(first).encode()).hexdigest()[:12]
        res["points"][str(nprobe)] = {"qps": qps, "cpu_s_per_q": cpu_q, "busy": busy, "differs": differs,
                                      "digest": digest}
    print("RESULT " + json.dumps(res), flush=True)


def run_serve(args, module_dir, mode):
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", "serve", "--mode", mode, "--module-dir", module_dir,
           "--rows", str(args.rows), "--dim", str(args.dim), "--seed", str(args.seed), "--dir", args.dir,
           "--queries", str(args.queries), "--k", str(args.k), "--rerank", str(args.rerank),
           "--passes", str(args.passes), "--cpu", str(args.cpu), "--build-rows", str(args.build_rows),
           "--nprobe", *[str(p) for p in args.nprobe]]
    env = dict(os.environ)
    for v in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[v] = "1"
    env.pop("PYTHONPATH", None)
    p = subprocess.run(cmd, capture_output=True, text=True, env=env)
    for line in p.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    raise SystemExit(f"serving worker {mode} ({module_dir}) failed:\n{p.stderr[-3000:]}")


# --------------------------------------------------------------------------- driver


def fmt_range(xs, fmt):
    return f"{fmt.format(median(xs))} [{fmt.format(min(xs))}-{fmt.format(max(xs))}]"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--module-dir", action="append", default=[],
                    help="directory holding the tandrel module (repeat to compare builds)")
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--rerank", type=int, default=50)
    ap.add_argument("--nprobe", type=int, nargs="+", default=[24, 64])
    ap.add_argument("--passes", type=int, default=3, help="timed passes per process and nprobe")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--modes", default=",".join(MODES))
    ap.add_argument("--cpu", type=int, default=-1, help="the CPU of the pinned modes (default the highest allowed)")
    ap.add_argument("--build-rows", type=int, default=20_000, help="rows of the build in the build-* modes")
    ap.add_argument("--dir", default="/tmp/tandrel_bench_serving")
    ap.add_argument("--lock", default="/tmp/tandrel_bench_serving.lock")
    ap.add_argument("--worker", choices=("build", "serve"))
    ap.add_argument("--mode", choices=MODES)
    args = ap.parse_args()
    if not args.module_dir:
        ap.error("--module-dir is required")
    if args.cpu < 0:
        args.cpu = max(os.sched_getaffinity(0))
    if args.worker == "build":
        sys.path.insert(0, os.path.abspath(args.module_dir[0]))
        return worker_build(args)
    if args.worker == "serve":
        return worker_serve(args)

    if args.rounds < 1:
        ap.error("--rounds must be at least 1")
    modes = [m.strip() for m in args.modes.split(",") if m.strip()]
    for m in modes:
        if m not in MODES:
            ap.error(f"unknown mode {m!r}; modes: {', '.join(MODES)}")
    prepare(args)
    load0 = os.getloadavg()
    log(f"{args.rounds} rounds, modes {modes}, modules {args.module_dir}, load {load0[0]:.1f}")
    runs = [(d, m) for d in args.module_dir for m in modes]
    got = {run: [] for run in runs}
    digests = {}
    for r in range(args.rounds):
        order = runs if r % 2 == 0 else list(reversed(runs))
        for d, m in order:
            res = run_serve(args, d, m)
            got[(d, m)].append(res)
            for p, pt in res["points"].items():
                digests.setdefault(p, set()).add(pt["digest"])
                if pt["differs"]:
                    log(f"  {d} {m} nprobe {p}: {pt['differs']} passes differ from the first")
            log(f"  round {r} {d} {m}: " + ", ".join(f"nprobe {p} {pt['qps']:.0f} QPS busy {pt['busy']:.2f}"
                                                     for p, pt in res["points"].items()))
    load1 = os.getloadavg()
    print(f"# serving process, {args.rows:,} x {args.dim}, {max(1, int(args.rows**0.5))} lists, 2-bit codes, "
          f"rerank {args.rerank}, k {args.k}, {args.queries} queries per pass")
    print(f"{args.rounds} rounds, {args.passes} passes per process (median pass), CPUs {os.cpu_count()}, "
          f"pinned CPU {args.cpu}; load average {load0[0]:.1f} before, {load1[0]:.1f} after")
    print()
    print("| module | mode | nprobe | QPS | ratio to one (per round) | CPU s/query | CPUs busy per thread |")
    print("|---|---|---:|---|---|---|---|")
    for d in args.module_dir:
        for m in modes:
            for p in [str(x) for x in args.nprobe]:
                q = [x["points"][p]["qps"] for x in got[(d, m)]]
                c = [x["points"][p]["cpu_s_per_q"] * 1e6 for x in got[(d, m)]]
                b = [x["points"][p]["busy"] for x in got[(d, m)]]
                ratio = ""
                if "one" in modes and m != "one":
                    base = [x["points"][p]["qps"] for x in got[(d, "one")]]
                    ratio = fmt_range([a / o for a, o in zip(q, base)], "{:.2f}") + "x"
                print(f"| {d} | {m} | {p} | {fmt_range(q, '{:,.0f}')} | {ratio} | {fmt_range(c, '{:.0f}')} us | "
                      f"{fmt_range(b, '{:.2f}')} |")
    if len(args.module_dir) > 1:
        print()
        a = args.module_dir[0]
        print(f"QPS ratio per round of each module to {a}:")
        for d in args.module_dir[1:]:
            for m in modes:
                for p in [str(x) for x in args.nprobe]:
                    rs = [y["points"][p]["qps"] / x["points"][p]["qps"] for x, y in zip(got[(a, m)], got[(d, m)])]
                    print(f"  {d} {m} nprobe {p}: {fmt_range(rs, '{:.2f}')}x")
    same = all(len(s) == 1 for s in digests.values())
    print()
    print("results identical across modes and modules: " + ("yes" if same else "NO"))


if __name__ == "__main__":
    main()
