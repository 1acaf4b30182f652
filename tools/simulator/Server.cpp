// The main loop: one ppoll() on the port, so a request is answered as soon as
// its last byte arrives; timed work (delayed replies, giving up on a request
// the host left incomplete) sets the poll's timeout instead of sleeping.
#include "Server.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Trevu {
namespace Simulator {

Server::Server(int master, SimulatedDevice& device, FaultInjector& faults, const Tracer& tracer, int control)
    : master_(master), device_(device), faults_(faults), tracer_(tracer), control_(control) {}

int Server::Run(const volatile std::sig_atomic_t* stop, const sigset_t& unblocked) {
    while (*stop == 0) {
        Clock::time_point deadline = Clock::time_point::max();
        if (!pending_.empty()) deadline = pending_.front().due;
        if (!input_.empty()) deadline = std::min(deadline, last_input_ + kIncompleteRequestLimit);

        timespec timeout{};
        timespec* timeout_pointer = nullptr;
        if (deadline != Clock::time_point::max()) {
            const auto wait = std::max(Clock::duration::zero(), deadline - Clock::now());
            const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            timeout.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
            timeout.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
            timeout_pointer = &timeout;
        }

        pollfd fds[2] = {{master_, POLLIN, 0}, {control_, POLLIN, 0}};
        pollfd& port = fds[0];
        const int ready = ::ppoll(fds, control_ >= 0 ? 2 : 1, timeout_pointer, &unblocked);
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "trevu-simulator: poll: %s\n", std::strerror(errno));
            return 1;
        }
        if (ready > 0 && control_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) ReadControl();
        if (ready > 0 && (port.revents & POLLIN)) {
            if (!ReadInput()) return 1;
            ProcessInput();
        } else if (ready > 0 && (port.revents & (POLLERR | POLLNVAL))) {
            // Would wake the loop again at once, for ever.
            std::fprintf(stderr, "trevu-simulator: the port failed\n");
            return 1;
        }

        const Clock::time_point now = Clock::now();
        if (!input_.empty() && now - last_input_ >= kIncompleteRequestLimit) {
            const Step step = device_.Abandon(input_.data(), input_.size());
            Act(step, input_.data());
            input_.clear();
        }
        SendDue(now);
    }
    return 0;
}

void Server::ReadControl() {
    char chunk[512];
    const ssize_t count = ::read(control_, chunk, sizeof chunk);
    if (count <= 0) {
        if (count < 0 && errno == EINTR) return;
        control_ = -1;  // the end of the commands: the device goes on as it is
        return;
    }
    control_input_.append(chunk, static_cast<std::size_t>(count));
    std::size_t end;
    while ((end = control_input_.find('\n')) != std::string::npos) {
        const std::string line = control_input_.substr(0, end);
        control_input_.erase(0, end + 1);
        const std::string answer = device_.Control(line);
        tracer_.Note("control: " + line + " -> " + answer);
        std::printf("%s\n", answer.c_str());
        std::fflush(stdout);
    }
}

bool Server::ReadInput() {
    std::uint8_t chunk[4096];
    for (;;) {
        const ssize_t count = ::read(master_, chunk, sizeof chunk);
        if (count > 0) {
            input_.insert(input_.end(), chunk, chunk + count);
            last_input_ = Clock::now();
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        std::fprintf(stderr, "trevu-simulator: read: %s\n",
                     count == 0 ? "end of file" : std::strerror(errno));
        return false;
    }
}

void Server::ProcessInput() {
    std::size_t offset = 0;
    while (offset < input_.size()) {
        const Step step = device_.Process(input_.data() + offset, input_.size() - offset);
        if (step.consumed == 0) break;  // the rest of this request is still to come
        Act(step, input_.data() + offset);
        offset += step.consumed;
    }
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(offset));
}

void Server::Act(const Step& step, const std::uint8_t* request) {
    std::optional<Transmission> transmission;
    if (step.reply) transmission = faults_.Apply(*step.reply);
    const bool send_now = transmission && transmission->delay_ms == 0 && pending_.empty();
    // The reply goes out before any trace line is written.
    if (send_now) Write(*transmission);

    tracer_.Received(request, step.consumed, step.meaning);
    if (step.reply && !transmission) {
        tracer_.Note("[fault silence: reply withheld] " + step.reply->meaning);
    }
    if (!transmission) return;
    if (send_now) {
        tracer_.Sent(transmission->bytes.data(), transmission->bytes.size(), transmission->meaning);
        return;
    }
    // Replies keep their order: one that is not due yet holds back the rest.
    Clock::time_point due = Clock::now() + std::chrono::milliseconds(transmission->delay_ms);
    if (!pending_.empty()) due = std::max(due, pending_.back().due);
    pending_.push_back({due, std::move(*transmission)});
}

void Server::SendDue(Clock::time_point now) {
    while (!pending_.empty() && pending_.front().due <= now) {
        const Transmission& transmission = pending_.front().transmission;
        Write(transmission);
        tracer_.Sent(transmission.bytes.data(), transmission.bytes.size(), transmission.meaning);
        pending_.pop_front();
    }
}

void Server::Write(const Transmission& transmission) {
    const std::uint8_t* bytes = transmission.bytes.data();
    std::size_t left = transmission.bytes.size();
    while (left > 0) {
        const ssize_t count = ::write(master_, bytes, left);
        if (count > 0) {
            bytes += count;
            left -= static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The host has stopped reading and the port's buffer is full:
            // wait a little, then drop the rest rather than stall.
            pollfd port{master_, POLLOUT, 0};
            if (::poll(&port, 1, 100) > 0) continue;
        }
        tracer_.Note("host not reading: " + std::to_string(left) + " reply bytes dropped");
        return;
    }
}

}  // namespace Simulator
}  // namespace Trevu
