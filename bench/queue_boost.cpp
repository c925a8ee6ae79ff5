// Boost.Interprocess message_queue: a bounded queue of copied messages in
// shared memory under an interprocess mutex and condition variables.

#include <boost/interprocess/ipc/message_queue.hpp>

#include <cstring>

#include "queue.h"

namespace zb {
namespace {

namespace bip = boost::interprocess;

// Bound of each channel in messages: 1024 × 64 bytes is 64 KiB of payload. A sender blocks once
// that many are waiting.
constexpr unsigned kDepth = 1024;

class BoostMq : public QueueSystem {
  public:
    std::string system() const override { return "boost_ipc"; }
    std::string variant() const override { return "message_queue"; }

    void create(const Env &env) override
    {
        for (unsigned ch = 0; ch < 2; ch++) {
            name_[ch] = env.tag + "-bmq" + std::to_string(ch);
            // create_only throws when the name exists, so a queue left by a broken run has to go
            // first.
            bip::message_queue::remove(name_[ch].c_str());
            // The temporary only unmaps the queue when it dies; the queue itself stays under its
            // name for open() to find.
            bip::message_queue(bip::create_only, name_[ch].c_str(), kDepth, kItemSize);
        }
    }

    void open() override
    {
        for (unsigned ch = 0; ch < 2; ch++)
            q_[ch] = std::make_unique<bip::message_queue>(bip::open_only, name_[ch].c_str());
    }

    void send(unsigned ch, uint64_t seq) override
    {
        // Zeroed because all 64 bytes are copied into the queue while only the first 8 are set.
        char item[kItemSize] = {};
        item_set_seq(item, seq);
        q_[ch]->send(item, kItemSize, 0);
    }

    uint64_t recv(unsigned ch) override
    {
        char item[kItemSize];
        bip::message_queue::size_type got;
        unsigned prio;
        q_[ch]->receive(item, kItemSize, got, prio);
        if (got != kItemSize)
            die("boost message_queue: got %zu bytes", size_t(got));
        return item_seq(item);
    }

    void close() override
    {
        // Drops this process's mapping only; the names live on until destroy().
        for (auto &q : q_)
            q.reset();
    }

    void destroy() override
    {
        for (const std::string &n : name_)
            bip::message_queue::remove(n.c_str());
    }

  private:
    std::string name_[2];
    std::unique_ptr<bip::message_queue> q_[2];
};

} // namespace

void add_boost_queue(QueueList &list) { list.push_back(std::make_unique<BoostMq>()); }

} // namespace zb
