// The recorder's encoders against literal bytes: the CRC, CDR messages and
// MCAP records; and a recorder attached to and detached from a running loop
// (this test binary also runs under ThreadSanitizer). Readers of the whole
// files are in tests/python/test_recorder.py.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <dirent.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../Library/src/McapWriter.h"
#include "../../Library/src/RosMessages.h"
#include "PtyPair.h"
#include "Trevu/HardwareAPI/Devices/Morvex3.h"
#include "Trevu/HardwareAPI/IO/SerialStream.h"
#include "Trevu/HardwareAPI/Servo/Recorder.h"
#include "Trevu/HardwareAPI/Wire.h"

#ifdef TREVU_HAVE_ZSTD
#include <zstd.h>
#endif
#ifdef TREVU_HAVE_LZ4
#include <lz4frame.h>
#endif

namespace Servo = Trevu::HardwareAPI::Servo;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

Bytes Slice(const Bytes& bytes, std::size_t at, std::size_t size) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
}

struct TempPath {
    std::string path;
    TempPath() {
        char name[] = "/tmp/recorder_test_XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd >= 0) ::close(fd);
        path = name;
    }
    ~TempPath() { ::unlink(path.c_str()); }
};

}  // namespace

TEST(Crc32, CheckValue) {
    const std::string text = "123456789";
    EXPECT_EQ(Servo::Mcap::Crc32(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
              0xCBF43926u);
    // Continued in two pieces: the same.
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    EXPECT_EQ(Servo::Mcap::Crc32(data + 4, 5, Servo::Mcap::Crc32(data, 4)), 0xCBF43926u);
}

// Eight bytes at a time gives what one at a time gives, at every length and
// alignment, and continues across pieces cut anywhere.
TEST(Crc32, EqualsTheBytewiseDefinition) {
    auto bytewise = [](const std::uint8_t* data, std::size_t size) {
        std::uint32_t crc = 0xFFFFFFFFu;
        for (std::size_t i = 0; i < size; ++i) {
            crc ^= data[i];
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
        return ~crc;
    };
    Bytes data(300);
    std::uint32_t state = 12345;
    for (std::uint8_t& byte : data) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t size = 0; size + offset <= 40; ++size) {
            EXPECT_EQ(Servo::Mcap::Crc32(data.data() + offset, size), bytewise(data.data() + offset, size))
                << "offset " << offset << ", size " << size;
        }
    }
    const std::uint32_t whole = bytewise(data.data(), data.size());
    EXPECT_EQ(Servo::Mcap::Crc32(data.data(), data.size()), whole);
    for (std::size_t cut : {1u, 7u, 8u, 13u, 299u}) {
        EXPECT_EQ(Servo::Mcap::Crc32(data.data() + cut, data.size() - cut,
                                     Servo::Mcap::Crc32(data.data(), cut)),
                  whole);
    }
}

// The compressions offered are exactly those built in: a recorder asked for
// another one is refused before any file is made.
TEST(McapWriter, SupportsTheCompressionsBuiltIn) {
    EXPECT_TRUE(Servo::Mcap::Writer::Supports(""));
#ifdef TREVU_HAVE_ZSTD
    EXPECT_TRUE(Servo::Mcap::Writer::Supports("zstd"));
#else
    EXPECT_FALSE(Servo::Mcap::Writer::Supports("zstd"));
#endif
#ifdef TREVU_HAVE_LZ4
    EXPECT_TRUE(Servo::Mcap::Writer::Supports("lz4"));
#else
    EXPECT_FALSE(Servo::Mcap::Writer::Supports("lz4"));
#endif
    EXPECT_FALSE(Servo::Mcap::Writer::Supports("gzip"));
    Servo::Mcap::Writer writer;
    Servo::Mcap::Writer::Options options;
    options.compression = "gzip";
    TempPath file;
    EXPECT_THROW(writer.Open(file.path, options), std::invalid_argument);
    EXPECT_FALSE(writer.IsOpen());
}

TEST(Cdr, PoseStamped) {
    Bytes out;
    Servo::Ros::EncodePoseStamped(out, Servo::Ros::Time{1, 2}, "a", {1.0f, 2.0f, 3.0f});
    const Bytes expected = {
        0x00, 0x01, 0x00, 0x00,                          // CDR, little-endian
        0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // stamp 1 s 2 ns
        0x02, 0x00, 0x00, 0x00, 'a',  0x00,              // frame "a" with its NUL
        0x00, 0x00,                                      // to 8 from the header's end
        0,    0,    0,    0,    0,    0,    0xF0, 0x3F,  // x 1.0
        0,    0,    0,    0,    0,    0,    0x00, 0x40,  // y 2.0
        0,    0,    0,    0,    0,    0,    0x08, 0x40,  // z 3.0
        0,    0,    0,    0,    0,    0,    0,    0,     // orientation x, y, z 0
        0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0,    0,
        0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0xF0, 0x3F,  // w 1.0
    };
    EXPECT_EQ(out, expected);
}

TEST(Cdr, QuaternionStampedWritesXyzw) {
    Bytes out;
    Servo::Ros::EncodeQuaternionStamped(out, Servo::Ros::Time{}, "", {1.0f, 0.0f, 2.0f, 0.0f});
    // 4 + 8 + 4 + 1 (the NUL) = 17, padded to 20 (16 from the header's end).
    ASSERT_EQ(out.size(), 20u + 32u);
    EXPECT_EQ(Slice(out, 20, 8), (Bytes{0, 0, 0, 0, 0, 0, 0, 0}));        // x
    EXPECT_EQ(Slice(out, 28, 8), (Bytes{0, 0, 0, 0, 0, 0, 0x00, 0x40}));  // y 2.0
    EXPECT_EQ(Slice(out, 44, 8), (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));  // w 1.0
}

TEST(Cdr, JoyButtons) {
    Bytes out;
    Servo::Ros::EncodeJoy(out, Servo::Ros::Time{}, "", 0x05, 3);
    const Bytes expected = {
        0x00, 0x01, 0x00, 0x00, 0,    0,    0,    0,    0,    0,    0,    0,  // stamp 0
        0x01, 0x00, 0x00, 0x00, 0x00,                                         // frame "": its NUL alone
        0x00, 0x00, 0x00,                                                     // to 4
        0x00, 0x00, 0x00, 0x00,                                               // no axes
        0x03, 0x00, 0x00, 0x00,                                               // three buttons
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
    };
    EXPECT_EQ(out, expected);
}

TEST(RosTime, FromNanoseconds) {
    const auto time = Servo::Ros::Time::FromNanoseconds(3000000007LL);
    EXPECT_EQ(time.sec, 3);
    EXPECT_EQ(time.nanosec, 7u);
}

TEST(McapWriter, RecordsAsTheSpecificationLaysThemOut) {
    TempPath temp;
    {
        Servo::Mcap::Writer writer;
        Servo::Mcap::Writer::Options options;
        options.library = "x";
        writer.Open(temp.path, options);
        const std::uint16_t schema = writer.AddSchema("s", "ros2msg", "d");
        const std::uint16_t channel = writer.AddChannel(schema, "/t", "cdr");
        EXPECT_EQ(schema, 1);
        EXPECT_EQ(channel, 0);
        const std::uint8_t payload[] = {0xAB};
        writer.Write(channel, 7, 0x0102030405060708ULL, 9, payload, sizeof payload);
        writer.Finish();
    }
    const Bytes file = ReadFile(temp.path);
    const Bytes magic = {0x89, 'M', 'C', 'A', 'P', 0x30, '\r', '\n'};
    ASSERT_GT(file.size(), 64u);
    EXPECT_EQ(Slice(file, 0, 8), magic);
    EXPECT_EQ(Slice(file, file.size() - 8, 8), magic);
    const Bytes header = {0x01, 13, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 'r', 'o', 's', '2', 1, 0, 0, 0, 'x'};
    EXPECT_EQ(Slice(file, 8, header.size()), header);
    std::size_t at = 8 + header.size();
    const Bytes schema = {0x03, 23, 0, 0, 0,   0,   0,   0,   0,   1,   0,   1, 0, 0, 0, 's',
                          7,    0,  0, 0, 'r', 'o', 's', '2', 'm', 's', 'g', 1, 0, 0, 0, 'd'};
    EXPECT_EQ(Slice(file, at, schema.size()), schema);
    at += schema.size();
    const Bytes channel = {0x04, 21, 0,   0,   0, 0, 0, 0, 0,   0,   0,   1, 0, 2, 0,
                           0,    0,  '/', 't', 3, 0, 0, 0, 'c', 'd', 'r', 0, 0, 0, 0};
    EXPECT_EQ(Slice(file, at, channel.size()), channel);
    at += channel.size();
    // The chunk: times, sizes, CRC, no compression, then its one message.
    ASSERT_EQ(file[at], 0x06);
    const std::size_t message_at = at + 9 + 8 + 8 + 8 + 4 + 4 + 8;
    const Bytes message = {0x05, 23, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 8,
                           7,    6,  5, 4, 3, 2, 1, 9, 0, 0, 0, 0, 0, 0, 0, 0xAB};
    EXPECT_EQ(Slice(file, message_at, message.size()), message);
    const std::uint32_t crc = Servo::Mcap::Crc32(message.data(), message.size());
    EXPECT_EQ(Slice(file, at + 9 + 24, 4),
              (Bytes{static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
                     static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 24)}));
    // Its message index: channel 0, one entry (log time, offset 0 in the chunk).
    const std::size_t index_at = message_at + message.size();
    const Bytes index = {0x07, 22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 8,
                         7,    6,  5, 4, 3, 2, 1, 0, 0, 0, 0, 0,  0, 0, 0};
    EXPECT_EQ(Slice(file, index_at, index.size()), index);
}

namespace {

// The records of every chunk of an MCAP file, decompressed, each chunk's
// stated size and CRC checked against them.
Bytes ChunkRecords(const Bytes& file) {
    auto little_endian = [&](std::size_t at, std::size_t width) {
        std::uint64_t value = 0;
        for (std::size_t i = width; i-- > 0;) value = value << 8 | file[at + i];
        return value;
    };
    auto u64 = [&](std::size_t at) { return little_endian(at, 8); };
    auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(little_endian(at, 4)); };
    Bytes all;
    for (std::size_t at = 8; at + 9 <= file.size() && file[at] != 0x0F; at += 9 + u64(at + 1)) {
        if (file[at] != 0x06) continue;
        std::size_t field = at + 9 + 16;
        const std::uint64_t size = u64(field);
        const std::uint32_t crc = u32(field + 8);
        const std::string compression(file.begin() + static_cast<std::ptrdiff_t>(field + 16),
                                      file.begin() +
                                          static_cast<std::ptrdiff_t>(field + 16 + u32(field + 12)));
        field += 16 + compression.size();
        const Bytes stored = Slice(file, field + 8, u64(field));
        Bytes records(size);
        if (compression.empty()) {
            records = stored;
#ifdef TREVU_HAVE_ZSTD
        } else if (compression == "zstd") {
            EXPECT_EQ(ZSTD_decompress(records.data(), records.size(), stored.data(), stored.size()), size);
#endif
#ifdef TREVU_HAVE_LZ4
        } else if (compression == "lz4") {
            LZ4F_dctx* context = nullptr;
            LZ4F_createDecompressionContext(&context, LZ4F_VERSION);
            std::size_t made = records.size(), taken = stored.size();
            EXPECT_EQ(LZ4F_decompress(context, records.data(), &made, stored.data(), &taken, nullptr), 0u);
            EXPECT_EQ(made, size);
            LZ4F_freeDecompressionContext(context);
#endif
        } else {
            ADD_FAILURE() << "compression " << compression;
        }
        EXPECT_EQ(Servo::Mcap::Crc32(records.data(), records.size()), crc);
        all.insert(all.end(), records.begin(), records.end());
    }
    return all;
}

}  // namespace

// A chunk compressed as it fills, sealed, and written a slice at a time (the
// recorder's way) holds the same records, in a file laid out as one closed at
// once (byte for byte, uncompressed): its CRC grown message by message, its
// records written from where they are, a chunk sealed while the one before
// still waits, metadata added while a chunk waits.
class SealedChunks : public ::testing::TestWithParam<const char*> {};

TEST_P(SealedChunks, HoldTheSameRecordsAsChunksClosedAtOnce) {
    if (!Servo::Mcap::Writer::Supports(GetParam())) GTEST_SKIP() << "not built in";
    auto write = [&](const std::string& path, bool sealed) {
        Servo::Mcap::Writer writer;
        Servo::Mcap::Writer::Options options;
        options.compression = GetParam();
        writer.Open(path, options);
        const std::uint16_t schema = writer.AddSchema("s", "ros2msg", "d");
        const std::uint16_t one = writer.AddChannel(schema, "/one", "cdr");
        const std::uint16_t two = writer.AddChannel(schema, "/two", "cdr");
        Bytes payload(301);
        for (std::uint32_t message = 1; message <= 900; ++message) {
            for (std::size_t i = 0; i < payload.size(); ++i)
                payload[i] = static_cast<std::uint8_t>(message * 7 + i);
            writer.Write(message % 3 ? one : two, message, 1000 + message, 2000 + message, payload.data(),
                         message % 97);
            if (sealed && message % 5 == 0) {
                writer.Compress(1000);
                EXPECT_LE(writer.Uncompressed(), writer.ChunkBytes());
            }
            if (message % 250 == 0) {
                if (!sealed) {
                    writer.CloseChunk();
                    continue;
                }
                writer.SealChunk();
                EXPECT_GT(writer.Pending(), 0u);
                EXPECT_EQ(writer.Uncompressed(), 0u);
                if (message == 500) continue;  // the next seal writes this one out first
                while (!writer.Flush(1000)) {
                }
                EXPECT_EQ(writer.Pending(), 0u);
            }
            if (message == 510) writer.AddMetadata("m", {{"k", "v"}});
        }
        writer.Finish();
        return writer.chunks();
    };
    TempPath closed, sealed;
    EXPECT_EQ(write(closed.path, false), 4u);
    EXPECT_EQ(write(sealed.path, true), 4u);
    const Bytes records = ChunkRecords(ReadFile(closed.path));
    EXPECT_GT(records.size(), 900u * 31);
    EXPECT_EQ(ChunkRecords(ReadFile(sealed.path)), records);
    if (std::string(GetParam()).empty()) {
        EXPECT_EQ(ReadFile(sealed.path), ReadFile(closed.path));
    }
}

INSTANTIATE_TEST_SUITE_P(Compressions, SealedChunks, ::testing::Values("", "zstd", "lz4"));

namespace {

// Plays the arm: answers every 13-byte request with 0x2B and a position whose
// x counts the replies.
class CountingArm {
public:
    explicit CountingArm(PtyPair& pty) : pty_(pty), thread_([this] { Serve(); }) {}
    ~CountingArm() {
        halt_ = true;
        thread_.join();
    }

private:
    void Serve() {
        std::vector<std::uint8_t> pending;
        float count = 0.0f;
        while (!halt_) {
            const auto got = pty_.Read(13 - pending.size(), std::chrono::milliseconds(20));
            pending.insert(pending.end(), got.begin(), got.end());
            if (pending.size() < 13) continue;
            pending.clear();
            std::vector<std::uint8_t> reply(25, 0);
            reply[0] = 0x2B;
            Trevu::HardwareAPI::Wire::WriteFloat(&reply[1], ++count);
            pty_.Write(reply);
        }
    }

    PtyPair& pty_;
    std::atomic<bool> halt_{false};
    std::thread thread_;
};

bool WaitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// This process's threads as the kernel lists them: name, processor last run
// on, scheduling policy.
struct TaskInfo {
    pid_t tid = 0;
    std::string name;
    int cpu = -1;
    int policy = -1;
};

std::vector<TaskInfo> Tasks() {
    std::vector<TaskInfo> tasks;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return tasks;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        TaskInfo task;
        task.tid = static_cast<pid_t>(std::atoi(entry->d_name));
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::getline(std::ifstream(base + "/comm"), task.name);
        std::string stat;
        std::getline(std::ifstream(base + "/stat"), stat);
        // After the name in parentheses: fields 3 on; processor is field 39, policy 41.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int number = 3; fields >> field; ++number) {
            if (number == 39) task.cpu = std::atoi(field.c_str());
            if (number == 41) task.policy = std::atoi(field.c_str());
        }
        tasks.push_back(task);
    }
    ::closedir(dir);
    return tasks;
}

// A servo loop at 1 kHz driving CountingArm over a pseudo-terminal.
struct LoopOnPty {
    PtyPair pty;
    Trevu::HardwareAPI::IO::SerialStream stream{pty.path()};
    Trevu::HardwareAPI::Devices::Morvex3 arm{&stream};
    CountingArm device{pty};
    Servo::ServoLoop loop;

    explicit LoopOnPty(bool realtime = true) : loop(arm, Settings(realtime)) {}

    static Servo::ServoLoop::Config Settings(bool realtime) {
        Servo::ServoLoop::Config config;
        config.rate_hz = 1000.0;
        config.reply_timeout = 2.0;
        config.realtime = realtime;
        return config;
    }
};

}  // namespace

// The writer keeps off the processor that the device's side of an exchange
// needs: while the loop runs at real-time priority, it runs on the loop's own
// (the loop takes that back whenever it wakes); otherwise it is left where
// the scheduler puts it.
class RecorderPlacement : public ::testing::TestWithParam<bool> {};

TEST_P(RecorderPlacement, TheWriterRunsOnTheLoopsProcessorOnlyWhileTheLoopIsRealTime) {
    cpu_set_t given;
    ASSERT_EQ(::sched_getaffinity(0, sizeof given, &given), 0);
    if (CPU_COUNT(&given) < 2) GTEST_SKIP() << "one processor: nowhere else to run";
    LoopOnPty driven(GetParam());
    Servo::ServoLoop& loop = driven.loop;
    loop.Start();
    ASSERT_TRUE(WaitUntil([&] { return loop.GetStats().cycles > 0; }));  // its priority is set by then
    if (GetParam() && !loop.Realtime()) {
        loop.Stop();
        GTEST_SKIP() << "no real-time priority for the loop here";
    }
    TempPath path;
    Servo::Recorder::Config settings;
    settings.path = path.path;
    auto recorder = std::make_unique<Servo::Recorder>(loop, settings);
    recorder->Start();
    ASSERT_TRUE(WaitUntil([&] { return recorder->GetStats().cycles >= 100; }));
    auto writer_on = [&](cpu_set_t& set) {
        for (const TaskInfo& task : Tasks()) {
            if (task.name == "trevu-recorder") return ::sched_getaffinity(task.tid, sizeof set, &set) == 0;
        }
        return false;
    };
    cpu_set_t writer;
    if (GetParam()) {
        // The loop may move; the writer follows within a wake-up or two.
        EXPECT_TRUE(WaitUntil([&] {
            int loop_cpu = -1;
            for (const TaskInfo& task : Tasks()) {
                if (task.policy == SCHED_FIFO) loop_cpu = task.cpu;
            }
            return loop_cpu >= 0 && writer_on(writer) && CPU_COUNT(&writer) == 1 &&
                   CPU_ISSET(loop_cpu, &writer);
        }));
    } else {
        ASSERT_TRUE(writer_on(writer));
        EXPECT_TRUE(CPU_EQUAL(&writer, &given));
    }
    recorder->Stop();
    EXPECT_EQ(recorder->GetStats().dropped, 0u);
    loop.Stop();
    EXPECT_TRUE(loop.Error().empty()) << loop.Error();
}

INSTANTIATE_TEST_SUITE_P(Loop, RecorderPlacement, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "RealTime" : "Ordinary";
                         });

TEST(Recorder, AttachesToAndDetachesFromARunningLoopWithoutLosingACycle) {
    LoopOnPty driven;
    Servo::ServoLoop& loop = driven.loop;
    loop.Start();
    TempPath first_path, second_path;
    {
        // On the heap: a recorder holds its queue (about 2 MB).
        Servo::Recorder::Config settings;
        settings.path = first_path.path;
        auto first_recorder = std::make_unique<Servo::Recorder>(loop, settings);
        settings.path = second_path.path;
        auto second_recorder = std::make_unique<Servo::Recorder>(loop, settings);
        Servo::Recorder& first = *first_recorder;
        Servo::Recorder& second = *second_recorder;
        first.Start();
        EXPECT_THROW(second.Start(), std::runtime_error);  // one recorder per loop
        ASSERT_TRUE(WaitUntil([&] { return first.GetStats().cycles >= 300; }));
        first.Stop();
        EXPECT_THROW(first.Start(), std::runtime_error);  // its file is finished
        second.Start();                                   // free again
        ASSERT_TRUE(WaitUntil([&] { return second.GetStats().cycles >= 300; }));
        second.Stop();
        for (const Servo::Recorder* recorder : {&first, &second}) {
            const Servo::RecorderStats stats = recorder->GetStats();
            EXPECT_EQ(stats.dropped, 0u);
            // Three a cycle, and the loop's statistics once a second and at the end.
            EXPECT_GE(stats.messages, 3 * stats.cycles + 1);
            EXPECT_LE(stats.messages, 3 * stats.cycles + 10);
            EXPECT_TRUE(recorder->Error().empty());
        }
    }
    loop.Stop();
    ASSERT_TRUE(loop.Error().empty()) << loop.Error();
    const std::vector<std::uint8_t> magic = {0x89, 'M', 'C', 'A', 'P', 0x30, '\r', '\n'};
    for (const TempPath* temp : {&first_path, &second_path}) {
        const Bytes file = ReadFile(temp->path);
        ASSERT_GT(file.size(), 16u);
        EXPECT_EQ(Slice(file, file.size() - 8, 8), magic);  // finished
    }
}
