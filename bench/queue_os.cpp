// What the kernel offers: a POSIX message queue and a pipe per channel. Each
// item is one system call to send and one to receive, copied twice.

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <mqueue.h>
#include <unistd.h>

#include "queue.h"

namespace zb {
namespace {

class PosixMq : public QueueSystem {
  public:
    std::string system() const override { return "posix_mq"; }
    std::string variant() const override { return "mq_send"; }

    void create(const Env &env) override
    {
        for (unsigned ch = 0; ch < 2; ch++) {
            // mq_open wants names that start with a slash. The tag and channel number keep the two
            // queues of a run apart.
            name_[ch] = "/" + env.tag + "-mq" + std::to_string(ch);
            // O_EXCL below fails on an existing name, so a leftover queue is unlinked first; an
            // error for a missing name is ignored.
            mq_unlink(name_[ch].c_str());
            // 256 messages where the limits allow it (root), else the default 10.
            mq_attr attr{};
            attr.mq_msgsize = kItemSize;
            mqd_t q = (mqd_t)-1;
            // Stops at the first depth the system accepts. After two refusals q is still -1 and
            // errno belongs to the try with 10.
            for (long depth : {256L, 10L}) {
                attr.mq_maxmsg = depth;
                q = mq_open(name_[ch].c_str(), O_CREAT | O_EXCL | O_RDWR, 0600, &attr);
                if (q != (mqd_t)-1)
                    break;
            }
            if (q == (mqd_t)-1)
                die("mq_open(%s): %s", name_[ch].c_str(), strerror(errno));
            // The queue outlives this descriptor; each process opens its own by name.
            mq_close(q);
        }
    }

    void open() override
    {
        for (unsigned ch = 0; ch < 2; ch++)
            if ((q_[ch] = mq_open(name_[ch].c_str(), O_RDWR)) == (mqd_t)-1)
                die("mq_open(%s): %s", name_[ch].c_str(), strerror(errno));
    }

    void send(unsigned ch, uint64_t seq) override
    {
        char item[kItemSize] = {};
        item_set_seq(item, seq);
        // Blocks while the queue is full, since it was opened without O_NONBLOCK. Only a call
        // interrupted by a signal is repeated.
        while (mq_send(q_[ch], item, kItemSize, 0) != 0)
            if (errno != EINTR)
                die("mq_send: %s", strerror(errno));
    }

    uint64_t recv(unsigned ch) override
    {
        char item[kItemSize];
        // The buffer has exactly the mq_msgsize set in create(); a smaller one would fail with
        // EMSGSIZE. With every item sent at priority 0, items arrive in the order sent.
        while (mq_receive(q_[ch], item, kItemSize, nullptr) != ssize_t(kItemSize))
            if (errno != EINTR)
                die("mq_receive: %s", strerror(errno));
        return item_seq(item);
    }

    void close() override
    {
        for (mqd_t q : q_)
            mq_close(q);
    }

    void destroy() override
    {
        // Removes the names; the kernel frees a queue once its last descriptor is closed.
        for (const std::string &n : name_)
            mq_unlink(n.c_str());
    }

  private:
    // Set in create() before the processes start, as open() needs them.
    std::string name_[2];
    mqd_t q_[2] = {(mqd_t)-1, (mqd_t)-1};
};

class Pipe : public QueueSystem {
  public:
    std::string system() const override { return "pipe"; }
    std::string variant() const override { return "write"; }

    void create(const Env &) override
    {
        // Pipes have no name to open later, so both ends are made here and inherited by the
        // processes; this is why the class has no open().
        for (auto &fd : fd_)
            if (pipe(fd) != 0)
                die("pipe: %s", strerror(errno));
    }

    void send(unsigned ch, uint64_t seq) override
    {
        char item[kItemSize] = {};
        item_set_seq(item, seq);
        // Writes of at most PIPE_BUF bytes are whole.
        while (write(fd_[ch][1], item, kItemSize) != ssize_t(kItemSize))
            if (errno != EINTR)
                die("write: %s", strerror(errno));
    }

    uint64_t recv(unsigned ch) override
    {
        char item[kItemSize];
        // A read may return part of an item: after 40 bytes the next call asks for the other 24 at
        // item + 40, which keeps the stream aligned to whole items.
        for (size_t got = 0; got < kItemSize;) {
            ssize_t n = read(fd_[ch][0], item + got, kItemSize - got);
            if (n > 0)
                got += size_t(n);
            else if (n == 0 || errno != EINTR)
                die("read: %s", n == 0 ? "end of pipe" : strerror(errno));
        }
        return item_seq(item);
    }

    void destroy() override
    {
        for (auto &fd : fd_)
            for (int f : fd)
                ::close(f);
    }

  private:
    // Per channel the read end, then the write end, as pipe() fills them.
    int fd_[2][2] = {{-1, -1}, {-1, -1}};
};

} // namespace

void add_os_queue(QueueList &list)
{
    list.push_back(std::make_unique<PosixMq>());
    list.push_back(std::make_unique<Pipe>());
}

} // namespace zb
