// The ways of moving 64-byte items between two processes compared by
// zel_bench_queue, behind one interface.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace zb {

constexpr uint32_t kItemSize = 64;
constexpr uint64_t kEndSeq = ~uint64_t(0); // the producer's last item

// The sequence number in an item's first 8 bytes.
inline void item_set_seq(char *item, uint64_t seq) { memcpy(item, &seq, sizeof seq); }
inline uint64_t item_seq(const char *item)
{
    uint64_t seq;
    memcpy(&seq, item, sizeof seq);
    return seq;
}

// Two channels (0 and 1) between the two processes of a run. Every item
// carries a sequence number in its first 8 bytes.
class QueueSystem {
  public:
    virtual ~QueueSystem() = default;
    virtual std::string system() const = 0;
    virtual std::string variant() const = 0;

    virtual void create(const Env &env) = 0; // parent, before the processes start
    virtual void open() {}                   // each process
    virtual void send(unsigned ch, uint64_t seq) = 0;
    virtual uint64_t recv(unsigned ch) = 0; // waits for the next item of ch
    virtual void flush() {}                 // makes every item sent visible
    virtual void close() {}
    virtual void destroy() = 0; // parent, after the run
};

using QueueList = std::vector<std::unique_ptr<QueueSystem>>;

void add_zel_queue(QueueList &list);
void add_os_queue(QueueList &list); // POSIX message queue, pipe
#ifdef ZEL_BENCH_HAVE_BOOST
void add_boost_queue(QueueList &list);
#endif

} // namespace zb
