// Device framing below what Python can see: the reads, the message exchange,
// and the read failures that a real port does not produce on demand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <regex>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "FakeStream.h"
#include "PtyPair.h"
#include "Trevu/HardwareAPI/Devices/Device.h"
#include "Trevu/HardwareAPI/Devices/Morvex3.h"
#include "Trevu/HardwareAPI/IO/SerialStream.h"
#include "Trevu/HardwareAPI/Interrupt.h"

namespace {

using Trevu::HardwareAPI::Devices::Device;
using Trevu::HardwareAPI::Devices::Message;
using Trevu::HardwareAPI::IO::SerialStream;
namespace Messages = Trevu::HardwareAPI::Devices::Morvex3Messages;
using Clock = std::chrono::steady_clock;
namespace Devices = Trevu::HardwareAPI::Devices;
namespace Interrupt = Trevu::HardwareAPI::Interrupt;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One stderr line of the framing layer, with any errno text.
std::regex FramingLine(unsigned line, const std::string& text) {
    // Built for regex_match against the whole captured stderr, so it requires exactly one line:
    // the tag, the line number, the text, then a bracketed errno that may be negative, and any
    // text up to the newline. The text is not escaped, so it must hold no regex metacharacters.
    return std::regex("\\[err\\] Library/src/Device:" + std::to_string(line) + "> " + text +
                      ": \\[-?[0-9]+\\] [^\n]*\n");
}

// Members are built in declaration order: pty first, so stream can open its slave path, then
// device, which keeps a pointer to stream.
class DeviceTest : public ::testing::Test {
protected:
    // A timeout of 0.5 s expires at the next tick of the seconds counter.
    void SetUp() override { device.timeout = 0.5f; }

    // Queues a reply and waits until the port can read all of it.
    void Reply(const std::vector<std::uint8_t>& bytes) {
        // Written bytes reach the slave a moment later. Waiting until all are readable keeps the
        // timeout tests below from racing against delivery.
        ASSERT_TRUE(pty.Write(bytes));
        ASSERT_TRUE(pty.WaitUntilWaiting(static_cast<int>(bytes.size())));
    }

    PtyPair pty;
    SerialStream stream{pty.path()};
    Device device{&stream};
};

TEST_F(DeviceTest, StartsWithTheDefaultTimeoutAndZeroedBuffers) {
    // A second device on the same stream, built without the fixture's SetUp, so it shows the
    // constructor's own timeout and buffer contents.
    Device fresh(&stream);
    EXPECT_EQ(fresh.timeout, 5.0f);
    EXPECT_EQ(fresh.stream, &stream);
    EXPECT_EQ(std::vector<std::uint8_t>(fresh.rx_buffer, fresh.rx_buffer + Device::kBufferSize),
              std::vector<std::uint8_t>(Device::kBufferSize, 0));
    EXPECT_EQ(std::vector<std::uint8_t>(fresh.tx_buffer, fresh.tx_buffer + Device::kBufferSize),
              std::vector<std::uint8_t>(Device::kBufferSize, 0));
}

TEST_F(DeviceTest, ReadBytesZeroReturnsAtOnceWithoutAMessage) {
    // A long timeout makes any wait show up: asking for zero bytes must return 0 in well under 0.5
    // s and log nothing.
    device.timeout = 5.0f;
    ::testing::internal::CaptureStderr();
    const auto start = Clock::now();
    EXPECT_EQ(device.ReadBytes(0), 0u);
    EXPECT_LT(SecondsSince(start), 0.5);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(DeviceTest, ReadBytesTakesExactlyCountAndLeavesTheRestWaiting) {
    // The bytes run 0xC0 to 0xD8. Reading 21 must leave the last 4 in the port, so ReadBytes never
    // reads ahead into its buffer.
    std::vector<std::uint8_t> bytes(25);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xC0 + i);
    Reply(bytes);
    ASSERT_EQ(device.ReadBytes(21), 21u);
    EXPECT_EQ(std::vector<std::uint8_t>(device.rx_buffer, device.rx_buffer + 21),
              std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 21));
    EXPECT_EQ(stream.Available(), 4);
}

TEST_F(DeviceTest, ReadBytesTimeoutReadsNothingAndLogsLine87) {
    Reply({1, 2, 3});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(device.ReadBytes(4), 0u);
    EXPECT_TRUE(std::regex_match(::testing::internal::GetCapturedStderr(),
                                 FramingLine(87, "timeout waiting for header code")));
    EXPECT_EQ(stream.Available(), 3);
}

TEST_F(DeviceTest, ReceivedCodeZeroReadsAsFailureWithoutAMessage) {
    Reply({0x00, 0x00});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(device.ReadHeaderCode(), 0);
    std::uint8_t code = 0xFF;
    // A received 0x00 equals ReadHeaderCode's failure value. Only TryReadHeaderCode reports
    // success with code 0, and neither logs.
    EXPECT_TRUE(device.TryReadHeaderCode(code));  // the one place that tells them apart
    EXPECT_EQ(code, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(DeviceTest, ExchangeWritesTheRequestAndReadsTheReplyPayload) {
    // 0x55 sits right after the one-byte request. Reading two bytes from the master returns only
    // 0xAA, so nothing past the request's length was written.
    device.tx_buffer[1] = 0x55;  // a one-byte request sends none of what follows
    Reply({0xAA, 0x00, 0x00, 0x28, 0x42});
    ASSERT_TRUE(device.Exchange(Messages::Temperature));
    EXPECT_EQ(pty.Read(2, std::chrono::milliseconds(200)), std::vector<std::uint8_t>{0xAA});
    EXPECT_EQ(std::vector<std::uint8_t>(device.rx_buffer, device.rx_buffer + 4),
              (std::vector<std::uint8_t>{0x00, 0x00, 0x28, 0x42}));
}

TEST_F(DeviceTest, ExchangeOfATwoCodeMessageChecksBothCodes) {
    // The reply echoes both codes, then a length byte of 16 and 16 bytes. rx_buffer receives the
    // 17 bytes after the codes, length byte first.
    std::vector<std::uint8_t> reply{0x0D, 0xD1, 16};
    for (std::uint8_t i = 0; i < 16; ++i) reply.push_back(i);
    Reply(reply);
    ASSERT_TRUE(device.Exchange(Messages::DeviceId));
    EXPECT_EQ(pty.Read(3, std::chrono::milliseconds(200)), (std::vector<std::uint8_t>{0x0D, 0xD1}));
    EXPECT_EQ(std::vector<std::uint8_t>(device.rx_buffer, device.rx_buffer + 17),
              std::vector<std::uint8_t>(reply.begin() + 2, reply.end()));
}

TEST_F(DeviceTest, ExchangeWithAWrongCodeDrainsWithoutReadingAndFails) {
    // 0x0B is not Temperature's code. Exchange consumes that byte and fails, logging one timeout
    // line; the 4 bytes after it stay unread.
    Reply({0x0B, 1, 2, 3, 4});
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(device.Exchange(Messages::Temperature));
    EXPECT_TRUE(std::regex_match(::testing::internal::GetCapturedStderr(),
                                 FramingLine(87, "timeout waiting for header code")));
    EXPECT_EQ(stream.Available(), 4);  // the drain asked for 1024 bytes and took none
}

TEST_F(DeviceTest, ExchangeWithAShortPayloadFailsWithoutADrain) {
    // After the code 0xAB, the 8 bytes are fewer than the payload needs. The payload read times
    // out taking none, so all 8 remain and only one line is logged.
    Reply({0xAB, 1, 2, 3, 4, 5, 6, 7, 8});
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(device.Exchange(Messages::MotorCurrents));
    // One payload timeout, and no second one for a drain.
    EXPECT_TRUE(std::regex_match(::testing::internal::GetCapturedStderr(),
                                 FramingLine(87, "timeout waiting for header code")));
    EXPECT_EQ(stream.Available(), 8);
}

TEST(DeviceOnAFailedPort, ReadHeaderCodeFailsAtOnceAndLogsLine58) {
    SerialStream stream("/nonexistent-dir/ttyACM99");
    EXPECT_TRUE(stream.Failed());
    Device device(&stream);
    device.timeout = 0.0f;  // would wait for ever on a working port
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(device.ReadHeaderCode(), 0);
    EXPECT_TRUE(std::regex_match(::testing::internal::GetCapturedStderr(),
                                 FramingLine(58, "timeout waiting for header code")));
}

TEST(DeviceOnAnUnpluggedPort, AWaitEndsWhenThePortHangsUp) {
    PtyPair pty;
    SerialStream stream(pty.path());
    Device device(&stream);
    device.timeout = 0.0f;
    std::atomic<int> code{-1};
    std::thread reader([&] { code = device.ReadHeaderCode(); });
    // The hang-up may come before or after the reader starts waiting. Either way the slave's reads
    // then fail, which must end the wait with 0 and leave the stream failed.
    pty.HangUp();
    reader.join();  // would hang for ever if the hang-up went unnoticed
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(stream.Failed());
}

// Interrupt checks for the test below: one that never fires, one that does.
std::atomic<int> interrupt_checks{0};
// Shared by both checks and reset by each test that uses them. CountCheck only counts.
// InterruptAfterThreeChecks fires on the third call and on every later one.
bool CountCheck() {
    ++interrupt_checks;
    return false;
}
bool InterruptAfterThreeChecks() { return ++interrupt_checks >= 3; }

TEST(DeviceInterrupt, TheCheckEndsAWaitAndTheRestOfTheOperationSilently) {
    FakeStream stream;  // silent
    Devices::Morvex3 arm(&stream);
    arm.timeout = 0.0f;
    interrupt_checks = 0;
    // The check is global, so it is removed right after the call, before any assertion can end the
    // test early.
    Interrupt::SetCheck(InterruptAfterThreeChecks);
    ::testing::internal::CaptureStderr();
    const auto state = arm.end_effector_force({1.0f, 2.0f, 3.0f});  // reply wait, then the drain
    Interrupt::SetCheck(nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(state.position, (Devices::Morvex3::Vector3{0.0f, 0.0f, 0.0f}));
    // A count of exactly 3 shows the reply wait stopped on the firing check and the drain gave up
    // without calling the check again. The request stays flagged until Interrupt::Clear, after
    // which a queued reply reads normally.
    EXPECT_EQ(interrupt_checks, 3);  // the drain gave up without asking again
    EXPECT_TRUE(Interrupt::Requested());
    EXPECT_FALSE(stream.Failed());  // the stream is still usable
    Interrupt::Clear();
    stream.Queue({0x2B});
    stream.Queue(std::vector<std::uint8_t>(24, 0));
    EXPECT_EQ(arm.ReadHeaderCode(), 0x2B);
}

TEST(DeviceInterrupt, AWaitThatFindsItsBytesNeverCallsTheCheck) {
    FakeStream stream;
    Device device(&stream);
    interrupt_checks = 0;
    Interrupt::SetCheck(CountCheck);
    stream.Queue({0x2B});
    // The byte is queued before the read, so the wait finds it at once and the count must stay 0.
    EXPECT_EQ(device.ReadHeaderCode(), 0x2B);
    Interrupt::SetCheck(nullptr);
    EXPECT_EQ(interrupt_checks, 0);
}

TEST(DeviceInterrupt, ALinkedFlagEndsAWorkersWaitSilently) {
    FakeStream stream;  // silent
    Device device(&stream);
    device.timeout = 0.0f;
    std::atomic<bool> cancelled{false};
    std::atomic<int> code{-1};
    ::testing::internal::CaptureStderr();
    std::thread worker([&] {
        // The link ties this thread's waits to the flag, and no check is installed. The flag is
        // set without syncing with the worker, so it must end the wait whenever it is noticed.
        const Interrupt::Link link(&cancelled);
        code = device.ReadHeaderCode();
    });
    cancelled = true;
    worker.join();  // would hang for ever if the flag went unnoticed
    EXPECT_EQ(code, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(DeviceTimeout, WholeSecondClockMakesOneSecondLastBetweenOneAndTwo) {
    FakeStream stream;  // silent
    Device device(&stream);
    device.timeout = 1.0f;
    ::testing::internal::CaptureStderr();
    const auto start = Clock::now();
    EXPECT_EQ(device.ReadHeaderCode(), 0);
    const double waited = SecondsSince(start);
    ::testing::internal::GetCapturedStderr();
    // A silent one-second timeout must last at least about a second. The upper bound of 2.5 leaves
    // slack beyond the two seconds a whole-second clock can reach.
    EXPECT_GE(waited, 0.99);
    EXPECT_LT(waited, 2.5);
}

TEST_F(DeviceTest, TimeoutZeroWaitsWithoutLimit) {
    device.timeout = 0.0f;
    std::atomic<int> code{-1};
    std::thread reader([&] { code = device.ReadHeaderCode(); });
    // Longer than any positive timeout below one second could last.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    const int while_silent = code;
    ASSERT_TRUE(pty.Write({0x42}));  // lets the reader finish either way
    reader.join();
    EXPECT_EQ(while_silent, -1);
    EXPECT_EQ(code, 0x42);
}

// A stream whose reads fail in ways a port rarely does: the buffer either
// throws (the stream goes bad) or delivers nothing (the stream hits its end).
class BrokenBuffer : public std::streambuf {
public:
    explicit BrokenBuffer(bool throws) : throws(throws) {}

protected:
    // Returning 0 gives the reading istream fewer characters than it asked for, so it sets eofbit
    // and failbit. An exception thrown here is caught by the istream, which sets badbit.
    std::streamsize xsgetn(char*, std::streamsize) override {
        if (throws) throw std::runtime_error("read failed");
        return 0;
    }
    int_type underflow() override {
        if (throws) throw std::runtime_error("read failed");
        return traits_type::eof();
    }

private:
    bool throws;
};

class BrokenStream : public SerialStream {
public:
    // broken is built before this body runs, and rdbuf(sb) also clears the stream's state, so the
    // stream starts good on the broken buffer.
    explicit BrokenStream(bool throws) : broken(throws) { rdbuf(&broken); }
    // Always claims bytes, so that the reads go ahead at once.
    std::int32_t Available() override { return 64; }
    // Requests are dropped, so only the reads can fail.
    void WriteBytes(const void*, std::size_t) override {}

private:
    BrokenBuffer broken;
};

TEST(DeviceOnABrokenStream, FailedHeaderReadLogsLine75) {
    BrokenStream stream(true);
    Device device(&stream);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(device.ReadHeaderCode(), 0);
    EXPECT_TRUE(std::regex_match(::testing::internal::GetCapturedStderr(),
                                 FramingLine(75, "unable to read header code from stream")));
}

TEST(DeviceOnABrokenStream, FailedPayloadReadLogsLine97WithTheCount) {
    BrokenStream stream(true);
    Device device(&stream);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(device.ReadBytes(21), 0u);
    EXPECT_TRUE(std::regex_match(::testing::internal::GetCapturedStderr(),
                                 FramingLine(97, "unable to read '21' bytes from stream")));
}

TEST(DeviceOnABrokenStream, ReadsEndingShortFailSilently) {
    BrokenStream stream(false);
    Device device(&stream);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(device.ReadHeaderCode(), 0);
    EXPECT_EQ(device.ReadBytes(4), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(DeviceOnABrokenStream, ErrorStateIsKeptSoLaterReadsFailToo) {
    BrokenStream stream(true);
    Device device(&stream);
    ::testing::internal::CaptureStderr();
    device.ReadHeaderCode();
    EXPECT_EQ(device.ReadBytes(4), 0u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Library/src/Device:97> unable to read '4' bytes"), std::string::npos);
}

}  // namespace
