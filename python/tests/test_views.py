"""Views that cannot lie: a view kept while other keys grow, compact and
split its tab shows its key's value, or raises once the key is gone."""

import os
import struct

import pytest

import zelstore

WIN_BYTES = 4172          # one window record of the header file
TABS_USED_AT = 4104       # its tabs_used field


def tabs_used(store_dir, name, win):
    with open(os.path.join(store_dir, f"{name}.zel", f"{name}.zel"), "rb") as f:
        f.seek(win * WIN_BYTES + TABS_USED_AT)
        return struct.unpack("<I", f.read(4))[0]


def test_view_follows_its_key_through_a_million_puts_and_a_split(store_dir):
    with zelstore.Store(store_dir, "v") as s:
        value = b"the viewed value"
        s[b"viewed"] = value
        win = s.get_uid(b"viewed") & 0xFF
        v = s.view(b"viewed")
        puts = 0
        # One key in three is deleted again, so tabs compact as well as grow,
        # until the tab of the view's window has split.
        while puts < 1_000_000 or tabs_used(store_dir, "v", win) == 1:
            assert puts < 8_000_000, "the view's tab never split"
            key = b"k%09d" % puts
            s.put(key, key)
            puts += 1
            if puts % 3 == 0:
                del s[key]
            if puts % 100_000 == 0:
                assert bytes(v) == value
        assert tabs_used(store_dir, "v", win) > 1
        assert bytes(v) == value and len(v) == len(value) and v[4:10] == b"viewed"
        v[0:3] = b"THE"
        assert s[b"viewed"] == b"THE viewed value"
        del s[b"viewed"]
        for access in (lambda: bytes(v), lambda: len(v), lambda: v[0], lambda: v.__setitem__(0, 65)):
            with pytest.raises(zelstore.StaleViewError):
                access()
        v.release()


def test_view_of_a_key_stored_again_shows_the_new_value_or_raises(store):
    store[b"k"] = b"first"
    v = store.view(b"k")
    store[b"k"] = b"second!"  # a replace keeps the key's id
    assert bytes(v) == b"second!"
    with pytest.raises(IndexError):
        v[7] = 1  # past the value's end
    with pytest.raises(ValueError):
        v[5:8] = b"xyz"  # the slice is cut to the value, as a memoryview's is
    del store[b"k"]
    store[b"other"] = b"another record"
    with pytest.raises(KeyError):
        bytes(v)
    v.release()
    with pytest.raises(ValueError, match="released"):
        bytes(v)
    store.close()  # no view holds it any more
