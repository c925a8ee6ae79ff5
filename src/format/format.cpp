// The format's few out-of-line parts: the names of tab files and the report
// of a record that does not lie inside its tab.
#include <cstdio>

#include "format/zel.format.h"

// Builds tab file names and words the report of a damaged record. Both name functions fill the
// same pattern, but zel_tab_path leaves the length check to its caller. zel_record_bad does no
// checking: the caller has found the fault and passes its kind and end.
int zel_tab_path(char *buf, size_t size, const char *path, const char *name, uint32_t win, uint32_t tab,
                 const char *suffix)
{
    // Window 7, tab 12 and suffix .new end in 007/0012.tab.new.
    return snprintf(buf, size, ZEL_TAB_PATH_FORMAT, path, name, win, tab, suffix);
}

void zel_tab_name(char (&buf)[256], const ZEL *zel, uint32_t win, uint32_t tab, const char *suffix)
{
    ZEL_SNPRINTF(buf, ZEL_TAB_PATH_FORMAT, zel->path, zel->name, win, tab, suffix);
}

// The figures name the file and the record as the lookup read them. A ref
// into the tab's header is damage of another kind than one beyond its end,
// and says so with both bounds.
void zel_record_bad(const ZEL_TAB_MMAP *tab, uint32_t win, uint32_t tab_nr, const ZEL_RECORD &rec, uint32_t len_len,
                    uint64_t end, ZEL_RECORD_FAULT what)
{
    uint32_t size = tab->tab_size, at = static_cast<uint32_t>(end);
    switch (what) {
    case ZEL_RECORD_FAULT::none: break;
    case ZEL_RECORD_FAULT::pos:
        ZEL_ASSERT_NOERRNO(rec.pos >= ZEL_TAB_DATA_OFFSET,
                           "INTERNAL: expected pos < %u but pos is %u at win %u, tab %u; data area starts at %u\n",
                           size, rec.pos, win, tab_nr, ZEL_TAB_DATA_OFFSET);
        ZEL_ASSERT(false, "INTERNAL: expected pos < %u but pos is %u at win %u, tab %u\n", size, rec.pos, win, tab_nr);
        break;
    case ZEL_RECORD_FAULT::key:
        ZEL_ASSERT(false,
                   "INTERNAL: expected key < %u but pos is %u at win %u, tab %u; pos %u, len_len %u, key_len %u, "
                   "val_len %u\n",
                   size, at, win, tab_nr, rec.pos, len_len, rec.key_len, rec.val_len);
        break;
    case ZEL_RECORD_FAULT::val:
        ZEL_ASSERT(false,
                   "INTERNAL: expected val < %u but pos is %u at win %u, tab %u; pos %u, len_len %u, key_len %u, "
                   "val_len %u\n",
                   size, at, win, tab_nr, rec.pos, len_len, rec.key_len, rec.val_len);
        break;
    }
}
