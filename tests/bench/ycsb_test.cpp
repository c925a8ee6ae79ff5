#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ycsb.h"

namespace zb {
namespace {

double zeta(uint64_t n)
{
    double s = 0;
    for (uint64_t i = 1; i <= n; i++)
        s += std::pow(double(i), -Zipfian::kTheta);
    return s;
}

// The share of draws below rank m must follow zeta(m) / zeta(n), for a
// generator made at n and one grown to n from fewer ranks.
TEST(YcsbZipfian, RanksFollowTheDistributionFreshAndGrown)
{
    constexpr uint64_t n = 5000, draws = 400000;
    Zipfian grown(700);
    grown.grow(n);
    for (const Zipfian &z : {Zipfian(n), grown}) {
        ASSERT_EQ(z.size(), n);
        Rng rng(7);
        std::vector<uint64_t> below(n + 1, 0);
        for (uint64_t i = 0; i < draws; i++) {
            uint64_t r = z.next(rng);
            ASSERT_LT(r, n);
            below[r + 1]++;
        }
        for (uint64_t m = 1; m <= n; m++)
            below[m] += below[m - 1];
        for (uint64_t m : {1, 2, 10, 100, 1000, 2500}) {
            SCOPED_TRACE("ranks below " + std::to_string(m));
            EXPECT_NEAR(double(below[m]) / draws, zeta(m) / zeta(n), 0.02);
        }
    }
}

// Scrambled ranks stay among the keys and keep the skew: the hottest key
// takes rank 0's share, and it is not key 0.
TEST(YcsbZipfian, ScrambledKeysInRangeAndSkewed)
{
    constexpr uint64_t n = 10000, draws = 200000;
    Zipfian z(n);
    Rng rng(3);
    std::map<uint64_t, uint64_t> hits;
    for (uint64_t i = 0; i < draws; i++) {
        uint64_t k = scrambled(z, rng);
        ASSERT_LT(k, n);
        hits[k]++;
    }
    auto hottest = std::max_element(hits.begin(), hits.end(),
                                    [](const auto &a, const auto &b) { return a.second < b.second; });
    EXPECT_NE(hottest->first, 0u);
    EXPECT_NEAR(double(hottest->second) / draws, 1 / zeta(n), 0.01);
}

// A read must tell its own key's whole value from one of another key, of
// another length, with a changed byte, or torn between two versions.
TEST(YcsbValues, CheckRejectsWrongValues)
{
    for (uint32_t len : {9u, 13u, 100u, 1000u}) {
        SCOPED_TRACE(len);
        std::vector<char> v(len), w(len);
        val_fill(v.data(), len, 42, 7);
        EXPECT_TRUE(val_check(v.data(), len, len, 42));
        EXPECT_FALSE(val_check(v.data(), len, len, 43)) << "another key";
        EXPECT_FALSE(val_check(v.data(), len - 1, len, 42)) << "another length";
        for (uint32_t at : {0u, 4u, len / 2, len - 1}) {
            w = v;
            w[at] ^= 0x10;
            EXPECT_FALSE(val_check(w.data(), len, len, 42)) << "byte " << at << " changed";
        }
        val_fill(w.data(), len, 42, 8);
        EXPECT_TRUE(val_check(w.data(), len, len, 42));
        std::copy(v.begin(), v.begin() + std::max(len / 2, kValHead), w.begin());
        EXPECT_FALSE(val_check(w.data(), len, len, 42)) << "half of version 7, half of 8";
    }
}

TEST(YcsbValues, KeysAreThoseOfTheKvBenchmark)
{
    for (uint32_t i : {0u, 7u, 999999u, 4294967295u}) {
        char want[kKeyLen + 1], got[kKeyLen];
        snprintf(want, sizeof want, "key-%010u", i);
        format_key(got, "key-", i);
        EXPECT_EQ(std::string(got, kKeyLen), want);
    }
}

// The program on a few records: every system it was built with runs every
// workload at 1 and 2 processes, with every check passing (exit status 0),
// and reports a rate and percentiles for each.
TEST(YcsbProgram, TinyRunOfEverySystem)
{
    char tmpl[] = "/dev/shm/zel-ycsb-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string cmd = std::string(ZEL_BENCH_YCSB) + " --dir " + tmpl +
                      " --records 3000 --ops 6000 --counter-keys 200 --procs 1,2 --sizes 100 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    int status = pclose(p);
    std::filesystem::remove_all(tmpl);
    ASSERT_EQ(status, 0) << out;
    std::set<std::string> systems;
    std::map<std::string, std::set<std::string>> metrics; // "workload system/variant procs" -> metrics
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream s(line);
        for (std::string x; std::getline(s, x, ',');)
            f.push_back(x);
        if (f.size() != 8 || f[0].rfind("ycsb_", 0) != 0)
            continue;
        systems.insert(f[1] + "/" + f[2]);
        metrics[f[0] + " " + f[1] + "/" + f[2] + " " + f[3]].insert(f[5]);
    }
    EXPECT_TRUE(systems.count("zelstore/default")) << out;
    const std::map<std::string, std::vector<std::string>> want = {
        {"ycsb_A_100", {"read", "update"}}, {"ycsb_B_100", {"read", "update"}}, {"ycsb_C_100", {"read"}},
        {"ycsb_D_100", {"read", "insert"}}, {"ycsb_F_100", {"read", "rmw"}},    {"ycsb_counters_8", {"increment"}}};
    for (const std::string &sys : systems)
        for (const char *procs : {"1", "2"})
            for (auto &[w, ops] : want) {
                const auto &m = metrics[w + " " + sys + " " + procs];
                SCOPED_TRACE(w + " " + sys + " " + procs);
                EXPECT_TRUE(m.count("ops"));
                for (const std::string &op : ops)
                    for (const char *q : {"_p50", "_p99", "_p999"})
                        EXPECT_TRUE(m.count(op + q)) << op + q;
            }
}

} // namespace
} // namespace zb
