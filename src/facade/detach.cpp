// Detach and delete.
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "log/zel.log.h"
#include "queue/zel.queue.h"

namespace {

// Takes a handle apart and, on request, removes the store's directory. zel_detach lets go of the
// log and the queues while the tabs are still mapped, then drops pins, tabs and header, and frees
// the handle last. The handle's count_mmap and count_xalloc are compared with what was released,
// so a new mapping or heap block must be both counted and given back. zel_del builds its shell
// command before it detaches, since path and name are freed there.
uint32_t release_tabs(ZEL *zel)
{
    zel_unmap_pending(); // a caller that worked on tabs without the window lock
    uint32_t released = 0;
    for (uint32_t win = 0; win < ZEL_WINS; win++) {
        uint32_t tabs_used = zel_win(zel, win)->tabs_used;
        for (uint32_t tab = 0; tab < ZEL_TABS_PER_WIN; tab++) {
            ZEL_OFF &entry = zel->tabs[win][tab];
            // Beyond tabs_used only a split's abandoned file can be mapped.
            if (tab >= tabs_used && entry.tab_mmap == nullptr)
                break;
            // An entry of less than one page counts as having no mapping, so it is passed over
            // before the null check.
            if (entry.tab_size < ZEL_PAGE_SIZE)
                continue;
            ZEL_ASSERT_NOERRNO(entry.tab_mmap != nullptr,
                               "ERROR: INTERNAL: attempting to %p=munmap() NULL pointer at win=%u, tab=%u",
                               static_cast<void *>(entry.tab_mmap), win, tab);
            zel_tab_unmap(entry.tab_mmap, entry.tab_size);
            released++;
        }
    }
    return released;
}

void free_queue_lists(ZEL *zel)
{
    for (ZEL_QID_MMAP **list : {&zel->q.qids_nolock_push, &zel->q.qids_nolock_pull}) {
        if (*list) {
            free(*list);
            *list = nullptr;
            // Keeps the closing check in zel_detach exact: by then only path and name may still be
            // counted.
            zel->count_xalloc--;
        }
    }
}

// Quotes a string as one shell word: inside single quotes every character is
// literal, and a single quote itself is written as '\''.
std::string shell_word(const std::string &s)
{
    std::string q = "'";
    // For example, it's becomes 'it'\''s': the quoted part closes, an escaped quote follows and a
    // new part opens.
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

} // namespace

extern "C" void zel_detach(ZEL *zel)
{
    ZEL_ASSERT_ATTACHED(zel);
    if (zel->log_thread_active)
        zel_log_thread_del(zel);
    else if (zel == zel_log_thread_instance)
        zel_log_detach_existing(zel);
    zel_q_give_back(zel);
    free_queue_lists(zel);
    zel_unpin_all(zel);
    uint32_t released = release_tabs(zel);
    uint32_t frees = 0;
    for (char **copy : {&zel->path, &zel->name}) {
        if (*copy) {
            free(*copy);
            *copy = nullptr;
            frees++;
        }
    }
    ZEL_ASSERT(munmap(zel->zel_mmap, ZEL_ZEL_MMAP_SIZE) == 0, "ERROR: munmap(<zel_mmap>): %u: ", errno);
    released++;
    ZEL_ASSERT_NOERRNO(released == zel->count_mmap,
                       "ERROR: INTERNAL: called munmap() %u times but needed to call it %u times", released,
                       zel->count_mmap);
    ZEL_ASSERT_NOERRNO(frees == zel->count_xalloc,
                       "ERROR: INTERNAL: called free() %u times but needed to call it %u times", frees,
                       zel->count_xalloc);
    zel_handle_remove(zel); // its memory is kept, zeroed, for a later attach
}

extern "C" char *zel_del(ZEL *zel)
{
    ZEL_ASSERT_ATTACHED(zel);
    std::string dir = std::string(zel->path) + "/" + zel->name + ".zel";
    std::string word = shell_word(dir);
    char command[256];
    // The fixed text takes 22 characters and the word appears twice, so 256 bytes hold a quoted
    // word of up to 116.
    ZEL_SNPRINTF(command, "du -sh -- %s; rm -rf -- %s", word.c_str(), word.c_str());
    zel_detach(zel);
    return zel_backticks(command);
}
