// ReplyQueue: a pseudo-terminal whose device end queues replies in advance.
//
// For the "reply waiting" measurements: the replies of a batch of exchanges
// are written into the master before the batch starts, so every exchange of
// the batch finds its whole reply waiting and costs only the client's own
// work. Batches fit the terminal's 4096-byte input queue; the requests they
// answer are drained from the master after each batch.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Measure.h"
#include "Replies.h"

namespace Bench {

class ReplyQueue {
public:
    static constexpr long kBatch = 100;

    // joint: queue joint-state replies (0x1B) instead of state replies (0x2B).
    explicit ReplyQueue(bool joint) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        char name[128];
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
            ::ptsname_r(master_, name, sizeof name) != 0) {
            std::perror("pseudo-terminal");
            std::exit(1);
        }
        path_ = name;
        // A descriptor of our own on the slave, raw at once, so that replies
        // queued before the client sets the port up arrive untranslated.
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios raw{};
        ::tcgetattr(slave_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave_, TCSANOW, &raw);
        for (long i = 0; i < kBatch; ++i) {
            if (joint)
                FillJointReply(replies_ + i * kReplySize);
            else
                FillStateReply(replies_ + i * kReplySize);
        }
    }
    ~ReplyQueue() {
        ::close(slave_);
        ::close(master_);
    }
    ReplyQueue(const ReplyQueue&) = delete;
    ReplyQueue& operator=(const ReplyQueue&) = delete;

    const char* path() const { return path_.c_str(); }

    // Runs `warmup` calls, then `exchanges` timed calls of `exchange`, whose
    // result is an error count; each call finds its reply already waiting.
    template <typename Exchange>
    bool Run(long exchanges, Exchange exchange, Bench::Run& run) {
        run.latencies_ns.reserve(static_cast<std::size_t>(exchanges));
        for (long done = -kBatch; done < exchanges;) {
            const bool warmup = done < 0;
            const long batch = warmup ? kBatch : std::min(kBatch, exchanges - done);
            if (!Queue(batch)) return false;
            const std::int64_t cpu_start = CpuNs();
            const std::int64_t wall_start = NowNs();
            for (long i = 0; i < batch; ++i) {
                const std::int64_t start = NowNs();
                const long errors = exchange(warmup);
                const std::int64_t latency = NowNs() - start;
                if (warmup) continue;
                run.latencies_ns.push_back(latency);
                run.errors += errors;
            }
            if (!warmup) {
                run.wall_ns += NowNs() - wall_start;
                run.cpu_ns += CpuNs() - cpu_start;
            }
            done += batch;
            if (!Drain(batch)) return false;
        }
        return true;
    }

private:
    bool Queue(long batch) {
        const auto bytes = static_cast<std::size_t>(batch) * kReplySize;
        if (::write(master_, replies_, bytes) != static_cast<ssize_t>(bytes)) return false;
        // The pty hands bytes over asynchronously: wait until all are there.
        for (int tries = 0; tries < 100000; ++tries) {
            int waiting = 0;
            ::ioctl(slave_, FIONREAD, &waiting);
            if (waiting >= static_cast<int>(bytes)) return true;
            ::usleep(10);
        }
        std::fprintf(stderr, "queued replies never arrived\n");
        return false;
    }

    bool Drain(long batch) {
        const auto bytes = static_cast<std::size_t>(batch) * kRequestSize;
        for (std::size_t drained = 0; drained < bytes;) {
            const ssize_t got = ::read(master_, requests_, bytes - drained);
            if (got <= 0) return false;
            drained += static_cast<std::size_t>(got);
        }
        return true;
    }

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::uint8_t replies_[kBatch * kReplySize];
    std::uint8_t requests_[kBatch * kRequestSize];
};

}  // namespace Bench
