// DeviceSearch: every port probed at once, answers handed over as they come,
// silent ports settled at the deadline, and one port never probed twice at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "PtyPair.h"
#include "Trevu/HardwareAPI/Discovery/DeviceSearch.h"

namespace {

using Trevu::HardwareAPI::Discovery::DeviceKind;
using Trevu::HardwareAPI::Discovery::DeviceSearch;
using Trevu::HardwareAPI::Discovery::PortDetails;
using Trevu::HardwareAPI::Discovery::PortKind;
using Trevu::HardwareAPI::Discovery::PortOutcome;
using Clock = std::chrono::steady_clock;

const std::vector<std::uint8_t> kIdentifier = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                               0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

// The arm's wakeup reply (model 4) and its reply to get_device_id.
std::vector<std::uint8_t> ArmReplies() {
    std::vector<std::uint8_t> bytes = {0x0B, 0x01, 0x03, 4, 2, 7};
    bytes.resize(1 + 21, 0);
    bytes.insert(bytes.end(), {0x0D, 0xD1, 16});
    bytes.insert(bytes.end(), kIdentifier.begin(), kIdentifier.end());
    return bytes;
}

PortDetails Port(const PtyPair& pty, PortKind kind) {
    PortDetails port{};
    port.device = pty.slave_path();
    port.kind = kind;
    return port;
}

struct Settled {
    PortOutcome outcome;
    double seconds;  // after the search started
};

std::vector<Settled> Collect(DeviceSearch& search, Clock::time_point start) {
    std::vector<Settled> settled;
    PortOutcome outcome;
    while (search.WaitNext(outcome, Clock::now() + std::chrono::seconds(60))) {
        settled.push_back({outcome, std::chrono::duration<double>(Clock::now() - start).count()});
    }
    return settled;
}

TEST(DeviceSearch, AnswersComeAtOnceAndSilentPortsAtTheDeadline) {
    PtyPair arm, handle, silent, ignored;
    ASSERT_TRUE(arm.Write(ArmReplies()));
    ASSERT_TRUE(handle.Write({0xD0, 1, 0, 5, 3, 4, 5}));
    const Clock::time_point start = Clock::now();
    DeviceSearch search({Port(silent, PortKind::ACM), Port(arm, PortKind::ACM), Port(handle, PortKind::USB)},
                        true, true, 1.0);
    ASSERT_EQ(search.size(), 3u);
    const std::vector<Settled> settled = Collect(search, start);
    EXPECT_TRUE(search.Done());
    ASSERT_EQ(settled.size(), 3u);

    // The answers first, in either order; the silent port last, not before its deadline.
    const auto& first = settled[0].outcome.device;
    const auto& second = settled[1].outcome.device;
    ASSERT_TRUE(first && second);
    const auto& arm_found = first->kind == DeviceKind::Arm ? *first : *second;
    const auto& handle_found = first->kind == DeviceKind::Arm ? *second : *first;
    EXPECT_EQ(arm_found.port.device, arm.slave_path());
    EXPECT_EQ(arm_found.arm.info.device_model_number, 4);
    EXPECT_EQ(std::vector<std::uint8_t>(arm_found.arm.identifier.data.begin(),
                                        arm_found.arm.identifier.data.end()),
              kIdentifier);
    EXPECT_EQ(handle_found.kind, DeviceKind::Handle);
    EXPECT_EQ(handle_found.port.device, handle.slave_path());
    EXPECT_TRUE(handle_found.handle.has_info);
    EXPECT_EQ(handle_found.handle.info.device_model_number, 3);

    EXPECT_EQ(settled[2].outcome.port, silent.slave_path());
    EXPECT_FALSE(settled[2].outcome.device);
    EXPECT_GE(settled[2].seconds, 0.95);
    // The silent arm probe alone runs on for its reply wait and drain.
    EXPECT_LT(settled[2].seconds, 30.0);

    EXPECT_EQ(arm.Read(3), (std::vector<std::uint8_t>{0x0A, 0x0D, 0xD1}));
    EXPECT_EQ(handle.Read(1), std::vector<std::uint8_t>{0x0A});
    EXPECT_TRUE(ignored.Drain().empty());  // not handed to the search
}

TEST(DeviceSearch, HandleSearchLeavesTheArmOnlyPortsAlone) {
    PtyPair acm, usb;
    ASSERT_TRUE(usb.Write({0xD0, 1, 0, 5, 3, 4, 5}));
    ASSERT_TRUE(acm.Write({0xD0, 1, 0, 5, 3, 4, 5}));
    DeviceSearch arms_only({Port(usb, PortKind::USB)}, true, false, 1.0);
    EXPECT_EQ(arms_only.size(), 0u);
    EXPECT_TRUE(arms_only.Done());
    // Without arms sought, a ttyACM port is asked for a handle.
    DeviceSearch handles({Port(acm, PortKind::ACM)}, false, true, 5.0);
    const std::vector<Settled> settled = Collect(handles, Clock::now());
    ASSERT_EQ(settled.size(), 1u);
    ASSERT_TRUE(settled[0].outcome.device);
    EXPECT_EQ(settled[0].outcome.device->kind, DeviceKind::Handle);
}

TEST(DeviceSearch, SearchesAtOnceTakeTurnsOnAPort) {
    // Two searches from two threads probe the same arm: each probe must read
    // its own replies whole, so the second waits for the first to let go.
    PtyPair arm;
    ASSERT_TRUE(arm.Write(ArmReplies()));
    ASSERT_TRUE(arm.Write(ArmReplies()));
    std::vector<Settled> results[2];
    std::thread searches[2];
    for (int i = 0; i < 2; ++i) {
        searches[i] = std::thread([&, i] {
            DeviceSearch search({Port(arm, PortKind::ACM)}, true, false, 5.0);
            results[i] = Collect(search, Clock::now());
        });
    }
    for (std::thread& search : searches) search.join();
    for (const std::vector<Settled>& settled : results) {
        ASSERT_EQ(settled.size(), 1u);
        ASSERT_TRUE(settled[0].outcome.device);
        EXPECT_EQ(settled[0].outcome.device->arm.identifier.data[0], kIdentifier[0]);
    }
    EXPECT_EQ(arm.Read(6), (std::vector<std::uint8_t>{0x0A, 0x0D, 0xD1, 0x0A, 0x0D, 0xD1}));
}

}  // namespace
