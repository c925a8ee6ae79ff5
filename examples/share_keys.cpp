// Two processes share keys through one store.
//
// The parent creates a store under /dev/shm and puts a key. A child process
// attaches the same store by its name, reads the key, and answers with a key
// of its own, which the parent then reads. There is no server and no socket:
// both processes map the same files.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "zel.h"

namespace {

// Every key operation starts by hashing the key into this thread's registers.
void use_key(const char *key) { zel_make_hash(key, static_cast<uint32_t>(strlen(key))); }

// Puts key = val and returns the new key's id.
uint32_t put(ZEL *zel, const char *key, const char *val)
{
    use_key(key);
    zel_put_key_val(zel, val, static_cast<uint32_t>(strlen(val)));
    return zel_uid;
}

// Prints the value of key; false when the key is missing.
bool show(ZEL *zel, const char *who, const char *key)
{
    use_key(key);
    if (zel_get_key_val_copy(zel) != ZEL_RET_FOUND) {
        printf("%s: no key %s\n", who, key);
        return false;
    }
    // zel_val is this thread's copy of the value; it is not NUL-terminated.
    printf("%s: %s = %.*s\n", who, key, static_cast<int>(zel_val_len), zel_val);
    return true;
}

} // namespace

int main()
{
    zel_init(); // once per process, before any attach
    std::string dir = "/dev/shm/zel_share_keys." + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    ZEL *zel = zel_attach(dir.c_str(), "shared", 0); // creates dir/shared.zel
    uint32_t uid = put(zel, "question", "what is the answer?");

    fflush(stdout); // or the child prints the parent's buffered lines again
    pid_t child = fork();
    if (child == 0) {
        // A handle belongs to the process that made it: the child attaches
        // the store itself.
        ZEL *mine = zel_attach_existing(dir.c_str(), "shared");
        bool ok = mine && show(mine, "child", "question");
        // An id names its key in every process, for as long as it is stored.
        ok = ok && zel_get_uid_val_copy(mine, uid) == ZEL_RET_FOUND;
        put(mine, "answer", "42");
        zel_detach(mine);
        fflush(stdout);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && show(zel, "parent", "answer");

    printf("removed: %s\n", zel_del(zel)); // detaches, then removes the store
    rmdir(dir.c_str());
    return ok ? 0 : 1;
}
