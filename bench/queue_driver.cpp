// zel_bench_queue: 64-byte items between two processes. One way: a producer
// sends numbered items for --seconds, the consumer checks their order; items
// per second counted at the consumer. Ping-pong: one item goes back and forth;
// round trips per second. Prints CSV rows with the median of --reps runs.
//
//   zel_bench_queue --dir D [--seconds 0.3] [--reps 3] [--systems ...]

#include <cstdio>

#include "queue.h"

namespace zb {
namespace {

// Producer or pinger: sends until the deadline, then the end mark.
double side_a(QueueSystem &q, bool pingpong, double seconds)
{
    double deadline = now_s() + seconds;
    uint64_t n = 0, bad = 0;
    for (;; n++) {
        if ((n & 255) == 0 && now_s() >= deadline)
            break;
        q.send(0, n);
        if (pingpong)
            bad += q.recv(1) != n;
    }
    q.send(0, kEndSeq);
    q.flush();
    return bad ? -double(bad) : double(n);
}

// Consumer or ponger: takes items until the end mark.
double side_b(QueueSystem &q, bool pingpong)
{
    uint64_t n = 0, bad = 0;
    for (;;) {
        uint64_t seq = q.recv(0);
        if (seq == kEndSeq)
            break;
        bad += seq != n++;
        if (pingpong)
            q.send(1, seq);
    }
    q.flush();
    return bad ? -double(bad) : double(n);
}

// Items (one way) or round trips (ping-pong) per second; < 0 when a process
// failed or the two sides disagree about what was sent.
double run_once(QueueSystem &q, const Env &env, bool pingpong, double seconds)
{
    q.create(env);
    double wall, sent, taken;
    bool ok;
    {
        Fleet fleet(2, [&](unsigned side, Fleet &f) {
            q.open();
            f.begin();
            f.end(side == 0 ? side_a(q, pingpong, seconds) : side_b(q, pingpong));
            q.close();
        });
        wall = fleet.phase();
        ok = fleet.join() && wall > 0;
        sent = fleet.figure(0, 0);
        taken = fleet.figure(0, 1);
    }
    q.destroy();
    return ok && sent > 0 && sent == taken ? sent / wall : -1;
}

QueueList all_systems()
{
    QueueList list;
    add_zel_queue(list);
#ifdef ZEL_BENCH_HAVE_BOOST
    add_boost_queue(list);
#endif
    add_os_queue(list);
    return list;
}

} // namespace
} // namespace zb

int main(int argc, char **argv)
{
    using namespace zb;
    Args args(argc, argv);
    Env env = args.env();
    unsigned reps = args.reps();
    double seconds = std::stod(args.opt("seconds", "0.3"));
    Results res;
    QueueList list = all_systems();
    for (QueueSystem *q : args.wanted(list)) {
        for (bool pingpong : {false, true}) {
            Figure fig{"queue",
                       q->system(),
                       q->variant(),
                       2,
                       0,
                       pingpong ? "pingpong" : "oneway_items",
                       pingpong ? "roundtrips/s" : "items/s"};
            for (unsigned r = 0; r < reps; r++) {
                note("queue: %s/%s %s, run %u of %u", q->system().c_str(), q->variant().c_str(),
                     pingpong ? "ping-pong" : "one way", r + 1, reps);
                double rate = run_once(*q, env, pingpong, seconds);
                if (rate < 0) {
                    note("queue: %s/%s: items lost or out of order", q->system().c_str(), q->variant().c_str());
                    break;
                }
                res.add(fig, rate);
            }
        }
        res.flush();
    }
    return 0;
}
