// The serial transport below what Python can see: the stream-buffer
// operations of serialib and the SerialStream's own operations, on a pty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "PtyPair.h"
#include "Trevu/HardwareAPI/IO/SerialStream.h"
#include "Trevu/HardwareAPI/IO/serialib.h"

namespace {

using Trevu::HardwareAPI::IO::serialib;
using Trevu::HardwareAPI::IO::SerialStream;
using Clock = std::chrono::steady_clock;
using Traits = std::char_traits<char>;

// Held as an int so it compares directly with the int_type results of the overrides, such as 0xFF
// read as 255, which never equals it.
constexpr int kEof = Traits::eof();
// The directory does not exist, so opening this path fails whatever the permissions of the user
// running the tests.
constexpr char kMissingPort[] = "/nonexistent-dir/ttyACM99";

// Opens the stream-buffer overrides to the tests.
class ExposedSerialib : public serialib {
public:
    using serialib::overflow;
    using serialib::pbackfail;
    using serialib::showmanyc;
    using serialib::uflow;
    using serialib::underflow;
    using serialib::xsgetn;
    using serialib::xsputn;
};

// Byte i is (i * 7 + 1) cut to 8 bits: i = 0 gives 1, i = 1 gives 8, i = 37 gives 260, which wraps
// to 4. Since 7 is odd, any 256 consecutive bytes differ, so a lost or reordered byte changes the
// comparison.
std::vector<std::uint8_t> Pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return bytes;
}

// Uses the steady clock, so a change of wall-clock time cannot shorten or stretch the timings the
// tests bound.
long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class SerialibTest : public ::testing::Test {
protected:
    // An ASSERT in SetUp stops the test before its body runs, so no test works on an unopened
    // port.
    void SetUp() override { ASSERT_EQ(buffer.OpenPort(pty.path()), 1); }

    // Queues bytes for the port and waits until they can be read.
    void Arrive(const std::vector<std::uint8_t>& bytes) {
        ASSERT_TRUE(pty.Write(bytes));
        // Without this wait the read under test could run before the pty has delivered the bytes,
        // and then time out or come back short.
        ASSERT_TRUE(pty.WaitUntilWaiting(static_cast<int>(bytes.size())));
    }

    // Declared before buffer, so the pty is built first and destroyed last: the port closes while
    // its pty still exists.
    PtyPair pty;
    ExposedSerialib buffer;
};

// ---- put-back -------------------------------------------------------------

struct FirstRead {
    const char* name;
    // Returns the byte read as an int_type, or kEof, so all three read paths compare the same way.
    std::function<int(ExposedSerialib&)> read_one;
};

class PutBackTest : public SerialibTest, public ::testing::WithParamInterface<FirstRead> {};

TEST_P(PutBackTest, PutBackCharacterIsDeliveredBeforeThePortsBytes) {
    Arrive({'a'});
    ASSERT_EQ(buffer.pbackfail('x'), 'x');
    EXPECT_EQ(GetParam().read_one(buffer), 'x');
}

INSTANTIATE_TEST_SUITE_P(
    EachRead, PutBackTest,
    ::testing::Values(FirstRead{"xsgetn",
                                [](ExposedSerialib& b) {
                                    char c = 0;
                                    // xsgetn returns a count, not a character, so a single byte is
                                    // converted with to_int_type to be comparable with the other
                                    // two paths.
                                    return b.xsgetn(&c, 1) == 1 ? Traits::to_int_type(c) : kEof;
                                }},
                      FirstRead{"underflow", [](ExposedSerialib& b) { return b.underflow(); }},
                      FirstRead{"uflow", [](ExposedSerialib& b) { return b.uflow(); }}),
    [](const ::testing::TestParamInfo<FirstRead>& info) { return std::string(info.param.name); });

TEST_F(SerialibTest, XsgetnContinuesFromThePortAfterThePutBackCharacter) {
    Arrive({'a', 'b'});
    ASSERT_EQ(buffer.pbackfail('x'), 'x');
    char got[3] = {};
    // One call fills all three: the put-back character first, then both bytes from the port.
    ASSERT_EQ(buffer.xsgetn(got, 3), 3);
    EXPECT_EQ(std::string(got, 3), "xab");
}

TEST_F(SerialibTest, SecondPutBackFailsAndKeepsTheFirst) {
    // No bytes have arrived and nothing has been read yet, so the put-back does not depend on an
    // earlier read.
    ASSERT_EQ(buffer.pbackfail('x'), 'x');
    EXPECT_EQ(buffer.pbackfail('y'), kEof);
    // The rejected 'y' left the first put-back in place.
    EXPECT_EQ(buffer.uflow(), 'x');
}

TEST_F(SerialibTest, PuttingBackEofFails) { EXPECT_EQ(buffer.pbackfail(kEof), kEof); }

TEST_F(SerialibTest, PublicStreambufApiRoutesThroughTheOverrides) {
    Arrive({'a', 'b'});
    // Called through the base class, the public non-virtual members reach the overrides: with no
    // get area, sputbackc calls pbackfail and sgetn calls xsgetn.
    std::streambuf& base = buffer;
    EXPECT_EQ(base.sgetc(), 'a');
    EXPECT_EQ(base.sbumpc(), 'a');
    EXPECT_EQ(base.sputbackc('q'), 'q');
    // Only one put-back slot: a second put-back fails while 'q' is still held.
    EXPECT_EQ(base.sputbackc('r'), kEof);
    EXPECT_EQ(base.sbumpc(), 'q');
    char rest = 0;
    EXPECT_EQ(base.sgetn(&rest, 1), 1);
    EXPECT_EQ(rest, 'b');
}

// ---- peeking and consuming -------------------------------------------------

TEST_F(SerialibTest, UnderflowPeeksAndUflowConsumes) {
    Arrive({0xFF, 0x01});
    // 0xFF must come back as the character 255, not as EOF.
    EXPECT_EQ(buffer.underflow(), 0xFF);
    // A second peek returns the same byte, because underflow does not consume it.
    EXPECT_EQ(buffer.underflow(), 0xFF);
    EXPECT_EQ(buffer.uflow(), 0xFF);
    EXPECT_EQ(buffer.uflow(), 0x01);
}

TEST_F(SerialibTest, InAvailHoldsTheWaitingCharacterForTheNextRead) {
    Arrive({'a'});
    std::streambuf& base = buffer;
    EXPECT_EQ(base.in_avail(), 1);
    EXPECT_EQ(base.in_avail(), 1);  // the held character, no second read
    EXPECT_EQ(base.sbumpc(), 'a');
}

TEST_F(SerialibTest, SetbufInstallsNoBuffer) {
    char storage[16];
    std::streambuf& base = buffer;
    // pubsetbuf returns the buffer itself, but the test then shows no storage is used.
    EXPECT_EQ(base.pubsetbuf(storage, sizeof storage), &base);
    ASSERT_EQ(base.sputn("ab", 2), 2);
    // Written straight through: the bytes are on the port, not in storage.
    EXPECT_EQ(pty.Read(2), (std::vector<std::uint8_t>{'a', 'b'}));
}

// ---- block reads and writes ------------------------------------------------

class NonPositiveCountTest : public SerialibTest, public ::testing::WithParamInterface<std::streamsize> {};

TEST_P(NonPositiveCountTest, XsgetnReturnsZeroAndReadsNothing) {
    Arrive({'a'});
    char got = 0;
    const auto start = Clock::now();
    // Each count (0, -1, -300) returns at once and leaves the waiting 'a' to be read afterwards.
    EXPECT_EQ(buffer.xsgetn(&got, GetParam()), 0);
    EXPECT_LT(MillisecondsSince(start), 500);  // no timed wait either
    EXPECT_EQ(buffer.uflow(), 'a');
}

INSTANTIATE_TEST_SUITE_P(Counts, NonPositiveCountTest, ::testing::Values(0, -1, -300));

TEST_F(SerialibTest, XsgetnReturnsAll300WaitingBytes) {
    const std::vector<std::uint8_t> sent = Pattern(300);
    Arrive(sent);
    std::vector<std::uint8_t> got(300);
    // A single call gathers all 300 waiting bytes, in order.
    ASSERT_EQ(buffer.xsgetn(reinterpret_cast<char*>(got.data()), 300), 300);
    EXPECT_EQ(got, sent);
}

TEST_F(SerialibTest, XsputnWrites300BytesInOneGo) {
    const std::vector<std::uint8_t> sent = Pattern(300);
    EXPECT_EQ(buffer.xsputn(reinterpret_cast<const char*>(sent.data()), 300), 300);
    EXPECT_EQ(pty.Read(300), sent);
}

TEST_F(SerialibTest, OverflowWritesOneByte) {
    // overflow(eof) is expected to return eof and write nothing: a read of up to two bytes gets
    // only 0x8A.
    EXPECT_EQ(buffer.overflow(0x8A), 0x8A);
    EXPECT_EQ(buffer.overflow(kEof), kEof);
    EXPECT_EQ(pty.Read(2, std::chrono::milliseconds(200)), std::vector<std::uint8_t>{0x8A});
}

TEST_F(SerialibTest, XsputnReportsAPartialWrite) {
    // Far more than a pty holds: the one non-blocking write takes only part.
    const std::vector<std::uint8_t> sent = Pattern(1 << 20);
    // 1 << 20 is 1048576 bytes; the expectations allow any count strictly between none and all.
    const std::streamsize written = buffer.xsputn(reinterpret_cast<const char*>(sent.data()), 1 << 20);
    EXPECT_GT(written, 0);
    EXPECT_LT(written, 1 << 20);
}

// ---- a port that is gone -----------------------------------------------------

TEST_F(SerialibTest, WritesToAHungUpPortFail) {
    pty.HangUp();
    // Once the other side has hung up, the write reports zero bytes.
    EXPECT_EQ(buffer.xsputn("ab", 2), 0);
}

// A FIFO is no terminal: it opens, and with nothing in it a non-blocking read
// fails with EAGAIN, which is how a read error looks to the buffer.
TEST(SerialibReadError, ReadErrorEndsEveryReadAtOnce) {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
    // string literal.
    char directory[] = "/tmp/serialib-test-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string fifo = std::string(directory) + "/ttyACM0";
    // A FIFO opens where a terminal would, so OpenPort succeeds.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        // The inner scope destroys the buffer, closing the FIFO, before the FIFO and its directory
        // are removed.
        ExposedSerialib buffer;
        ASSERT_EQ(buffer.OpenPort(fifo.c_str()), 1);
        char got[4];
        const auto start = Clock::now();
        // ReadTimed reports the failed read as -2 instead of waiting out its time limit.
        EXPECT_EQ(buffer.ReadTimed(got, 4), -2);
        EXPECT_EQ(buffer.underflow(), kEof);
        EXPECT_EQ(buffer.xsgetn(got, 4), 0);
        // The put-back character is still delivered; the failed rest adds nothing.
        ASSERT_EQ(buffer.pbackfail('x'), 'x');
        // Only the put-back character arrives; the failing read of the other three adds nothing to
        // the count.
        EXPECT_EQ(buffer.xsgetn(got, 4), 1);
        EXPECT_EQ(got[0], 'x');
        // The 500 ms bound over all these reads shows that none of them waited for the one-second
        // limit.
        EXPECT_LT(MillisecondsSince(start), 500);
    }
    ::unlink(fifo.c_str());
    ::rmdir(directory);
}

TEST_F(SerialibTest, AfterCloseNothingIsReadOrWritten) {
    Arrive({'a', 'b'});
    // underflow leaves 'a' held in the buffer, so the test also covers a character held across the
    // close.
    ASSERT_EQ(buffer.underflow(), 'a');  // 'a' is held when the port closes
    buffer.ClosePort();
    EXPECT_EQ(buffer.fd, -1);

    char got[2];
    EXPECT_EQ(buffer.overflow('z'), kEof);
    EXPECT_EQ(buffer.xsputn("zz", 2), 0);
    EXPECT_EQ(buffer.underflow(), kEof);
    EXPECT_EQ(buffer.uflow(), kEof);
    EXPECT_EQ(buffer.xsgetn(got, 2), 0);
    // The character held before the close is no longer counted as available.
    EXPECT_EQ(buffer.showmanyc(), 0);
    // Nothing written after the close reached the pty.
    EXPECT_TRUE(pty.Drain().empty());
}

TEST(SerialibOpen, MissingPathGivesMinusTwoAndNoDescriptor) {
    ExposedSerialib buffer;
    // -2 is the same code Open reports further down for this path; the descriptor stays -1.
    EXPECT_EQ(buffer.OpenPort(kMissingPort), -2);
    EXPECT_EQ(buffer.fd, -1);
    char got = 0;
    EXPECT_EQ(buffer.underflow(), kEof);
    EXPECT_EQ(buffer.xsgetn(&got, 1), 0);
    EXPECT_EQ(buffer.overflow('z'), kEof);
}

TEST(SerialibOpen, DestructorClosesTheDescriptor) {
    PtyPair pty;
    int fd = -1;
    {
        // A plain serialib, so the destructor under test is the class's own and not the test
        // subclass's.
        serialib buffer;
        ASSERT_EQ(buffer.OpenPort(pty.path()), 1);
        fd = buffer.fd;
        ASSERT_NE(::fcntl(fd, F_GETFD), -1);
    }
    errno = 0;
    // fcntl on a closed descriptor fails with EBADF, which shows the destructor closed it.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

// ---- the time limit -------------------------------------------------------------

TEST_F(SerialibTest, UnderflowGivesEofAfterAboutOneSecondOfSilence) {
    const auto start = Clock::now();
    EXPECT_EQ(buffer.underflow(), kEof);
    const long long elapsed = MillisecondsSince(start);
    // One second of silence, with 10 ms of margin below and a generous bound above for a loaded
    // machine.
    EXPECT_GE(elapsed, 990);
    EXPECT_LT(elapsed, 5000);
}

// ---- SerialStream ---------------------------------------------------------------

// "[err] Library/src/SerialStream:53> unable to write '<n>' bytes to stream: [<errno>] <text>\n"
bool IsWriteFailureLine(const std::string& text, std::size_t length) {
    // For length 7 this matches "'7' bytes"; the errno may be negative. regex_match needs the
    // whole text to match, so exactly one line must have been logged.
    const std::regex line("\\[err\\] Library/src/SerialStream:53> unable to write '" +
                          std::to_string(length) + "' bytes to stream: \\[-?[0-9]+\\] [^\n]*\n");
    return std::regex_match(text, line);
}

int DescriptorOf(SerialStream& stream) {
    // dynamic_cast yields null when the stream buffer is not a serialib, and the function then
    // returns -1.
    auto* buffer = dynamic_cast<serialib*>(stream.rdbuf());
    return buffer ? buffer->fd : -1;
}

TEST(SerialStream, NeverOpenedHasNothingWaitingAndLogsWrites) {
    // The test expects this stream never to open, so nothing waits and any write fails.
    SerialStream stream("/dev/null", false);
    EXPECT_EQ(stream.Available(), 0);
    ::testing::internal::CaptureStderr();
    // Seven bytes are given, so the logged line must say '7'.
    stream.WriteBytes("\x0a\x0b\x0c\x0d\x0e\x0f\x10", 7);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(IsWriteFailureLine(logged, 7)) << logged;
}

TEST(SerialStream, OpenOfAMissingPathIsSilentAndWritesAreLogged) {
    SerialStream stream(kMissingPort, false);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(stream.Open(), -2);
    // A failed Open prints nothing; only the later write is logged.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(stream.Available(), 0);
    ::testing::internal::CaptureStderr();
    stream.WriteBytes("\x0a", 1);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(IsWriteFailureLine(logged, 1)) << logged;
}

TEST(SerialStream, NullPathOpensNoPort) {
    SerialStream stream(nullptr);
    EXPECT_FALSE(stream.IsOpen());
    EXPECT_EQ(stream.Available(), 0);
}

TEST(SerialStream, AvailableCountsWaitingBytesWithoutWaiting) {
    PtyPair pty;
    SerialStream stream(pty.path());
    ASSERT_TRUE(stream.IsOpen());
    const auto start = Clock::now();
    // With nothing waiting, Available returns at once and does not wait out the one-second read
    // limit.
    EXPECT_EQ(stream.Available(), 0);
    EXPECT_LT(MillisecondsSince(start), 500);
    ASSERT_TRUE(pty.Write({1, 2, 3, 4, 5}));
    ASSERT_TRUE(pty.WaitUntilWaiting(5));
    EXPECT_EQ(stream.Available(), 5);
    // A peeked byte has left the port for the stream buffer, and still waits.
    EXPECT_EQ(stream.peek(), 1);
    // The peeked byte is counted by Available; only get removes it, which brings the count from 5
    // to 4.
    EXPECT_EQ(stream.Available(), 5);
    EXPECT_EQ(stream.get(), 1);
    EXPECT_EQ(stream.Available(), 4);
}

TEST(SerialStream, WriteBytesSendsTheBlockSilently) {
    PtyPair pty;
    SerialStream stream(pty.path());
    const std::vector<std::uint8_t> sent = Pattern(13);
    ::testing::internal::CaptureStderr();
    stream.WriteBytes(sent.data(), sent.size());
    // A complete write logs nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(pty.Read(13), sent);
}

TEST(SerialStream, CloseTwiceIsHarmless) {
    PtyPair pty;
    SerialStream stream(pty.path());
    ASSERT_TRUE(pty.Write({1, 2}));
    ASSERT_TRUE(pty.WaitUntilWaiting(2));
    stream.Close();
    EXPECT_FALSE(stream.IsOpen());
    EXPECT_EQ(stream.Available(), 0);
    stream.Close();
    EXPECT_FALSE(stream.IsOpen());
    EXPECT_EQ(stream.Available(), 0);
}

TEST(SerialStream, AfterAFailedWriteEveryWriteFailsAndIsLogged) {
    PtyPair pty;
    SerialStream stream(pty.path());
    const std::vector<std::uint8_t> flood = Pattern(1 << 20);
    ::testing::internal::CaptureStderr();
    // The flood fills the pty before the stream finishes, so only part of it is written and the
    // failure is logged with the full length.
    stream.WriteBytes(flood.data(), flood.size());  // the pty takes only part
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(IsWriteFailureLine(logged, flood.size())) << logged;

    // The device reads everything, so the port could take a byte again.
    while (!pty.Read(1 << 20, std::chrono::milliseconds(100)).empty()) {
    }
    ::testing::internal::CaptureStderr();
    // Even with the pty drained, this one-byte write is refused and logged, and nothing reaches
    // the device.
    stream.WriteBytes("\x0a", 1);
    logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(IsWriteFailureLine(logged, 1)) << logged;
    EXPECT_TRUE(pty.Read(1, std::chrono::milliseconds(200)).empty());
}

TEST(SerialStream, WriteWholeAndReadWaitingPassBytesAndFailAsWriteBytesAndReadDo) {
    PtyPair pty;
    SerialStream stream(pty.path());
    const std::vector<std::uint8_t> sent = Pattern(13);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(stream.WriteWhole(sent.data(), sent.size()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(pty.Read(13), sent);

    // A peeked byte waits in the stream buffer, ahead of the port's.
    const std::vector<std::uint8_t> reply = Pattern(25);
    ASSERT_TRUE(pty.Write(reply));
    ASSERT_TRUE(pty.WaitUntilWaiting(25));
    EXPECT_EQ(stream.peek(), reply[0]);
    std::vector<std::uint8_t> got(25);
    // 24 bytes, then 1: all 25 come back in order, the peeked first byte included.
    EXPECT_TRUE(stream.ReadWaiting(got.data(), 24));
    EXPECT_TRUE(stream.ReadWaiting(got.data() + 24, 1));
    EXPECT_EQ(got, reply);

    const std::vector<std::uint8_t> flood = Pattern(1 << 20);
    ::testing::internal::CaptureStderr();
    // WriteWhole reports a partial write as false and logs it like WriteBytes does.
    EXPECT_FALSE(stream.WriteWhole(flood.data(), flood.size()));  // the pty takes only part
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(IsWriteFailureLine(logged, flood.size())) << logged;
    while (!pty.Read(1 << 20, std::chrono::milliseconds(100)).empty()) {
    }
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(stream.WriteWhole("\x0a", 1));
    logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(IsWriteFailureLine(logged, 1)) << logged;
    EXPECT_TRUE(pty.Read(1, std::chrono::milliseconds(200)).empty());
    ASSERT_TRUE(pty.Write({1}));
    ASSERT_TRUE(pty.WaitUntilWaiting(1));
    // After the write failure, ReadWaiting fails too, although a byte is waiting.
    EXPECT_FALSE(stream.ReadWaiting(got.data(), 1));
}

TEST(SerialStream, DestroyingAnOpenStreamClosesItsDescriptor) {
    PtyPair pty;
    int fd = -1;
    {
        SerialStream stream(pty.path());
        // The descriptor is read through the stream's serialib buffer; -1 would mean it has none.
        fd = DescriptorOf(stream);
        ASSERT_GE(fd, 0);
        ASSERT_NE(::fcntl(fd, F_GETFD), -1);
    }
    errno = 0;
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
