// trevu-simulator: plays an arm or a handle on a new pseudo-terminal.
//
//   trevu-simulator [--device arm|handle] [--link PATH] [--trace] ...
//
// The first line on standard output is the port's path; a program opens it as
// it would open /dev/ttyACM0. Runs until SIGINT, SIGTERM or SIGHUP.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "Faults.h"
#include "Options.h"
#include "Pty.h"
#include "Replay.h"
#include "Server.h"
#include "SimulatedArm.h"
#include "SimulatedHandle.h"
#include "Trace.h"

namespace {

// `interrupted` ends the serving loop; without `stop_requested` it was a replug.
volatile std::sig_atomic_t interrupted = 0;
volatile std::sig_atomic_t stop_requested = 0;

void RequestStop(int) {
    stop_requested = 1;
    interrupted = 1;
}

void RequestReplug(int) { interrupted = 1; }

}  // namespace

int main(int argc, char** argv) {
    using namespace Trevu::Simulator;

    Options options;
    int exit_code = 0;
    if (!ParseOptions(argc, argv, options, exit_code)) return exit_code;

    // The signals are blocked except while the loop waits, so none is lost
    // between a check of the flag and the wait.
    const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
    sigset_t handled;
    sigemptyset(&handled);
    for (int signal : stop_signals) sigaddset(&handled, signal);
    sigaddset(&handled, SIGUSR1);
    sigset_t unblocked;
    sigprocmask(SIG_BLOCK, &handled, &unblocked);
    for (int signal : stop_signals) sigdelset(&unblocked, signal);
    sigdelset(&unblocked, SIGUSR1);
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = RequestStop;
    for (int signal : stop_signals) sigaction(signal, &action, nullptr);
    action.sa_handler = RequestReplug;
    sigaction(SIGUSR1, &action, nullptr);

    try {
        FaultInjector faults(options.fault);
        // Read once: every plug replays the recording from its start.
        const std::vector<Trevu::HardwareAPI::Devices::Morvex3::State> replay =
            options.replay.empty() ? std::vector<Trevu::HardwareAPI::Devices::Morvex3::State>{}
                                   : LoadReplay(options.replay);
        Tracer tracer(options.trace);
        for (;;) {
            // A fresh port and a freshly powered device for every plug.
            PseudoTerminal port;
            std::optional<PortLink> link;
            if (!options.link.empty()) link.emplace(options.link, port.path());

            std::unique_ptr<SimulatedDevice> device;
            if (options.device == DeviceKind::Handle) {
                device = std::make_unique<SimulatedHandle>(options.status_report);
            } else {
                auto arm = options.identifier ? std::make_unique<SimulatedArm>(*options.identifier)
                                              : std::make_unique<SimulatedArm>();
                if (!replay.empty()) arm->Replay(replay);
                device = std::move(arm);
            }

            std::printf("%s\n", port.path().c_str());
            std::fflush(stdout);
            if (options.trace) {
                tracer.Note(std::string("simulating ") +
                            (options.device == DeviceKind::Arm ? "an arm" : "a handle") + " on " +
                            port.path() + (link ? " (link " + options.link + ")" : "") +
                            (options.fault.kind != FaultKind::None
                                 ? std::string(", fault ") + FaultInjector::Name(options.fault.kind)
                                 : std::string()));
            }

            Server server(port.master(), *device, faults, tracer, options.control ? STDIN_FILENO : -1);
            const int status = server.Run(&interrupted, unblocked);
            if (status != 0 || stop_requested) return status;
            // Replug: the port and its link go with this pass of the loop.
            if (options.trace) tracer.Note("unplugged " + port.path());
            interrupted = 0;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "trevu-simulator: %s\n", error.what());
        return 1;
    }
}
