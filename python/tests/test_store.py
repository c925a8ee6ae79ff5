"""One process on one store: the mapping interface, counters, ids, iteration,
views, argument checks and detaching."""

import gc
import json
import os
import shutil
import subprocess
import struct
import threading

import pytest

import zelstore


# ---- round trips ---------------------------------------------------------------------

@pytest.mark.parametrize("key, value, stored_key, stored_value", [
    (b"plain", b"bytes", b"plain", b"bytes"),
    ("clé", "värde ✓", "clé".encode(), "värde ✓".encode()),
    (bytearray(b"mutable"), bytearray(b"too"), b"mutable", b"too"),
    (memoryview(b"xxviewxx")[2:6], memoryview(b"slice"), b"view", b"slice"),
    (b"nul\0inside", b"\0\1\2\0", b"nul\0inside", b"\0\1\2\0"),
    (b"", b"empty key", b"", b"empty key"),
    (b"empty value", b"", b"empty value", b""),
    (b"big", bytes(range(256)) * 400, b"big", bytes(range(256)) * 400),  # beyond one page of copy buffer
])
def test_round_trip(store, key, value, stored_key, stored_value):
    store[key] = value
    assert store[stored_key] == stored_value
    assert store.get(stored_key) == stored_value
    assert stored_key in store
    assert list(store) == [(stored_key, stored_value)]


def test_missing_key(store):
    assert store.get(b"nope") is None
    assert store.get(b"nope", 7) == 7
    assert b"nope" not in store
    with pytest.raises(KeyError):
        store[b"nope"]
    with pytest.raises(KeyError):
        del store[b"nope"]
    assert store.get_uid(b"nope") is None


def test_setitem_replaces_every_entry_and_put_adds(store):
    store.put(b"k", b"one")
    store.put(b"k", b"two")
    assert len(store) == 2
    assert sorted(v for _, v in store) == [b"one", b"two"]
    store[b"k"] = b"three"
    assert len(store) == 1
    assert store[b"k"] == b"three"
    store.put(b"k", b"four")
    del store[b"k"]  # every entry
    assert b"k" not in store and len(store) == 0


def test_put_if_absent_stores_once(store):
    assert store.put_if_absent(b"k", b"first") is True
    assert store.put_if_absent(b"k", b"second") is False
    assert store[b"k"] == b"first" and len(store) == 1


def test_full_row_raises_and_leaves_the_store_usable(store):
    # Sixteen entries of one key fill its row, and no split can part them.
    for i in range(16):
        store.put(b"same", b"%d" % i)
    with pytest.raises(RuntimeError, match="row is full"):
        store.put(b"same", b"17th")
    assert len(store) == 16
    store[b"same"] = b"one"
    assert list(store) == [(b"same", b"one")]


# ---- counters ------------------------------------------------------------------------

def test_counter_created_summed_and_deleted_at_zero(store):
    assert store.add(b"c", 5) == 5
    assert store.add(b"c", -7) == -2
    assert struct.unpack("<q", store[b"c"]) == (-2,)
    assert store.add(b"c", 2) == 0
    assert b"c" not in store
    assert store.add(b"z", 0) == 0  # an add of 0 creates the key
    assert store[b"z"] == bytes(8)


def test_counter_on_a_short_value_raises(store):
    store[b"short"] = b"abc"
    with pytest.raises(ValueError, match="shorter than a counter"):
        store.add(b"short", 1)
    assert store[b"short"] == b"abc"


def test_counter_is_exact_with_threads(store):
    store.add(b"hits", 0)
    big = bytes(range(256)) * 64  # larger than a new thread's copy buffer
    store[b"big"] = big
    per_thread, threads = 2000, 8
    wrong = []

    def work():
        for i in range(per_thread):
            store.add(b"hits", 1)
            if i % 100 == 0 and store[b"big"] != big:
                wrong.append(i)

    ts = [threading.Thread(target=work) for _ in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert store.add(b"hits", 0) == per_thread * threads
    assert wrong == []


# ---- ids -----------------------------------------------------------------------------

def test_ids(store):
    uid = store.put(b"k", b"v")
    assert store.get_uid(b"k") == uid
    assert store.by_uid(uid) == (b"k", b"v")
    del store[b"k"]
    assert store.by_uid(uid) is None


def test_uid_none_is_refused(store):
    # The library takes this id as "the key hashed last" and would act on it.
    store[b"k"] = b"v"
    with pytest.raises(ValueError):
        store.by_uid(zelstore.UID_NONE)


@pytest.mark.parametrize("ttl, deleted", [(0, True), (0x64636261, True), (0x64636262, False)])
def test_delete_if(store, ttl, deleted):
    store[b"k"] = b"abcdef"  # starts with the little-endian uint32 0x64636261
    assert store.delete_if(b"k", ttl) is deleted
    assert (b"k" in store) is not deleted


def test_delete_if_on_a_missing_key_leaves_no_condition_behind(store):
    store[b"other"] = b"zzzz"
    assert store.delete_if(b"missing", 0x61616161) is False
    del store[b"other"]
    assert b"other" not in store


# ---- iteration and statistics ----------------------------------------------------------

def test_iteration_sees_every_key_once(store):
    want = {b"key-%010u" % i: struct.pack("<Q", i) for i in range(20000)}
    for k, v in want.items():
        store.put(k, v)
    for i in range(0, 20000, 3):
        del store[b"key-%010u" % i]
        del want[b"key-%010u" % i]
    pairs = list(store)
    assert len(pairs) == len(want) == len(store)
    assert dict(pairs) == want


def test_stats(store):
    store[b"a"] = b"1"
    store[b"b"] = b"22"
    del store[b"a"]
    st = store.stats()
    assert st["keys"] == 1 == len(store)
    assert st["tabs"] == 256
    assert st["bytes_live"] == 1 + 8 + 1 + 2
    assert st["garbage_mapped"] in (0, 1 + 8 + 1 + 1)  # 0 once compacted


# ---- views ---------------------------------------------------------------------------

def test_view_reads_and_writes_the_stored_bytes(store):
    store[b"k"] = b"hello"
    with store.view(b"k") as v:
        assert v.readonly is False and v.nbytes == 5
        assert bytes(v) == b"hello"
        v[0:1] = b"j"
    assert store[b"k"] == b"jello"
    with pytest.raises(KeyError):
        store.view(b"missing")


def test_view_keeps_the_store_attached(store_dir):
    s = zelstore.Store(store_dir, "kept")
    s[b"k"] = b"still here"
    v = s.view(b"k")
    del s
    gc.collect()
    assert bytes(v) == b"still here"
    v.release()


# ---- arguments the module checks --------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda s: s.__setitem__(1, b"v"),
    lambda s: s.__setitem__(b"k", None),
    lambda s: s.get(3.5),
    lambda s: s.put(b"k", [1, 2]),
    lambda s: s.add(object(), 1),
])
def test_wrong_types_raise_type_error(store, call):
    with pytest.raises(TypeError):
        call(store)


@pytest.mark.parametrize("name, error", [
    ("", ValueError),
    ("a/b", ValueError),
    ("nul\0", ValueError),
    ("n" * 120, ValueError),
])
def test_bad_names(store_dir, name, error):
    with pytest.raises(error):
        zelstore.Store(store_dir, name)


def test_missing_directory_and_store(store_dir):
    with pytest.raises(FileNotFoundError):
        zelstore.Store(os.path.join(store_dir, "absent"), "s")
    with pytest.raises(FileNotFoundError):
        zelstore.Store(store_dir, "absent", create=False)
    assert zelstore.Store.open_existing(store_dir, "absent") is None
    assert os.listdir(store_dir) == []


def test_delete_on_exit_without_monitor_raises(store_dir, monkeypatch):
    monkeypatch.setenv("PATH", "/nonexistent")
    with pytest.raises(FileNotFoundError, match="zel.monitor"):
        zelstore.Store(store_dir, "s", delete_on_exit=True)
    with pytest.raises(ValueError, match="create"):
        zelstore.Store(store_dir, "s", create=False, delete_on_exit=True)


# ---- detaching -------------------------------------------------------------------------

def test_context_manager_detaches_and_the_store_stays(store_dir):
    with zelstore.Store(store_dir, "cm") as s:
        s[b"k"] = b"v"
        assert not s.closed
    assert s.closed
    for call in (lambda: s[b"k"], lambda: s.put(b"k", b"v"), lambda: len(s), lambda: list(s),
                 lambda: s.view(b"k"), lambda: s.queues(3, 4, 16, 1), lambda: s.stats()):
        with pytest.raises(ValueError, match="detached"):
            call()
    s.close()  # again: nothing
    again = zelstore.Store.open_existing(store_dir, "cm")
    assert again[b"k"] == b"v"
    again.close()


def test_close_refused_while_a_view_exists(store):
    store[b"k"] = b"v"
    v = store.view(b"k")
    with pytest.raises(BufferError):
        store.close()
    assert store[b"k"] == b"v"
    v.release()
    store.close()
    assert store.closed


def test_delete_removes_the_directory(store_dir):
    s = zelstore.Store(store_dir, "gone")
    s[b"k"] = b"v"
    assert "gone.zel" in s.delete()
    assert s.closed
    assert zelstore.Store.open_existing(store_dir, "gone") is None


def test_inherited_store_object_is_refused_after_fork(store):
    store[b"k"] = b"v"
    pid = os.fork()
    if pid == 0:
        try:
            store[b"k"]
            os._exit(1)
        except RuntimeError:
            os._exit(0)
        except BaseException:
            os._exit(2)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert store[b"k"] == b"v"


# ---- the mapping surface ----------------------------------------------------------------

def test_mapping_methods(store):
    store.update({b"a": b"1"}, b=b"2")
    store.update([(b"c", b"3")])
    assert sorted(store.keys()) == [b"a", b"b", b"c"]
    assert sorted(store.values()) == [b"1", b"2", b"3"]
    assert sorted(store.items()) == [(b"a", b"1"), (b"b", b"2"), (b"c", b"3")]
    assert store.setdefault(b"a", b"other") == b"1"
    assert store.setdefault(b"d", b"4") == b"4"
    assert store.pop(b"d") == b"4" and b"d" not in store
    assert store.pop(b"d", None) is None
    with pytest.raises(KeyError):
        store.pop(b"d")
    store.put(b"a", b"again")  # a second entry of a
    assert store.pop(b"a") in (b"1", b"again") and b"a" not in store


def test_len_counts_entries_and_key_count_counts_keys(store):
    store.put(b"k", b"one")
    store.put(b"k", b"two")
    store.queues(3, 4, 16, 1)  # the store's own keys
    assert store.key_count() == 1
    assert len(store) > 2


def test_counters_and_repr(store):
    assert store.counter(b"n") == 0
    total = store.add(b"n", 41)
    assert type(total) is int and store.add(b"n", 1) == 42 == store.counter(b"n")
    store[b"short"] = b"x"
    with pytest.raises(ValueError, match="shorter than a counter"):
        store.counter(b"short")
    assert repr(store) == f"<zelstore.Store {store.path!r} 'test'>"
    assert zelstore.__version__.count(".") == 2


def test_stats_have_the_names_and_figures_of_the_tool(store):
    store[b"a"] = b"1"
    store[b"b"] = b"22"
    del store[b"a"]
    tool = shutil.which("zel")
    if tool is None:
        pytest.skip("the zel tool is not on PATH")
    done = subprocess.run([tool, "stat", store.path, "test", "--json"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    want = json.loads(done.stdout)
    st = store.stats()
    assert list(st)[:len(want)] == list(want)
    for name in ("store", "keys", "tabs", "bytes_live", "bytes_garbage", "file_bytes"):
        assert st[name] == want[name], name
