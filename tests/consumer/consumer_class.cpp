// The program of consumer.c written with the class of ZelStore.h, so that the
// class's members are linked from the installed libraries as well.
#include <cstdio>
#include <cstring>

#include "ZelStore.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    ZelStore store;
    if (!store.Attach(argv[1], "consumer", 0))
        return 1;
    const char *key = "answer";
    store.MakeHash(key, (uint32_t)std::strlen(key));
    store.PutKeyVal("42", 2);
    store.MakeHash(key, (uint32_t)std::strlen(key));
    if (store.GetKeyValCopy() != ZEL_RET_FOUND)
        return 1;
    std::printf("%s=%.*s\n", key, (int)zel_val_len, zel_val);
    store.Del();
    return 0;
}
