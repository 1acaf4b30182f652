// HandleReader: the reader thread, its exchange, the checks of both answer
// forms, and what it hands back (the latest reading, button changes, stats).
#include "Trevu/HardwareAPI/Servo/HandleReader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "HandleReaderImpl.h"
#include "MonotonicClock.h"
#include "Trevu/HardwareAPI/Devices/HandleEncoding.h"
#include "Trevu/HardwareAPI/Slip.h"

namespace Trevu {
namespace HardwareAPI {
namespace Servo {

namespace {

namespace Messages = Devices::HandleMessages;

constexpr double kLowestRate = 1.0;
constexpr double kLongestReplyTimeout = 60.0;
// The code, the 21 bytes of the status message; its user data follow.
constexpr std::size_t kMessageHead = 1 + Messages::StatusMessage.size;
// The code, 18 bytes with nothing escaped, END.
constexpr std::size_t kShortestReport = 1 + Messages::kStatusReportDecodedSize + 1;
// In auto mode, an answer whole in one form and the start of the other is
// taken as whole once nothing more has come for this long (about ten bytes
// on the wire at 115200 baud).
constexpr std::int64_t kQuietNs = 1000000;
// The longest pause inside one answer (a wireless link delivers in pieces).
constexpr std::int64_t kAnswerGapNs = 20000000;
// After Stop, an answer still on its way counts as done once the port has
// been quiet for this long, or for twice the link's pace when that is longer
// (a link that delivers a byte at a time, a slow radio), taken as at most
// kLongestPaceNs from the answers before.
constexpr std::int64_t kSettleQuietNs = 5000000;
constexpr std::int64_t kLongestPaceNs = 2 * kAnswerGapNs;
// A loop whose last request is older than this has stopped: the reader keeps
// its own grid. Loops slower than 10 Hz set no phase either.
constexpr std::int64_t kLoopGoneNs = 100000000;
constexpr std::int64_t kLongestLoopPeriodNs = 100000000;

std::int64_t Now() { return MonotonicClock::NowNs(); }
using MonotonicClock::ToTimespec;

// The give-up time in nanoseconds; 0 when out of range.
std::int64_t GiveUpNs(const std::optional<double>& give_up_after, std::int64_t reply_timeout_ns) {
    if (!give_up_after) {
        return std::max<std::int64_t>(reply_timeout_ns, std::llround(kDefaultHandleGiveUpAfter * 1e9));
    }
    const double seconds = *give_up_after;
    if (!std::isfinite(seconds) || seconds > kLongestReplyTimeout || seconds <= 0.0) return 0;
    const std::int64_t ns = std::llround(seconds * 1e9);
    return ns >= reply_timeout_ns ? ns : 0;
}

// A quaternion that stands for an orientation is of unit length; a generous
// margin for rounding and for the report's fixed point.
bool Plausible(const std::array<float, 4>& q) {
    double square = 0.0;
    for (float component : q) {
        if (!std::isfinite(component)) return false;
        square += static_cast<double>(component) * component;
    }
    return square >= 0.25 && square <= 2.25;
}

void Bump(std::atomic<std::uint64_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace

AnswerFit FitStatusMessage(const std::uint8_t* bytes, std::size_t length, HandleReading& reading) {
    if (length == 0) return AnswerFit::kIncomplete;
    if (bytes[0] != Messages::StatusMessage.code) return AnswerFit::kInvalid;
    if (length < kMessageHead) return AnswerFit::kIncomplete;
    const std::size_t whole = kMessageHead + bytes[kMessageHead - 1];
    if (length < whole) return AnswerFit::kIncomplete;
    if (length > whole) return AnswerFit::kInvalid;
    Devices::HandleStatusMessage message;
    Devices::HandleEncoding::DecodeStatusMessage(bytes + 1, message);
    HandleReading decoded;
    decoded.form = HandleForm::kMessage;
    decoded.device_id = message.device_id;
    decoded.error_flag = message.error_flag;
    decoded.hall_effect_sensor_level = message.hall_effect_sensor_level;
    std::copy(message.quaternion, message.quaternion + 4, decoded.quaternion.begin());
    if (!Plausible(decoded.quaternion)) return AnswerFit::kInvalid;
    reading = decoded;
    return AnswerFit::kWhole;
}

AnswerFit FitStatusReport(const std::uint8_t* bytes, std::size_t length, HandleReading& reading) {
    if (length == 0) return AnswerFit::kIncomplete;
    if (bytes[0] != Messages::StatusReport.code) return AnswerFit::kInvalid;
    std::uint8_t decoded[Messages::kStatusReportDecodedSize];
    Slip::Decoder decoder(decoded, sizeof decoded);
    std::size_t next = 1;
    while (next < length && decoder.state() == Slip::Decoder::State::NeedMore) decoder.Feed(bytes[next++]);
    switch (decoder.state()) {
        case Slip::Decoder::State::Invalid:
            return AnswerFit::kInvalid;
        case Slip::Decoder::State::NeedMore:
            return AnswerFit::kIncomplete;
        case Slip::Decoder::State::Complete:
            break;
    }
    // The frame's END, and nothing after it.
    if (length == next) return AnswerFit::kIncomplete;
    if (bytes[next] != Slip::END || length > next + 1) return AnswerFit::kInvalid;
    const Devices::HandleEncoding::StatusReportContent report =
        Devices::HandleEncoding::DecodeStatusReport(decoded);
    HandleReading out;
    out.form = HandleForm::kReport;
    out.device_id = report.device_id;
    out.error_flag = report.error_flag;
    out.hall_effect_sensor_level = report.hall_effect_sensor_level;
    out.has_buttons = true;
    out.buttons = report.buttons;
    out.battery_level = report.battery_level;
    std::copy(report.quaternion, report.quaternion + 4, out.quaternion.begin());
    if (!Plausible(out.quaternion)) return AnswerFit::kInvalid;
    reading = out;
    return AnswerFit::kWhole;
}

HandleReader::Impl::Impl(Devices::Handle& handle, const Config& config)
    : handle_(handle),
      config_(config),
      period_ns_(std::isfinite(config.rate_hz) && config.rate_hz >= kLowestRate &&
                         config.rate_hz <= kMaxHandleRate
                     ? static_cast<std::int64_t>(std::llround(1e9 / config.rate_hz))
                     : 0),
      reply_timeout_ns_(std::isfinite(config.reply_timeout) && config.reply_timeout > 0.0 &&
                                config.reply_timeout <= kLongestReplyTimeout
                            ? std::max<std::int64_t>(1, std::llround(config.reply_timeout * 1e9))
                            : 0),
      give_up_ns_(GiveUpNs(config.give_up_after, reply_timeout_ns_)) {
    if (period_ns_ == 0) throw std::invalid_argument("rate_hz must lie between 1 and 1000");
    if (reply_timeout_ns_ == 0) {
        throw std::invalid_argument("reply_timeout must be positive and at most 60 seconds");
    }
    if (give_up_ns_ == 0) {
        throw std::invalid_argument("give_up_after must lie between reply_timeout and 60 seconds");
    }
    event_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (event_fd_ < 0) throw std::runtime_error("could not create the handle reader's event descriptors");
    form_.store(config.form, std::memory_order_relaxed);
}

HandleReader::Impl::~Impl() { ::close(event_fd_); }

HandleReader::HandleReader(Devices::Handle& handle, const Config& config)
    : impl_(std::make_unique<Impl>(handle, config)) {}

HandleReader::~HandleReader() { Stop(); }

void HandleReader::Start() { impl_->Start(); }
void HandleReader::Stop() { impl_->Stop(); }
bool HandleReader::Running() const { return impl_->worker_.Running(); }
bool HandleReader::Live() const { return impl_->live_.load(std::memory_order_acquire); }
std::string HandleReader::Error() const { return impl_->worker_.Error(); }
HandleReading HandleReader::Latest() { return impl_->Latest(); }

const HandleReading& HandleReader::LatestForLoop() {
    impl_->loop_view_.Refresh();
    return impl_->loop_view_.Front();
}

void HandleReader::NoteLoopCycle(std::int64_t sent_ns, std::int64_t period_ns) {
    impl_->loop_period_ns_.store(period_ns, std::memory_order_relaxed);
    impl_->loop_sent_ns_.store(sent_ns, std::memory_order_relaxed);
}

bool HandleReader::PopEvent(ButtonEvent& event) { return impl_->events_.Pop(event); }
int HandleReader::EventDescriptor() const { return impl_->event_fd_; }
HandleReaderStats HandleReader::GetStats() const { return impl_->GetStats(); }
const HandleReader::Config& HandleReader::config() const { return impl_->config_; }
HandleForm HandleReader::form() const { return impl_->form_.load(std::memory_order_acquire); }
Devices::Handle& HandleReader::handle() const { return impl_->handle_; }
double HandleReader::reply_timeout() const { return static_cast<double>(impl_->reply_timeout_ns_) / 1e9; }
double HandleReader::give_up_after() const { return static_cast<double>(impl_->give_up_ns_) / 1e9; }

bool HandleReader::Owns(const IO::SerialStream* stream) {
    return stream != nullptr && IO::IsClaimed(*stream);
}

void HandleReader::Impl::Start() {
    std::lock_guard<std::mutex> control(worker_.control());
    worker_.Begin(handle_.stream, "the handle reader is already running", "the handle's port is not open",
                  "another handle reader or servo loop drives this handle's port");
    form_.store(config_.form, std::memory_order_relaxed);
    last_buttons_ = 0;
    in_flight_ = false;
    answer_length_ = 0;
    pace_ns_ = 0;
    for (auto* counter :
         {&requests_, &readings_, &rejected_, &stray_, &events_queued_, &events_dropped_, &late_replies_}) {
        counter->store(0, std::memory_order_relaxed);
    }
    first_reading_ns_.store(0, std::memory_order_relaxed);
    last_reading_ns_.store(0, std::memory_order_relaxed);
    // No reading until this run's first; the thread is not running, so this
    // thread may write both buffers' writer sides.
    Publish(HandleReading{});
    live_.store(true, std::memory_order_release);
    try {
        worker_.Launch(config_.priority > 0, config_.priority, [this] { Run(); });
    } catch (...) {
        live_.store(false, std::memory_order_release);
        throw;
    }
}

void HandleReader::Impl::Stop() {
    std::lock_guard<std::mutex> control(worker_.control());
    live_.store(false, std::memory_order_release);
    worker_.Stop();
}

HandleReading HandleReader::Impl::Latest() {
    std::lock_guard<std::mutex> lock(latest_mutex_);
    latest_.Refresh();
    return latest_.Front();
}

HandleReaderStats HandleReader::Impl::GetStats() const {
    HandleReaderStats stats;
    stats.requests = requests_.load(std::memory_order_relaxed);
    stats.readings = readings_.load(std::memory_order_acquire);
    stats.rejected = rejected_.load(std::memory_order_relaxed);
    stats.stray = stray_.load(std::memory_order_relaxed);
    stats.events = events_queued_.load(std::memory_order_relaxed);
    stats.events_dropped = events_dropped_.load(std::memory_order_relaxed);
    stats.late_replies = late_replies_.load(std::memory_order_relaxed);
    const std::int64_t span =
        last_reading_ns_.load(std::memory_order_relaxed) - first_reading_ns_.load(std::memory_order_relaxed);
    if (stats.readings > 1 && span > 0) {
        stats.rate_hz = static_cast<double>(stats.readings - 1) * 1e9 / static_cast<double>(span);
    }
    stats.realtime = worker_.Realtime();
    return stats;
}

void HandleReader::Impl::Publish(const HandleReading& reading) {
    loop_view_.Back() = reading;
    loop_view_.Publish();
    latest_.Back() = reading;
    latest_.Publish();
}

AnswerFit HandleReader::Impl::Fit(std::size_t length, HandleReading& reading, std::int64_t deadline_ns) {
    switch (form_.load(std::memory_order_relaxed)) {
        case HandleForm::kMessage:
            return FitStatusMessage(answer_, length, reading);
        case HandleForm::kReport:
            return FitStatusReport(answer_, length, reading);
        case HandleForm::kAuto:
            break;
    }
    HandleReading as_message;
    HandleReading as_report;
    const AnswerFit message = FitStatusMessage(answer_, length, as_message);
    const AnswerFit report = FitStatusReport(answer_, length, as_report);
    if (message == AnswerFit::kWhole && report == AnswerFit::kWhole) return AnswerFit::kInvalid;  // ambiguous
    if (message != AnswerFit::kWhole && report != AnswerFit::kWhole) {
        return message == AnswerFit::kInvalid && report == AnswerFit::kInvalid ? AnswerFit::kInvalid
                                                                               : AnswerFit::kIncomplete;
    }
    const bool is_report = report == AnswerFit::kWhole;
    if ((is_report ? message : report) == AnswerFit::kIncomplete) {
        // It may yet be the other form's start: whole only once nothing more comes.
        const std::int64_t until = std::min(deadline_ns, Now() + kQuietNs);
        if (handle_.stream->WaitReadable(1, ToTimespec(until), -1) == IO::SerialStream::WaitResult::kReady) {
            return AnswerFit::kIncomplete;
        }
    }
    form_.store(is_report ? HandleForm::kReport : HandleForm::kMessage, std::memory_order_release);
    reading = is_report ? as_report : as_message;
    return AnswerFit::kWhole;
}

HandleReader::Impl::Outcome HandleReader::Impl::Exchange(std::int64_t deadline_ns, HandleReading& reading) {
    IO::SerialStream& stream = *handle_.stream;
    // Bytes before the request are nobody's answer (the rest of a late one,
    // something the handle sent on its own).
    if (stream.DiscardWaiting() > 0) Bump(stray_);
    const std::uint8_t request = Messages::StatusRequest.request_code;
    if (!stream.WriteWhole(&request, Messages::StatusRequest.request_length)) {
        worker_.Fail("could not write the status request to the port");
        return Outcome::kFailed;
    }
    Bump(requests_);
    in_flight_ = true;
    answer_length_ = 0;
    std::size_t& length = answer_length_;
    std::int64_t last_read_ns = 0;
    for (;;) {
        // WaitReadable counts the bytes still unread: what has been read is
        // in answer_ already, so once the answer has begun, one more will do.
        std::size_t wanted = 1;
        if (length == 0) {
            const HandleForm form = form_.load(std::memory_order_relaxed);
            wanted = form == HandleForm::kMessage ? kMessageHead : kShortestReport;
        }
        // Once an answer has begun, the rest follows at once: a pause longer
        // than kAnswerGapNs ends it, short of its form's length.
        const std::int64_t until = length == 0 ? deadline_ns : std::min(deadline_ns, Now() + kAnswerGapNs);
        switch (stream.WaitReadable(wanted, ToTimespec(until), worker_.WakeDescriptor())) {
            case IO::SerialStream::WaitResult::kReady:
                break;
            case IO::SerialStream::WaitResult::kWoken:
                if (worker_.StopWoke()) return Outcome::kStopped;
                continue;
            case IO::SerialStream::WaitResult::kClosed:
                worker_.Fail("the port was closed or the handle unplugged");
                return Outcome::kFailed;
            case IO::SerialStream::WaitResult::kTimedOut:
                // Silent, or short of the form's length: not an answer.
                return stream.Available() > 0 ? Outcome::kRejected : Outcome::kSilent;
        }
        const std::size_t waiting = static_cast<std::size_t>(std::max(stream.Available(), 0));
        const std::size_t count = std::min(waiting, sizeof answer_ - length);
        if (count == 0) {
            in_flight_ = false;  // longer than any answer: where it ends, only quiet tells
            return Outcome::kRejected;
        }
        if (!stream.ReadWaiting(answer_ + length, count)) {
            worker_.Fail("could not read the answer from the port");
            return Outcome::kFailed;
        }
        // The link's pace: the longest pause between two parts of one answer.
        const std::int64_t read_ns = Now();
        if (length == 0) {
            pace_ns_ = 0;
        } else {
            pace_ns_ = std::max(pace_ns_, read_ns - last_read_ns);
        }
        last_read_ns = read_ns;
        length += count;
        switch (Fit(length, reading, deadline_ns)) {
            case AnswerFit::kWhole:
                in_flight_ = false;
                return Outcome::kReading;
            case AnswerFit::kInvalid:
                in_flight_ = false;
                return Outcome::kRejected;
            case AnswerFit::kIncomplete:
                break;
        }
    }
}

void HandleReader::Impl::Run() {
    const std::int64_t start_ns = Now();
    std::int64_t last_good_ns = start_ns;
    std::int64_t next_ns = start_ns;
    bool port_gone = false;
    while (!worker_.StopRequested()) {
        const std::int64_t sent_ns = Now();
        HandleReading reading;
        // An answer that has not begun within the reply timeout is waited
        // for on, until the reader gives up on the handle.
        const Outcome outcome =
            Exchange(std::max(sent_ns + reply_timeout_ns_, last_good_ns + give_up_ns_), reading);
        const std::int64_t now_ns = Now();
        if (outcome == Outcome::kFailed) {
            port_gone = true;
            break;
        }
        if (outcome == Outcome::kStopped) break;
        if (outcome == Outcome::kReading) {
            if (now_ns - sent_ns > reply_timeout_ns_) Bump(late_replies_);
            last_good_ns = now_ns;
            reading.time = static_cast<double>(now_ns) / 1e9;
            reading.sequence = readings_.load(std::memory_order_relaxed) + 1;
            if (reading.has_buttons) {
                const std::uint8_t changed = static_cast<std::uint8_t>(reading.buttons ^ last_buttons_);
                for (int bit = 0; bit < kHandleButtons; ++bit) {
                    if ((changed & (1u << bit)) == 0) continue;
                    const ButtonEvent event{static_cast<std::uint8_t>(bit),
                                            (reading.buttons & (1u << bit)) != 0, reading.time};
                    Bump(events_.Push(event) ? events_queued_ : events_dropped_);
                }
                if (changed != 0) {
                    const std::uint64_t one = 1;
                    if (::write(event_fd_, &one, sizeof one) < 0) {
                        // The counter is full: the descriptor is readable all the same.
                    }
                }
                last_buttons_ = reading.buttons;
            }
            Publish(reading);
            if (reading.sequence == 1) first_reading_ns_.store(now_ns, std::memory_order_relaxed);
            last_reading_ns_.store(now_ns, std::memory_order_relaxed);
            readings_.store(reading.sequence, std::memory_order_release);
        } else if (outcome == Outcome::kRejected) {
            Bump(rejected_);
        }
        if (worker_.StopRequested()) break;
        if (now_ns - last_good_ns >= give_up_ns_) {
            // Given up on: what may still come settles on quiet alone.
            in_flight_ = false;
            const double timeout = static_cast<double>(reply_timeout_ns_) / 1e9;
            const std::uint64_t rejected = rejected_.load(std::memory_order_relaxed);
            const HandleForm form = form_.load(std::memory_order_relaxed);
            const char* form_name = form == HandleForm::kMessage  ? "status message"
                                    : form == HandleForm::kReport ? "status report"
                                                                  : "status message or status report";
            if (rejected > 0) {
                worker_.Fail("no answer in the form of a %s within %g s (%llu answers rejected)", form_name,
                             timeout, static_cast<unsigned long long>(rejected));
            } else {
                worker_.Fail("no answer within %g s", timeout);
            }
            if (give_up_ns_ > reply_timeout_ns_) {
                worker_.AppendToError("; gave up after %g s", static_cast<double>(give_up_ns_) / 1e9);
            }
            break;
        }
        // The next request on a fixed grid; one that is late goes at once,
        // and the grid moves on rather than bursting.
        next_ns += period_ns_;
        if (next_ns < now_ns) next_ns = now_ns;
        next_ns = BetweenLoopCycles(next_ns);
        const std::int64_t wait_ns = next_ns - now_ns;
        if (wait_ns > 0) {
            pollfd wake{worker_.WakeDescriptor(), POLLIN, 0};
            const timespec wait = ToTimespec(wait_ns);
            if (::ppoll(&wake, 1, &wait, nullptr) > 0) {
                // Stop's wake-up ends the loop at its check; another one (a
                // forked child's) is emptied, and only this pause is cut short.
                worker_.StopWoke();
            }
        }
    }
    // From here on the readings are not current: a loop's clutches let go.
    live_.store(false, std::memory_order_release);
    if (!port_gone) Settle();
}

std::int64_t MidwayBetweenLoopCycles(std::int64_t when, std::int64_t loop_sent_ns,
                                     std::int64_t loop_period_ns) {
    // A loop that stopped, or whose cycles are far apart, sets no phase.
    if (loop_period_ns <= 0 || loop_period_ns > kLongestLoopPeriodNs || loop_sent_ns <= 0 ||
        when - loop_sent_ns > kLoopGoneNs) {
        return when;
    }
    const std::int64_t midway = loop_sent_ns + loop_period_ns / 2;
    const std::int64_t past = ((when - midway) % loop_period_ns + loop_period_ns) % loop_period_ns;
    return past == 0 ? when : when + (loop_period_ns - past);
}

std::int64_t HandleReader::Impl::BetweenLoopCycles(std::int64_t when) const {
    return MidwayBetweenLoopCycles(when, loop_sent_ns_.load(std::memory_order_relaxed),
                                   loop_period_ns_.load(std::memory_order_relaxed));
}

AnswerFit HandleReader::Impl::FitInHand(HandleReading& reading) const {
    switch (form_.load(std::memory_order_relaxed)) {
        case HandleForm::kMessage:
            return FitStatusMessage(answer_, answer_length_, reading);
        case HandleForm::kReport:
            return FitStatusReport(answer_, answer_length_, reading);
        case HandleForm::kAuto:
            break;
    }
    const AnswerFit message = FitStatusMessage(answer_, answer_length_, reading);
    const AnswerFit report = FitStatusReport(answer_, answer_length_, reading);
    if (message == AnswerFit::kWhole || report == AnswerFit::kWhole) return AnswerFit::kWhole;
    if (message == AnswerFit::kInvalid && report == AnswerFit::kInvalid) return AnswerFit::kInvalid;
    return AnswerFit::kIncomplete;
}

void HandleReader::Impl::Settle() {
    IO::SerialStream& stream = *handle_.stream;
    if (!stream.IsOpen() || stream.Failed()) return;
    const std::int64_t deadline_ns = Now() + reply_timeout_ns_;
    // The longest pause between two bytes seen here (not counting the wait
    // for the first one).
    std::int64_t last_byte_ns = -1;
    std::int64_t longest_gap_ns = std::min(pace_ns_, kLongestPaceNs);
    const auto byte_came = [&] {
        const std::int64_t now_ns = Now();
        if (last_byte_ns >= 0) longest_gap_ns = std::max(longest_gap_ns, now_ns - last_byte_ns);
        last_byte_ns = now_ns;
    };
    // The answer in flight, whole: its form tells where it ends.
    HandleReading ignored;
    while (in_flight_ && answer_length_ < sizeof answer_ && FitInHand(ignored) == AnswerFit::kIncomplete) {
        if (stream.WaitReadable(1, ToTimespec(deadline_ns), -1) != IO::SerialStream::WaitResult::kReady)
            break;
        const std::size_t waiting = static_cast<std::size_t>(std::max(stream.Available(), 1));
        const std::size_t count = std::min(waiting, sizeof answer_ - answer_length_);
        if (!stream.ReadWaiting(answer_ + answer_length_, count)) break;
        answer_length_ += count;
        byte_came();
    }
    in_flight_ = false;
    // Then quiet for a while: longer than the pauses the link has just
    // shown, as more may come at its pace. Each byte that comes starts the
    // quiet time afresh, within one reply timeout in all.
    for (;;) {
        stream.DiscardWaiting();
        const std::int64_t quiet_ns = std::max(kSettleQuietNs, 2 * longest_gap_ns);
        if (stream.WaitReadable(1, ToTimespec(std::min(deadline_ns, Now() + quiet_ns)), -1) !=
            IO::SerialStream::WaitResult::kReady) {
            break;
        }
        byte_came();
    }
    stream.DiscardWaiting();
}

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
