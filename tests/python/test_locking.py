"""Modes of `<path>.lock` per operation: exclusive maintenance against shared writers, reads
of a current handle that never wait, interrupted waits rendered with the type-name prefix,
and a lock file that is never removed or written."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from segtools import DIM, LEASE_HOLDER, build, has, leases_disabled, read_line, vectors
from tandrel import RabitqIndex

pytestmark = pytest.mark.timeout(60)

V = vectors(1, seed=5)[0]

HOLDER = """
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o666)
fcntl.flock(fd, fcntl.LOCK_EX if sys.argv[2] == "ex" else fcntl.LOCK_SH)
print("locked", flush=True)
time.sleep(float(sys.argv[3]))
"""


def hold_lock(lock_path, mode, seconds):
    p = subprocess.Popen([sys.executable, "-c", textwrap.dedent(HOLDER), str(lock_path), mode, str(seconds)],
                         stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline().strip() == "locked"
    return p


@pytest.fixture
def built(tmp_path):
    path = str(tmp_path / "idx")
    h = RabitqIndex(path, DIM)
    build(h)
    return path, h


INTERRUPTED = 'lock file "{path}.lock": Interrupted system call (os error 4)'

# (call, expected text): rendered with the type name where the failure crosses a part that
# returns plain text; the constructor reports the plain I/O text.
EINTR_CASES = [
    ("add", lambda path, h: h.add("a", V), "OSError: " + INTERRUPTED),
    ("delete", lambda path, h: h.delete("r1"), "OSError: " + INTERRUPTED),
    ("flush", lambda path, h: h.flush(), "OSError: " + INTERRUPTED),
    ("sync", lambda path, h: h.sync(), "OSError: " + INTERRUPTED),
    ("build", lambda path, h: build(h, prefix="z"), "OSError: " + INTERRUPTED),
    ("constructor", lambda path, h: RabitqIndex(path, DIM), INTERRUPTED),
]


@pytest.mark.parametrize("name,call,text", EINTR_CASES, ids=[c[0] for c in EINTR_CASES])
def test_interrupted_lock_wait_is_not_resumed(built, name, call, text):
    path, h = built
    holder = hold_lock(path + ".lock", "ex", 30)
    previous = signal.signal(signal.SIGUSR1, lambda *_: None)
    done = threading.Event()
    main = threading.main_thread().ident

    def poke():
        while not done.wait(0.2):
            signal.pthread_kill(main, signal.SIGUSR1)

    poker = threading.Thread(target=poke)
    poker.start()
    try:
        with pytest.raises(OSError) as e:
            call(path, h)
    finally:
        done.set()
        poker.join()
        signal.signal(signal.SIGUSR1, previous)
        holder.kill()
        holder.wait(timeout=30)
    assert type(e.value) is OSError and e.value.args == (text.format(path=path),)
    # Nothing happened: the segment and the handle are as before.
    assert has(h, "r1", vectors(300)[1])


@pytest.mark.hooks
def test_flush_on_one_handle_blocks_an_add_on_another_until_it_returns(built, probe):
    path, h1 = built
    h2 = RabitqIndex(path, DIM)
    h1.add("mine", V, '{"tag": "mine"}')
    # The checkpoint's first file sync (of deleted.bin's temporary) is held by a hook inside the
    # flush's exclusive section until the test lets it go.
    held, go = threading.Event(), threading.Event()

    def hold():
        held.set()
        go.wait(10)

    probe("hook", "fsync", 1, hold)
    done = {}

    def flush():
        h1.flush()
        done["flush"] = time.monotonic()

    def add():
        h2.add("theirs", V + 1, '{"tag": "theirs"}')
        done["add"] = time.monotonic()

    tf = threading.Thread(target=flush)
    tf.start()
    try:
        assert held.wait(10)
        ta = threading.Thread(target=add)
        ta.start()
        time.sleep(0.3)
        assert "flush" not in done and "add" not in done  # the shared add waits for the flush
    finally:
        go.set()
        probe("faults", "")
    tf.join(10)
    ta.join(10)
    assert done["add"] >= done["flush"]
    assert has(h2, "theirs", V + 1)


def test_flush_waits_for_another_process_while_reads_of_a_current_handle_do_not(built):
    path, h = built
    h.search(V.tobytes(), 3)  # current, with a fresh generation check
    holder = hold_lock(path + ".lock", "ex", 0.8)
    try:
        t0 = time.monotonic()
        assert len(h.search(V.tobytes(), 3)) == 3
        assert time.monotonic() - t0 < 0.3
        t0 = time.monotonic()
        h.flush()
        assert time.monotonic() - t0 >= 0.4
    finally:
        holder.wait(timeout=30)


def test_lock_file_is_never_removed_or_written(built, tmp_path):
    path, h = built
    lock = path + ".lock"
    for step in (lambda: h.add("a", V), lambda: h.delete("r2"), h.sync, h.flush,
                 lambda: build(h, prefix="b", seed=4), h.close, lambda: RabitqIndex(path, DIM)):
        step()
        assert os.path.isfile(lock) and os.path.getsize(lock) == 0
    assert sorted(os.listdir(tmp_path)) == ["idx", "idx.lock"]


# ---- what stands at <path>.lock ------------------------------------------------------------

def place_at(lock, what, outside):
    """Puts `what` at the lock file's name; returns what to close afterwards (or None)."""
    os.remove(lock)
    if what == "link to a file outside":
        with open(outside, "wb") as f:
            f.write(b"outside")
        os.symlink(outside, lock)
    elif what == "dangling link":
        os.symlink(outside, lock)
    elif what == "directory":
        os.mkdir(lock)
    elif what == "fifo":
        os.mkfifo(lock)
    elif what == "socket":
        import socket
        s = socket.socket(socket.AF_UNIX)
        s.bind(lock)
        return s
    return None


LOCK_CALLS = [
    ("constructor", lambda path, h: RabitqIndex(path, DIM)),
    ("add", lambda path, h: h.add("a", V)),
    ("delete", lambda path, h: h.delete("r1")),
    ("flush", lambda path, h: h.flush()),
    ("compact", lambda path, h: h.compact()),
]


@pytest.mark.parametrize("what", ["link to a file outside", "dangling link", "directory", "fifo", "socket"])
def test_anything_but_a_regular_file_at_the_lock_file_is_refused_at_once(built, tmp_path, what):
    path, h = built
    lock = path + ".lock"
    outside = str(tmp_path / "outside")
    keep = place_at(lock, what, outside)
    try:
        for name, call in LOCK_CALLS:
            out = []
            t = threading.Thread(target=lambda: out.append(_outcome(call, path, h)), daemon=True)
            t.start()
            t.join(10)
            if t.is_alive() and what == "fifo":  # let the stuck open go, so the process can end
                os.close(os.open(lock, os.O_RDWR | os.O_NONBLOCK))
                t.join(10)
            assert out, f"{name} blocked on a {what} at the lock file"
            assert isinstance(out[0], OSError), (name, out[0])
            assert f'lock file "{lock}"' in str(out[0]), (name, str(out[0]))
            assert "not a regular file" in str(out[0]), (name, str(out[0]))
    finally:
        if keep is not None:
            keep.close()
    # Nothing outside the index was created or written.
    if what == "link to a file outside":
        with open(outside, "rb") as f:
            assert f.read() == b"outside"
    else:
        assert not os.path.exists(outside)
    # Once a regular file (or nothing) is back, every call works.
    if os.path.isdir(lock) and not os.path.islink(lock):
        os.rmdir(lock)
    else:
        os.remove(lock)
    h.add("a", V)
    assert RabitqIndex(path, DIM).has_ids(["a"]) == [True]


def _outcome(call, path, h):
    try:
        return call(path, h)
    except Exception as e:  # noqa: BLE001 - the outcome is what is compared
        return e


def test_a_lease_on_the_lock_file_is_waited_for_outside_the_modules_locks(built):
    """Another process's write lease on <path>.lock: the non-blocking open fails for the moment,
    the lease is waited for holding nothing of the module (a fork meanwhile returns at once),
    and the call then goes ahead."""
    if leases_disabled():
        pytest.skip(leases_disabled())
    path, h = built
    h.close()  # no descriptor of the lock file open here: a write lease needs that
    lock = path + ".lock"
    p = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER, lock, "write"], stdout=subprocess.PIPE, text=True)
    try:
        line = read_line(p, 30)
        if line.startswith("no lease"):
            pytest.skip(f"no write lease on the lock file here ({line})")
        assert line == "held", line
        done = []
        t = threading.Thread(target=lambda: done.append(h.add("a", V)), daemon=True)
        t.start()
        time.sleep(0.05)
        started = time.monotonic()
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        took = time.monotonic() - started
        os.waitpid(pid, 0)
        t.join(30)
        assert done == [None]
        assert took < 0.2, took  # the holder gives the lease back 0.3 s after it is broken
        assert read_line(p, 30) == "released"  # the lease was broken, and waited for
    finally:
        p.kill()
        p.wait(timeout=30)
        p.stdout.close()
    assert RabitqIndex(path, DIM).has_ids(["a"]) == [True]
