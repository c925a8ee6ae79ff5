// Attaching, detaching and deleting with the errors returned: the same steps
// as the calls that end the process, in returning mode (none of them holds a
// lock), and a handle made before a later step failed is detached again.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "log/zel.log.h"

namespace {

template <class Open> int attach_err(ZEL **out, const char *path, const char *name, bool monitor, Open how)
{
    ZEL *zel = nullptr;
    int rc = zel_error_call(ZEL_ERR_NOT_A_STORE, [&] {
        ZEL_ASSERT_NOERRNO_CODE(EINVAL, out && path && name, "ERROR: %s(): path, name and the result must not be NULL",
                                monitor ? "zel_attach_err" : "zel_attach_existing_err");
        zel = how();
        zel_attach_header_check(zel);
        zel_error_scope->default_code = ENOENT; // the monitor not found
        if (monitor)
            zel_attach_monitor(path, name);
    });
    if (rc != 0) {
        if (zel != nullptr)
            zel_detach(zel);
        return rc;
    }
    *out = zel;
    return 0;
}

} // namespace

extern "C" int zel_attach_existing_err(const char *path, const char *name, ZEL **zel)
{
    return attach_err(zel, path, name, false, [&] { return zel_attach_open(path, name, true); });
}

extern "C" int zel_attach_err(const char *path, const char *name, uint32_t delete_upon_process_exit, ZEL **zel)
{
    return attach_err(zel, path, name, delete_upon_process_exit != 0,
                      [&] { return zel_attach_store(path, name, true); });
}

extern "C" int zel_detach_err(ZEL *zel)
{
    int rc = zel_error_call(ZEL_ERR_NOT_ATTACHED, [&] { zel_error_check_handle(zel); });
    if (rc == 0)
        zel_detach(zel);
    return rc;
}

// The removal's own failures are not seen by the shell's rm: the one a caller
// can act on (no right to remove the directory from its parent) is checked
// before anything is done, and a directory still there afterwards is told.
extern "C" int zel_del_err(ZEL *zel, char **report)
{
    std::string dir;
    int rc = zel_error_call(EINVAL, [&] {
        zel_error_check_handle(zel);
        ZEL_ASSERT_NOERRNO(report != nullptr, "ERROR: %s(): the result must not be NULL", "zel_del_err");
        dir = std::string(zel->path) + "/" + zel->name + ".zel";
        ZEL_ASSERT(access(zel->path, W_OK | X_OK) == 0, "ERROR: cannot remove '%s': %u: ", dir.c_str(), errno);
    });
    if (rc != 0)
        return rc;
    char *out = zel_del(zel);
    struct stat st;
    rc = zel_error_call(EBUSY, [&] {
        ZEL_ASSERT_NOERRNO(lstat(dir.c_str(), &st) != 0, "ERROR: '%s' is still there after its removal", dir.c_str());
    });
    if (rc == 0)
        *report = out;
    return rc;
}
