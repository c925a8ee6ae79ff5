// zelstore: the store from Python.
//
// Every call that can wait on a lock (a window lock, the queue lock, the
// shared log's lock) runs with the GIL released, so other Python threads and
// other processes go on meanwhile. The library's results come back in
// per-thread call registers: each of them is read in the same released
// section as the call that wrote it, into C++ memory, before the GIL is taken
// again. Checks that the library would turn into the end of the process
// (a detached or foreign handle, a bad argument) are made here first and
// raise ordinary Python exceptions instead; attaching, deleting and the
// queues' set-up go through the library's calls that return their errors,
// which become the module's exceptions (zelstore.Error and its kinds).
#include <pybind11/pybind11.h>
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <pthread.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "zel.h"

namespace py = pybind11;

namespace {

constexpr uint32_t kLenLen = 4; // length fields of a record; the module never sets fixed lengths

// ---- errors -----------------------------------------------------------------------

// The exception classes by name, made when the module is imported (see
// kErrorClasses); never released, as the module is never unloaded.
py::dict *g_errors;

// Raises the exception of a failed _err call; `kind` names the class for the
// library's own codes when the call has one of its own (QueueError for the
// queue calls). The message is read here, in the thread that made the call.
[[noreturn]] void raise_err(int rc, const char *kind = nullptr)
{
    std::string message = zel_error();
    const char *cls = nullptr;
    switch (rc) {
    case ENOENT: cls = "StoreNotFoundError"; break;
    case EACCES:
    case EPERM: cls = "StorePermissionError"; break;
    case ENOTDIR: cls = "StoreNotADirectoryError"; break;
    case ZEL_ERR_NOT_A_STORE: cls = "NotAStoreError"; break;
    case ZEL_ERR_DAMAGED: cls = "DamagedStoreError"; break;
    default: cls = kind ? kind : rc > 0 ? "StoreOSError" : "Error"; break;
    }
    py::object type = (*g_errors)[cls];
    py::object exc = PyObject_IsSubclass(type.ptr(), PyExc_OSError) == 1 ? type(rc, message) : type(message);
    PyErr_SetObject(type.ptr(), exc.ptr());
    throw py::error_already_set();
}

const char *const kErrorClasses = R"(
class Error(Exception):
    """Base of the errors the store's library returns (the message is the library's own line)."""

class NotAStoreError(Error):
    """The directory holds no store: its header file is missing, not a regular file or not its size."""

class DamagedStoreError(Error):
    """The store holds what no store writes: damaged, or a file of another kind."""

class StaleViewError(Error, KeyError):
    """The key of a view is no longer stored (deleted, or its id names another key now)."""

    def __str__(self):
        return Exception.__str__(self)

class QueueError(Error, RuntimeError):
    """A queue set-up, attachment or naming the library refused."""

class StoreOSError(Error, OSError):
    """A system call of attaching or deleting failed; errno tells which."""

class StoreNotFoundError(StoreOSError, FileNotFoundError):
    """ENOENT: a missing directory, store or program (zel.monitor)."""

class StorePermissionError(StoreOSError, PermissionError):
    """EACCES or EPERM: a directory this process may not write, a store of another user."""

class StoreNotADirectoryError(StoreOSError, NotADirectoryError):
    """ENOTDIR: a file where a directory of the path belongs."""
)";

// ---- bytes borrowed from Python arguments -----------------------------------------

// The bytes of a key or value argument for the length of one call: a bytes
// object or a str (as UTF-8) is used in place; any other bytes-like object is
// read through the buffer protocol, and copied when it is a key, because
// another thread could change it while the GIL is released and a key must
// stay unchanged from its hashing to the end of the call.
class Bytes {
  public:
    Bytes(py::handle obj, const char *what, bool copy_buffers)
    {
        PyObject *o = obj.ptr();
        Py_ssize_t n = 0;
        if (PyBytes_Check(o)) {
            char *p = nullptr;
            PyBytes_AsStringAndSize(o, &p, &n);
            data_ = p;
        } else if (PyUnicode_Check(o)) {
            data_ = PyUnicode_AsUTF8AndSize(o, &n);
            if (data_ == nullptr)
                throw py::error_already_set();
        } else if (PyObject_CheckBuffer(o)) {
            if (PyObject_GetBuffer(o, &buf_, PyBUF_C_CONTIGUOUS) != 0)
                throw py::error_already_set();
            has_buf_ = true;
            data_ = static_cast<const char *>(buf_.buf);
            n = buf_.len;
            if (copy_buffers) {
                copy_.assign(data_, size_t(n));
                data_ = copy_.data();
            }
        } else {
            throw py::type_error(std::string(what) + " must be bytes, str or a bytes-like object, not " +
                                 std::string(py::str(obj.get_type().attr("__name__"))));
        }
        if (size_t(n) > UINT32_MAX)
            throw py::value_error(std::string(what) + " is longer than 4 GiB - 1 bytes");
        len_ = uint32_t(n);
    }
    ~Bytes()
    {
        if (has_buf_)
            PyBuffer_Release(&buf_);
    }
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;

    const char *data() const { return data_; }
    uint32_t size() const { return len_; }

  private:
    const char *data_ = nullptr;
    uint32_t len_ = 0;
    Py_buffer buf_{};
    bool has_buf_ = false;
    std::string copy_;
};

struct Key : Bytes {
    explicit Key(py::handle obj) : Bytes(obj, "key", true) {}
    void hash() const { zel_make_hash(data(), size()); }
};

struct Value : Bytes {
    explicit Value(py::handle obj) : Bytes(obj, "value", false) {}
};

// ---- store calls, run without the GIL --------------------------------------------

// Deletes every entry of the current key; returns how many there were.
uint32_t delete_all(ZEL *zel)
{
    uint32_t n = 0;
    zel_ttl = 0;
    while (zel_del_key_val(zel) == ZEL_RET_FOUND)
        n++;
    return n;
}

// Stores the current key exactly once, with this value, in one hold of the
// window lock; returns its id or ZEL_UID_NONE when the key's row cannot take it.
uint32_t replace_key_val(ZEL *zel, const char *val, uint32_t val_len)
{
    zel_set_key_val(zel, val, val_len);
    return zel_uid;
}

// Copies the current key's value; nullopt when the key is missing.
std::optional<std::string> copy_val(ZEL *zel)
{
    if (zel_get_key_val_copy(zel) != ZEL_RET_FOUND)
        return std::nullopt;
    return std::string(zel_val, zel_val_len);
}

// The value of a reserved key that holds one uint32, or nullopt.
std::optional<uint32_t> u32_of(ZEL *zel, const char *key)
{
    zel_make_hash(key, uint32_t(strlen(key)));
    auto v = copy_val(zel);
    if (!v || v->size() != sizeof(uint32_t))
        return std::nullopt;
    uint32_t u;
    memcpy(&u, v->data(), sizeof u);
    return u;
}

bool has_key(ZEL *zel, const char *key)
{
    zel_make_hash(key, uint32_t(strlen(key)));
    return zel_get_key_val_addr(zel) == ZEL_RET_FOUND;
}

struct Record {
    std::string key, val;
};

// The live records of the tab copy in zel_tab; false when a ref points
// outside the copy.
bool tab_records(std::vector<Record> &out)
{
    const char *base = reinterpret_cast<const char *>(zel_tab);
    uint64_t len = zel_tab_len;
    auto u32_at = [&](uint64_t at) {
        uint32_t v;
        memcpy(&v, base + at, sizeof v);
        return v;
    };
    for (const ZEL_ROW_MMAP &row : zel_tab->row)
        for (const ZEL_REF_MMAP &ref : row.ref) {
            if (ref.pos == 0)
                continue;
            uint64_t key_at = uint64_t(ref.pos) + 1 + kLenLen;
            if (key_at > len)
                return false;
            uint64_t val_len_at = key_at + u32_at(key_at - kLenLen);
            if (val_len_at + kLenLen > len)
                return false;
            uint64_t val_at = val_len_at + kLenLen, val_end = val_at + u32_at(val_len_at);
            if (val_end > len)
                return false;
            out.push_back({std::string(base + key_at, val_len_at - key_at),
                           std::string(base + val_at, val_end - val_at)});
        }
    return true;
}

// ---- names -------------------------------------------------------------------------

// The library formats its file names and its removal command into 256-byte
// buffers and ends the process when they do not fit; the longest of them
// holds the path twice and the name twice.
void check_names(const std::string &path, const std::string &name)
{
    if (name.empty())
        throw py::value_error("name must not be empty");
    if (path.empty())
        throw py::value_error("path must not be empty");
    if (name.find('/') != std::string::npos)
        throw py::value_error("name must not contain '/'");
    if (path.find('\0') != std::string::npos || name.find('\0') != std::string::npos)
        throw py::value_error("path and name must not contain NUL characters");
    if (2 * (path.size() + name.size()) + 64 > 255)
        throw py::value_error("path and name are too long for the store's file names");
}

// ---- the store ---------------------------------------------------------------------

// This process's id, kept current across fork: a getpid() per call would be
// a system call per store operation.
pid_t this_pid;

void note_pid() { this_pid = getpid(); }

class Store {
  public:
    explicit Store(ZEL *zel, std::string path, std::string name)
        : zel_(zel), pid_(this_pid), path_(std::move(path)), name_(std::move(name))
    {
    }
    ~Store()
    {
        // A copy inherited through fork belongs to the parent: detaching it
        // here would stop the parent's log writer.
        if (zel_ != nullptr && this_pid == pid_)
            zel_detach(zel_);
    }
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Runs f(zel) without the GIL; raises when the store is detached or was
    // opened by another process. Detaching waits for calls in flight.
    template <class F> auto run(F &&f)
    {
        check_usable();
        py::gil_scoped_release nogil;
        std::shared_lock<std::shared_mutex> in_use(use_);
        if (zel_ == nullptr)
            throw py::value_error("the store is detached");
        return f(zel_);
    }

    void check_usable() const
    {
        if (zel_ == nullptr)
            throw py::value_error("the store is detached");
        if (this_pid != pid_)
            throw std::runtime_error("the store was opened by process " + std::to_string(pid_) +
                                     "; open it again in this process");
    }

    // Detaches; refused while memoryviews of the store's bytes are alive,
    // since detaching unmaps them.
    void close()
    {
        if (zel_ == nullptr)
            return;
        check_usable();
        if (long n = exports_.load())
            throw py::buffer_error("cannot detach: " + std::to_string(n) +
                                   " memoryview(s) of the store's bytes still exist; release them first");
        int rc = 0;
        {
            py::gil_scoped_release nogil;
            std::unique_lock<std::shared_mutex> alone(use_);
            if (zel_ != nullptr)
                rc = zel_detach_err(zel_);
            zel_ = nullptr;
        }
        if (rc != 0)
            raise_err(rc);
    }

    std::string remove()
    {
        check_usable();
        if (long n = exports_.load())
            throw py::buffer_error("cannot delete: " + std::to_string(n) + " memoryview(s) still exist");
        char *report = nullptr;
        int rc;
        {
            py::gil_scoped_release nogil;
            std::unique_lock<std::shared_mutex> alone(use_);
            rc = zel_del_err(zel_, &report);
            if (rc != EACCES) // EACCES: nothing done, still attached
                zel_ = nullptr;
        }
        if (rc != 0)
            raise_err(rc);
        return report;
    }

    bool closed() const { return zel_ == nullptr; }
    const std::string &path() const { return path_; }
    const std::string &name() const { return name_; }

    void exported(long d) { exports_ += d; }

    bool queues_taken = false;

  private:
    ZEL *zel_;
    pid_t pid_;
    std::string path_, name_;
    std::shared_mutex use_;
    std::atomic<long> exports_{0};
};

// Bytes inside the store's mappings, handed to Python as a memoryview. The
// object keeps its store alive and counted, so the store is not detached
// under a view.
class Mapped {
  public:
    Mapped(py::object store, char *p, uint32_t n) : store_(std::move(store)), p_(p), n_(n)
    {
        store_.cast<Store &>().exported(1);
    }
    ~Mapped() { store_.cast<Store &>().exported(-1); }
    Mapped(const Mapped &) = delete;
    Mapped &operator=(const Mapped &) = delete;

    py::buffer_info info() const { return py::buffer_info(p_, 1, "B", 1, {py::ssize_t(n_)}, {py::ssize_t(1)}, false); }

    static py::memoryview view(py::object store, char *p, uint32_t n)
    {
        py::object m = py::cast(new Mapped(std::move(store), p, n), py::return_value_policy::take_ownership);
        return py::memoryview(m);
    }

  private:
    py::object store_;
    char *p_;
    uint32_t n_;
};

Store &as_store(py::handle self) { return self.cast<Store &>(); }

[[noreturn]] void raise_not_found(const std::string &what)
{
    py::object type = (*g_errors)["StoreNotFoundError"];
    PyErr_SetObject(type.ptr(), type(ENOENT, what).ptr());
    throw py::error_already_set();
}

// A new store object, or null when create is false and there is no store.
std::unique_ptr<Store> open_store(const std::string &path, const std::string &name, bool create, bool delete_on_exit)
{
    check_names(path, name);
    if (delete_on_exit && !create)
        throw py::value_error("delete_on_exit needs create=True");
    ZEL *zel = nullptr;
    int rc;
    {
        py::gil_scoped_release nogil;
        rc = create ? zel_attach_err(path.c_str(), name.c_str(), delete_on_exit, &zel)
                    : zel_attach_existing_err(path.c_str(), name.c_str(), &zel);
    }
    if (rc == ENOENT && !create)
        return nullptr;
    if (rc != 0)
        raise_err(rc);
    return std::make_unique<Store>(zel, path, name);
}

void check_uid(uint32_t uid)
{
    if (uid == ZEL_UID_NONE)
        throw py::value_error("0xFFFFFFFF is no key's id");
}

// ---- key operations ----------------------------------------------------------------

[[noreturn]] void raise_row_full() { throw std::runtime_error("the store cannot take this key: its row is full"); }

// Adds the current key as a new entry; returns its id.
uint32_t put_key_val(ZEL *zel, const char *val, uint32_t val_len)
{
    zel_put_key_val(zel, val, val_len);
    return zel_uid;
}

// Stores key and value with how (a put or a replace); returns the entry's id.
uint32_t store_value(Store &s, py::handle key, py::handle value, uint32_t (*how)(ZEL *, const char *, uint32_t))
{
    Key k(key);
    Value v(value);
    uint32_t uid = s.run([&](ZEL *zel) {
        k.hash();
        return how(zel, v.data(), v.size());
    });
    if (uid == ZEL_UID_NONE)
        raise_row_full();
    return uid;
}

void set_item(Store &s, py::handle key, py::handle value) { store_value(s, key, value, replace_key_val); }

uint32_t put(Store &s, py::handle key, py::handle value) { return store_value(s, key, value, put_key_val); }

// Stores key and value only when the key is missing; true when it stored them.
bool put_if_absent(Store &s, py::handle key, py::handle value)
{
    Key k(key);
    Value v(value);
    auto [result, uid] = s.run([&](ZEL *zel) {
        k.hash();
        uint32_t r = zel_put_key_val_if_absent(zel, v.data(), v.size());
        return std::make_pair(r, zel_uid);
    });
    if (result == ZEL_RET_PUT && uid == ZEL_UID_NONE)
        raise_row_full();
    return result == ZEL_RET_PUT;
}

std::optional<std::string> lookup(Store &s, py::handle key)
{
    Key k(key);
    return s.run([&](ZEL *zel) {
        k.hash();
        return copy_val(zel);
    });
}

py::bytes get_item(Store &s, py::handle key)
{
    auto v = lookup(s, key);
    if (!v)
        throw py::key_error(py::repr(key));
    return py::bytes(*v);
}

py::object get(Store &s, py::handle key, py::object dflt)
{
    auto v = lookup(s, key);
    return v ? py::object(py::bytes(*v)) : dflt;
}

void del_item(Store &s, py::handle key)
{
    Key k(key);
    uint32_t n = s.run([&](ZEL *zel) {
        k.hash();
        return delete_all(zel);
    });
    if (n == 0)
        throw py::key_error(py::repr(key));
}

bool contains(Store &s, py::handle key)
{
    Key k(key);
    return s.run([&](ZEL *zel) {
        k.hash();
        return zel_get_key_val_addr(zel) == ZEL_RET_FOUND;
    });
}

long add(Store &s, py::handle key, long n)
{
    Key k(key);
    auto [r, sum] = s.run([&](ZEL *zel) {
        k.hash();
        uint32_t r = zel_add_key_val(zel, n);
        return std::pair(r, zel_val_long);
    });
    if (r == ZEL_RET_VAL_TOO_SHORT)
        throw py::value_error("the value of " + std::string(py::repr(key)) + " is shorter than a counter (" +
                              std::to_string(sizeof(long)) + " bytes)");
    if (r != ZEL_RET_FOUND)
        raise_row_full();
    return sum;
}

std::optional<uint32_t> get_uid(Store &s, py::handle key)
{
    Key k(key);
    return s.run([&](ZEL *zel) -> std::optional<uint32_t> {
        k.hash();
        if (zel_get_key_val_addr(zel) != ZEL_RET_FOUND)
            return std::nullopt;
        return zel_uid;
    });
}

// The key and the value of an id. They come from two lookups; the key is read
// again after the value, so that both belong to the same entry.
std::optional<std::pair<py::bytes, py::bytes>> by_uid(Store &s, uint32_t uid)
{
    check_uid(uid);
    auto rec = s.run([&](ZEL *zel) -> std::optional<Record> {
        for (;;) {
            if (zel_get_uid_key_copy(zel, uid) != ZEL_RET_FOUND)
                return std::nullopt;
            Record r{std::string(zel_key, zel_key_len), {}};
            if (zel_get_uid_val_copy(zel, uid) != ZEL_RET_FOUND)
                return std::nullopt;
            r.val.assign(zel_val, zel_val_len);
            if (zel_get_uid_key_copy(zel, uid) == ZEL_RET_FOUND && r.key == std::string_view(zel_key, zel_key_len))
                return r;
        }
    });
    if (!rec)
        return std::nullopt;
    return std::pair(py::bytes(rec->key), py::bytes(rec->val));
}

bool delete_if(Store &s, py::handle key, uint32_t ttl)
{
    Key k(key);
    return s.run([&](ZEL *zel) {
        k.hash();
        zel_ttl = ttl;
        uint32_t r = zel_del_key_val(zel);
        zel_ttl = 0; // a delete that finds no key leaves it armed for the next one
        return r == ZEL_RET_FOUND;
    });
}

// The names and order of `zel stat --json`, for the same figures.
const std::pair<const char *, uint64_t ZEL_STATS::*> kStatsFields[] = {
    {"keys", &ZEL_STATS::keys},
    {"tabs", &ZEL_STATS::tabs},
    {"bytes_live", &ZEL_STATS::bytes_live},
    {"bytes_garbage", &ZEL_STATS::bytes_garbage},
    {"file_bytes", &ZEL_STATS::bytes_files},
    {"splits", &ZEL_STATS::tabs_parted},
    {"compactions", &ZEL_STATS::tabs_shrunk},
    {"mappings", &ZEL_STATS::tabs_mmaps},
    {"remaps", &ZEL_STATS::tabs_mremaps},
    {"keylen_misses", &ZEL_STATS::keylen_misses},
    {"memcmp_misses", &ZEL_STATS::memcmp_misses},
};
constexpr uint64_t kHeaderBytes = 1069056; // the header file, counted in file_bytes as the tool does

// The counters of all windows; takes each window's lock in turn.
ZEL_STATS all_stats(ZEL *zel)
{
    ZEL_STATS st{};
    zel_get_stats(zel, ZEL_WINS, &st);
    return st;
}

py::dict stats(Store &s)
{
    auto [st, garbage] = s.run([&](ZEL *zel) { return std::pair(all_stats(zel), zel_debug_get_garbage(zel)); });
    py::dict d;
    d["store"] = s.path() + "/" + s.name() + ".zel";
    for (auto &[name, field] : kStatsFields)
        d[name] = st.*field;
    d["file_bytes"] = st.bytes_files + kHeaderBytes;
    d["garbage_mapped"] = garbage;
    return d;
}

uint64_t length(Store &s)
{
    return s.run([&](ZEL *zel) { return all_stats(zel).keys; });
}

// ---- the mapping surface -------------------------------------------------------------

// The value, and every entry of the key deleted; default (or KeyError) when
// missing. Two holds of the window lock: another process may store the key
// again in between, and that new value stays.
py::object pop(Store &s, py::handle key, py::object dflt, bool has_default)
{
    Key k(key);
    auto v = s.run([&](ZEL *zel) -> std::optional<std::string> {
        k.hash();
        auto v = copy_val(zel);
        if (v) {
            k.hash();
            delete_all(zel);
        }
        return v;
    });
    if (v)
        return py::bytes(*v);
    if (!has_default)
        throw py::key_error(py::repr(key));
    return dflt;
}

// Stores default when the key is missing (one hold of the lock), then returns
// the value stored.
py::bytes setdefault(Store &s, py::handle key, py::handle dflt)
{
    put_if_absent(s, key, dflt);
    return get_item(s, key);
}

// dict.update(): a mapping (its keys()), or pairs, then keyword arguments.
void update(Store &s, py::object other, py::kwargs kw)
{
    if (!other.is_none()) {
        if (py::hasattr(other, "keys")) {
            for (py::handle k : other.attr("keys")())
                set_item(s, k, other[k]);
        } else {
            for (py::handle pair : other) {
                py::tuple kv = py::reinterpret_borrow<py::object>(pair).cast<py::tuple>();
                if (kv.size() != 2)
                    throw py::value_error("update() takes pairs of key and value");
                set_item(s, kv[0], kv[1]);
            }
        }
    }
    for (auto [k, v] : kw)
        set_item(s, k, v);
}

// The counter's value (the signed 64-bit number at the start of the value);
// 0 for a missing key, as a counter at 0 is deleted.
long counter(Store &s, py::handle key)
{
    auto v = lookup(s, key);
    if (!v)
        return 0;
    if (v->size() < sizeof(long))
        throw py::value_error("the value of " + std::string(py::repr(key)) + " is shorter than a counter (" +
                              std::to_string(sizeof(long)) + " bytes)");
    long n;
    memcpy(&n, v->data(), sizeof n);
    return n;
}

std::string repr(const Store &s)
{
    return "<zelstore.Store " + std::string(py::repr(py::str(s.path()))) + " " +
           std::string(py::repr(py::str(s.name()))) + (s.closed() ? " closed>" : ">");
}

// ---- views ---------------------------------------------------------------------

// What one access of a view does, for the update callback that runs under the
// record's window lock. The callback first checks that the id still names the
// key of the view: the key's bytes stand right before the value's length
// field, from zel_key_addr on.
struct ViewAccess {
    const std::string *key;
    uint64_t off = 0; // write: where, and what (src, n)
    const char *src = nullptr;
    uint64_t n = 0;
    std::string *out = nullptr; // read: the whole value; else only its length
    uint32_t len = 0;
};
thread_local ViewAccess *tl_view_access;

constexpr uint32_t kViewOtherKey = 2;   // the id names another key now
constexpr uint32_t kViewOutOfRange = 4; // the write reaches past the value

uint32_t view_callback(const char *val, uint32_t val_len)
{
    ViewAccess &a = *tl_view_access;
    const char *key = static_cast<const char *>(zel_key_addr);
    if (size_t(val - kLenLen - key) != a.key->size() || memcmp(key, a.key->data(), a.key->size()) != 0)
        return kViewOtherKey;
    a.len = val_len;
    if (a.src != nullptr) {
        if (a.off + a.n > val_len)
            return kViewOutOfRange;
        memcpy(const_cast<char *>(val) + a.off, a.src, a.n);
    } else if (a.out != nullptr) {
        a.out->assign(val, val_len);
    }
    return 0;
}

// A value seen through its key's id. Every access finds the record again
// under its window lock, checks that it is still the key's, and reads or
// writes the bytes there and then: the view never shows another record's
// bytes and never touches memory the store has moved or unmapped, whatever
// other keys do to the tab meanwhile (growth, compaction, splitting). Cost:
// one lookup by id per access. Once the key is deleted, StaleViewError.
class View {
  public:
    View(py::object store, std::string key, uint32_t uid) : store_(std::move(store)), key_(std::move(key)), uid_(uid)
    {
        as_store(store_).exported(1);
    }
    ~View() { release(); }
    View(const View &) = delete;
    View &operator=(const View &) = delete;

    void release()
    {
        if (released_)
            return;
        released_ = true;
        as_store(store_).exported(-1);
    }
    bool released() const { return released_; }

    std::string read()
    {
        std::string out;
        ViewAccess a{&key_};
        a.out = &out;
        access(a);
        return out;
    }
    uint32_t length()
    {
        ViewAccess a{&key_};
        access(a);
        return a.len;
    }
    void write(uint64_t off, const char *src, uint64_t n)
    {
        ViewAccess a{&key_};
        a.off = off;
        a.src = src;
        a.n = n;
        if (access(a) == kViewOutOfRange)
            throw py::index_error("the write reaches past the value's " + std::to_string(a.len) + " bytes");
    }

  private:
    uint32_t access(ViewAccess &a)
    {
        if (released_)
            throw py::value_error("operation forbidden on released view");
        uint32_t r = as_store(store_).run([&](ZEL *zel) {
            tl_view_access = &a;
            zel_upd_callback_set(view_callback);
            uint32_t r = zel_upd_uid_val(zel, uid_);
            zel_upd_callback_set(nullptr);
            return r;
        });
        if (r == ZEL_RET_NOT_FOUND || r == (kViewOtherKey | 1)) {
            py::object type = (*g_errors)["StaleViewError"];
            PyErr_SetObject(
                type.ptr(),
                type("the key of this view is no longer stored: " + std::string(py::repr(py::bytes(key_)))).ptr());
            throw py::error_already_set();
        }
        return r & ~1u;
    }

    py::object store_;
    std::string key_;
    uint32_t uid_;
    bool released_ = false;
};

py::object view(py::object self, py::handle key)
{
    Key k(key);
    auto uid = as_store(self).run([&](ZEL *zel) -> std::optional<uint32_t> {
        k.hash();
        if (zel_get_key_val_addr(zel) != ZEL_RET_FOUND)
            return std::nullopt;
        return zel_uid;
    });
    if (!uid)
        throw py::key_error(py::repr(key));
    return py::cast(new View(self, std::string(k.data(), k.size()), *uid), py::return_value_policy::take_ownership);
}

// view[i] = byte, view[a:b] = bytes of the same length (steps of 1), as a
// memoryview takes them.
void view_setitem(View &v, py::object index, py::handle value)
{
    uint64_t len = v.length();
    if (PySlice_Check(index.ptr())) {
        Py_ssize_t start, stop, step;
        if (PySlice_Unpack(index.ptr(), &start, &stop, &step) != 0)
            throw py::error_already_set();
        Py_ssize_t n = PySlice_AdjustIndices(Py_ssize_t(len), &start, &stop, step);
        if (step != 1)
            throw py::value_error("a view takes slices of step 1 only");
        Value bytes(value);
        if (uint64_t(n) != bytes.size())
            throw py::value_error("memoryview assignment: lvalue and rvalue have different structures");
        v.write(uint64_t(start), bytes.data(), bytes.size());
        return;
    }
    Py_ssize_t i = index.cast<Py_ssize_t>();
    if (i < 0)
        i += Py_ssize_t(len);
    if (i < 0 || uint64_t(i) >= len)
        throw py::index_error("index out of bounds on dimension 1");
    int b = value.cast<int>();
    if (b < 0 || b > 255)
        throw py::value_error("memoryview: invalid value for format 'B'");
    char c = char(b);
    v.write(uint64_t(i), &c, 1);
}

// ---- iteration ---------------------------------------------------------------------

// Walks the store one tab copy at a time; each window's lock is held only for
// the copy of one of its tabs.
class Items {
  public:
    enum class What { pairs, keys, values };
    explicit Items(py::object store, What what = What::pairs) : store_(std::move(store)), what_(what) {}

    py::object next()
    {
        // refill() runs without the GIL: a second thread must not enter it.
        if (busy_)
            throw py::value_error("the iterator is in use by another thread");
        while (at_ == batch_.size()) {
            if (done_)
                throw py::stop_iteration();
            busy_ = true;
            try {
                refill();
            } catch (...) {
                busy_ = false;
                throw;
            }
            busy_ = false;
        }
        Record &r = batch_[at_++];
        switch (what_) {
        case What::keys: return py::bytes(r.key);
        case What::values: return py::bytes(r.val);
        case What::pairs: break;
        }
        return py::make_tuple(py::bytes(r.key), py::bytes(r.val));
    }

  private:
    // Copies tabs until one holds records or the walk is back at its start.
    void refill()
    {
        batch_.clear();
        at_ = 0;
        bool ok = as_store(store_).run([&](ZEL *zel) {
            while (batch_.empty() && !done_) {
                zel_tab_copy_iterate(zel, &win_, &tab_);
                if (!tab_records(batch_))
                    return false;
                done_ = win_ == 0 && tab_ == 0;
            }
            return true;
        });
        if (!ok) {
            py::object type = (*g_errors)["DamagedStoreError"];
            PyErr_SetObject(type.ptr(), type("a tab copy holds a record that reaches past its end").ptr());
            throw py::error_already_set();
        }
    }

    py::object store_;
    What what_;
    uint32_t win_ = 0, tab_ = 0;
    bool done_ = false, busy_ = false;
    std::vector<Record> batch_;
    size_t at_ = 0;
};

bool is_reserved(const std::string &key)
{
    static const char *const reserved[] = {"__qs",    "__q_items", "__q_item_size",  "__qids_nolock_max", "__qids",
                                           "__qiids", "__q_lock",  "__q_items_addr", "__q_slots",         "__log"};
    for (const char *r : reserved)
        if (key == r)
            return true;
    return false;
}

// The keys stored, each once, the store's own (queues, log) left out: one
// walk of the whole store, as iteration is.
size_t key_count(py::object self)
{
    std::set<std::string> keys;
    Items walk(self, Items::What::keys);
    for (;;) {
        py::object k;
        try {
            k = walk.next();
        } catch (const py::stop_iteration &) {
            break;
        }
        std::string key = k.cast<std::string>();
        if (!is_reserved(key))
            keys.insert(std::move(key));
    }
    return keys.size();
}

// ---- queues ------------------------------------------------------------------------

struct QueueShape {
    uint32_t qs, items, item_size, batch;
};

// The queues of one store handle. Their batches belong to the handle and are
// not guarded by the library, so one mutex serialises this object's calls.
// Items pulled and not yet pushed back are this object's; pushing any other
// item would link it into two lists.
class Queues {
  public:
    Queues(py::object store, QueueShape shape) : store_(std::move(store)), shape_(shape), held_(shape.items, false) {}

    std::optional<std::pair<py::memoryview, uint32_t>> pull(uint32_t qid)
    {
        check_qid(qid);
        auto [qiid, addr] = as_store(store_).run([&](ZEL *zel) {
            std::lock_guard<std::mutex> one(mutex_);
            uint32_t qiid = zel_q_pull_tail(zel, qid);
            char *addr = zel_qiid_addr;
            if (qiid != ZEL_QIID_NONE)
                held_[qiid] = true;
            return std::pair(qiid, addr);
        });
        if (qiid == ZEL_QIID_NONE)
            return std::nullopt;
        return std::pair(Mapped::view(store_, addr, shape_.item_size), qiid);
    }

    void push(uint32_t qid, uint32_t qiid)
    {
        check_qid(qid);
        if (qiid >= shape_.items)
            throw py::value_error("qiid " + std::to_string(qiid) + " is not below the item count " +
                                  std::to_string(shape_.items));
        bool pushed = as_store(store_).run([&](ZEL *zel) {
            std::lock_guard<std::mutex> one(mutex_);
            if (!held_[qiid])
                return false;
            held_[qiid] = false;
            zel_q_push_head(zel, qid, qiid);
            return true;
        });
        if (!pushed)
            throw py::value_error("item " + std::to_string(qiid) + " is not held here: pull it before pushing it");
    }

    void flush()
    {
        as_store(store_).run([&](ZEL *zel) {
            std::lock_guard<std::mutex> one(mutex_);
            zel_q_flush(zel, ZEL_QIID_NONE);
        });
    }

    const QueueShape &shape() const { return shape_; }

  private:
    void check_qid(uint32_t qid) const
    {
        if (qid >= shape_.qs)
            throw py::value_error("qid " + std::to_string(qid) + " is not below the queue count " +
                                  std::to_string(shape_.qs));
    }

    py::object store_;
    QueueShape shape_;
    std::mutex mutex_;
    std::vector<bool> held_;
};

// One store handle carries one set of queue batches.
void check_queues_free(const Store &s)
{
    s.check_usable();
    if (s.queues_taken)
        throw std::runtime_error("this store object has set up or attached its queues already");
}

py::object new_queues(py::object self, uint32_t qs, uint32_t items, uint32_t item_size, uint32_t batch)
{
    if (qs <= 2)
        throw py::value_error("qs must be > 2");
    if (items <= 2)
        throw py::value_error("items must be > 2");
    if (item_size <= 8)
        throw py::value_error("item_size must be > 8");
    if (batch == 0 || batch >= items)
        throw py::value_error("batch must be > 0 and < items");
    Store &s = as_store(self);
    check_queues_free(s);
    int rc = s.run([&](ZEL *zel) {
        void *area = nullptr;
        return zel_q_new_err(zel, qs, items, item_size, batch, &area);
    });
    if (rc != 0)
        raise_err(rc, "QueueError");
    s.queues_taken = true;
    return py::cast(new Queues(self, {qs, items, item_size, batch}), py::return_value_policy::take_ownership);
}

py::object attach_queues(py::object self)
{
    Store &s = as_store(self);
    check_queues_free(s);
    auto [rc, shape] = s.run([&](ZEL *zel) {
        void *area = nullptr;
        int rc = zel_q_get_err(zel, &area);
        auto qs = u32_of(zel, "__qs"), items = u32_of(zel, "__q_items"), size = u32_of(zel, "__q_item_size"),
             batch = u32_of(zel, "__qids_nolock_max");
        return std::pair(rc, QueueShape{qs.value_or(0), items.value_or(0), size.value_or(0), batch.value_or(0)});
    });
    if (rc != 0)
        raise_err(rc, "QueueError");
    s.queues_taken = true;
    return py::cast(new Queues(self, shape), py::return_value_policy::take_ownership);
}

// ---- the shared log ----------------------------------------------------------------

void log_start(Store &s, int fd, uint32_t size)
{
    if (zel_log_thread_instance != nullptr)
        throw std::runtime_error("this process has joined a shared log already");
    bool made = s.run([&](ZEL *zel) {
        if (has_key(zel, "__log"))
            return false;
        zel_log_thread_new(zel, size, fd);
        return true;
    });
    if (!made)
        throw std::runtime_error("the store has a shared log already: join it with log_attach()");
}

void log_attach(Store &s)
{
    if (zel_log_thread_instance != nullptr)
        throw std::runtime_error("this process has joined a shared log already");
    bool joined = s.run([&](ZEL *zel) {
        if (!has_key(zel, "__log"))
            return false;
        zel_log_attach_existing(zel);
        return true;
    });
    if (!joined)
        throw std::runtime_error("the store has no shared log: another process starts it with log_start()");
}

void log_line(Store &s, py::handle line)
{
    Bytes text(line, "line", true);
    s.run([&](ZEL *zel) {
        if (zel_log_thread_instance != zel)
            throw std::runtime_error("this store is not the shared log this process has joined");
        zel_log(zel_log_prefix_get(), "", __LINE__, __FILE__, nullptr, "\n", LOG_INFO, "%.*s", int(text.size()),
                text.data());
    });
}

const char *const kModuleDoc = R"(ZelStore from Python: a hash table of keys and values in memory-mapped
files under one directory (normally /dev/shm), shared by many processes and
threads without a server.

Keys and values are bytes; a str is taken as its UTF-8 bytes, and any other
bytes-like object (bytearray, memoryview, ...) is read through the buffer
protocol. Results are bytes.

Every call that can wait on one of the store's locks releases the GIL, so
other Python threads and other processes go on meanwhile.

Failures: arguments the module can check (wrong types, empty or too long names,
a detached store, a store object inherited through fork, ids and item numbers
out of range) raise ordinary Python exceptions. What the library returns
raises zelstore.Error or one of its kinds, with the library's one-line message:
opening, creating, closing and deleting a store (StoreNotFoundError,
StorePermissionError, StoreNotADirectoryError - which are also
FileNotFoundError, PermissionError, NotADirectoryError -, NotAStoreError,
DamagedStoreError), and the queues' set-up and attachment (QueueError). None
of these ends the interpreter. A check that fails inside the library while it
holds one of the store's locks (damage found in a tab during a put, a lookup,
a tab copy of iteration) and a full file system during a put still end the
whole process as in C: one report line on standard output, exit status 1.

A store object belongs to the process that opened it: after fork, open the
store again in the child.)";

} // namespace

PYBIND11_MODULE(zelstore, m)
{
    zel_init();
    note_pid();
    pthread_atfork(nullptr, nullptr, note_pid);
    m.doc() = kModuleDoc;
    m.attr("UID_NONE") = ZEL_UID_NONE;
    m.attr("__version__") = zel_version();
    g_errors = new py::dict();
    (*g_errors)["__builtins__"] = py::module_::import("builtins");
    (*g_errors)["__name__"] = "zelstore";
    py::exec(kErrorClasses, *g_errors);
    for (const char *name : {"Error", "NotAStoreError", "DamagedStoreError", "StaleViewError", "QueueError",
                             "StoreOSError", "StoreNotFoundError", "StorePermissionError", "StoreNotADirectoryError"})
        m.attr(name) = (*g_errors)[name];

    py::class_<Mapped>(m, "_Mapped", py::buffer_protocol(), "Bytes of the store's mappings behind a memoryview.")
        .def_buffer(&Mapped::info);

    py::class_<View>(m, "View", R"(The value of one key, read and written in place, checked at every access.

Every access finds the key's record again by its id under the window lock and
checks that the id still names the same key, then reads or writes the bytes
there: a view never shows another record's bytes, whatever puts, compactions
and splits do to the tab meanwhile, and never touches memory the store has
moved. Cost: one lookup by id per access (len(), bytes(), an index, a slice
or an assignment). Once the key is deleted, every access raises
StaleViewError. A view keeps its store attached (close() raises BufferError)
until it is released: release(), a `with` block, or its garbage collection.)")
        .def("__bytes__", [](View &v) { return py::bytes(v.read()); })
        .def(
            "tobytes", [](View &v) { return py::bytes(v.read()); }, "A copy of the value's bytes now.")
        .def("__len__", &View::length)
        .def_property_readonly("nbytes", &View::length)
        .def_property_readonly("readonly", [](const View &) { return false; })
        .def_property_readonly("released", &View::released)
        .def("__getitem__", [](View &v, py::object index) { return py::bytes(v.read()).attr("__getitem__")(index); })
        .def("__setitem__", &view_setitem)
        .def("__eq__",
             [](View &v, py::object other) -> py::object {
                 if (!PyObject_CheckBuffer(other.ptr()) && !py::isinstance<View>(other))
                     return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 return py::bool_(py::bytes(v.read()).equal(py::bytes(other)));
             })
        .def("release", &View::release, "Ends the view; its store may then be closed.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](View &v, py::args) { v.release(); });

    py::class_<Items>(m, "_Items", "Iterator over the (key, value) pairs of a store.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &Items::next);

    py::class_<Queues>(m, "Queues", R"(The queues of a store, as this process sees them.

A fixed pool of items of item_size bytes moves among qs queues; every item is
on exactly one queue at a time. pull() takes the oldest item of a queue and
hands out its bytes in shared memory; push() puts an item pulled here onto the
head of a queue. Pushes and pulls go in private batches of `batch` items; a
batch of pushes is handed over when it is full or on flush(), so call flush()
when you are done pushing (or before waiting for a queue that your own pushes
may fill).)")
        .def("pull", &Queues::pull, py::arg("qid"), R"(Takes the oldest item of queue qid.

Returns (memoryview, qiid): a writable memoryview of the item's bytes in shared
memory, which stays yours until you push the item, and the item's number; or
None when no item of that queue is visible to this process.)")
        .def("push", &Queues::push, py::arg("qid"), py::arg("qiid"),
             "Puts item qiid, pulled by this object, onto the head of queue qid (ValueError for any other item).")
        .def("flush", &Queues::flush, "Hands every pending push over to the shared queues.")
        .def_property_readonly(
            "qs", [](const Queues &q) { return q.shape().qs; }, "Number of queues.")
        .def_property_readonly(
            "items", [](const Queues &q) { return q.shape().items; }, "Number of items.")
        .def_property_readonly(
            "item_size", [](const Queues &q) { return q.shape().item_size; }, "Bytes per item.")
        .def_property_readonly(
            "batch", [](const Queues &q) { return q.shape().batch; }, "Items per private batch.");

    py::class_<Store>(m, "Store", R"(One attachment of this process to a store, as a context manager.

Store(path, name) opens the store path/name.zel, creating it when missing
(create=False: only open; a missing store then raises FileNotFoundError). With
delete_on_exit=True the program zel.monitor (found on PATH) deletes the store
once this process has ended. Leaving a `with` block, close() or the end of the
object detaches; the store itself stays until it is deleted.)")
        .def(py::init([](const std::string &path, const std::string &name, bool create, bool delete_on_exit) {
                 std::unique_ptr<Store> s = open_store(path, name, create, delete_on_exit);
                 if (!s)
                     raise_not_found("no store " + name + " in " + path);
                 return s;
             }),
             py::arg("path"), py::arg("name"), py::arg("create") = true, py::arg("delete_on_exit") = false)
        .def_static(
            "open_existing",
            [](const std::string &path, const std::string &name) -> py::object {
                std::unique_ptr<Store> s = open_store(path, name, false, false);
                return s ? py::cast(std::move(s)) : py::object(py::none());
            },
            py::arg("path"), py::arg("name"), "Opens an existing store; None when there is none.")
        .def("__enter__",
             [](py::object self) {
                 as_store(self).check_usable();
                 return self;
             })
        .def("__exit__", [](Store &s, py::args) { s.close(); })
        .def("close", &Store::close,
             "Detaches from the store (again: nothing). BufferError while memoryviews of its bytes exist.")
        .def("delete", &Store::remove, "Detaches and removes the store's directory; returns the size report.")
        .def_property_readonly("closed", &Store::closed)
        .def_property_readonly("path", &Store::path)
        .def_property_readonly("name", &Store::name)
        .def("__setitem__", &set_item, py::arg("key"), py::arg("value"),
             R"(Replaces: afterwards the key is stored exactly once, with this value.

The lookup and the store are one hold of the window lock: no other thread or
process ever finds the key missing or stored twice. RuntimeError when the key
was missing and its row is full.)")
        .def("__getitem__", &get_item, py::arg("key"), "A copy of the key's value; KeyError when missing.")
        .def("get", &get, py::arg("key"), py::arg("default") = py::none(),
             "A copy of the key's value, or default when missing.")
        .def("__delitem__", &del_item, py::arg("key"), "Deletes every entry of the key; KeyError when none.")
        .def("__contains__", &contains, py::arg("key"))
        .def("put", &put, py::arg("key"), py::arg("value"),
             "Adds an entry, even when the key is stored already; returns its id.")
        .def("put_if_absent", &put_if_absent, py::arg("key"), py::arg("value"),
             "Stores the key with this value only when it is missing (one hold of the window lock); "
             "True when it stored it. RuntimeError when the key's row is full.")
        .def("add", &add, py::arg("key"), py::arg("n"), R"(Counter: adds n to the signed 64-bit number at the start of
the key's value and returns the sum. A missing key is created with the value n;
a key whose sum reaches 0 is deleted. Adds to an existing key are atomic across
threads and processes. ValueError when the value is shorter than 8 bytes.)")
        .def("get_uid", &get_uid, py::arg("key"),
             "The id of the key's entry (valid in every process while the key is stored), or None.")
        .def("by_uid", &by_uid, py::arg("uid"), "(key, value) of the entry with this id, or None.")
        .def("delete_if", &delete_if, py::arg("key"), py::arg("ttl"),
             R"(Deletes one entry of the key if its value starts with ttl (a little-endian uint32;
0: unconditionally). True when it deleted.)")
        .def("stats", &stats, R"(Counters of the whole store as a dict, with the names of
`zel stat --json`: store, keys, tabs, bytes_live, bytes_garbage, file_bytes
(the header included), splits, compactions, mappings, remaps, keylen_misses,
memcmp_misses; and garbage_mapped (deleted bytes in the tabs this process maps).
Takes each window's lock in turn.)")
        .def("__len__", &length, R"(Number of stored entries: a key put twice counts twice, and the
store's own keys (queues, log) count too. One read of each window's counters;
key_count() counts each key once and leaves the store's own out.)")
        .def("key_count", &key_count, R"(Number of keys stored, each counted once, the store's own keys
(queues, log) left out. Walks the whole store, as iteration does.)")
        .def(
            "__iter__", [](py::object self) { return Items(self); },
            R"(Iterates over (key, value) pairs - not over keys, as a dict does.

One tab is copied at a time under its window's lock, so the walk is no
snapshot: keys put or deleted meanwhile may or may not be seen. A key put
twice shows twice; the store's own keys (queues, log) show too. A record that
reaches past its tab copy raises DamagedStoreError; damage the library finds
while it holds the window lock (during the copy) ends the process, as in C.)")
        .def(
            "items", [](py::object self) { return Items(self); }, "The same as iter(store): (key, value) pairs.")
        .def(
            "keys", [](py::object self) { return Items(self, Items::What::keys); },
            "The keys, as iteration walks them (a key put twice shows twice).")
        .def(
            "values", [](py::object self) { return Items(self, Items::What::values); },
            "The values, as iteration walks them.")
        .def(
            "pop",
            [](Store &s, py::handle key, py::args rest) {
                if (rest.size() > 1)
                    throw py::type_error("pop expected at most 2 arguments");
                return pop(s, key, rest.size() ? py::object(rest[0]) : py::none(), rest.size() == 1);
            },
            py::arg("key"), R"(pop(key[, default]): the key's value, and every entry of the key deleted;
default, or KeyError, when it is missing. The copy and the delete are two
holds of the window lock.)")
        .def("setdefault", &setdefault, py::arg("key"), py::arg("default") = py::bytes(""),
             "Stores default when the key is missing (one hold of the lock); returns the value stored.")
        .def("update", &update, py::arg("other") = py::none(),
             "Replaces (as store[key] = value) each pair of a mapping or an iterable of pairs, then of the keywords.")
        .def("counter", &counter, py::arg("key"),
             "The counter's value: the signed 64-bit number at the start of the value; 0 when missing.")
        .def("__repr__", &repr)
        .def("view", &view, py::arg("key"),
             R"(A View of the key's value: read and written in place, checked at each access.

No copy is kept: every access reads or writes the bytes in the store under
the key's window lock, so writes are seen by every process at once. The view
follows the key through growth, compaction and splitting of its tab and never
shows another record's bytes; once the key is deleted, an access raises
StaleViewError. Cost: one lookup by id per access. The store cannot be closed
while a view exists (BufferError); release views with release(), a `with`
block, or by dropping them. KeyError when the key is missing.)")
        .def("queues", &new_queues, py::arg("qs"), py::arg("items"), py::arg("item_size"), py::arg("batch"),
             R"(Sets up the store's queues and returns them: qs queues (> 2), items items (> 2) of item_size
bytes (> 8) each, all on queue 0 at first, moved in private batches of batch
items (0 < batch < items). Other processes call attach_queues() afterwards.)")
        .def("attach_queues", &attach_queues, "The queues another process has set up in this store.")
        .def("log_start", &log_start, py::arg("fd"), py::arg("size") = 0,
             R"(Creates the store's shared log (size bytes of buffer; 0: 640 KiB), joins this process to it
and starts the writer thread, which writes its lines to the file descriptor fd.)")
        .def("log_attach", &log_attach, "Joins this process to the shared log another process has started.")
        .def("log", &log_line, py::arg("line"),
             "Appends a line (with this thread's prefix) to the shared log this process has joined.");
}
