"""Cost of a logged `add` through the Python surface, compared between two builds of the module.

Each round runs one process per build, in alternating order, pinned to one CPU: the process
builds a small segment of its own (not timed), opens a handle, sets the durability interval,
then times `--adds` adds of distinct ids (the lock file, the generation check, the writer's
turn, the log write and the group commit included). The figure per build and round is the
mean time of one add; the comparison is the ratio of the second build's to the first's in each
round, quoted as the median with its range over the rounds (the machine's speed moves between
rounds, less within one).

    python3 bench/write_cost.py --build old=/path/to/old/build --build new=build/rel \\
        --durability 1000 --adds 20000 --rounds 6

A build is a directory holding `tandrel*.so` (a build tree, or the install's site-packages).
Segments are made under `--dir` (default: a temporary directory), which should be on the file
system the comparison is about (fsync costs depend on it at durability 1).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

CHILD = r"""
import json, os, sys, time
import numpy as np
cpu, seg, dim, adds, durability = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
os.sched_setaffinity(0, {cpu})
import tandrel
rng = np.random.default_rng(7)
base = rng.standard_normal((2000, dim)).astype("<f4")
h = tandrel.RabitqIndex(seg, dim)
h.build(base.tobytes(), len(base), [f"b{i}" for i in range(len(base))], ["{}"] * len(base), 16)
h.set_durability(durability)
rows = [r.tobytes() for r in rng.standard_normal((adds, dim)).astype("<f4")]
meta = '{"k": 1}'
h.add("warm", rows[0], meta)
t0 = time.perf_counter_ns()
for i in range(adds):
    h.add(f"a{i}", rows[i], meta)
t1 = time.perf_counter_ns()
h.sync()
print(json.dumps({"ns_per_add": (t1 - t0) / adds, "module": tandrel.__file__}))
"""


def run_once(build, cpu, seg, dim, adds, durability):
    env = dict(os.environ, PYTHONPATH=build)
    r = subprocess.run([sys.executable, "-c", CHILD, str(cpu), seg, str(dim), str(adds), str(durability)],
                       env=env, capture_output=True, text=True, check=True)
    return json.loads(r.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", action="append", required=True, help="name=directory holding the module; two of them")
    ap.add_argument("--adds", type=int, default=20000)
    ap.add_argument("--durability", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--cpu", type=int, default=None, help="the CPU to pin to (default: the last allowed one)")
    ap.add_argument("--dir", default=None, help="where the segments are made")
    args = ap.parse_args()
    builds = [b.split("=", 1) for b in args.build]
    if len(builds) != 2:
        ap.error("give exactly two --build name=dir")
    cpu = args.cpu if args.cpu is not None else max(os.sched_getaffinity(0))
    work = args.dir or tempfile.mkdtemp(prefix="write_cost-")
    per = {name: [] for name, _ in builds}
    ratios = []
    for rnd in range(args.rounds):
        order = builds if rnd % 2 == 0 else builds[::-1]
        got = {}
        for name, path in order:
            seg = os.path.join(work, f"{name}-{rnd}")
            got[name] = run_once(os.path.abspath(path), cpu, seg, args.dim, args.adds, args.durability)["ns_per_add"]
            per[name].append(got[name])
        ratios.append(got[builds[1][0]] / got[builds[0][0]])
        print(f"round {rnd + 1}: " + ", ".join(f"{n} {got[n] / 1000:.2f} us" for n, _ in builds) +
              f", ratio {ratios[-1]:.3f}", flush=True)
    print(f"\ndurability {args.durability}, {args.adds} adds a round, {args.rounds} rounds, CPU {cpu}")
    for name, _ in builds:
        v = per[name]
        print(f"  {name}: median {statistics.median(v) / 1000:.2f} us per add "
              f"(range {min(v) / 1000:.2f} to {max(v) / 1000:.2f})")
    print(f"  {builds[1][0]} / {builds[0][0]}: median {statistics.median(ratios):.3f} "
          f"(range {min(ratios):.3f} to {max(ratios):.3f})")


if __name__ == "__main__":
    main()
