/* A TAP program outside the tree: the reporter from its own library, the
 * store from its. Prints its TAP lines; the last one must be "ok 2". */
#include <stdio.h>
#include <string.h>

#include "zel.h"
#include "zel/tap.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    zel_init();
    plan_tests(2);
    ZEL *zel = zel_attach(argv[1], "consumer", 0);
    ok1(zel != NULL);
    zel_make_hash("answer", 6);
    zel_put_key_val(zel, "42", 2);
    zel_make_hash("answer", 6);
    is_long(zel_get_key_val_copy(zel), ZEL_RET_FOUND, "the key reads back");
    zel_del(zel);
    return exit_status();
}
