// Devices that misbehave without end: every operation still returns, having
// read a bounded number of bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "FakeStream.h"
#include "Trevu/HardwareAPI/Devices/Handle.h"
#include "Trevu/HardwareAPI/Devices/Morvex3.h"

namespace {

using namespace Trevu::HardwareAPI::Devices;
using Trevu::HardwareAPI::UUID;
using Bytes = std::vector<std::uint8_t>;

// Runs `operation` on a thread of its own. If it has not returned after
// `limit`, the device is silenced (so that the operation can end and the
// test does not hang) and false is returned.
template <typename Operation>
bool ReturnsWhileFlooded(FakeStream& stream, std::chrono::seconds limit, Operation operation) {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread worker([&] {
        operation();
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        finished.notify_one();
    });
    bool in_time;
    {
        std::unique_lock<std::mutex> lock(mutex);
        in_time = finished.wait_for(lock, limit, [&] { return done; });
    }
    if (!in_time) stream.StopFlood();
    worker.join();
    return in_time;
}

TEST(Reliability, StatusReportSkipGivesUpWhenTheHandleNeverSendsOne) {
    // A handle that talks without end but never starts a report (no 0xDA).
    FakeStream stream;
    stream.Flood({0x55, 0xD0, 0x00, 0xDB, 0xC0});
    Handle handle(&stream);
    handle.timeout = 0.5f;  // expires at the next tick of the seconds clock

    StrovaneStatus status;
    EXPECT_TRUE(ReturnsWhileFlooded(stream, std::chrono::seconds(20), [&] {
        status = handle.GetStrovaneStatus();
    })) << "GetStrovaneStatus kept skipping for as long as the handle talked";
    EXPECT_EQ(status.error_flag, StrovaneStatus::kNoReply);
    EXPECT_EQ(status.battery_level, 0.0f);
}

TEST(Reliability, ReceiveReadsOneMessageFromAFloodingHandle) {
    // Status messages announcing 255 bytes of user data, back to back.
    FakeStream stream;
    Bytes message(1 + 21 + 255, 0xFF);
    message[0] = 0xDA;
    stream.Flood(message);
    Handle handle(&stream);
    EXPECT_EQ(handle.Receive(), 21 + 255);
    EXPECT_EQ(stream.bytes_read(), message.size());
}

TEST(Reliability, ArmExchangesReadBoundedAmountsFromAFloodingArm) {
    // Garbage that is never the expected reply code: each exchange reads its
    // code(s), then drains one buffer's worth, and returns its failure values.
    FakeStream stream;
    stream.Flood({0x01, 0x02, 0x03});
    Morvex3 arm(&stream);
    const Morvex3::State state = arm.end_effector_force({1.0f, 2.0f, 3.0f});
    EXPECT_EQ(state.position, (Morvex3::Vector3{0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(stream.bytes_read(), 1 + Device::kBufferSize);
    EXPECT_EQ(arm.get_device_id().data, UUID().data);
    EXPECT_EQ(stream.bytes_read(), 2 * (1 + Device::kBufferSize) + 1);
}

}  // namespace
