"""Several processes on one store: Python processes sharing keys and
counters, and C processes reading what Python wrote in place."""

import struct
import subprocess

import zelstore
from conftest import finish, run_python, start_python

CHILD_PUTS = """
import sys, zelstore
s = zelstore.Store.open_existing(sys.argv[1], "shared")
print(s[b"from parent"].decode(), s.by_uid(int(sys.argv[2]))[1].decode())
s[b"from child"] = b"hello parent"
print(s.put(b"child id", b"x"))
s.close()
"""


def test_two_processes_share_keys_and_ids(store_dir):
    with zelstore.Store(store_dir, "shared") as s:
        uid = s.put(b"from parent", b"hello child")
        out = run_python(CHILD_PUTS, store_dir, uid).split("\n")
        assert out[0] == "hello child hello child"
        assert s[b"from child"] == b"hello parent"
        assert s.by_uid(int(out[1])) == (b"child id", b"x")


CHILD_ADDS = """
import sys, zelstore
with zelstore.Store(sys.argv[1], "counted") as s:
    for _ in range(int(sys.argv[2])):
        s.add(b"hits", 1)
        s.add(b"misses", -1)
"""


def test_counters_are_exact_across_processes(store_dir):
    procs, adds = 4, 5000
    with zelstore.Store(store_dir, "counted") as s:
        # The keys exist before the processes race: their adds are then atomic.
        s.add(b"hits", 0)
        s.add(b"misses", procs * adds)
        children = [start_python(CHILD_ADDS, store_dir, adds) for _ in range(procs)]
        for c in children:
            finish(c)
        assert s.add(b"hits", 0) == procs * adds
        assert b"misses" not in s  # reached 0 exactly once: deleted


def test_view_writes_are_seen_by_a_c_process(store_dir, peer):
    with zelstore.Store(store_dir, "viewed") as s:
        s[b"greeting"] = b"hello, C"
        with s.view(b"greeting") as v:
            v[7:8] = b"!"
            v[0:1] = b"H"
        seen = subprocess.run([peer, "get", store_dir, "viewed", "greeting"], capture_output=True)
        assert seen.returncode == 0
        assert seen.stdout == b"Hello, !"


def test_counter_from_python_is_read_by_c(store_dir, peer):
    with zelstore.Store(store_dir, "counter") as s:
        s.add(b"n", 41)
        s.add(b"n", 1)
        seen = subprocess.run([peer, "get", store_dir, "counter", "n"], capture_output=True)
        assert struct.unpack("<q", seen.stdout) == (42,)
