"""Queues between Python and C processes, their argument checks, and the
shared log."""

import os
import struct
import subprocess

import pytest

import zelstore
from conftest import finish, start_python

FREE, TODO, DONE = 0, 1, 2


def take(q, qid):
    """The next item of qid, flushing our pushes while there is none."""
    while (item := q.pull(qid)) is None:
        q.flush()
    return item


def test_items_go_from_python_through_c_and_back(store_dir, peer):
    count = 500
    with zelstore.Store(store_dir, "pipe") as s:
        q = s.queues(3, 8, 16, 2)
        c = subprocess.Popen([peer, "square", store_dir, "pipe", str(TODO), str(DONE), str(count)])
        sent = got = 0
        squares = set()
        while got < count:
            if sent < count and (item := q.pull(FREE)) is not None:
                view, qiid = item
                view[0:8] = struct.pack("<Q", sent + 1)
                view.release()
                q.push(TODO, qiid)
                sent += 1
            elif (item := q.pull(DONE)) is not None:
                view, qiid = item
                n, sq = struct.unpack("<QQ", view)
                view.release()
                assert sq == n * n
                squares.add(sq)
                q.push(FREE, qiid)
                got += 1
            else:
                q.flush()
        q.flush()
        assert c.wait() == 0
        assert squares == {n * n for n in range(1, count + 1)}


ATTACHED = """
import sys, zelstore
with zelstore.Store(sys.argv[1], "q") as s:
    q = s.attach_queues()
    print(q.qs, q.items, q.item_size, q.batch)
    view, qiid = q.pull(1)
    print(qiid, bytes(view[:9]))
    view.release()
    q.push(2, qiid)
    q.flush()
"""


def test_attached_queues_see_the_same_items(store_dir):
    with zelstore.Store(store_dir, "q") as s:
        q = s.queues(3, 10, 16, 2)
        view, qiid = q.pull(0)
        assert (qiid, bytes(view[:9])) == (0, b"00000000\0")
        view.release()
        q.push(1, qiid)
        q.flush()
        out = finish(start_python(ATTACHED, store_dir)).split("\n")
        assert out[0] == "3 10 16 2"
        assert out[1] == "0 b'00000000\\x00'"
        view, qiid = take(q, 2)
        assert qiid == 0
        view.release()


@pytest.mark.parametrize("shape", [(2, 8, 16, 2), (3, 2, 16, 1), (3, 8, 8, 2), (3, 8, 16, 0), (3, 8, 16, 8)])
def test_bad_queue_shapes(store, shape):
    with pytest.raises(ValueError):
        store.queues(*shape)
    assert len(store) == 0


def test_queue_arguments(store):
    q = store.queues(3, 4, 16, 1)
    with pytest.raises(ValueError, match="qid"):
        q.pull(3)
    with pytest.raises(ValueError, match="not held"):
        q.push(1, 2)  # never pulled: it is on queue 0
    view, qiid = q.pull(0)
    view.release()
    q.push(1, qiid)
    with pytest.raises(ValueError, match="not held"):
        q.push(1, qiid)  # twice would link it into two lists
    with pytest.raises(ValueError, match="qiid"):
        q.push(1, 4)
    with pytest.raises(RuntimeError):
        store.queues(3, 4, 16, 1)
    with pytest.raises(RuntimeError):
        store.attach_queues()


def test_queues_of_another_store_object(store_dir):
    with zelstore.Store(store_dir, "q") as a, zelstore.Store(store_dir, "q") as b:
        with pytest.raises(zelstore.QueueError, match="could not get key .__qs."):
            b.attach_queues()
        a.queues(3, 4, 16, 1)
        with pytest.raises(RuntimeError, match="has queues already"):
            b.queues(3, 4, 16, 1)
        assert b.attach_queues().items == 4


def test_empty_queue_pulls_none(store):
    q = store.queues(3, 4, 16, 1)
    assert q.pull(1) is None
    item = q.pull(0)
    assert item is not None
    item[0].release()


def test_item_views_hold_the_store_open(store):
    q = store.queues(3, 4, 16, 1)
    view, _ = q.pull(0)
    with pytest.raises(BufferError):
        store.close()
    view.release()


# ---- the shared log ----------------------------------------------------------------

JOINER = """
import sys, zelstore
with zelstore.Store(sys.argv[1], "log") as s:
    s.log_attach()
    s.log("child line")
"""


def test_shared_log_gathers_lines_of_two_processes(store_dir):
    path = os.path.join(store_dir, "log.txt")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with zelstore.Store(store_dir, "log") as s:
        s.log_start(fd)
        s.log("parent line")
        finish(start_python(JOINER, store_dir))
        s.log(b"parent again")
    # Detaching stopped the writer after it wrote everything.
    os.close(fd)
    lines = [ln for ln in open(path).read().splitlines() if "auto mapped" not in ln]
    assert [ln.split(" ", 2)[2] for ln in lines] == ["parent line", "child line", "parent again"]
    assert all(ln.startswith("#") for ln in lines)


def test_log_needs_a_joined_log(store_dir):
    with zelstore.Store(store_dir, "a") as a, zelstore.Store(store_dir, "b") as b:
        with pytest.raises(RuntimeError, match="not the shared log"):
            a.log("nobody listens")
        with pytest.raises(RuntimeError, match="no shared log"):
            a.log_attach()
        r, w = os.pipe()
        a.log_start(w)
        with pytest.raises(RuntimeError, match="not the shared log"):
            b.log("wrong store")
        with pytest.raises(RuntimeError, match="joined a shared log already"):
            b.log_start(w)
    os.close(r)
    os.close(w)
