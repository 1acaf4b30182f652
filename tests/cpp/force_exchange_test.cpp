// The arm's timed force exchange, as a servo loop drives it: the wait that a
// wake-up cuts short, the newest of several owed replies, a wrong reply code,
// and the settling of the port after the last request (literal reply bytes
// played on a pseudo-terminal).
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "PtyPair.h"
#include "Trevu/HardwareAPI/Devices/Morvex3.h"
#include "Trevu/HardwareAPI/IO/SerialStream.h"

namespace {

using namespace Trevu::HardwareAPI;
using Devices::Morvex3;
using Outcome = Morvex3::ForceOutcome;

std::int64_t NowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A patient deadline for a reply that is already on its way.
std::int64_t Patient() { return NowNs() + 5000000000LL; }

// A 0x2B reply whose position's x is `x` (little-endian float) and the rest zero.
std::vector<std::uint8_t> StateReply(float x, std::uint8_t code = 0x2B) {
    std::vector<std::uint8_t> reply(Morvex3::kForceReplyBytes, 0);
    reply[0] = code;
    Morvex3::State state;
    state.position = {x, 0.0f, 0.0f};
    Morvex3::EncodeState(state, reply.data() + 1);
    return reply;
}

struct Arm {
    PtyPair pty;
    IO::SerialStream stream{pty.path()};
    Morvex3 arm{&stream};
};

TEST(ForceExchange, AWakeUpEndsTheWaitAndTheReplyStaysOwed) {
    Arm a;
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(wake, 0);
    ASSERT_TRUE(a.arm.SendForceRequest({1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(a.pty.Read(13), (std::vector<std::uint8_t>{0x2A, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40,
                                                         0x00, 0x00, 0x40, 0x40}));
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    Morvex3::State state;
    std::uint8_t code = 0;
    EXPECT_EQ(a.arm.AwaitForceReply(state, code, Patient(), wake), Outcome::kWoken);
    EXPECT_EQ(a.arm.OwedForceReplyBytes(), Morvex3::kForceReplyBytes);
    ::close(wake);
}

TEST(ForceExchange, EveryOwedReplyIsReadAndTheNewestIsTaken) {
    Arm a;
    ASSERT_TRUE(a.arm.SendForceRequest({}));
    ASSERT_TRUE(a.arm.SendForceRequest({}));
    EXPECT_EQ(a.arm.OwedForceReplyBytes(), 2 * Morvex3::kForceReplyBytes);
    ASSERT_TRUE(a.pty.Write(StateReply(1.5f)));
    ASSERT_TRUE(a.pty.Write(StateReply(2.5f)));
    Morvex3::State state;
    std::uint8_t code = 0;
    ASSERT_EQ(a.arm.AwaitForceReply(state, code, Patient(), -1, true), Outcome::kDone);
    EXPECT_EQ(state.position[0], 2.5f);
    EXPECT_EQ(a.arm.OwedForceReplyBytes(), 0u);
    EXPECT_EQ(a.stream.Available(), 0);
}

TEST(ForceExchange, AnotherReplysCodeIsReportedWithTheCode) {
    Arm a;
    ASSERT_TRUE(a.arm.SendForceRequest({}));
    ASSERT_TRUE(a.pty.Write(StateReply(1.0f, 0x1B)));
    Morvex3::State state;
    std::uint8_t code = 0;
    EXPECT_EQ(a.arm.AwaitForceReply(state, code, Patient(), -1), Outcome::kWrongCode);
    EXPECT_EQ(code, 0x1B);
}

TEST(ForceExchange, SilenceTimesOutWithTheReplyStillOwed) {
    Arm a;
    ASSERT_TRUE(a.arm.SendForceRequest({}));
    Morvex3::State state;
    std::uint8_t code = 0;
    EXPECT_EQ(a.arm.AwaitForceReply(state, code, NowNs() + 20000000, -1), Outcome::kTimedOut);
    EXPECT_EQ(a.arm.OwedForceReplyBytes(), Morvex3::kForceReplyBytes);
}

TEST(ForceExchange, SettlingReadsALateReplyAndLeavesThePortClean) {
    Arm a;
    ASSERT_TRUE(a.arm.SendForceRequest({}));
    // The reply comes in two parts.
    const std::vector<std::uint8_t> reply = StateReply(1.0f);
    ASSERT_TRUE(a.pty.Write(std::vector<std::uint8_t>(reply.begin(), reply.begin() + 10)));
    ASSERT_TRUE(a.pty.Write(std::vector<std::uint8_t>(reply.begin() + 10, reply.end())));
    EXPECT_TRUE(a.arm.SettleForceReplies(Patient()));
    EXPECT_FALSE(a.stream.Failed());
    EXPECT_EQ(a.arm.OwedForceReplyBytes(), 0u);
    EXPECT_EQ(a.stream.Available(), 0);
}

TEST(ForceExchange, SettlingMarksTheStreamFailedWhenTheReplyDoesNotCome) {
    Arm a;
    ASSERT_TRUE(a.arm.SendForceRequest({}));
    const std::vector<std::uint8_t> reply = StateReply(1.0f);
    ASSERT_TRUE(a.pty.Write(std::vector<std::uint8_t>(reply.begin(), reply.begin() + 5)));  // a part only
    EXPECT_FALSE(a.arm.SettleForceReplies(NowNs() + 50000000));
    EXPECT_TRUE(a.stream.Failed());
}

}  // namespace
