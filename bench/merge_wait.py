"""CPU time a merge spends while it waits for a lock another process holds.

Two small segments are built once (by the first build's module). For each build and each
place the merge can wait, a fresh process merges them into a new output while another
process holds a lock exclusively:

- `input`: the second input's lock (the first input already opened and let go of);
- `output`: the output's lock, before the merge writes (the first input's lock is held until
  the merge waits for it, then the output's lock is taken and the first input's let go of, so
  the merge's first look found no lock file beside the output, opens both inputs, then waits).

Once the merge is seen waiting (a waiter on that lock in /proc/locks), the merging process
notes its CPU time (user + system, every thread) and the wall clock; `--hold` seconds later it
notes them again, and the holder lets go. The merge runs on a thread of the merging process
whose main thread only reads those two requests, so the figure is the process's CPU over the
wait. Each figure is printed per run; `--runs` runs per build and place.

    python3 bench/merge_wait.py --build new=build/rel --build old=/path/to/old/build --hold 10
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

MERGER = r"""
import json, os, resource, sys, threading, time
import tandrel
out, dirs = sys.argv[1], sys.argv[2:]
done = []
t = threading.Thread(target=lambda: done.append(tandrel.merge_segments(out, dirs, [], 0, 0.0, [], None, 2)))
t.start()
marks = []
for line in sys.stdin:
    r = resource.getrusage(resource.RUSAGE_SELF)
    marks.append((time.monotonic(), r.ru_utime + r.ru_stime))
    if len(marks) == 2:
        break
t.join()
(w0, c0), (w1, c1) = marks
print(json.dumps({"wall": w1 - w0, "cpu": c1 - c0, "merged": list(done[0]), "module": tandrel.__file__}))
"""

HOLDER = r"""
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o666)
fcntl.flock(fd, fcntl.LOCK_EX)
print("locked", flush=True)
sys.stdin.readline()
"""

BUILD_INPUTS = r"""
import os, sys
import numpy as np
import tandrel
work = sys.argv[1]
for s in range(2):
    x = np.random.default_rng(s).standard_normal((2000, 32)).astype("<f4")
    h = tandrel.RabitqIndex(os.path.join(work, f"in{s}"), 32)
    h.build(x.tobytes(), 2000, [f"s{s}-{i}" for i in range(2000)], ["{}"] * 2000, 44)
    h.close()
"""


def hold(lock):
    p = subprocess.Popen([sys.executable, "-c", HOLDER, lock], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline().strip() == "locked"
    return p


def let_go(p):
    p.stdin.write("\n")
    p.stdin.flush()
    p.wait(timeout=30)


def waited_for(lock, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(lock):
            ino = os.stat(lock).st_ino
            with open("/proc/locks") as f:
                if any("->" in line and f":{ino} " in line for line in f):
                    return
        time.sleep(0.005)
    raise SystemExit(f"nobody waits for {lock}")


def run(build, where, work, seconds):
    dirs = [os.path.join(work, "in0"), os.path.join(work, "in1")]
    out = os.path.join(work, "merged")
    lock = (dirs[1] if where == "input" else out) + ".lock"
    first = hold((dirs[1] if where == "input" else dirs[0]) + ".lock")
    p = subprocess.Popen([sys.executable, "-c", MERGER, out, *dirs], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         text=True, env=dict(os.environ, PYTHONPATH=build))
    holder = first
    if where == "output":
        waited_for(dirs[0] + ".lock")
        holder = hold(lock)
        let_go(first)
    waited_for(lock)
    p.stdin.write("\n")
    p.stdin.flush()
    time.sleep(seconds)
    p.stdin.write("\n")
    p.stdin.flush()
    let_go(holder)
    r = json.loads(p.communicate(timeout=120)[0])
    assert r["merged"] == [4000, []], r
    subprocess.run(["rm", "-rf", out, out + ".lock"], check=True)
    return r


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", action="append", required=True, help="name=directory holding the module")
    ap.add_argument("--hold", type=float, default=10.0, help="seconds the wait is measured over")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    builds = [(name, os.path.abspath(path)) for name, path in (b.split("=", 1) for b in args.build)]
    work = args.dir or tempfile.mkdtemp(prefix="merge_wait-")
    os.makedirs(work, exist_ok=True)
    if not os.path.exists(os.path.join(work, "in1")):
        subprocess.run([sys.executable, "-c", BUILD_INPUTS, work], env=dict(os.environ, PYTHONPATH=builds[0][1]),
                       check=True)
    print(f"CPU of the merging process over {args.hold:g} s of waiting, load {os.getloadavg()[0]:.1f}")
    for _ in range(args.runs):
        for where in ("input", "output"):
            for name, path in builds:
                r = run(path, where, work, args.hold)
                print(f"  {name}, waiting for the {where}'s lock: CPU {r['cpu'] * 1e3:.3f} ms over {r['wall']:.2f} s "
                      f"of wall clock", flush=True)


if __name__ == "__main__":
    main()
