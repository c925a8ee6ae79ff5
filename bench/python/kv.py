#!/usr/bin/env python3
"""Python gets and puts per second: the zelstore module beside python3-lmdb,
on the keys of the C benchmarks ("key-%010u", 8-byte values), with each
process count asked for. Per run: a fresh store; every process puts its own
share of the keys (in a fixed random order), then gets them back and checks
each value. Prints CSV rows (workload,system,variant,procs,keys,metric,value,
unit) with the median of --reps runs; a system whose counts come out wrong is
reported on standard error and left out.

  kv.py --dir D [--keys N] [--procs 1,4] [--reps 3] [--systems zelstore,lmdb]
        [--module-dir DIR]   where zelstore is, when it is not installed
"""

import argparse
import multiprocessing
import os
import random
import shutil
import statistics
import struct
import sys
import time


def note(msg):
    print("bench: py: " + msg, file=sys.stderr, flush=True)


class ZelSystem:
    system, variants = "zelstore", ("module",)

    def __init__(self, variant, root):
        self.root, self.name = root, "pybench"

    def create(self, keys):
        zelstore.Store(self.root, self.name).close()

    def open(self):
        self.s = zelstore.Store.open_existing(self.root, self.name)

    def puts(self, keys, vals):
        put = self.s.put
        for k, v in zip(keys, vals):
            put(k, v)
        return len(keys)

    def gets(self, keys, vals):
        get = self.s.get
        return sum(get(k) == v for k, v in zip(keys, vals))

    def close(self):
        self.s.close()

    def destroy(self):
        zelstore.Store.open_existing(self.root, self.name).delete()


class LmdbSystem:
    """LMDB with every durability cost off; txn1 gives each put and each get
    its own transaction, txn1000 takes 1000 operations per transaction."""

    system, variants = "lmdb", ("txn1", "txn1000")

    def __init__(self, variant, root):
        self.txn = int(variant[3:])
        self.path = os.path.join(root, "pylmdb")

    def create(self, keys):
        self.map_size = (keys * 256 + (256 << 20)) & ~4095
        os.makedirs(self.path, exist_ok=True)
        self.open()
        self.close()

    def open(self):
        self.env = lmdb.open(self.path, map_size=self.map_size, sync=False, metasync=False, writemap=True,
                             max_readers=1024, readahead=False)

    def _batches(self, keys, vals):
        for b in range(0, len(keys), self.txn):
            yield keys[b:b + self.txn], vals[b:b + self.txn]

    def puts(self, keys, vals):
        n = 0
        for ks, vs in self._batches(keys, vals):
            with self.env.begin(write=True) as t:
                n += sum(t.put(k, v) for k, v in zip(ks, vs))
        return n

    def gets(self, keys, vals):
        n = 0
        for ks, vs in self._batches(keys, vals):
            with self.env.begin() as t:
                n += sum(t.get(k) == v for k, v in zip(ks, vs))
        return n

    def close(self):
        self.env.close()

    def destroy(self):
        shutil.rmtree(self.path, ignore_errors=True)


def child(sysobj, keys, vals, c, p, barrier, counts):
    """Process c of p: puts its share of the keys, then gets them."""
    share = slice(len(keys) * c // p, len(keys) * (c + 1) // p)
    ks, vs = keys[share], vals[share]
    sysobj.open()
    barrier.wait()
    put = sysobj.puts(ks, vs)
    barrier.wait()
    got = sysobj.gets(ks, vs)
    barrier.wait()
    sysobj.close()
    counts.put((put, got))


def run(sysobj, keys, vals, p):
    """Wall seconds of the puts and of the gets of p processes; None when a
    count is wrong or a process failed."""
    ctx = multiprocessing.get_context("fork")
    barrier, counts = ctx.Barrier(p + 1), ctx.Queue()
    sysobj.create(len(keys))
    procs = [ctx.Process(target=child, args=(sysobj, keys, vals, c, p, barrier, counts)) for c in range(p)]
    for pr in procs:
        pr.start()
    try:
        barrier.wait(timeout=600)
        t0 = time.monotonic()
        barrier.wait(timeout=600)
        t1 = time.monotonic()
        barrier.wait(timeout=600)
        t2 = time.monotonic()
        results = [counts.get(timeout=600) for _ in procs]
    except Exception as e:  # a child died: the barrier breaks or times out
        note(f"{sysobj.system} with {p} processes failed: {e!r}")
        results = None
    for pr in procs:
        pr.join()
    sysobj.destroy()
    if results is None or any(pr.exitcode != 0 for pr in procs):
        return None
    put, got = map(sum, zip(*results))
    if put != len(keys) or got != len(keys):
        note(f"{sysobj.system}: {put} puts and {got} gets succeeded, expected {len(keys)} each")
        return None
    return t1 - t0, t2 - t1


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--dir", required=True)
    ap.add_argument("--keys", type=int, default=200000)
    ap.add_argument("--procs", default="1,4")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--systems", default="zelstore,lmdb")
    ap.add_argument("--module-dir")
    a = ap.parse_args()
    if a.module_dir:
        sys.path.insert(0, a.module_dir)

    global zelstore, lmdb
    systems = []
    for name in a.systems.split(","):
        try:
            if name == "zelstore":
                import zelstore
                systems.append(ZelSystem)
            elif name == "lmdb":
                import lmdb
                systems.append(LmdbSystem)
            else:
                sys.exit(f"kv.py: unknown system {name}")
        except ImportError as e:
            note(f"{name} left out: {e}")

    order = list(range(a.keys))
    random.Random(1).shuffle(order)
    keys = [b"key-%010u" % i for i in order]
    vals = [struct.pack("<Q", 0x5A5A000000000000 | i) for i in order]
    for cls in systems:
        for variant in cls.variants:
            for p in map(int, a.procs.split(",")):
                note(f"{cls.system}/{variant}, {p} processes, {a.keys} keys")
                runs = [run(cls(variant, a.dir), keys, vals, p) for _ in range(a.reps)]
                if any(r is None for r in runs):
                    continue
                for metric, i in (("put_ops", 0), ("get_ops", 1)):
                    ops = statistics.median(a.keys / r[i] for r in runs)
                    print(f"py,{cls.system},{variant},{p},{a.keys},{metric},{ops:.6g},ops/s", flush=True)


if __name__ == "__main__":
    main()
