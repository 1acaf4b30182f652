// trevu-simulator: plays an arm or a handle on a new pseudo-terminal.
//
//   trevu-simulator [--device arm|handle] [--link PATH] [--trace] ...
//
// The first line on standard output is the port's path; a program opens it as
// it would open /dev/ttyACM0. Runs until SIGINT, SIGTERM or SIGHUP.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "Faults.h"
#include "Options.h"
#include "Pty.h"
#include "Server.h"
#include "SimulatedArm.h"
#include "SimulatedHandle.h"
#include "Trace.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void RequestStop(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
    using namespace Trevu::Simulator;

    Options options;
    int exit_code = 0;
    if (!ParseOptions(argc, argv, options, exit_code)) return exit_code;

    // The stop signals are blocked except while the loop waits, so none is
    // lost between a check of the flag and the wait.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    sigset_t unblocked;
    sigprocmask(SIG_BLOCK, &stop_signals, &unblocked);
    sigdelset(&unblocked, SIGINT);
    sigdelset(&unblocked, SIGTERM);
    sigdelset(&unblocked, SIGHUP);
    struct sigaction action = {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);

    try {
        PseudoTerminal port;
        std::optional<PortLink> link;
        if (!options.link.empty()) link.emplace(options.link, port.path());

        std::unique_ptr<SimulatedDevice> device;
        if (options.device == DeviceKind::Arm) {
            device = std::make_unique<SimulatedArm>();
        } else {
            device = std::make_unique<SimulatedHandle>(options.status_report);
        }
        FaultInjector faults(options.fault);
        Tracer tracer(options.trace);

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

        Server server(port.master(), *device, faults, tracer);
        return server.Run(&stop_requested, unblocked);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "trevu-simulator: %s\n", error.what());
        return 1;
    }
}
