// The loggers compared by zel_bench_log, behind one interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace zb {

// Every line is this text, a blank and the line's number as 8 digits: 60 bytes
// of message, formatted by the logger itself.
constexpr const char *kLogText = "the quick brown fox jumps over the lazy dog, line n";
constexpr uint32_t kLogMessageLen = 60;
static_assert(std::char_traits<char>::length(kLogText) + 1 + 8 == kLogMessageLen);

// Several processes log at once; the parent creates and drains the logger.
class LogSystem {
  public:
    virtual ~LogSystem() = default;
    virtual std::string system() const = 0;
    virtual std::string variant() const = 0;

    virtual void create(const Env &env) = 0;
    virtual void open(unsigned index) = 0;
    virtual void line(uint32_t n) = 0;
    // Child: hands every line over (an asynchronous logger drains its queue).
    virtual void close() = 0;
    // Parent, after the children: waits until every line is in its file.
    virtual void drain() {}
    // Parent: lines in the output files.
    virtual uint64_t lines_written() = 0;
    virtual void destroy() = 0;
};

using LogList = std::vector<std::unique_ptr<LogSystem>>;

void add_zel_log(LogList &list);
void add_stdio_log(LogList &list);
#ifdef ZEL_BENCH_HAVE_SPDLOG
void add_spdlog_log(LogList &list);
#endif

// Newlines in the regular files of dir whose names start with prefix.
uint64_t count_lines(const std::string &dir, const std::string &prefix);
// Removes those files.
void remove_logs(const std::string &dir, const std::string &prefix);

} // namespace zb
