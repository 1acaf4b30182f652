// RemoteLink and RemoteCoupling: the file's layout in literal bytes, the
// sequence lock under a concurrent writer, which samples a coupling applies,
// the fade, and the passivity observer and controller.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Trevu/HardwareAPI/Servo/RemoteCoupling.h"
#include "Trevu/HardwareAPI/Servo/RemoteLink.h"

namespace {

using namespace Trevu::HardwareAPI::Servo;

std::string TempLinkPath(const char* tag) {
    return "/tmp/trevu-remote-test-" + std::to_string(::getpid()) + "-" + tag;
}

std::vector<unsigned char> FileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(file), {});
}

std::uint64_t U64At(const std::vector<unsigned char>& bytes, std::size_t offset) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[offset + static_cast<std::size_t>(i)];
    return value;
}

double F64At(const std::vector<unsigned char>& bytes, std::size_t offset) {
    const std::uint64_t bits = U64At(bytes, offset);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

TEST(RemoteLinkPath, PlainNamesGoToDevShmAndPathsStay) {
    EXPECT_EQ(RemoteLinkPath("arm1"), "/dev/shm/trevu-remote-arm1");
    EXPECT_EQ(RemoteLinkPath("/tmp/x"), "/tmp/x");
    for (const char* bad : {"", "a/b", "a b", "../x"}) {
        EXPECT_THROW(RemoteLinkPath(bad), std::invalid_argument) << bad;
    }
}

TEST(RemoteLink, LayoutIsTheDocumentedOne) {
    const std::string path = TempLinkPath("layout");
    ::unlink(path.c_str());
    {
        RemoteLink link(path);
        EXPECT_TRUE(link.created());
        RemoteSample sample;
        sample.sequence = 7;
        sample.time = 1.5;
        sample.position = {0.1, 0.2, 0.3};
        sample.velocity = {-1.0, -2.0, -3.0};
        sample.receive_time = 2.5;
        sample.energy_in = 0.25;
        link.WriteOutgoing(sample);
        sample.sequence = 9;
        link.WriteIncoming(sample);
    }
    const std::vector<unsigned char> bytes = FileBytes(path);
    ASSERT_EQ(bytes.size(), 256u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "TRVLINK1");
    EXPECT_EQ(bytes[8], 1);   // version
    EXPECT_EQ(bytes[12], 0);  // size 256, little-endian
    EXPECT_EQ(bytes[13], 1);
    EXPECT_EQ(bytes[16], 96);  // slot size
    for (const std::size_t slot : {std::size_t{64}, std::size_t{160}}) {
        EXPECT_EQ(U64At(bytes, slot), 2u) << "one write: the lock word went 0 -> 1 -> 2";
        EXPECT_EQ(U64At(bytes, slot + 8), slot == 64 ? 7u : 9u);
        EXPECT_EQ(F64At(bytes, slot + 16), 1.5);
        EXPECT_EQ(F64At(bytes, slot + 24), 0.1);
        EXPECT_EQ(F64At(bytes, slot + 40), 0.3);
        EXPECT_EQ(F64At(bytes, slot + 48), -1.0);
        EXPECT_EQ(F64At(bytes, slot + 64), -3.0);
        EXPECT_EQ(F64At(bytes, slot + 72), 2.5);
        EXPECT_EQ(F64At(bytes, slot + 80), 0.25);
        std::uint64_t check = 0x5452455655524C4BULL;
        for (std::size_t offset = 8; offset <= 80; offset += 8) check ^= U64At(bytes, slot + offset);
        EXPECT_EQ(U64At(bytes, slot + 88), check);
    }
    // A second opener finds the samples; a file of another kind is refused.
    {
        RemoteLink again(path);
        EXPECT_FALSE(again.created());
        RemoteSample read;
        ASSERT_TRUE(again.ReadIncoming(read));
        EXPECT_EQ(read.sequence, 9u);
        again.Unlink();
    }
    std::FILE* other = std::fopen(path.c_str(), "wb");
    std::vector<unsigned char> junk(256, 0xAB);
    std::fwrite(junk.data(), 1, junk.size(), other);
    std::fclose(other);
    EXPECT_THROW(RemoteLink{path}, std::runtime_error);
    ::unlink(path.c_str());
}

TEST(RemoteLink, AFreshSlotAndAHalfWrittenOneReadAsNothing) {
    const std::string path = TempLinkPath("fresh");
    ::unlink(path.c_str());
    RemoteLink link(path);
    RemoteSample sample;
    sample.sequence = 123;
    EXPECT_FALSE(link.ReadIncoming(sample));
    EXPECT_EQ(sample.sequence, 123u) << "untouched";
    link.WriteIncoming(RemoteSample{5, 0.0, {}, {}, 0.0, 0.0});
    // A writer that stopped half-way leaves the lock word odd.
    std::FILE* file = std::fopen(path.c_str(), "r+b");
    std::fseek(file, 160, SEEK_SET);
    const unsigned char odd[8] = {3, 0, 0, 0, 0, 0, 0, 0};
    std::fwrite(odd, 1, sizeof odd, file);
    std::fclose(file);
    EXPECT_FALSE(link.ReadIncoming(sample));
    // The next write makes it whole again.
    link.WriteIncoming(RemoteSample{6, 0.0, {}, {}, 0.0, 0.0});
    ASSERT_TRUE(link.ReadIncoming(sample));
    EXPECT_EQ(sample.sequence, 6u);
    link.Unlink();
}

// A bridge sleeps on the outgoing slot's lock word (its own mapping of the
// file, as another process has) until the loop writes the slot.
TEST(RemoteLink, WritingTheOutgoingSlotWakesASleepingBridge) {
    const std::string path = TempLinkPath("wake");
    ::unlink(path.c_str());
    RemoteLink link(path);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, RemoteLayout::kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(map, MAP_FAILED);
    auto* word = reinterpret_cast<std::atomic<std::uint32_t>*>(static_cast<char*>(map) +
                                                               RemoteLayout::kOutgoingOffset);
    long result = -1;
    for (int attempt = 0; attempt < 20 && result != 0; ++attempt) {
        const std::uint32_t mark = word->load();
        std::atomic<bool> waiting{false};
        std::thread bridge([&] {
            const timespec limit{10, 0};
            waiting = true;
            result = ::syscall(SYS_futex, word, FUTEX_WAIT, mark, &limit, nullptr, 0);
            if (result != 0) result = errno;  // EAGAIN: the write came first; try again
        });
        while (!waiting) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto written = std::chrono::steady_clock::now();
        link.WriteOutgoing(RemoteSample{static_cast<std::uint64_t>(attempt + 1), 0.0, {}, {}, 0.0, 0.0});
        bridge.join();
        if (result == 0) {
            EXPECT_LT(std::chrono::steady_clock::now() - written, std::chrono::seconds(5));
        }
        if (result == ETIMEDOUT) break;  // slept through the write: no wake
    }
    EXPECT_EQ(result, 0) << "woken, not timed out";
    ::munmap(map, RemoteLayout::kSize);
    link.Unlink();
}

TEST(RemoteLink, ReadersNeverSeeAMixOfTwoSamples) {
    const std::string path = TempLinkPath("race");
    ::unlink(path.c_str());
    RemoteLink link(path);
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> reads{0};
    std::thread writer([&] {
        // On until the reader has had its share of whole reads (a loaded
        // machine may keep it off the CPU for the first writes).
        for (std::uint64_t n = 1; n <= 200000 || (reads.load() < 1000 && n < 100000000); ++n) {
            const double v = static_cast<double>(n);
            link.WriteIncoming(RemoteSample{n, v, {v, v, v}, {v, v, v}, v, v});
        }
        done.store(true);
    });
    std::uint64_t last = 0;
    while (!done.load()) {
        RemoteSample sample;
        if (!link.ReadIncoming(sample)) continue;
        reads.fetch_add(1);
        const double v = static_cast<double>(sample.sequence);
        ASSERT_EQ(sample.time, v);
        ASSERT_EQ(sample.position[2], v);
        ASSERT_EQ(sample.velocity[0], v);
        ASSERT_EQ(sample.energy_in, v);
        ASSERT_GE(sample.sequence, last);
        last = sample.sequence;
    }
    writer.join();
    EXPECT_GT(reads.load(), 0u);
    link.Unlink();
}

// --- Whose file the link trusts, and who writes it ---------------------------

enum class Planted { kSymlink, kGroupWritable, kOtherUsers, kFifo };

class UnsafeLinkFiles : public ::testing::TestWithParam<Planted> {};

TEST_P(UnsafeLinkFiles, AreRefusedBeforeAnythingIsWritten) {
    const std::string path = TempLinkPath("planted");
    const std::string target = path + "-target";
    ::unlink(path.c_str());
    ::unlink(target.c_str());
    {
        RemoteLink valid(target);  // a whole link, which a planted one may copy
    }
    const std::vector<unsigned char> before = FileBytes(target);
    switch (GetParam()) {
        case Planted::kSymlink:
            ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
            break;
        case Planted::kGroupWritable:
        case Planted::kOtherUsers:
            ASSERT_EQ(::link(target.c_str(), path.c_str()), 0);
            if (GetParam() == Planted::kGroupWritable) {
                ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
            } else if (::geteuid() != 0) {
                ::unlink(path.c_str());
                ::unlink(target.c_str());
                GTEST_SKIP() << "giving a file to another user needs root";
            } else {
                ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
            }
            break;
        case Planted::kFifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            break;
    }
    EXPECT_THROW(RemoteLink{path}, RemoteLinkUnsafe);
    EXPECT_EQ(FileBytes(target), before) << "nothing written through what was planted";
    ::unlink(path.c_str());
    ::unlink(target.c_str());
}

std::string PlantedName(const ::testing::TestParamInfo<Planted>& info) {
    static const char* const kNames[] = {"symlink", "group_writable", "other_users", "fifo"};
    return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Table, UnsafeLinkFiles,
                         ::testing::Values(Planted::kSymlink, Planted::kGroupWritable, Planted::kOtherUsers,
                                           Planted::kFifo),
                         PlantedName);

TEST(RemoteLink, MadeOwnerOnlyAndOneWriterAtATime) {
    const std::string path = TempLinkPath("claim");
    ::unlink(path.c_str());
    {
        RemoteLink first(path);
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        EXPECT_THROW(RemoteLink{path}, RemoteLinkBusy) << "a second writer in the same process";
        EXPECT_THROW(RemoteLink{path}, RemoteLinkBusy) << "and again: the failed one took nothing";
    }
    RemoteLink after(path);  // the first one let go
    EXPECT_FALSE(after.created());
    after.Unlink();
}

// --- The coupling's pure parts -------------------------------------------

TEST(RemoteCoupling, SpringDamperTowardsTheScaledAndOffsetRemoteState) {
    RemoteCoupling coupling;
    coupling.stiffness = 100.0;
    coupling.damping = 2.0;
    coupling.scale = 0.5;
    coupling.offset = {0.01, 0.0, 0.0};
    // target = 0.5 * (0.1, 0.2, 0) + (0.01, 0, 0) = (0.06, 0.1, 0); target_v = (0, 0.5, 0)
    const Vector3 force =
        CouplingForce(coupling, {0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}, {0.1, 0.2, 0.0}, {0.0, 1.0, 0.0});
    EXPECT_NEAR(force[0], 100.0 * 0.06 - 2.0 * 1.0, 1e-12);
    EXPECT_NEAR(force[1], 100.0 * 0.1 + 2.0 * 0.5, 1e-12);
    EXPECT_NEAR(force[2], 0.0, 1e-12);
}

TEST(RemoteCoupling, AJumpOfTheSequenceIsAFarOne) {
    EXPECT_FALSE(SequenceJump(9, 10));
    EXPECT_FALSE(SequenceJump(10, 10 + kLongestSequenceJump));
    EXPECT_TRUE(SequenceJump(10, 11 + kLongestSequenceJump));
    EXPECT_TRUE(SequenceJump(10, UINT64_MAX));
    EXPECT_TRUE(SequenceJump(UINT64_MAX, 10)) << "either way";
    EXPECT_DOUBLE_EQ(LargestRemoteInput(3.0, 0.001), 3.0 * kFastestArmSpeed * 0.001);
}

TEST(RemoteCoupling, OnlyNewerSamplesCount) {
    EXPECT_TRUE(NewerSample(2, 1));
    EXPECT_FALSE(NewerSample(1, 1)) << "a duplicate";
    EXPECT_FALSE(NewerSample(1, 2)) << "a late one";
    EXPECT_TRUE(NewerSample(1, 0)) << "the first";
}

TEST(RemoteCoupling, FadeTakesAFadeTimeEachWay) {
    EXPECT_DOUBLE_EQ(FadeGain(1.0, false, kRemoteFadeSeconds / 2), 0.5);
    EXPECT_DOUBLE_EQ(FadeGain(0.1, false, kRemoteFadeSeconds), 0.0);
    EXPECT_DOUBLE_EQ(FadeGain(0.5, true, kRemoteFadeSeconds), 1.0);
    EXPECT_DOUBLE_EQ(FadeGain(0.5, true, -1.0), 0.5);
}

// (force, velocity, dt, remote input, then: energy, damping, dissipated)
struct PassivityCase {
    const char* name;
    Vector3 force, velocity;
    double dt, remote_input, output_before;
    double energy, damping, dissipated;
};

class PassivityTable : public ::testing::TestWithParam<PassivityCase> {};

TEST_P(PassivityTable, ObserverAndController) {
    const PassivityCase& c = GetParam();
    PassivityState state;
    state.output = c.output_before;
    const PassivityResult result = PassivityStep(state, c.force, c.velocity, c.dt, c.remote_input);
    EXPECT_NEAR(result.energy, c.energy, 1e-12) << c.name;
    EXPECT_NEAR(result.damping, c.damping, 1e-9) << c.name;
    EXPECT_NEAR(state.dissipated, c.dissipated, 1e-12) << c.name;
    EXPECT_GE(result.energy, -kPassivityEnergyTolerance - 1e-12) << c.name << ": never below the tolerance";
    if (result.damping < kPassivityDampingLimit) {
        EXPECT_GE(result.energy, -1e-12) << c.name << ": within the limit, the controller leaves E >= 0";
    }
    // The controlled force's power is what the sums say.
    const double given = (result.force[0] * c.velocity[0] + result.force[1] * c.velocity[1] +
                          result.force[2] * c.velocity[2]) *
                         c.dt;
    if (given > 0.0) {
        EXPECT_NEAR(state.output - c.output_before, given, 1e-12) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PassivityTable,
    ::testing::Values(
        // The arm pushes against the force: energy flows into the coupling.
        PassivityCase{"arm_gives", {-2, 0, 0}, {1, 0, 0}, 0.001, 0.0, 0.0, 0.0, 0.0, 0.0},
        // The coupling gives 0.002 J, covered by the remote input of 0.005 J.
        PassivityCase{"covered", {2, 0, 0}, {1, 0, 0}, 0.001, 0.005, 0.0, 0.003, 0.0, 0.0},
        // 0.002 J wanted, 0.0005 J available: damping takes the 0.0015 J deficit.
        PassivityCase{"deficit", {2, 0, 0}, {1, 0, 0}, 0.001, 0.0005, 0.0, 0.0, 1.5, 0.0015},
        // Already short by 0.001 J: the step takes that out too.
        PassivityCase{"short_before", {0, 1, 0}, {0, 2, 0}, 0.001, 0.0, 0.001, 0.0, 0.75, 0.003},
        // Short by 0.001 J at 10 mm/s: the damping that would take it all out
        // in one step (10200 N s/m) is held to the limit; E keeps the rest.
        PassivityCase{"limited", {2, 0, 0}, {0.01, 0, 0}, 0.001, 0.0, 0.001, -0.001018, 20.0, 2e-6},
        // Short by 0.006 J, beyond the 0.005 J tolerance: as much damping as
        // brings E back to the tolerance.
        PassivityCase{
            "beyond_tolerance", {2, 0, 0}, {0.01, 0, 0}, 0.001, 0.0, 0.006, -0.005, 10200.0, 0.00102},
        // Standing still: no power flows, nothing to do.
        PassivityCase{"still", {5, 5, 5}, {0, 0, 0}, 0.001, 0.0, 0.0, 0.0, 0.0, 0.0}),
    [](const ::testing::TestParamInfo<PassivityCase>& info) { return std::string(info.param.name); });

TEST(RemoteCoupling, ObserverSumsInputEnergyWithItsSign) {
    PassivityState state;
    // 10 steps of -F·v = 3 W for 1 ms: 0.03 J into the coupling.
    for (int i = 0; i < 10; ++i) PassivityStep(state, {-3, 0, 0}, {1, 0, 0}, 0.001, 0.0);
    EXPECT_NEAR(state.input, 0.03, 1e-12);
    EXPECT_EQ(state.output, 0.0);
}

// --- The runner against a link --------------------------------------------

TEST(RemoteCouplingRunner, AppliesNewerSamplesFadesWhenStaleAndPublishes) {
    const std::string path = TempLinkPath("runner");
    ::unlink(path.c_str());
    RemoteLink link(path);
    RemoteCouplingRunner runner;
    runner.Start(link);
    RemoteCoupling coupling;
    coupling.stiffness = 100.0;
    coupling.passivity = Passivity::kNone;
    coupling.max_age = 0.05;
    const std::int64_t second = 1000000000;
    std::int64_t now = 100 * second;
    const auto step = [&](std::int64_t dt_ns) {
        now += dt_ns;
        runner.Receive(link, now);
        return runner.Force(coupling, {0, 0, 0}, {0, 0, 0}, now);
    };
    EXPECT_EQ(step(0)[0], 0.0) << "no sample yet";
    link.WriteIncoming(RemoteSample{5, 0.0, {0.1, 0, 0}, {}, 100.0, 0.0});
    for (int i = 0; i < 200; ++i) step(second / 1000);
    link.WriteIncoming(RemoteSample{5, 0.0, {0.1, 0, 0}, {}, static_cast<double>(now) / 1e9, 0.0});
    now += second / 1000;
    runner.Receive(link, now);
    EXPECT_NEAR(runner.Force(coupling, {0, 0, 0}, {0, 0, 0}, now)[0], 0.0, 1e-12)
        << "a stale sample faded the force out, and the same sequence number again does not revive it";
    EXPECT_EQ(runner.Stats().rejected, 0u) << "an unchanged slot is not an arrival";
    link.WriteIncoming(RemoteSample{6, 0.0, {0.1, 0, 0}, {}, static_cast<double>(now) / 1e9, 0.0});
    Vector3 force{};
    for (int i = 0; i < 20; ++i) force = step(second / 1000);
    EXPECT_GT(force[0], 0.0);
    EXPECT_LE(force[0], 10.0 + 1e-9);
    EXPECT_EQ(runner.Force(coupling, {0, 0, 0}, {0, 0, 0}, now)[0], 0.0)
        << "a second coupling in the same cycle gives nothing";
    // An older sample, arriving late, moves nothing.
    link.WriteIncoming(RemoteSample{4, 0.0, {-0.1, 0, 0}, {}, static_cast<double>(now) / 1e9, 0.0});
    const Vector3 after = step(second / 1000);
    EXPECT_GT(after[0], 0.0);
    EXPECT_EQ(runner.Stats().rejected, 1u);
    EXPECT_EQ(runner.Stats().samples, 2u);
    // Publishing numbers the samples on from what the link held.
    runner.Publish(link, {1, 2, 3}, {4, 5, 6}, now);
    RemoteSample out;
    ASSERT_TRUE(link.ReadOutgoing(out));
    EXPECT_EQ(out.sequence, 1u);
    RemoteCouplingRunner restarted;
    restarted.Start(link);
    restarted.Publish(link, {1, 2, 3}, {4, 5, 6}, now);
    ASSERT_TRUE(link.ReadOutgoing(out));
    EXPECT_EQ(out.sequence, 2u);
    EXPECT_EQ(out.position[2], 3.0);
    link.Unlink();
}

// A loop's steps against a link whose incoming slot the test writes.
struct RunnerBench {
    std::string path;
    RemoteLink link;
    RemoteCouplingRunner runner;
    RemoteCoupling coupling;
    std::int64_t now = 100 * 1000000000LL;

    explicit RunnerBench(const char* tag) : path(Fresh(tag)), link(path) {
        runner.Start(link);
        coupling.stiffness = 100.0;
        coupling.max_age = 1.0;
    }
    ~RunnerBench() { link.Unlink(); }
    static std::string Fresh(const char* tag) {
        const std::string path = TempLinkPath(tag);
        ::unlink(path.c_str());
        return path;
    }
    void Send(std::uint64_t sequence, double x, double energy_in = 0.0) {
        link.WriteIncoming(
            RemoteSample{sequence, 0.0, {x, 0, 0}, {}, static_cast<double>(now) / 1e9, energy_in});
    }
    // One millisecond's cycle with the arm at `position` moving at `velocity`.
    Vector3 Step(const Vector3& position = {0, 0, 0}, const Vector3& velocity = {0, 0, 0}) {
        now += 1000000;
        runner.Receive(link, now);
        return runner.Force(coupling, position, velocity, now);
    }
};

TEST(RemoteCouplingRunner, OneHugeSequenceNumberDoesNotFreezeTheCoupling) {
    RunnerBench bench("jump");
    bench.coupling.passivity = Passivity::kNone;
    std::uint64_t sequence = 1;
    for (int i = 0; i < 200; ++i) {
        bench.Send(sequence++, 0.01);
        bench.Step();
    }
    EXPECT_NEAR(bench.Step()[0], 1.0, 1e-9);
    bench.Send(UINT64_MAX, -0.05);  // forged, or a corrupted number: newer than any
    EXPECT_NEAR(bench.Step()[0], -5.0, 1e-9);
    std::vector<double> forces;
    for (int i = 0; i < 5; ++i) {
        bench.Send(sequence++, 0.02);
        forces.push_back(bench.Step()[0]);
    }
    EXPECT_NEAR(forces[kResyncSamples - 2], -5.0, 1e-9) << "not before kResyncSamples in a row";
    EXPECT_NEAR(forces[kResyncSamples - 1], 2.0, 1e-9) << "the samples after it apply again";
    EXPECT_NEAR(forces[4], 2.0, 1e-9);
    EXPECT_EQ(bench.runner.Stats().rejected, static_cast<std::uint64_t>(kResyncSamples - 1));
}

TEST(RemoteCouplingRunner, LateSamplesNeverTakeOverHoweverMany) {
    RunnerBench bench("late");
    bench.coupling.passivity = Passivity::kNone;
    bench.Send(20000, 0.01);
    for (int i = 0; i < 200; ++i) bench.Step();
    // Reordered ones, within reach of the last applied number: late, every one.
    for (std::uint64_t sequence = 19990; sequence < 19999; ++sequence) {
        bench.Send(sequence, -0.05);
        EXPECT_NEAR(bench.Step()[0], 1.0, 1e-9) << sequence;
    }
}

TEST(RemoteCouplingRunner, ANewNumberingIsTakenUpAfterAFewSamplesInARow) {
    RunnerBench bench("renumbered");
    bench.coupling.passivity = Passivity::kNone;
    for (std::uint64_t sequence = 50000; sequence < 50200; ++sequence) {
        bench.Send(sequence, 0.01);
        bench.Step();
    }
    // The remote side restarts and numbers from 1 again.
    std::vector<double> forces;
    for (std::uint64_t sequence = 1; sequence <= 5; ++sequence) {
        bench.Send(sequence, 0.03);
        forces.push_back(bench.Step()[0]);
    }
    EXPECT_NEAR(forces[kResyncSamples - 2], 1.0, 1e-9) << "not before kResyncSamples in a row";
    EXPECT_NEAR(forces[kResyncSamples - 1], 3.0, 1e-9);
    EXPECT_NEAR(forces[4], 3.0, 1e-9);
}

TEST(RemoteCouplingRunner, TheRemoteInputBelievedGrowsNoFasterThanAnArmCanPutItIn) {
    RunnerBench bench("forged-energy");
    bench.runner.SetForceLimit(3.0);
    bench.coupling.stiffness = 200.0;
    // The arm moves at 0.1 m/s towards a remote target 50 mm ahead: the
    // coupling would give it 10 N x 0.1 m/s = 1 W. The peer claims 1e12 J.
    double time_s = 0.0;
    for (std::uint64_t sequence = 1; sequence <= 2000; ++sequence) {
        bench.Send(sequence, 0.05, 1e12);
        bench.Step({0, 0, 0}, {0.1, 0, 0});
        time_s += 0.001;
    }
    const RemoteStats stats = bench.runner.Stats();
    // E = believed - output: believed at most 3 N x kFastestArmSpeed x 2 s.
    EXPECT_LE(stats.passivity_energy, LargestRemoteInput(3.0, time_s) + 1e-9);
    EXPECT_LT(stats.passivity_energy, 10.0);
    EXPECT_GT(stats.passivity_energy, 0.0) << "an honest-sized input is believed";
}

TEST(RemoteCouplingRunner, AnHonestInputIsBelievedInFullOverTime) {
    RunnerBench bench("honest-energy");
    bench.runner.SetForceLimit(3.0);
    // 0.5 J reported at once (more than one step's worth): believed over
    // the next cycles, none of it lost.
    bench.Send(1, 0.0, 0.5);
    for (int i = 0; i < 1000; ++i) bench.Step();
    EXPECT_NEAR(bench.runner.Stats().passivity_energy, 0.5, 1e-9);
}

}  // namespace
