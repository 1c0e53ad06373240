"""Small helpers shared by the handle tests: seeded data, a built segment, presence checks."""

import json
import os
import select
import struct
import zlib

import numpy as np

import tandrel

DIM = 8


def vectors(n, dim=DIM, seed=0):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((n, dim)).astype("<f4")


def build(handle, n=300, prefix="r", seed=0, n_clusters=4, dim=DIM, **kw):
    """Builds `n` rows "{prefix}{i}" with metadata {"tag": id}; returns the vectors."""
    x = vectors(n, dim, seed)
    ids = [f"{prefix}{i}" for i in range(n)]
    metas = [json.dumps({"tag": i}) for i in ids]
    handle.build(x.tobytes(), n, ids, metas, n_clusters, **kw)
    return x


def has(handle, row_id, vec):
    """Whether `row_id` is a live row: an exact scan restricted to its tag."""
    hits = handle.search(np.asarray(vec, dtype="<f4").tobytes(), 1, 64, 400, json.dumps({"tag": row_id}), True)
    return bool(hits) and hits[0][0] == row_id


def interrupted_swap(probe, path):
    """What a swap killed between its two renames leaves: its intent (`<path>.swap`) naming the
    live segment and the staged directory, the live segment moved to `<path>.old`, the staged
    one (here an empty stand-in) still at `<path>.compacting`."""
    os.mkdir(path + ".compacting")
    probe("swap_intent", path, path, path + ".compacting", None)
    os.rename(path, path + ".old")


def generation(path):
    with open(os.path.join(path, "generation"), "rb") as f:
        return struct.unpack("<Q", f.read(8))[0]


def wal_size(path):
    try:
        return os.path.getsize(os.path.join(path, "wal.bin"))
    except FileNotFoundError:
        return 0


def open_count():
    return tandrel.ivf_open_count()


def wal_add_frame(row_id, vec, meta="null", sparse=()):
    """One wal.bin frame of a logged add, byte for byte as the write path appends it: magic
    "WQBR", payload length, CRC-32 of the payload, then the payload (tag 0, the id, the f32
    vector, the metadata text, the (term, weight) pairs; texts and lists are u64-counted)."""
    def text(b):
        return struct.pack("<Q", len(b)) + b

    vec = np.asarray(vec, dtype="<f4")
    payload = (struct.pack("<I", 0) + text(row_id.encode()) + struct.pack("<Q", len(vec)) + vec.tobytes()
               + text(meta.encode() if isinstance(meta, str) else meta) + struct.pack("<Q", len(sparse))
               + b"".join(struct.pack("<If", t, w) for t, w in sparse))
    return struct.pack("<III", 0x52425157, len(payload), zlib.crc32(payload)) + payload


def recorded(path):
    """The checksum table of `path`/crcs.bin: {file name: CRC-32}."""
    with open(os.path.join(path, "crcs.bin"), "rb") as f:
        data = f.read()
    body = data[8:]
    (count,) = struct.unpack_from("<Q", body, 0)
    at, out = 8, {}
    for _ in range(count):
        (ln,) = struct.unpack_from("<Q", body, at)
        name = body[at + 8:at + 8 + ln].decode()
        (crc,) = struct.unpack_from("<I", body, at + 8 + ln)
        out[name] = crc
        at += 12 + ln
    return out


def write_crcs(path, table):
    """Replaces `path`/crcs.bin with a well-framed table of {file name: CRC-32}."""
    body = struct.pack("<Q", len(table))
    for name, crc in table.items():
        b = name.encode()
        body += struct.pack("<Q", len(b)) + b + struct.pack("<I", crc)
    with open(os.path.join(path, "crcs.bin"), "wb") as f:
        f.write(b"TDCR" + struct.pack("<I", zlib.crc32(body)) + body)


# The three maintenance operations that copy a segment into a new one, as (tmp_path, path,
# handle) callables for tables of cases: compact and rebuild through the handle, merge of the
# segment alone into tmp_path/merged.
def run_compact(tmp_path, path, h):
    h.compact()


def run_rebuild(tmp_path, path, h):
    h.rebuild()


def run_merge(tmp_path, path, h):
    tandrel.merge_segments(str(tmp_path / "merged"), [path], [], 0, 0.0, [], None, 2)


# Runs in another process: takes a lease on the file argv[1] (a read lease, or with argv[2]
# "write" a write lease, which an open for reading breaks too) and, once the kernel says that
# an open waits for it, gives it back a moment later, as a backup or indexing tool would.
# Prints "held" once it holds the lease (or "no lease: ..." when it cannot take one), then
# "released" (or "timeout" when no break came within a minute).
LEASE_HOLDER = """
import fcntl, os, signal, sys, time
broken = []
signal.signal(signal.SIGIO, lambda *_: broken.append(True))
write = sys.argv[2] == "write"
fd = os.open(sys.argv[1], os.O_RDWR if write else os.O_RDONLY)
try:
    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK if write else fcntl.F_RDLCK)
except OSError as e:
    print("no lease:", e, flush=True)
    sys.exit(0)
print("held", flush=True)
deadline = time.monotonic() + 60
while not broken and time.monotonic() < deadline:
    time.sleep(0.01)
time.sleep(0.3)
fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
print("released" if broken else "timeout", flush=True)
"""


def read_line(p, timeout):
    """The next line a process prints, or "" when none comes within `timeout` seconds."""
    ready, _, _ = select.select([p.stdout], [], [], timeout)
    return p.stdout.readline().strip() if ready else ""


def leases_disabled():
    """Why file leases cannot be tested here, or None when they can."""
    try:
        with open("/proc/sys/fs/leases-enable") as f:
            if f.read().strip() == "0":
                return "file leases are disabled here (/proc/sys/fs/leases-enable is 0)"
    except OSError:
        pass
    return None


def run_under_shim(shim, code, fail="", no_btime=False, timeout=60):
    """Runs `code` in a child Python with the file-system shim preloaded (conftest's fsshim):
    `fail` is its FSSHIM_FAIL list, `no_btime` hides birth times and inode generations.
    Returns the completed process (text output)."""
    import subprocess
    import sys

    env = dict(os.environ)
    env["LD_PRELOAD"] = shim
    env["FSSHIM_FAIL"] = fail
    env["FSSHIM_NO_BTIME"] = "1" if no_btime else "0"
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(__file__)), env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=timeout)

