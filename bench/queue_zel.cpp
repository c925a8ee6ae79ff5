// ZelStore queues: a pool of 64-byte items in the store. Queue 0 holds the
// free items, queues 1 and 2 are the two channels. Items are written and read
// in place; each process batches its pushes and pulls (the batch size is the
// variant). As a user of zero-copy queues would, each side hands an item on
// and takes its next one in the same call, so that the queue lock is taken
// about once per batch for both; a consumer keeps the item it read until it
// asks for the next.

#include "queue.h"
#include "zel_ops.h"

#include <sched.h>

namespace zb {
namespace {

constexpr uint32_t kQueues = 3;
constexpr uint32_t kItems = 4096;
// Empty polls before a waiting side starts to give its processor away: the
// other side may be waiting for this very processor.
constexpr uint32_t kSpinPolls = 64;

class ZelQueue : public QueueSystem {
  public:
    explicit ZelQueue(uint32_t batch) : batch_(batch) {}
    std::string system() const override { return "zelstore"; }
    std::string variant() const override { return "batch" + std::to_string(batch_); }

    void create(const Env &env) override
    {
        dir_ = env.dir;
        ZEL *zel = zel_bench_attach(dir_, kName, true);
        zel_q_new(zel, kQueues, kItems, kItemSize, batch_);
        zel_detach(zel);
    }

    void open() override
    {
        zel_ = zel_bench_attach(dir_, kName, false);
        items_ = static_cast<char *>(zel_q_get(zel_));
        free_ = read_[0] = read_[1] = ZEL_QIID_NONE;
    }

    // Fills the free item taken by the last send, hands it on and takes the
    // next free item.
    void send(unsigned ch, uint64_t seq) override
    {
        uint32_t item = free_ != ZEL_QIID_NONE ? free_ : wait(0);
        item_set_seq(addr(item), seq);
        free_ = zel_q_push_head_pull_tail(zel_, ch + 1, item, 0);
    }

    // Gives back the item the last recv of ch read and takes the next one.
    uint64_t recv(unsigned ch) override
    {
        uint32_t item = zel_q_push_head_pull_tail(zel_, 0, read_[ch], ch + 1);
        read_[ch] = item != ZEL_QIID_NONE ? item : wait(ch + 1);
        return item_seq(addr(read_[ch]));
    }

    void flush() override { zel_q_flush(zel_, ZEL_QIID_NONE); }

    void close() override
    {
        flush();
        zel_detach(zel_);
    }

    void destroy() override { zel_del(zel_bench_attach(dir_, kName, false)); }

  private:
    // Waits for an item of queue qid; an empty pull also hands over this
    // process's pending pushes.
    uint32_t wait(uint32_t qid)
    {
        uint32_t item;
        for (uint32_t polls = 0; (item = zel_q_pull_tail(zel_, qid)) == ZEL_QIID_NONE; polls++) {
            if (polls < kSpinPolls)
                cpu_relax();
            else
                sched_yield();
        }
        return item;
    }

    char *addr(uint32_t item) const { return items_ + uint64_t(item) * kItemSize; }

    static constexpr const char *kName = "queue";
    uint32_t batch_;
    std::string dir_;
    ZEL *zel_ = nullptr;
    char *items_ = nullptr;
    uint32_t free_ = ZEL_QIID_NONE; // taken for the next send
    uint32_t read_[2] = {};         // per channel, the item the last recv read
};

} // namespace

void add_zel_queue(QueueList &list)
{
    for (uint32_t batch : {1u, 8u, 64u, 256u})
        list.push_back(std::make_unique<ZelQueue>(batch));
}

} // namespace zb
