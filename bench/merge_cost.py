"""Cost of `merge_segments` through the Python surface, compared between builds of the module.

`--inputs` segments of `--rows` rows of `--dim` dimensions each (default 4 x 20,000 x 64, ids
unique across them) are built once, by the first build's module. Each round runs one fresh
process per build, in turn (the order rotates from round to round), pinned to one CPU (before
the module is imported, so its pools see one CPU). A process makes `--merges` merges of all the
inputs into a new output (removed after each), timing each: its figure is the median time of
one merge, with the process's CPU time (user + system, every thread) per merge beside it.

Printed per build: the median of the per-process figures with their range; for every build
after the first, the ratio to the first build within each round, as the median with its range
(the machine's speed moves between rounds, less within one).

    python3 bench/merge_cost.py --build old=/path/to/old/build --build new=build/rel --rounds 11

A build is a directory holding `tandrel*.so` (a build tree, or the install's site-packages).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

CHILD = r"""
import json, os, resource, shutil, statistics, sys, time
cpu, out, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
dirs = sys.argv[4:]
if cpu >= 0:
    os.sched_setaffinity(0, {cpu})
import tandrel
times, cpus, rows = [], [], None
for _ in range(n):
    c0 = resource.getrusage(resource.RUSAGE_SELF)
    t0 = time.perf_counter_ns()
    rows, _ = tandrel.merge_segments(out, dirs, [], 0, 0.0, [], None, 2)
    t1 = time.perf_counter_ns()
    c1 = resource.getrusage(resource.RUSAGE_SELF)
    times.append(t1 - t0)
    cpus.append((c1.ru_utime + c1.ru_stime) - (c0.ru_utime + c0.ru_stime))
    shutil.rmtree(out)
    os.remove(out + ".lock")
print(json.dumps({"ns": statistics.median(times), "cpu": statistics.median(cpus), "rows": rows,
                  "module": tandrel.__file__}))
"""

BUILD_INPUTS = r"""
import json, os, sys
import numpy as np
import tandrel
work, k, rows, dim = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = np.random.default_rng(0)
centers = rng.standard_normal((64, dim)).astype("<f4") * 3
for s in range(k):
    x = (centers[rng.integers(0, 64, rows)] + rng.standard_normal((rows, dim))).astype("<f4")
    h = tandrel.RabitqIndex(os.path.join(work, f"in{s}"), dim)
    h.build(x.tobytes(), rows, [f"s{s}-{i}" for i in range(rows)], [json.dumps({"s": s, "i": i}) for i in range(rows)],
            int(rows ** 0.5))
    h.close()
"""


def child(build, cpu, out, n, dirs):
    env = dict(os.environ, PYTHONPATH=build)
    r = subprocess.run([sys.executable, "-c", CHILD, str(cpu), out, str(n), *dirs], env=env, capture_output=True,
                       text=True, check=True)
    return json.loads(r.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", action="append", required=True, help="name=directory holding the module; two or more")
    ap.add_argument("--inputs", type=int, default=4)
    ap.add_argument("--rows", type=int, default=20000)
    ap.add_argument("--dim", type=int, default=64)
    ap.add_argument("--merges", type=int, default=3, help="timed merges per process")
    ap.add_argument("--rounds", type=int, default=11)
    ap.add_argument("--cpu", type=int, default=None, help="the CPU to pin to (default: the last allowed one)")
    ap.add_argument("--dir", default=None, help="where the inputs are made")
    args = ap.parse_args()
    builds = [(name, os.path.abspath(path)) for name, path in (b.split("=", 1) for b in args.build)]
    if len(builds) < 2:
        ap.error("give at least two --build name=dir")
    cpu = args.cpu if args.cpu is not None else max(os.sched_getaffinity(0))
    work = args.dir or tempfile.mkdtemp(prefix="merge_cost-")
    os.makedirs(work, exist_ok=True)
    dirs = [os.path.join(work, f"in{s}") for s in range(args.inputs)]
    if not all(os.path.exists(d) for d in dirs):
        subprocess.run([sys.executable, "-c", BUILD_INPUTS, work, str(args.inputs), str(args.rows), str(args.dim)],
                       env=dict(os.environ, PYTHONPATH=builds[0][1]), check=True)
    out = os.path.join(work, "merged")

    per = {name: [] for name, _ in builds}
    cpu_per = {name: [] for name, _ in builds}
    ratios = {name: [] for name, _ in builds[1:]}
    first = builds[0][0]
    load = [os.getloadavg()[0]]
    for rnd in range(args.rounds):
        k = rnd % len(builds)
        order = builds[k:] + builds[:k]
        got = {}
        for name, path in order:
            r = child(path, cpu, out, args.merges, dirs)
            assert r["rows"] == args.inputs * args.rows, r
            got[name] = r["ns"]
            per[name].append(r["ns"])
            cpu_per[name].append(r["cpu"])
        for name in ratios:
            ratios[name].append(got[name] / got[first])
        load.append(os.getloadavg()[0])
        print(f"round {rnd + 1}: " + ", ".join(f"{n} {got[n] / 1e6:.1f} ms" for n, _ in builds) +
              "".join(f", {n}/{first} {ratios[n][-1]:.3f}" for n in ratios), flush=True)

    print(f"\nmerge of {args.inputs} x {args.rows} x {args.dim}, median of {args.merges} per process, {args.rounds} "
          f"rounds of alternating processes, CPU {cpu}, load {min(load):.1f} to {max(load):.1f}")
    for name, _ in builds:
        v, c = per[name], cpu_per[name]
        print(f"  {name}: median {statistics.median(v) / 1e6:.1f} ms (range {min(v) / 1e6:.1f} to "
              f"{max(v) / 1e6:.1f}); CPU per merge {statistics.median(c) * 1e3:.0f} ms")
    for name, v in ratios.items():
        print(f"  {name} / {first}: median {statistics.median(v):.3f} (range {min(v):.3f} to {max(v):.3f})")


if __name__ == "__main__":
    main()
