/* Puts a key into a fresh store under argv[1], reads it back, deletes the
 * store. Written in C: the public header must serve C programs too. */
#include <stdio.h>
#include <string.h>

#include "zel.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    zel_init();
    ZEL *zel = zel_attach(argv[1], "consumer", 0);
    const char *key = "answer";
    zel_make_hash(key, (uint32_t)strlen(key));
    zel_put_key_val(zel, "42", 2);
    zel_make_hash(key, (uint32_t)strlen(key));
    if (zel_get_key_val_copy(zel) != ZEL_RET_FOUND)
        return 1;
    printf("%s=%.*s\n", key, (int)zel_val_len, zel_val);
    zel_del(zel);
    return 0;
}
