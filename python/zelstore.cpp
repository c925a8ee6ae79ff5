// zelstore: the store from Python.
//
// Every call that can wait on a lock (a window lock, the queue lock, the
// shared log's lock) runs with the GIL released, so other Python threads and
// other processes go on meanwhile. The library's results come back in
// per-thread call registers: each of them is read in the same released
// section as the call that wrote it, into C++ memory, before the GIL is taken
// again. Checks that the library would turn into the end of the process
// (a detached or foreign handle, a bad argument) are made here first and
// raise ordinary Python exceptions instead.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <pthread.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "zel.h"

namespace py = pybind11;

namespace {

constexpr uint32_t kLenLen = 4; // length fields of a record; the module never sets fixed lengths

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

// zel_attach ends the process when it cannot start zel.monitor; the same
// search of PATH here turns that into an exception.
bool monitor_on_path()
{
    const char *env = getenv("PATH");
    std::string paths = env ? env : "";
    size_t at = 0;
    while (at <= paths.size()) {
        size_t end = paths.find(':', at);
        if (end == std::string::npos)
            end = paths.size();
        std::string dir = paths.substr(at, end - at);
        std::string file = (dir.empty() ? std::string(".") : dir) + "/zel.monitor";
        if (access(file.c_str(), X_OK) == 0)
            return true;
        at = end + 1;
    }
    return false;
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
        py::gil_scoped_release nogil;
        std::unique_lock<std::shared_mutex> alone(use_);
        if (zel_ != nullptr)
            zel_detach(zel_);
        zel_ = nullptr;
    }

    std::string remove()
    {
        check_usable();
        if (long n = exports_.load())
            throw py::buffer_error("cannot delete: " + std::to_string(n) + " memoryview(s) still exist");
        py::gil_scoped_release nogil;
        std::unique_lock<std::shared_mutex> alone(use_);
        std::string report = zel_del(zel_);
        zel_ = nullptr;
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
    PyErr_SetString(PyExc_FileNotFoundError, what.c_str());
    throw py::error_already_set();
}

// A new store object, or null when create is false and there is no store.
std::unique_ptr<Store> open_store(const std::string &path, const std::string &name, bool create, bool delete_on_exit)
{
    check_names(path, name);
    if (delete_on_exit && !create)
        throw py::value_error("delete_on_exit needs create=True");
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        raise_not_found("no directory " + path);
    if (delete_on_exit && !monitor_on_path())
        raise_not_found("delete_on_exit needs the program zel.monitor on PATH");
    ZEL *zel;
    {
        py::gil_scoped_release nogil;
        zel = create ? zel_attach(path.c_str(), name.c_str(), delete_on_exit)
                     : zel_attach_existing(path.c_str(), name.c_str());
    }
    return zel ? std::make_unique<Store>(zel, path, name) : nullptr;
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

const std::pair<const char *, uint64_t ZEL_STATS::*> kStatsFields[] = {
    {"tabs", &ZEL_STATS::tabs},
    {"keys", &ZEL_STATS::keys},
    {"bytes_live", &ZEL_STATS::bytes_live},
    {"bytes_garbage", &ZEL_STATS::bytes_garbage},
    {"bytes_files", &ZEL_STATS::bytes_files},
    {"tabs_mmaps", &ZEL_STATS::tabs_mmaps},
    {"tabs_mremaps", &ZEL_STATS::tabs_mremaps},
    {"tabs_shrunk", &ZEL_STATS::tabs_shrunk},
    {"tabs_parted", &ZEL_STATS::tabs_parted},
    {"tabs_parted_old", &ZEL_STATS::tabs_parted_old},
    {"tabs_parted_new", &ZEL_STATS::tabs_parted_new},
    {"keylen_misses", &ZEL_STATS::keylen_misses},
    {"memcmp_misses", &ZEL_STATS::memcmp_misses},
};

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
    for (auto &[name, field] : kStatsFields)
        d[name] = st.*field;
    d["garbage_mapped"] = garbage;
    return d;
}

uint64_t length(Store &s)
{
    return s.run([&](ZEL *zel) { return all_stats(zel).keys; });
}

py::memoryview view(py::object self, py::handle key)
{
    Key k(key);
    auto found = as_store(self).run([&](ZEL *zel) -> std::optional<std::pair<char *, uint32_t>> {
        k.hash();
        if (zel_get_key_val_addr(zel) != ZEL_RET_FOUND)
            return std::nullopt;
        char *val = static_cast<char *>(zel_val_addr);
        uint32_t len;
        memcpy(&len, val - kLenLen, sizeof len); // the value's length field stands before it
        return std::pair(val, len);
    });
    if (!found)
        throw py::key_error(py::repr(key));
    return Mapped::view(self, found->first, found->second);
}

// ---- iteration ---------------------------------------------------------------------

// Walks the store one tab copy at a time; each window's lock is held only for
// the copy of one of its tabs.
class Items {
  public:
    explicit Items(py::object store) : store_(std::move(store)) {}

    py::tuple next()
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
        if (!ok)
            throw std::runtime_error("a tab copy holds a record that reaches past its end");
    }

    py::object store_;
    uint32_t win_ = 0, tab_ = 0;
    bool done_ = false, busy_ = false;
    std::vector<Record> batch_;
    size_t at_ = 0;
};

// ---- queues ------------------------------------------------------------------------

const char *const kQueueKeys[] = {"__qs",   "__q_items", "__q_item_size", "__qids_nolock_max",
                                  "__qids", "__qiids",   "__q_lock",      "__q_items_addr"};

bool queues_exist(ZEL *zel)
{
    for (const char *key : kQueueKeys)
        if (!has_key(zel, key))
            return false;
    return true;
}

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
    bool made = s.run([&](ZEL *zel) {
        if (has_key(zel, "__qs"))
            return false;
        zel_q_new(zel, qs, items, item_size, batch);
        return true;
    });
    if (!made)
        throw std::runtime_error("the store has queues already: attach them with attach_queues()");
    s.queues_taken = true;
    return py::cast(new Queues(self, {qs, items, item_size, batch}), py::return_value_policy::take_ownership);
}

py::object attach_queues(py::object self)
{
    Store &s = as_store(self);
    check_queues_free(s);
    auto shape = s.run([&](ZEL *zel) -> std::optional<QueueShape> {
        if (!queues_exist(zel))
            return std::nullopt;
        auto qs = u32_of(zel, "__qs"), items = u32_of(zel, "__q_items"), size = u32_of(zel, "__q_item_size"),
             batch = u32_of(zel, "__qids_nolock_max");
        if (!qs || !items || !size || !batch)
            return std::nullopt;
        zel_q_get(zel);
        return QueueShape{*qs, *items, *size, *batch};
    });
    if (!shape)
        throw std::runtime_error("the store has no queues: set them up with queues()");
    s.queues_taken = true;
    return py::cast(new Queues(self, *shape), py::return_value_policy::take_ownership);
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
out of range) raise ordinary Python exceptions. A check that fails inside the
library (a system call that fails, a full file system, a damaged store) is not
an exception: as in C, the library writes one report line to standard output
and ends the whole process with exit status 1.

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

    py::class_<Mapped>(m, "_Mapped", py::buffer_protocol(), "Bytes of the store's mappings behind a memoryview.")
        .def_buffer(&Mapped::info);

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
        .def("stats", &stats, R"(Counters of the whole store as a dict: tabs, keys, bytes_live,
bytes_garbage, bytes_files, mapping and split/compaction counts, lookup misses,
and garbage_mapped (deleted bytes in the tabs this process maps).)")
        .def("__len__", &length, "Number of stored entries, the store's own keys (queues, log) included.")
        .def(
            "__iter__", [](py::object self) { return Items(self); },
            R"(Iterates over (key, value) pairs - not over keys, as a dict does.

One tab is copied at a time under its window's lock, so the walk is no
snapshot: keys put or deleted meanwhile may or may not be seen. A key put
twice shows twice; the store's own keys (queues, log) show too.)")
        .def(
            "items", [](py::object self) { return Items(self); }, "The same as iter(store).")
        .def("view", &view, py::arg("key"), R"(A writable memoryview of the key's value bytes in shared memory.

No copy: writes are seen by every process at once, with no lock. DANGER: the
view points into this process's mapping of the tab holding the key. Any later
put, delete or lookup in the same tab, in this or another process, may grow,
compact or split it: the view then shows stale bytes or, once this process has
remapped the tab, unmapped memory, and touching it crashes the process. Use it
for short work on a key whose tab nobody changes meanwhile. A replace of the key
by a value of the same length writes over these very bytes: read meanwhile,
they may be part old, part new. The store cannot be
closed while a view exists (BufferError); release views with
memoryview.release() or a `with` block.)")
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
