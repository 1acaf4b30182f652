// HandleReader: reads one handle's status, whole, from a thread of its own,
// and hands the latest reading and every button change to other threads.
//
// Who touches what:
// - The reader thread alone talks to the handle while the reader runs (Start
//   claims the handle's device, IO::PortClaim, so a servo loop or a second
//   reader cannot take it, and Owns() lets callers refuse the handle's own
//   methods). It asks for status at the set rate, checks each answer against
//   the form the handle sends (status message or framed status report) and
//   publishes each good one whole. It allocates nothing, takes no lock and
//   waits only for its answer (which Stop can cut short through an eventfd)
//   and its next request time.
// - The latest reading goes out through two triple buffers: one for a servo
//   loop's thread (LatestForLoop, that thread alone), one for every other
//   thread (Latest, under a mutex the reader thread never takes).
// - Button changes go into a bounded single-producer single-consumer queue;
//   the consumer side (PopEvent) is one thread at a time. A change that finds
//   the queue full is counted (events_dropped), never lost silently.
// - Any other thread starts and stops the reader and reads Latest, GetStats
//   and Error.
//
// Link bound at 115200 baud (10 bits a byte), one request and its answer:
// - status message: 1 + 22 bytes (no user data) = 23 bytes = 2.00 ms, at most
//   501 answers a second;
// - framed status report: 1 + 20 bytes (no escapes) = 21 bytes = 1.82 ms, at
//   most 549 a second; 1 + 38 bytes (every byte escaped) = 3.39 ms, 295.
// The reader asks again only once the answer is in, so it never outruns the
// link. Over USB (a CDC port does not run at its nominal baud rate) or a
// pseudo-terminal answers can come faster: the rate is capped at
// kMaxHandleRate, a servo loop's default rate (readings nobody takes are of
// no use, and a wireless link shares its air).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Trevu/HardwareAPI/Devices/Handle.h"
#include "Trevu/HardwareAPI/IO/SerialStream.h"

namespace Trevu {
namespace HardwareAPI {
namespace Servo {

constexpr double kMaxHandleRate = 1000.0;           // requests a second
constexpr double kDefaultHandleReplyTimeout = 0.5;  // seconds
constexpr double kDefaultHandleGiveUpAfter = 1.0;   // seconds (at least the reply timeout)
constexpr std::size_t kButtonEventCapacity = 256;
constexpr int kHandleButtons = 3;  // the status report's buttons: bits 0 to 2

// The answer a handle sends to a status request.
enum class HandleForm : std::uint8_t {
    kAuto,     // find out from the first answers
    kMessage,  // the status message (0xDA, 21 bytes and user data), as Receive reads it
    kReport,   // the framed status report (0xDA, 18 SLIP-stuffed bytes, END), as GetStrovaneStatus reads it
};

// One answer, decoded whole. Fields a form does not carry are marked absent.
struct HandleReading {
    std::uint64_t sequence = 0;  // good answers so far; 0: no reading yet
    double time = 0.0;           // CLOCK_MONOTONIC seconds when the answer was in
    HandleForm form = HandleForm::kAuto;
    // The four components in the order the handle sends them: w, x, y, z.
    std::array<float, 4> quaternion{};
    std::uint16_t device_id = 0;  // 16 bits from a message, 8 from a report
    std::uint8_t error_flag = 0;
    std::uint8_t hall_effect_sensor_level = 0;
    bool has_buttons = false;    // the report carries buttons and battery, the message neither
    std::uint8_t buttons = 0;    // bit k: button k held
    float battery_level = 0.0f;  // volts
};

struct ButtonEvent {
    std::uint8_t button = 0;  // bit number, 0 to 2
    bool pressed = false;
    double time = 0.0;  // the reading's time (CLOCK_MONOTONIC seconds)
};

struct HandleReaderStats {
    std::uint64_t requests = 0;
    std::uint64_t readings = 0;        // good answers
    std::uint64_t rejected = 0;        // answers that did not fit the handle's form
    std::uint64_t stray = 0;           // requests before which unasked-for bytes were dropped
    std::uint64_t events = 0;          // button changes queued
    std::uint64_t events_dropped = 0;  // button changes that found the queue full
    std::uint64_t late_replies = 0;    // answers later than the reply timeout, taken all the same
    double rate_hz = 0.0;              // readings a second, over the readings so far
    bool realtime = false;             // the reader thread runs at SCHED_FIFO priority
};

// How an answer held in `bytes` (its code first) fits a form.
enum class AnswerFit { kIncomplete, kWhole, kInvalid };
// Pure checks of one answer, for the reader and its tests. kWhole fills
// `reading` (all but sequence and time); kInvalid when the bytes cannot be
// that form (wrong code, bad framing, bytes beyond its end, a quaternion that
// is not finite or not of about unit length).
AnswerFit FitStatusMessage(const std::uint8_t* bytes, std::size_t length, HandleReading& reading);
AnswerFit FitStatusReport(const std::uint8_t* bytes, std::size_t length, HandleReading& reading);
// The first time from `when` on that lies midway between two requests of a
// loop that wrote one at `loop_sent_ns` and writes one every
// `loop_period_ns`; `when` itself for a loop gone quiet for 100 ms, or slower
// than 10 Hz.
std::int64_t MidwayBetweenLoopCycles(std::int64_t when, std::int64_t loop_sent_ns,
                                     std::int64_t loop_period_ns);

class HandleReader {
public:
    struct Config {
        double rate_hz = kMaxHandleRate;  // 1 to kMaxHandleRate
        HandleForm form = HandleForm::kAuto;
        // Seconds without a good answer after which the reader stops with an
        // error. Short, unlike the documented calls' 5 s.
        double reply_timeout = kDefaultHandleReplyTimeout;  // more than 0, at most 60
        // Seconds without a good answer after which the reader gives up and
        // stops with an error; from reply_timeout to 60. Until then an answer
        // later than reply_timeout is waited for and taken (the reading's age
        // grows meanwhile, so a loop's clutches let go). Unset:
        // kDefaultHandleGiveUpAfter, or reply_timeout when that is longer.
        std::optional<double> give_up_after;
        // SCHED_FIFO priority of the reader thread where the process may
        // have it: below a servo loop's, above everything a busy program
        // runs, so that a press reaches the loop without waiting on them.
        // 0: normal scheduling.
        int priority = 70;
    };

    // The handle (and its stream) must outlive the reader. Throws
    // std::invalid_argument for a rate or reply timeout out of range.
    HandleReader(Devices::Handle& handle, const Config& config);
    explicit HandleReader(Devices::Handle& handle) : HandleReader(handle, Config{}) {}
    ~HandleReader();
    HandleReader(const HandleReader&) = delete;
    HandleReader& operator=(const HandleReader&) = delete;

    // Starts the reader thread. Throws std::runtime_error when it already
    // runs, the handle's port is not open, or a loop or reader drives it.
    void Start();
    // Ends the reader and waits for its thread: at once, or once an answer
    // on its way has come (at most one reply timeout). Harmless when stopped.
    void Stop();
    bool Running() const;
    // True while the reader reads: false from the moment Stop is called or
    // the reader fails, before it has left the port quiet and Running()
    // turns false. A servo loop's clutches let go as soon as it is false.
    bool Live() const;
    // Why the reader stopped on its own; empty otherwise.
    std::string Error() const;

    // The latest reading (sequence 0 before the first), for any thread but a
    // loop's. Takes a mutex the reader thread never takes.
    HandleReading Latest();
    // The same, for one servo loop's thread alone: lock-free.
    const HandleReading& LatestForLoop();
    // From the loop that holds this reader, each cycle: when it wrote its
    // request, and its period. The reader then places its own requests
    // midway between two of the loop's, so that the two devices' answers
    // and the threads waiting on them do not meet (its rate rounds down to
    // a whole number of the loop's periods). Two relaxed stores.
    void NoteLoopCycle(std::int64_t sent_ns, std::int64_t period_ns);
    // The oldest button change not taken yet; false when none waits. One
    // consumer thread at a time.
    bool PopEvent(ButtonEvent& event);
    // An eventfd that turns readable when button changes are queued, for a
    // consumer that sleeps until then (poll it, then read it to clear it).
    int EventDescriptor() const;
    HandleReaderStats GetStats() const;

    const Config& config() const;
    // The form found so far: config().form, or, in auto mode, kAuto until
    // the first answers told.
    HandleForm form() const;
    Devices::Handle& handle() const;
    double reply_timeout() const;
    // The give-up time in force (Config::give_up_after, or its default), s.
    double give_up_after() const;

    // True while a running reader or loop drives the device of this stream.
    static bool Owns(const IO::SerialStream* stream);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
