"""Fixtures of the zelstore tests: a fresh directory under /dev/shm per test,
a store in it, and helpers that run other processes on the same store."""

import os
import shutil
import subprocess
import sys
import tempfile

import pytest

import zelstore

SHM = "/dev/shm" if os.path.isdir("/dev/shm") else None


@pytest.fixture
def store_dir():
    d = tempfile.mkdtemp(prefix="zelpy.", dir=SHM)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def store(store_dir):
    s = zelstore.Store(store_dir, "test")
    yield s
    s.close()


@pytest.fixture
def peer():
    """Path of zel_py_peer, the C program that works on a store beside Python."""
    path = os.environ.get("ZEL_PY_PEER")
    if not path:
        pytest.skip("ZEL_PY_PEER is not set (the tests run it under ctest)")
    return path


def run_python(code, *args):
    """Runs code in a new interpreter of this kind with args in sys.argv[1:];
    returns its standard output, failing the test on a non-zero status."""
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True)
    assert done.returncode == 0, f"status {done.returncode}\nstdout: {done.stdout}\nstderr: {done.stderr}"
    return done.stdout


def start_python(code, *args):
    return subprocess.Popen([sys.executable, "-c", code, *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def finish(proc):
    out, err = proc.communicate()
    assert proc.returncode == 0, f"status {proc.returncode}\nstdout: {out}\nstderr: {err}"
    return out
