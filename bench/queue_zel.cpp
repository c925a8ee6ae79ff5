// ZelStore queues: a pool of 64-byte items in the store. Queue 0 holds the
// free items, queues 1 and 2 are the two channels. Items are written and read
// in place; each process batches its pushes and pulls (the batch size is the
// variant) and takes the queue lock once per batch.

#include "queue.h"
#include "zel_ops.h"

namespace zb {
namespace {

constexpr uint32_t kQueues = 3;
constexpr uint32_t kItems = 4096;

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
        zel_q_get(zel_);
    }

    void send(unsigned ch, uint64_t seq) override
    {
        uint32_t item = pull(0);
        item_set_seq(zel_qiid_addr, seq);
        zel_q_push_head(zel_, ch + 1, item);
    }

    uint64_t recv(unsigned ch) override
    {
        uint32_t item = pull(ch + 1);
        uint64_t seq = item_seq(zel_qiid_addr);
        zel_q_push_head(zel_, 0, item);
        return seq;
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
    uint32_t pull(uint32_t qid)
    {
        uint32_t item;
        while ((item = zel_q_pull_tail(zel_, qid)) == ZEL_QIID_NONE)
            cpu_relax();
        return item;
    }

    static constexpr const char *kName = "queue";
    uint32_t batch_;
    std::string dir_;
    ZEL *zel_ = nullptr;
};

} // namespace

void add_zel_queue(QueueList &list)
{
    for (uint32_t batch : {1u, 8u, 64u, 256u})
        list.push_back(std::make_unique<ZelQueue>(batch));
}

} // namespace zb
