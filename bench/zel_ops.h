// The ZelStore side of the key/value benchmarks: one operation on the key of
// index i, and a store in a fresh directory for the single-process programs.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "harness.h"
#include "zel.h"

namespace zb {

// Creates the store `name` in dir (create) or attaches it; a failure ends
// the benchmark.
inline ZEL *zel_bench_attach(const std::string &dir, const char *name, bool create)
{
    zel_init();
    ZEL *zel = create ? zel_attach(dir.c_str(), name, 0) : zel_attach_existing(dir.c_str(), name);
    if (!zel)
        die("zelstore: cannot %s the store %s in %s", create ? "create" : "attach", name, dir.c_str());
    return zel;
}

inline bool zel_op_put(ZEL *zel, const char *key, uint32_t i)
{
    uint64_t v = kv_value(i);
    zel_make_hash(key, kKeyLen);
    zel_put_key_val(zel, reinterpret_cast<const char *>(&v), kValLen);
    return zel_uid != ZEL_UID_NONE;
}

// True when the key is found with its own value.
inline bool zel_op_get(ZEL *zel, const char *key, uint32_t i)
{
    uint64_t v = kv_value(i);
    zel_make_hash(key, kKeyLen);
    return zel_get_key_val_copy(zel) == ZEL_RET_FOUND && zel_val_len == kValLen && memcmp(zel_val, &v, kValLen) == 0;
}

// Replaces the key's value by another of the same length; true when the key
// was there.
inline bool zel_op_set(ZEL *zel, const char *key, uint32_t i)
{
    uint64_t v = ~kv_value(i);
    zel_make_hash(key, kKeyLen);
    return zel_set_key_val(zel, reinterpret_cast<const char *>(&v), kValLen) == (ZEL_RET_PUT | ZEL_RET_FOUND);
}

inline bool zel_op_del(ZEL *zel, const char *key, uint32_t)
{
    zel_make_hash(key, kKeyLen);
    return zel_del_key_val(zel) == ZEL_RET_FOUND;
}

inline bool zel_op_add(ZEL *zel, const char *key, uint32_t)
{
    zel_make_hash(key, kKeyLen);
    return zel_add_key_val_atom(zel, 1) == ZEL_RET_FOUND;
}

// The counter's add, on a key that is there.
inline bool zel_op_count(ZEL *zel, const char *key, uint32_t)
{
    zel_make_hash(key, kKeyLen);
    return zel_add_key_val(zel, 1) == ZEL_RET_FOUND;
}

// A store in a fresh directory under base, removed with the object.
class TempStore {
  public:
    explicit TempStore(const std::string &base = "/dev/shm")
    {
        std::string tmpl = base + "/zel-bench.XXXXXX";
        if (!mkdtemp(tmpl.data()))
            die("mkdtemp(%s) failed", tmpl.c_str());
        dir_ = tmpl;
        zel_ = zel_bench_attach(dir_, "bench", true);
    }
    ~TempStore()
    {
        zel_del(zel_);
        rmdir(dir_.c_str());
    }
    TempStore(const TempStore &) = delete;
    TempStore &operator=(const TempStore &) = delete;
    ZEL *zel() const { return zel_; }
    const std::string &dir() const { return dir_; }

  private:
    std::string dir_;
    ZEL *zel_;
};

} // namespace zb
