"""Cost of opening a small segment through the Python surface, compared between builds of the
module.

A segment of `--rows` rows of `--dim` dimensions (default 100 x 8) is built once, by the first
build's module. Each round runs one fresh process per build, in turn (the order rotates from
round to round), pinned to one CPU. A process times `--opens` opens of the segment, each by a
fresh handle: `RabitqIndex(path, dim)` then `count()` (the handle is closed after the timing);
its figure is the median time of one open. With `--case reopen` a process times instead the
add of one handle right after another handle's flush, which makes the first handle reopen the
segment (on a copy of the segment of its own, made before the timing).

Printed per build: the median of the per-process figures with their range; for every build
after the first, the ratio to the first build within each round, as the median with its range
(the machine's speed moves between rounds, less within one).

With `strace` installed, one more pair of processes per build runs under `strace -f -c`,
making N and then 2N opens, and the difference gives the system calls of one open (total,
and per system call) without the interpreter's start and the first open (with `--case
reopen`, of one round: the other handle's add and flush included). Without strace this is
said and skipped.

    python3 bench/open_cost.py --build old=/path/to/old/build --build new=build/rel --rounds 15

A build is a directory holding `tandrel*.so` (a build tree, or the install's site-packages).
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

CHILD = r"""
import json, os, shutil, statistics, sys, time
import numpy as np
cpu, case, seg, dim, n = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
if cpu >= 0:
    os.sched_setaffinity(0, {cpu})
import tandrel
times = []
if case == "open":
    for _ in range(n):
        t0 = time.perf_counter_ns()
        h = tandrel.RabitqIndex(seg, dim)
        h.count()
        t1 = time.perf_counter_ns()
        h.close()
        del h
        times.append(t1 - t0)
else:
    own = seg + ".reopen-%d" % os.getpid()
    shutil.copytree(seg, own)
    vec = np.full(dim, 0.25, dtype="<f4").tobytes()
    a = tandrel.RabitqIndex(own, dim)
    b = tandrel.RabitqIndex(own, dim)
    b.add("warm", vec, "{}")
    for i in range(n):
        a.add(f"a{i}", vec, "{}")
        a.flush()
        t0 = time.perf_counter_ns()
        b.add(f"b{i}", vec, "{}")
        t1 = time.perf_counter_ns()
        times.append(t1 - t0)
    a.close()
    b.close()
    shutil.rmtree(own)
print(json.dumps({"ns": statistics.median(times) if times else 0, "module": tandrel.__file__}))
"""

BUILD_SEGMENT = r"""
import json, sys
import numpy as np
import tandrel
seg, rows, dim = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
x = np.random.default_rng(0).standard_normal((rows, dim)).astype("<f4")
h = tandrel.RabitqIndex(seg, dim)
h.build(x.tobytes(), rows, [f"r{i}" for i in range(rows)], [json.dumps({"tag": i}) for i in range(rows)],
        max(1, rows // 25))
h.close()
"""


def child(build, cpu, case, seg, dim, n, prefix=()):
    env = dict(os.environ, PYTHONPATH=build)
    r = subprocess.run([*prefix, sys.executable, "-c", CHILD, str(cpu), case, seg, str(dim), str(n)],
                       env=env, capture_output=True, text=True, check=True)
    return json.loads(r.stdout.strip().splitlines()[-1])


def strace_counts(build, case, seg, dim, n, work):
    """System calls of a process making n opens, by name, from `strace -f -c`."""
    out = os.path.join(work, "strace.txt")
    child(build, -1, case, seg, dim, n, prefix=("strace", "-f", "-c", "-U", "name,calls", "-o", out))
    counts = {}
    with open(out) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2 and parts[1].isdigit():
                counts[parts[0]] = int(parts[1])
    return counts


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", action="append", required=True, help="name=directory holding the module; two or more")
    ap.add_argument("--case", choices=["open", "reopen"], default="open")
    ap.add_argument("--rows", type=int, default=100)
    ap.add_argument("--dim", type=int, default=8)
    ap.add_argument("--opens", type=int, default=200, help="timed opens (or reopens) per process")
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--strace-opens", type=int, default=50, help="N of the N / 2N strace pair; 0 skips it")
    ap.add_argument("--cpu", type=int, default=None, help="the CPU to pin to (default: the last allowed one)")
    ap.add_argument("--dir", default=None, help="where the segment is made")
    args = ap.parse_args()
    builds = [(name, os.path.abspath(path)) for name, path in (b.split("=", 1) for b in args.build)]
    if len(builds) < 2:
        ap.error("give at least two --build name=dir")
    cpu = args.cpu if args.cpu is not None else max(os.sched_getaffinity(0))
    work = args.dir or tempfile.mkdtemp(prefix="open_cost-")
    os.makedirs(work, exist_ok=True)
    seg = os.path.join(work, "seg")
    if not os.path.exists(seg):
        subprocess.run([sys.executable, "-c", BUILD_SEGMENT, seg, str(args.rows), str(args.dim)],
                       env=dict(os.environ, PYTHONPATH=builds[0][1]), check=True)

    per = {name: [] for name, _ in builds}
    ratios = {name: [] for name, _ in builds[1:]}
    first = builds[0][0]
    for rnd in range(args.rounds):
        k = rnd % len(builds)
        order = builds[k:] + builds[:k]
        got = {}
        for name, path in order:
            got[name] = child(path, cpu, args.case, seg, args.dim, args.opens)["ns"]
            per[name].append(got[name])
        for name in ratios:
            ratios[name].append(got[name] / got[first])
        print(f"round {rnd + 1}: " + ", ".join(f"{n} {got[n] / 1000:.1f} us" for n, _ in builds) +
              "".join(f", {n}/{first} {ratios[n][-1]:.3f}" for n in ratios), flush=True)

    what = "open of a fresh handle" if args.case == "open" else "add right after another handle's flush"
    print(f"\n{args.case}: one {what}, {args.rows} x {args.dim} segment, median of {args.opens} per process, "
          f"{args.rounds} rounds of alternating processes, CPU {cpu}, load {os.getloadavg()[0]:.2f}")
    for name, _ in builds:
        v = per[name]
        print(f"  {name}: median {statistics.median(v) / 1000:.1f} us (range {min(v) / 1000:.1f} to "
              f"{max(v) / 1000:.1f})")
    for name, v in ratios.items():
        print(f"  {name} / {first}: median {statistics.median(v):.3f} (range {min(v):.3f} to {max(v):.3f})")

    n = args.strace_opens
    if n <= 0:
        return
    if shutil.which("strace") is None:
        print("\nstrace is not installed: no system call counts")
        return
    per = "open" if args.case == "open" else "round of an add and a flush of one handle and the add of the other"
    print(f"\nsystem calls per {per} (strace -f -c, {2 * n} minus {n} in one process, divided by {n}):")
    for name, path in builds:
        one = strace_counts(path, args.case, seg, args.dim, n, work)
        two = strace_counts(path, args.case, seg, args.dim, 2 * n, work)
        diff = {c: (two.get(c, 0) - one.get(c, 0)) / n for c in set(one) | set(two)}
        calls = ", ".join(f"{c} {v:.1f}" for c, v in sorted(diff.items(), key=lambda kv: -kv[1])
                          if c != "total" and abs(v) >= 0.5)
        print(f"  {name}: total {diff.get('total', 0):.1f}, openat {diff.get('openat', 0):.1f} ({calls})")


if __name__ == "__main__":
    main()
