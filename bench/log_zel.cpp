// The ZelStore shared log: each process appends its lines to one buffer in
// the store under a short lock; the parent's writer thread writes them to one
// file. The buffer is sized so that a burst of all processes fits in what
// the writer drains per cycle. The batched variant gathers each thread's
// lines in a private batch and copies a batch in under one taking of the lock.

#include <cerrno>
#include <cstring>
#include <syslog.h>

#include <fcntl.h>
#include <unistd.h>

#include "log.h"
#include "zel_ops.h"

namespace zb {
namespace {

constexpr uint32_t kLogBytes = 64u << 20;
constexpr uint32_t kBatchBytes = 16u << 10;

class ZelLog : public LogSystem {
  public:
    explicit ZelLog(uint32_t batch_bytes) : batch_bytes_(batch_bytes) {}
    std::string system() const override { return "zelstore"; }
    std::string variant() const override { return batch_bytes_ != 0 ? "batched" : "shared_log"; }

    void create(const Env &env) override
    {
        dir_ = env.dir;
        writer_ = zel_bench_attach(dir_, kName, true);
        fd_ = ::open((dir_ + "/zelstore.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        if (fd_ < 0)
            die("open: %s", strerror(errno));
        zel_log_thread_new(writer_, kLogBytes, fd_);
    }

    void open(unsigned) override
    {
        zel_log_init(); // this process's thread has an id of its own
        zel_ = zel_bench_attach(dir_, kName, false);
        zel_log_attach_existing(zel_);
        zel_log_set_batch(batch_bytes_);
    }

    void line(uint32_t n) override
    {
        zel_log(zel_log_prefix_get(), "", __LINE__, __FILE__, nullptr, "\n", LOG_INFO, "%s %08u", kLogText, n);
    }

    void close() override { zel_detach(zel_); }

    void drain() override { zel_log_thread_del(writer_); }

    uint64_t lines_written() override { return count_lines(dir_, "zelstore.log"); }

    void destroy() override
    {
        zel_del(writer_);
        ::close(fd_);
        remove_logs(dir_, "zelstore.log");
    }

  private:
    static constexpr const char *kName = "log";
    uint32_t batch_bytes_;
    std::string dir_;
    ZEL *writer_ = nullptr;
    ZEL *zel_ = nullptr;
    int fd_ = -1;
};

} // namespace

void add_zel_log(LogList &list)
{
    list.push_back(std::make_unique<ZelLog>(0));
    list.push_back(std::make_unique<ZelLog>(kBatchBytes));
}

} // namespace zb
