// responder: the fastest arm the benchmark can talk to.
//
// Opens a pseudo-terminal, prints the slave's path on one line, then answers
// every control request on the master as soon as it has arrived: the
// end-effector requests with a state reply, the joint requests with a
// joint-state reply (Replies.h). Anything else is skipped one byte at a time
// until a request starts.
// It keeps a descriptor of its own on the slave, so that the master does not
// read EIO between two clients. It runs until SIGTERM, which it also gets
// when the process that started it ends.
//
//   responder [--clock] [TURNAROUND_US]
//
// TURNAROUND_US (default 0) makes it wait that long between a request's
// arrival and its reply, like a device that takes time to answer. With
// --clock, the state reply's position x is the time of the reply on the
// monotonic clock, in seconds modulo 1: a coupled loop's force then tells
// how old the state it used was (bench/coupling_bench.py).
#include <fcntl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Replies.h"

namespace {

bool WriteAll(int fd, const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

void MakeRaw(int fd) {
    termios raw{};
    if (::tcgetattr(fd, &raw) != 0) return;
    ::cfmakeraw(&raw);
    ::tcsetattr(fd, TCSANOW, &raw);
}

// The zero-force request and the state reply, one hex line each: the Python
// clients take their bytes from here rather than spelling the protocol.
int PrintExchange() {
    const auto request = Bench::ZeroForceRequest();
    std::uint8_t reply[Bench::kReplySize];
    Bench::FillStateReply(reply);
    for (const std::uint8_t byte : request) std::printf("%02x", byte);
    std::printf("\n");
    for (const std::uint8_t byte : reply) std::printf("%02x", byte);
    std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--print-exchange") == 0) return PrintExchange();
    const bool clock = argc > 1 && std::strcmp(argv[1], "--clock") == 0;
    if (clock) {
        --argc;
        ++argv;
    }
    const long turnaround_us = argc > 1 ? std::atol(argv[1]) : 0;
    const timespec turnaround{turnaround_us / 1000000, (turnaround_us % 1000000) * 1000};
    std::signal(SIGPIPE, SIG_IGN);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::perror("responder: posix_openpt");
        return 1;
    }
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0) {
        std::perror("responder: ptsname");
        return 1;
    }
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (slave < 0) {
        std::perror("responder: open slave");
        return 1;
    }
    MakeRaw(slave);
    MakeRaw(master);

    std::uint8_t state_reply[Bench::kReplySize];
    std::uint8_t joint_reply[Bench::kReplySize];
    Bench::FillStateReply(state_reply);
    Bench::FillJointReply(joint_reply);

    std::printf("%s\n", name);
    std::fflush(stdout);

    // A blocking read on the master: one system call per wake-up.
    std::uint8_t pending[4096];
    std::size_t have = 0;
    for (;;) {
        const ssize_t got = ::read(master, pending + have, sizeof pending - have);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::perror("responder: read");
            return 1;
        }
        have += static_cast<std::size_t>(got);
        std::size_t used = 0;
        while (have - used >= 1) {
            const Bench::Message* message = Bench::ControlMessage(pending[used]);
            if (message == nullptr) {  // not a request: resynchronise
                ++used;
                continue;
            }
            const std::uint8_t* reply = message->reply_code == Bench::Messages::EndEffectorForce.reply_code
                                            ? state_reply
                                            : joint_reply;
            if (have - used < Bench::kRequestSize) break;
            if (turnaround_us > 0) ::nanosleep(&turnaround, nullptr);
            if (clock && reply == state_reply) {
                timespec now{};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                const float seconds = static_cast<float>(now.tv_nsec) / 1e9f;
                Bench::FillReply(state_reply, Bench::Messages::EndEffectorForce,
                                 {{seconds, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}});
            }
            if (!WriteAll(master, reply, Bench::kReplySize)) {
                std::perror("responder: write");
                return 1;
            }
            used += Bench::kRequestSize;
        }
        std::memmove(pending, pending + used, have - used);
        have -= used;
    }
}
