// HandleReader: both answer forms checked whole against literal bytes, the
// reader against a handle played on a pseudo-terminal (its forms, its button
// changes, its failures), and the clutch of a servo loop's effects (this test
// binary also runs under ThreadSanitizer).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PtyPair.h"
#include "Trevu/HardwareAPI/Devices/Handle.h"
#include "Trevu/HardwareAPI/Devices/HandleEncoding.h"
#include "Trevu/HardwareAPI/Devices/Morvex3.h"
#include "Trevu/HardwareAPI/IO/SerialStream.h"
#include "Trevu/HardwareAPI/Servo/HandleReader.h"
#include "Trevu/HardwareAPI/Servo/ServoLoop.h"
#include "Trevu/HardwareAPI/Servo/SpscQueue.h"

namespace {

using namespace Trevu::HardwareAPI;
using Servo::AnswerFit;
using Servo::HandleForm;
using Servo::HandleReader;
using Servo::HandleReading;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A status message: id 0x0542, error 0, hall 7, quaternion (1, 0, 0, 0), two
// bytes of user data.
const Bytes kMessage = {0xDA, 0x42, 0x05, 0x00, 0x07, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x09, 0x0A};
// A status report: version 1, size 18, error 0, buttons 7 and hall 5 (E5), id
// 0x42, quaternion w 0.5 (0x4000), x -0.5 (0xC000, its C0 escaped as DB DC),
// y 0.5, z -0.5, battery 3.5 V (100), frame counter C0 (escaped), END.
const Bytes kReport = {0xDA, 0x01, 0x12, 0x00, 0xE5, 0x42, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00,
                       0xDB, 0xDC, 0x00, 0x40, 0x00, 0xDB, 0xDC, 0x64, 0xDB, 0xDC, 0xC0};

TEST(HandleAnswerForms, AStatusMessageDecodesWhole) {
    HandleReading reading;
    ASSERT_EQ(Servo::FitStatusMessage(kMessage.data(), kMessage.size(), reading), AnswerFit::kWhole);
    EXPECT_EQ(reading.form, HandleForm::kMessage);
    EXPECT_EQ(reading.device_id, 0x0542);
    EXPECT_EQ(reading.hall_effect_sensor_level, 7);
    EXPECT_EQ(reading.quaternion, (std::array<float, 4>{1.0f, 0.0f, 0.0f, 0.0f}));
    EXPECT_FALSE(reading.has_buttons);
    for (std::size_t cut = 0; cut < kMessage.size(); ++cut) {
        EXPECT_EQ(Servo::FitStatusMessage(kMessage.data(), cut, reading), AnswerFit::kIncomplete) << cut;
    }
    Bytes longer = kMessage;
    longer.push_back(0x00);
    EXPECT_EQ(Servo::FitStatusMessage(longer.data(), longer.size(), reading), AnswerFit::kInvalid);
}

TEST(HandleAnswerForms, AStatusReportDecodesAllFourComponentsAndItsButtons) {
    HandleReading reading;
    ASSERT_EQ(Servo::FitStatusReport(kReport.data(), kReport.size(), reading), AnswerFit::kWhole);
    EXPECT_EQ(reading.form, HandleForm::kReport);
    EXPECT_EQ(reading.device_id, 0x42);
    EXPECT_EQ(reading.hall_effect_sensor_level, 5);
    EXPECT_TRUE(reading.has_buttons);
    EXPECT_EQ(reading.buttons, 7);
    EXPECT_FLOAT_EQ(reading.battery_level, 3.5f);
    EXPECT_EQ(reading.quaternion, (std::array<float, 4>{0.5f, -0.5f, 0.5f, -0.5f}));
    for (std::size_t cut = 0; cut < kReport.size(); ++cut) {
        EXPECT_EQ(Servo::FitStatusReport(kReport.data(), cut, reading), AnswerFit::kIncomplete) << cut;
    }
    Bytes unclosed = kReport;
    unclosed.back() = 0x00;
    EXPECT_EQ(Servo::FitStatusReport(unclosed.data(), unclosed.size(), reading), AnswerFit::kInvalid);
}

TEST(HandleAnswerForms, EachFormRejectsTheOther) {
    HandleReading reading;
    EXPECT_EQ(Servo::FitStatusReport(kMessage.data(), kMessage.size(), reading), AnswerFit::kInvalid);
    // A report is shorter than a message: never whole as one (the reader
    // rejects it once no more bytes follow).
    EXPECT_NE(Servo::FitStatusMessage(kReport.data(), kReport.size(), reading), AnswerFit::kWhole);
    const Bytes error_response = {0xDF, 0x42, 0x05, 0x01};
    EXPECT_EQ(Servo::FitStatusMessage(error_response.data(), error_response.size(), reading),
              AnswerFit::kInvalid);
    EXPECT_EQ(Servo::FitStatusReport(error_response.data(), error_response.size(), reading),
              AnswerFit::kInvalid);
}

// Beside a loop, the reader asks midway between two of the loop's requests,
// never earlier than its own grid says; without a loop (or one gone quiet
// for 100 ms) it keeps its grid.
TEST(HandleReaderPhase, AsksMidwayBetweenTheLoopsRequests) {
    constexpr std::int64_t kMs = 1000000;
    struct Case {
        std::int64_t when, sent, period, expected;
    };
    const Case cases[] = {
        {10 * kMs, 9 * kMs, kMs, 10 * kMs + kMs / 2},                 // just after a request
        {10 * kMs + kMs / 2, 9 * kMs, kMs, 10 * kMs + kMs / 2},       // already midway
        {10 * kMs + 6 * kMs / 10, 9 * kMs, kMs, 11 * kMs + kMs / 2},  // past midway: the next
        {10 * kMs, 10 * kMs + 3 * kMs, kMs, 10 * kMs + kMs / 2},      // a request noted later
        {10 * kMs, 9 * kMs, 250000, 10 * kMs + 125000},               // a 4 kHz loop
        {10 * kMs, 0, kMs, 10 * kMs},                                 // no loop
        {200 * kMs, 9 * kMs, kMs, 200 * kMs},                         // a loop gone quiet
        {10 * kMs, 9 * kMs, 0, 10 * kMs},                             // no period
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Servo::MidwayBetweenLoopCycles(c.when, c.sent, c.period), c.expected)
            << c.when << " " << c.sent << " " << c.period;
    }
}

TEST(SpscQueue, HoldsUpToItsBoundAndRefusesBeyond) {
    Servo::SpscQueue<int, 4> queue;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(queue.Push(i));
    EXPECT_FALSE(queue.Push(4));
    int value = -1;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(queue.Pop(value));
        EXPECT_EQ(value, i);
    }
    EXPECT_FALSE(queue.Pop(value));
}

// Plays the handle: answers every status request (0xDA) in its form, with
// the quaternion and buttons it is told to report.
class HandlePlayer {
public:
    explicit HandlePlayer(PtyPair& pty, bool report) : pty_(pty), report_(report) {
        thread_ = std::thread([this] { Serve(); });
    }
    ~HandlePlayer() { Halt(); }
    void Halt() {
        halt_ = true;
        if (thread_.joinable()) thread_.join();
    }

    std::atomic<std::uint8_t> buttons{0};
    std::atomic<bool> toggle{false};  // flip button 0 on every answer
    // Send each answer a byte at a time, as a slow serial link delivers it,
    // with a quaternion (0.5, -0.5, 0.5, -0.5) whose report needs escapes.
    std::atomic<bool> trickle{false};
    std::atomic<int> trickle_us{200};    // the pause before each byte of a trickled answer
    std::atomic<bool> answering{false};  // a trickled answer is on its way
    std::atomic<bool> silent{false};
    std::atomic<std::size_t> requests{0};

private:
    void Serve() {
        while (!halt_) {
            const Bytes got = pty_.Read(1, std::chrono::milliseconds(20));
            for (std::uint8_t byte : got) {
                if (byte != 0xDA) continue;
                ++requests;
                if (toggle) buttons = static_cast<std::uint8_t>(buttons ^ 1u);
                if (silent) continue;
                const Bytes answer = report_ ? Report() : Message();
                if (!trickle) {
                    pty_.Write(answer);
                    continue;
                }
                for (std::size_t i = 0; i < answer.size(); ++i) {
                    if (i > 0) std::this_thread::sleep_for(std::chrono::microseconds(trickle_us));
                    pty_.Write(&answer[i], 1);
                    answering = true;
                }
                answering = false;
            }
        }
    }
    void SetQuaternion(float* quaternion) const {
        const float still[4] = {0.0f, 0.0f, 0.0f, 1.0f};
        const float turned[4] = {0.5f, -0.5f, 0.5f, -0.5f};
        std::copy(trickle ? turned : still, (trickle ? turned : still) + 4, quaternion);
    }
    Bytes Report() const {
        Devices::HandleEncoding::StatusReportContent content;
        content.device_id = 0x42;
        content.buttons = buttons;
        SetQuaternion(content.quaternion);
        return Devices::HandleEncoding::StatusReportReply(content);
    }
    Bytes Message() const {
        Devices::HandleStatusMessage message{};
        message.device_id = 0x0542;
        SetQuaternion(message.quaternion);
        return Devices::HandleEncoding::StatusMessageReply(message);
    }

    PtyPair& pty_;
    const bool report_;
    std::thread thread_;
    std::atomic<bool> halt_{false};
};

HandleReader::Config ReaderConfig(HandleForm form, double reply_timeout = 2.0) {
    HandleReader::Config config;
    config.rate_hz = 500.0;
    config.form = form;
    config.reply_timeout = reply_timeout;
    return config;
}

struct FormCase {
    bool report;
    HandleForm form;
    bool trickle = false;
};

class HandleReaderForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(HandleReaderForms, ReadsTheHandlesFormWhole) {
    PtyPair pty;
    IO::SerialStream stream(pty.path());
    Devices::Handle handle(&stream);
    HandlePlayer player(pty, GetParam().report);
    player.trickle = GetParam().trickle;
    player.buttons = 5;
    HandleReader reader(handle, ReaderConfig(GetParam().form));
    EXPECT_EQ(reader.Latest().sequence, 0u);
    reader.Start();
    EXPECT_TRUE(HandleReader::Owns(&stream));
    EXPECT_TRUE(Servo::ServoLoop::Owns(&stream));
    ASSERT_TRUE(WaitUntil([&] { return reader.GetStats().readings >= 5; })) << reader.Error();
    reader.Stop();
    EXPECT_FALSE(HandleReader::Owns(&stream));
    EXPECT_EQ(reader.Error(), "");
    const HandleReading reading = reader.Latest();
    EXPECT_GE(reading.sequence, 5u);
    if (GetParam().trickle) {
        EXPECT_EQ(reading.quaternion, (std::array<float, 4>{0.5f, -0.5f, 0.5f, -0.5f}));
    } else {
        EXPECT_EQ(reading.quaternion[3], GetParam().report ? 32767 / 32768.0f : 1.0f);
    }
    EXPECT_EQ(reading.has_buttons, GetParam().report);
    EXPECT_EQ(reading.buttons, GetParam().report ? 5 : 0);
    EXPECT_EQ(reader.form(), GetParam().report ? HandleForm::kReport : HandleForm::kMessage);
    EXPECT_EQ(reader.GetStats().rejected, 0u);
    // The reader left a quiet port: the handle's own calls read their own replies.
    EXPECT_EQ(stream.Available(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, HandleReaderForms,
    ::testing::Values(FormCase{false, HandleForm::kMessage}, FormCase{true, HandleForm::kReport},
                      FormCase{false, HandleForm::kAuto}, FormCase{true, HandleForm::kAuto},
                      // A byte at a time, the report with escapes.
                      FormCase{false, HandleForm::kMessage, true}, FormCase{true, HandleForm::kReport, true},
                      FormCase{true, HandleForm::kAuto, true}));

// A child made by fork shares the reader's wake-up descriptor: its Stop (at
// its exit) must not stop the parent's reader.
TEST(HandleReaderTest, AForkedChildsStopLeavesTheReaderRunning) {
    PtyPair pty;
    IO::SerialStream stream(pty.path());
    Devices::Handle handle(&stream);
    HandlePlayer player(pty, true);
    HandleReader reader(handle, ReaderConfig(HandleForm::kReport));
    reader.Start();
    ASSERT_TRUE(WaitUntil([&] { return reader.GetStats().readings >= 3; })) << reader.Error();
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(30);  // a child stuck in Stop ends all the same
        reader.Stop();
        std::_Exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::uint64_t readings = reader.GetStats().readings;
    EXPECT_TRUE(WaitUntil([&] { return reader.GetStats().readings >= readings + 20 || !reader.Running(); }));
    EXPECT_TRUE(reader.Running());
    EXPECT_EQ(reader.Error(), "");
    reader.Stop();
}

TEST(HandleReaderTest, RejectsTheOtherFormAndStopsWithAnError) {
    PtyPair pty;
    IO::SerialStream stream(pty.path());
    Devices::Handle handle(&stream);
    HandlePlayer player(pty, true);
    HandleReader reader(handle, ReaderConfig(HandleForm::kMessage, 1.0));
    reader.Start();
    ASSERT_TRUE(WaitUntil([&] { return !reader.Running(); }));
    EXPECT_EQ(reader.GetStats().readings, 0u);
    EXPECT_GT(reader.GetStats().rejected, 0u);
    EXPECT_NE(reader.Error().find("no answer in the form of a status message"), std::string::npos)
        << reader.Error();
    EXPECT_EQ(reader.Latest().sequence, 0u);
    EXPECT_FALSE(HandleReader::Owns(&stream));
}

TEST(HandleReaderTest, StopsWhenTheHandleFallsSilent) {
    PtyPair pty;
    IO::SerialStream stream(pty.path());
    Devices::Handle handle(&stream);
    HandlePlayer player(pty, false);
    HandleReader reader(handle, ReaderConfig(HandleForm::kAuto, 1.0));
    reader.Start();
    ASSERT_TRUE(WaitUntil([&] { return reader.GetStats().readings >= 3; }));
    player.silent = true;
    ASSERT_TRUE(WaitUntil([&] { return !reader.Running(); }));
    EXPECT_EQ(reader.Error(), "no answer within 1 s");
    EXPECT_FALSE(HandleReader::Owns(&stream));
}

TEST(HandleReaderTest, StopsWhenTheHandleGoesAway) {
    PtyPair pty;
    IO::SerialStream stream(pty.path());
    Devices::Handle handle(&stream);
    HandleReader reader(handle, ReaderConfig(HandleForm::kAuto, 5.0));
    reader.Start();
    pty.HangUp();
    // Well before the reply timeout: a port that is gone is no silence.
    ASSERT_TRUE(WaitUntil([&] { return !reader.Running(); }, std::chrono::milliseconds(4000)));
    const std::string error = reader.Error();
    EXPECT_TRUE(error.find("unplugged") != std::string::npos ||
                error.find("could not write") != std::string::npos)
        << error;
}

// What the port holds once a marker written after everything else has come:
// empty when nothing but the marker was left behind.
Bytes LeftBehind(PtyPair& pty, IO::SerialStream& stream) {
    constexpr std::uint8_t kMarker = 0x55;
    pty.Write({kMarker});
    Bytes left;
    timespec limit{};
    ::clock_gettime(CLOCK_MONOTONIC, &limit);
    limit.tv_sec += 10;
    while (left.empty() || left.back() != kMarker) {
        if (stream.WaitReadable(1, limit) != IO::SerialStream::WaitResult::kReady) break;
        std::uint8_t byte = 0;
        if (!stream.ReadWaiting(&byte, 1)) break;
        left.push_back(byte);
    }
    if (!left.empty() && left.back() == kMarker) left.pop_back();
    return left;
}

TEST(HandleReaderTest, StopWaitsForAnAnswerTrickledSlowlyToEnd) {
    PtyPair pty;
    IO::SerialStream stream(pty.path());
    Devices::Handle handle(&stream);
    HandlePlayer player(pty, true);
    player.trickle = true;
    player.trickle_us = 10000;  // 10 ms a byte, longer than any fixed quiet time
    HandleReader reader(handle, ReaderConfig(HandleForm::kReport));
    reader.Start();
    ASSERT_TRUE(WaitUntil([&] { return player.answering.load(); }));
    reader.Stop();
    player.Halt();  // ends once the answer it was sending has gone out
    EXPECT_EQ(reader.Error(), "");
    EXPECT_EQ(LeftBehind(pty, stream), Bytes{});
}

TEST(HandleReaderTest, KeepsEveryButtonChangeUpToItsBoundAndCountsTheRest) {
    PtyPair pty;
    IO::SerialStream stream(pty.path());
    Devices::Handle handle(&stream);
    HandlePlayer player(pty, true);
    player.toggle = true;
    HandleReader::Config config = ReaderConfig(HandleForm::kReport);
    config.rate_hz = Servo::kMaxHandleRate;
    HandleReader reader(handle, config);
    reader.Start();
    ASSERT_TRUE(WaitUntil([&] { return reader.GetStats().readings >= Servo::kButtonEventCapacity + 20; }))
        << reader.Error();
    reader.Stop();
    const Servo::HandleReaderStats stats = reader.GetStats();
    // Every reading flipped button 0: one change each, none lost unaccounted.
    EXPECT_EQ(stats.events + stats.events_dropped, stats.readings);
    EXPECT_EQ(stats.events, Servo::kButtonEventCapacity);
    Servo::ButtonEvent event;
    double last_time = 0.0;
    for (std::size_t i = 0; i < Servo::kButtonEventCapacity; ++i) {
        ASSERT_TRUE(reader.PopEvent(event));
        EXPECT_EQ(event.button, 0);
        EXPECT_EQ(event.pressed, i % 2 == 0) << i;
        EXPECT_GT(event.time, last_time);
        last_time = event.time;
    }
    EXPECT_FALSE(reader.PopEvent(event));
}

TEST(HandleReaderTest, EventsReachAConsumerThatTakesThemMeanwhile) {
    PtyPair pty;
    IO::SerialStream stream(pty.path());
    Devices::Handle handle(&stream);
    HandlePlayer player(pty, true);
    player.toggle = true;
    HandleReader reader(handle, ReaderConfig(HandleForm::kAuto));
    std::atomic<bool> done{false};
    std::size_t taken = 0;
    bool ordered = true;
    std::thread consumer([&] {
        Servo::ButtonEvent event;
        while (!done) {
            while (reader.PopEvent(event)) {
                ordered = ordered && event.pressed == (taken % 2 == 0);
                ++taken;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        while (reader.PopEvent(event)) ++taken;
    });
    reader.Start();
    ASSERT_TRUE(WaitUntil([&] { return reader.GetStats().readings >= 600; })) << reader.Error();
    reader.Stop();
    done = true;
    consumer.join();
    const Servo::HandleReaderStats stats = reader.GetStats();
    EXPECT_EQ(taken + stats.events_dropped, stats.readings);
    EXPECT_TRUE(ordered || stats.events_dropped > 0);
}

// Answers the arm's 13-byte requests with a zero state, keeping the forces.
class ArmPlayer {
public:
    explicit ArmPlayer(PtyPair& pty) : pty_(pty) {
        thread_ = std::thread([this] { Serve(); });
    }
    ~ArmPlayer() { Halt(); }
    // Ends the player once the reply it is sending has gone out.
    void Halt() {
        halt_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::vector<float> ForcesX() {
        std::lock_guard<std::mutex> lock(mutex_);
        return forces_x_;
    }
    // Send each reply a byte at a time, with this pause before each byte.
    std::atomic<int> trickle_us{0};
    std::atomic<bool> answering{false};  // a trickled reply is on its way
    // Leave the next request unanswered until the one after it comes; then
    // answer both.
    std::atomic<bool> hold_one{false};

private:
    void Serve() {
        Bytes pending;
        while (!halt_) {
            const Bytes got = pty_.Read(13 - pending.size(), std::chrono::milliseconds(20));
            pending.insert(pending.end(), got.begin(), got.end());
            if (pending.size() < 13) continue;
            float x;
            std::memcpy(&x, &pending[1], sizeof x);  // little-endian hosts only, as the test's machines
            pending.clear();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                forces_x_.push_back(x);
            }
            Bytes reply(25, 0);
            reply[0] = 0x2B;
            if (hold_one.exchange(false)) {
                held_ = true;  // answered late, with the next request's reply
                continue;
            }
            if (held_) {
                held_ = false;
                pty_.Write(reply);
            }
            if (trickle_us == 0) {
                pty_.Write(reply);
                continue;
            }
            for (std::uint8_t byte : reply) {
                std::this_thread::sleep_for(std::chrono::microseconds(trickle_us));
                pty_.Write(&byte, 1);
                answering = true;
            }
            answering = false;
        }
    }
    PtyPair& pty_;
    std::thread thread_;
    std::atomic<bool> halt_{false};
    bool held_ = false;  // the player thread's
    std::mutex mutex_;
    std::vector<float> forces_x_;
};

TEST(HandleClutchTest, AnEffectActsOnlyWhileItsButtonIsHeld) {
    PtyPair handle_pty;
    IO::SerialStream handle_stream(handle_pty.path());
    Devices::Handle handle(&handle_stream);
    HandlePlayer handle_player(handle_pty, true);
    HandleReader reader(handle, ReaderConfig(HandleForm::kReport));

    PtyPair arm_pty;
    IO::SerialStream arm_stream(arm_pty.path());
    Devices::Morvex3 arm(&arm_stream);
    ArmPlayer arm_player(arm_pty);
    Servo::ServoLoop::Config loop_config;
    loop_config.rate_hz = 500.0;
    loop_config.record_seconds = 5.0;
    loop_config.reply_timeout = 2.0;
    Servo::ServoLoop loop(arm, loop_config);
    loop.SetHandleReader(&reader);
    loop.Update([](Servo::Parameters& p) {
        p.effects[0] = Servo::ConstantForce{{1.0, 0, 0}};
        p.clutch[0] = 1;  // button 1
        p.effects[1] = Servo::ConstantForce{{0.25, 0, 0}};
        p.effect_count = 2;
    });
    reader.Start();
    ASSERT_TRUE(WaitUntil([&] { return reader.GetStats().readings >= 1; }));
    loop.Start();
    EXPECT_THROW(loop.SetHandleReader(nullptr), std::runtime_error);
    ASSERT_TRUE(WaitUntil([&] { return loop.GetState().cycle >= 5; })) << loop.Error();
    EXPECT_EQ(loop.GetState().force[0], 0.25f);
    handle_player.buttons = 2;
    ASSERT_TRUE(WaitUntil([&] { return loop.GetState().force[0] == 1.25f; })) << loop.Error();
    EXPECT_EQ(loop.GetState().buttons, 2);
    EXPECT_TRUE(loop.GetState().has_handle);
    handle_player.buttons = 0;
    ASSERT_TRUE(WaitUntil([&] { return loop.GetState().force[0] == 0.25f; }));
    loop.Stop();
    reader.Stop();
    // Nothing but the effects' own forces: the clutch switched between two cycles.
    for (float x : arm_player.ForcesX()) EXPECT_TRUE(x == 0.0f || x == 0.25f || x == 1.25f) << x;
    const Servo::Recording recording = loop.GetRecording(-1);
    ASSERT_EQ(recording.buttons.size(), recording.time.size());
    ASSERT_EQ(recording.quaternion.size(), 4 * recording.time.size());
    bool held = false;
    for (std::size_t i = 0; i < recording.time.size(); ++i) {
        held = held || recording.buttons[i] == 2;
        EXPECT_EQ(recording.force[3 * i], recording.buttons[i] == 2 ? 1.25f : 0.25f) << i;
        EXPECT_FLOAT_EQ(recording.quaternion[4 * i + 3], 32767 / 32768.0f);
    }
    EXPECT_TRUE(held);
}

TEST(HandleClutchTest, AStoppedReaderReleasesTheClutch) {
    PtyPair handle_pty;
    IO::SerialStream handle_stream(handle_pty.path());
    Devices::Handle handle(&handle_stream);
    HandlePlayer handle_player(handle_pty, true);
    handle_player.buttons = 1;
    HandleReader reader(handle, ReaderConfig(HandleForm::kReport, 1.0));

    PtyPair arm_pty;
    IO::SerialStream arm_stream(arm_pty.path());
    Devices::Morvex3 arm(&arm_stream);
    ArmPlayer arm_player(arm_pty);
    Servo::ServoLoop::Config loop_config;
    loop_config.rate_hz = 500.0;
    loop_config.reply_timeout = 2.0;
    Servo::ServoLoop loop(arm, loop_config);
    loop.SetHandleReader(&reader);
    loop.Update([](Servo::Parameters& p) {
        p.effects[0] = Servo::ConstantForce{{1.0, 0, 0}};
        p.clutch[0] = 0;
        p.effect_count = 1;
    });
    reader.Start();
    loop.Start();
    ASSERT_TRUE(WaitUntil([&] { return loop.GetState().force[0] == 1.0f; })) << loop.Error();
    handle_player.silent = true;
    ASSERT_TRUE(WaitUntil([&] { return !reader.Running(); }));
    ASSERT_TRUE(WaitUntil([&] { return loop.GetState().force[0] == 0.0f; }));
    EXPECT_EQ(loop.GetState().buttons, 0);
    loop.Stop();
}

TEST(ServoLoopSettle, StopWaitsForEveryReplyOwedHoweverSlowlyItComes) {
    PtyPair arm_pty;
    IO::SerialStream arm_stream(arm_pty.path());
    Devices::Morvex3 arm(&arm_stream);
    ArmPlayer arm_player(arm_pty);
    arm_player.trickle_us = 10000;  // 10 ms a byte, longer than any fixed quiet time
    Servo::ServoLoop::Config loop_config;
    loop_config.rate_hz = 500.0;
    loop_config.reply_timeout = 2.0;
    Servo::ServoLoop loop(arm, loop_config);
    loop.Start();
    ASSERT_TRUE(WaitUntil([&] { return arm_player.answering.load(); }));
    // The reply on its way, then the closing zero's: both come whole before Stop returns.
    loop.Stop();
    arm_player.Halt();
    EXPECT_EQ(loop.Error(), "");
    EXPECT_FALSE(arm_stream.Failed());
    EXPECT_EQ(LeftBehind(arm_pty, arm_stream), Bytes{});
}

TEST(ServoLoopLateReply, IsRiddenThroughWithZeroForceThenAFade) {
    PtyPair arm_pty;
    IO::SerialStream arm_stream(arm_pty.path());
    Devices::Morvex3 arm(&arm_stream);
    ArmPlayer arm_player(arm_pty);
    Servo::ServoLoop::Config loop_config;
    loop_config.rate_hz = 500.0;
    loop_config.reply_timeout = 0.05;
    loop_config.give_up_after = 10.0;
    Servo::ServoLoop loop(arm, loop_config);
    EXPECT_EQ(loop.give_up_after(), 10.0);
    loop.Update([](Servo::Parameters& p) { p.force = {0.25, 0.0, 0.0}; });
    loop.Start();
    ASSERT_TRUE(WaitUntil([&] { return loop.GetState().cycle >= 5; })) << loop.Error();
    arm_player.hold_one = true;
    ASSERT_TRUE(WaitUntil([&] { return loop.GetStats().late_replies >= 1 || !loop.Running(); }));
    const std::uint64_t cycle = loop.GetState().cycle;
    ASSERT_TRUE(WaitUntil([&] { return loop.GetState().cycle > cycle + 60 || !loop.Running(); }));
    loop.Stop();
    EXPECT_EQ(loop.Error(), "");
    EXPECT_GE(loop.GetStats().longest_wait, 0.05);
    // Full force, the zero written at once, then back in steps of at most a
    // cycle's share of the 0.1 s fade.
    const std::vector<float> forces = arm_player.ForcesX();
    const auto zero = std::find(forces.begin() + 2, forces.end(), 0.0f);
    ASSERT_NE(zero, forces.end());
    EXPECT_EQ(*(zero - 1), 0.25f);
    EXPECT_GT(*(zero + 1), 0.0f);
    for (auto it = zero; it + 1 != forces.end() && *(it + 1) != 0.0f; ++it) {
        EXPECT_LE(*(it + 1) - *it, 0.25f * 0.02f * 1.01f);
    }
}

// A reader that stops or fails knows it at once: the clutch lets go at the
// loop's next cycles, not after the reader's reply timeout.
class ClutchOnReaderEnd : public ::testing::TestWithParam<bool> {};

TEST_P(ClutchOnReaderEnd, TheClutchLetsGoAtOnce) {
    const bool hang_up = GetParam();
    PtyPair handle_pty;
    IO::SerialStream handle_stream(handle_pty.path());
    Devices::Handle handle(&handle_stream);
    HandlePlayer handle_player(handle_pty, true);
    handle_player.buttons = 1;
    HandleReader reader(handle, ReaderConfig(HandleForm::kReport, 5.0));

    PtyPair arm_pty;
    IO::SerialStream arm_stream(arm_pty.path());
    Devices::Morvex3 arm(&arm_stream);
    ArmPlayer arm_player(arm_pty);
    Servo::ServoLoop::Config loop_config;
    loop_config.rate_hz = 500.0;
    loop_config.reply_timeout = 2.0;
    Servo::ServoLoop loop(arm, loop_config);
    loop.SetHandleReader(&reader);
    loop.Update([](Servo::Parameters& p) {
        p.effects[0] = Servo::ConstantForce{{1.0, 0, 0}};
        p.clutch[0] = 0;
        p.effect_count = 1;
    });
    reader.Start();
    loop.Start();
    ASSERT_TRUE(WaitUntil([&] { return loop.GetState().force[0] == 1.0f; })) << loop.Error();
    if (hang_up) {
        handle_player.Halt();
        handle_pty.HangUp();
        ASSERT_TRUE(WaitUntil([&] { return !reader.Running(); }));
        EXPECT_NE(reader.Error(), "");
    } else {
        reader.Stop();
    }
    EXPECT_FALSE(reader.Live());
    // Two cycles begun after the reader had ended: the latest reading is
    // well within its 5 s reply timeout, but it no longer holds the button.
    const std::uint64_t ended = loop.GetState().cycle;
    ASSERT_TRUE(WaitUntil([&] { return loop.GetState().cycle >= ended + 2; })) << loop.Error();
    const Servo::CycleState state = loop.GetState();
    EXPECT_EQ(state.buttons, 0);
    EXPECT_EQ(state.force[0], 0.0f);
    loop.Stop();
}

INSTANTIATE_TEST_SUITE_P(Reader, ClutchOnReaderEnd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Fails" : "Stops";
                         });

}  // namespace
