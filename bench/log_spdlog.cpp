// spdlog, each process with a logger and a file of its own: `async` hands
// each line to a background thread through a bounded queue (blocking when it
// is full), `sync` formats and writes in the caller (single-threaded sink).

#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "log.h"

namespace zb {
namespace {

constexpr size_t kQueueItems = 65536;

class SpdLog : public LogSystem {
  public:
    explicit SpdLog(bool async) : async_(async) {}
    std::string system() const override { return "spdlog"; }
    std::string variant() const override { return async_ ? "async" : "sync"; }

    void create(const Env &env) override { dir_ = env.dir; }

    void open(unsigned index) override
    {
        std::string path = dir_ + "/" + prefix() + std::to_string(index) + ".log";
        if (async_) {
            spdlog::init_thread_pool(kQueueItems, 1);
            logger_ = spdlog::basic_logger_mt<spdlog::async_factory>("bench", path, true);
        } else {
            logger_ = spdlog::basic_logger_st("bench", path, true);
        }
    }

    void line(uint32_t n) override { logger_->info("{} {:08}", kLogText, n); }

    void close() override
    {
        logger_->flush();
        logger_.reset();
        spdlog::shutdown();
    }

    uint64_t lines_written() override { return count_lines(dir_, prefix()); }
    void destroy() override { remove_logs(dir_, prefix()); }

  private:
    std::string prefix() const { return "spdlog-" + variant() + "-"; }

    bool async_;
    std::string dir_;
    std::shared_ptr<spdlog::logger> logger_;
};

} // namespace

void add_spdlog_log(LogList &list)
{
    list.push_back(std::make_unique<SpdLog>(true));
    list.push_back(std::make_unique<SpdLog>(false));
}

} // namespace zb
