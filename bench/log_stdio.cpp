// fprintf to a file of the process's own, fully buffered by stdio: the floor
// of what formatting a line costs, with no time stamp and no shared stream.

#include <cstdio>

#include "log.h"

namespace zb {
namespace {

class StdioLog : public LogSystem {
  public:
    std::string system() const override { return "fprintf"; }
    std::string variant() const override { return "file_per_process"; }

    void create(const Env &env) override { dir_ = env.dir; }

    void open(unsigned index) override
    {
        std::string path = dir_ + "/fprintf-" + std::to_string(index) + ".log";
        if (!(f_ = fopen(path.c_str(), "w")))
            die("fopen(%s) failed", path.c_str());
    }

    void line(uint32_t n) override { fprintf(f_, "%s %08u\n", kLogText, n); }
    void close() override { fclose(f_); }
    uint64_t lines_written() override { return count_lines(dir_, "fprintf-"); }
    void destroy() override { remove_logs(dir_, "fprintf-"); }

  private:
    std::string dir_;
    FILE *f_ = nullptr;
};

} // namespace

void add_stdio_log(LogList &list) { list.push_back(std::make_unique<StdioLog>()); }

} // namespace zb
