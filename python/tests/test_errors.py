"""Errors of attaching, deleting and the queues: exceptions of the module's
own kinds (OSErrors where errno says so), never the end of the interpreter.
Each case runs in an interpreter of its own, whose handlers must run."""

import atexit
import functools
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

import zelstore

HEADER_BYTES = 1069056
NOBODY = 65534

# Opens the store sys.argv[1]/sys.argv[2]; prints the exception's kind, its
# errno and whether the handlers ran, then the message.
ATTEMPT = r"""
import sys, zelstore
try:
    try:
        zelstore.Store(sys.argv[1], sys.argv[2], create=sys.argv[3] == "1")
        print("no error")
    finally:
        print("finally")
except zelstore.Error as e:
    print(type(e).__name__, getattr(e, "errno", None), isinstance(e, OSError))
    print(e)
"""


@functools.lru_cache(maxsize=None)
def module_dir_for_anyone():
    """A copy of the module where another user can import it: the tree it was
    built or installed in (a clone under `mktemp -d`, say) may be closed to
    other users."""
    d = tempfile.mkdtemp(prefix="zelpymod.")
    atexit.register(shutil.rmtree, d, True)
    os.chmod(d, 0o755)
    shutil.copy(zelstore.__file__, d)
    os.chmod(os.path.join(d, os.path.basename(zelstore.__file__)), 0o755)
    return d


def as_anyone():
    """The interpreter and environment in which another user runs the module:
    the interpreter itself, not a virtual environment's link to it in a tree
    that may be closed to other users, and the module's open copy."""
    return os.path.realpath(sys.executable), dict(os.environ, PYTHONPATH=module_dir_for_anyone())


def attempt(path, name="s", create=True, as_nobody=False):
    python, env = as_anyone() if as_nobody else (sys.executable, None)
    done = subprocess.run([python, "-c", ATTEMPT, path, name, "1" if create else "0"],
                          capture_output=True, text=True, env=env,
                          preexec_fn=(lambda: os.setuid(NOBODY)) if as_nobody else None)
    assert done.returncode == 0, f"status {done.returncode}\nstdout: {done.stdout}\nstderr: {done.stderr}"
    return done.stdout.splitlines()


def plain_file(path, data=b"x"):
    with open(path, "wb") as f:
        f.write(data)


def short_header(d):
    os.mkdir(os.path.join(d, "s.zel"))
    plain_file(os.path.join(d, "s.zel", "s.zel"), b"short")


def foreign_header(d):
    os.mkdir(os.path.join(d, "s.zel"))
    plain_file(os.path.join(d, "s.zel", "s.zel"), b"\xa5" * HEADER_BYTES)


@pytest.mark.parametrize("make, path_tail, kind, errno_, builtin, text", [
    (lambda d: None, "absent", "StoreNotFoundError", 2, FileNotFoundError, "mkdtemp(): 2"),
    (lambda d: plain_file(os.path.join(d, "s.zel")), "", "StoreNotADirectoryError", 20, NotADirectoryError,
     "open(): 20"),
    (lambda d: os.mkdir(os.path.join(d, "s.zel")), "", "NotAStoreError", None, None,
     "exists without its header file"),
    (short_header, "", "NotAStoreError", None, None, "has 5 bytes instead of 1069056"),
    (foreign_header, "", "DamagedStoreError", None, None, "is damaged or no store"),
])
def test_attach_failures_raise(store_dir, make, path_tail, kind, errno_, builtin, text):
    make(store_dir)
    path = os.path.join(store_dir, path_tail) if path_tail else store_dir
    out = attempt(path)
    assert out[0] == "finally"
    assert out[1] == f"{kind} {errno_} {builtin is not None}"
    assert text in out[2]
    if builtin is not None:
        assert issubclass(getattr(zelstore, kind), builtin)


def test_error_kinds():
    for kind in ("NotAStoreError", "DamagedStoreError", "QueueError", "StoreNotFoundError",
                 "StorePermissionError", "StoreNotADirectoryError"):
        assert issubclass(getattr(zelstore, kind), zelstore.Error)
    assert issubclass(zelstore.StorePermissionError, PermissionError)
    assert issubclass(zelstore.QueueError, RuntimeError)


def test_open_existing_raises_for_what_is_not_a_store(store_dir):
    short_header(store_dir)
    with pytest.raises(zelstore.NotAStoreError):
        zelstore.Store.open_existing(store_dir, "s")
    assert zelstore.Store.open_existing(store_dir, "absent") is None


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")
def test_permissions_refused_raise_permission_error(store_dir):
    with zelstore.Store(store_dir, "roots"):  # 0700: no other user may open it
        pass
    os.chmod(store_dir, 0o755)
    shut = os.path.join(store_dir, "shut")
    os.mkdir(shut, 0o755)
    for out in (attempt(shut, as_nobody=True), attempt(store_dir, "roots", as_nobody=True),
                attempt(store_dir, "roots", create=False, as_nobody=True)):
        assert out[1] == "StorePermissionError 13 True", out
    # Deleting a store of one's own from a directory one may not change.
    mine = os.path.join(store_dir, "mine")
    os.mkdir(mine)
    os.chmod(mine, 0o777)
    code = r"""
import os, sys, zelstore
d = os.path.join(sys.argv[1], "p")
os.mkdir(d)
s = zelstore.Store(d, "s")
os.chmod(d, 0o555)
try:
    s.delete()
except PermissionError as e:
    print(type(e).__name__, s.closed)
os.chmod(d, 0o755)
print(s.delete().endswith("s.zel"), s.closed)
"""
    python, env = as_anyone()
    done = subprocess.run([python, "-c", code, mine], capture_output=True, text=True, env=env,
                          preexec_fn=lambda: os.setuid(NOBODY))
    assert done.stdout.splitlines() == ["StorePermissionError False", "True True"], done


def test_queue_refusals_raise_queue_error(store_dir):
    with zelstore.Store(store_dir, "q") as a, zelstore.Store(store_dir, "q") as b:
        with pytest.raises(zelstore.QueueError, match="could not get key '__qs'"):
            a.attach_queues()
        b.queues(3, 4, 16, 1)
        with pytest.raises(zelstore.QueueError, match="the store has queues already"):
            a.queues(3, 4, 16, 1)
        assert a.attach_queues().items == 4
