// Command-line parsing for trevu-simulator.
#include "Options.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Trevu {
namespace Simulator {

namespace {

constexpr const char* kUsage =
    "usage: trevu-simulator [--device arm|handle] [--link PATH] [--trace]\n"
    "                       [--status-report] [--fault KIND] [--fault-every N]\n"
    "                       [--identifier UUID] [--control] [--replay FILE]\n"
    "\n"
    "Plays a device on a new pseudo-terminal until SIGINT or SIGTERM. The first\n"
    "line on standard output is the port path; open it like /dev/ttyACM0.\n"
    "SIGUSR1 unplugs and replugs the device: the port closes, a new one opens,\n"
    "its path is printed as the next line and the --link moves to it.\n"
    "\n"
    "  --device arm|handle  the device to play (default: arm)\n"
    "  --link PATH          also place a symbolic link PATH to the port, removed\n"
    "                       on exit (e.g. DIR/ttyACM0 for trevu find --dev DIR;\n"
    "                       DIR is made when missing)\n"
    "  --trace              write every message, in hex with its meaning, to\n"
    "                       standard error\n"
    "  --status-report      handle: answer a status request with the byte-stuffed\n"
    "                       status report (GetStrovaneStatus) instead of the\n"
    "                       status message (Receive)\n"
    "  --fault KIND         misbehave on replies: silence, wrong-code, short,\n"
    "                       delay:MS or garbage\n"
    "  --fault-every N      apply the fault to every Nth reply only (default 1)\n"
    "  --identifier UUID    arm: the identifier it reports (32 hex digits, dashes\n"
    "                       allowed; default 5f3a9c21-7e84-4b6d-a10c-d358e29746b0)\n"
    "  --replay FILE        arm: answer end_effector_force with the positions and\n"
    "                       velocities of a recording (TrevuHardwareAPI.Recorder's\n"
    "                       MCAP file), one cycle a request, the last one held\n"
    "  --control            take commands on standard input, one a line, each\n"
    "                       answered on standard output with \"ok\" once every\n"
    "                       later answer carries it (or \"error: ...\"); a handle:\n"
    "                         buttons N           buttons held, 0 to 7 (bit k: button k)\n"
    "                         quaternion W X Y Z  the orientation, sent as given\n"
    "                         hall N              the hall-effect level, 0 to 31\n"
    "                         battery VOLTS       3.0 to 4.275\n"
    "                         auto                back to the built-in motion for all four\n"
    "                         time                \"ok T\": T, when the command before it\n"
    "                                             took effect (CLOCK_MONOTONIC, seconds)\n"
    "                       Without it, the handle turns slowly, its buttons count\n"
    "                       through 0 to 7 once a second, both in message and report form.\n"
    "                       An arm:\n"
    "                         push FX FY FZ       a force (N) on the end effector from\n"
    "                                             outside, as a hand's, until the next\n"
    "                                             push (push 0 0 0 lets go)\n"
    "                         move X Y Z          the end effector placed at the point\n"
    "                                             (m), at rest\n"
    "                         time                as for a handle\n";

// Accepts only a whole unsigned decimal number. strtoul would otherwise take a leading minus and
// wrap it, so text[0] != '-' rejects "-5". errno catches an out-of-range value, end != text
// rejects "", and *end == '\0' rejects trailing text such as "5ms". `value` is written even when
// the result is false.
bool ParseCount(const char* text, unsigned long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

// Fault names must match exactly. For example, "delay:250" gives Delay with delay_ms 250. On a
// false return `plan` is left as it was. `every` is never touched here, so --fault and
// --fault-every can come in either order.
bool ParseFault(const char* text, FaultPlan& plan) {
    if (std::strcmp(text, "silence") == 0) {
        plan.kind = FaultKind::Silence;
    } else if (std::strcmp(text, "wrong-code") == 0) {
        plan.kind = FaultKind::WrongCode;
    } else if (std::strcmp(text, "short") == 0) {
        plan.kind = FaultKind::Short;
    } else if (std::strcmp(text, "garbage") == 0) {
        plan.kind = FaultKind::Garbage;
    } else if (std::strncmp(text, "delay:", 6) == 0) {
        unsigned long milliseconds = 0;
        // The 600000 ms bound keeps the value well inside unsigned before the cast below.
        if (!ParseCount(text + 6, milliseconds) || milliseconds > 600000) return false;
        plan.kind = FaultKind::Delay;
        plan.delay_ms = static_cast<unsigned>(milliseconds);
    } else {
        return false;
    }
    return true;
}

// 32 hexadecimal digits, with or without the usual dashes.
bool ParseIdentifier(const char* text, std::array<std::uint8_t, 16>& identifier) {
    // Dashes are dropped wherever they stand, so their positions are not checked; only the count
    // of hex digits left over matters.
    std::string digits;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '-') continue;
        if (!std::isxdigit(static_cast<unsigned char>(*c))) return false;
        digits += *c;
    }
    if (digits.size() != 32) return false;
    for (std::size_t i = 0; i < 16; ++i) {
        // Byte i comes from the digit pair starting at digit 2*i, in text order, so the first two
        // digits become identifier[0]. stoul cannot fail here, since every digit was checked above
        // and each piece is exactly two characters.
        identifier[i] = static_cast<std::uint8_t>(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
    }
    return true;
}

// `format` takes exactly one %s, filled by `argument`. The function always returns false with exit
// code 2, so callers can return its result directly.
bool UsageError(const char* format, const char* argument, int& exit_code) {
    std::fprintf(stderr, "trevu-simulator: ");
    std::fprintf(stderr, format, argument);
    std::fprintf(stderr, "\n%s", kUsage);
    exit_code = 2;
    return false;
}

}  // namespace

// Options missing from argv keep the values `options` already holds, and a repeated option
// overrides an earlier one. Device-specific options are checked after the loop, so their order
// relative to --device does not matter.
bool ParseOptions(int argc, char** argv, Options& options, int& exit_code) {
    for (int i = 1; i < argc; ++i) {
        const char* option = argv[i];
        // Valued options consume the next entry with ++i even when it looks like an option, so
        // "--link --trace" sets the link to "--trace".
        const bool has_value = i + 1 < argc;
        // Parsing stops at --help with exit code 0, so any options after it are neither applied
        // nor checked.
        if (std::strcmp(option, "--help") == 0 || std::strcmp(option, "-h") == 0) {
            std::fputs(kUsage, stdout);
            exit_code = 0;
            return false;
        } else if (std::strcmp(option, "--trace") == 0) {
            options.trace = true;
        } else if (std::strcmp(option, "--status-report") == 0) {
            options.status_report = true;
        } else if (std::strcmp(option, "--control") == 0) {
            options.control = true;
        } else if (!has_value &&
                   (std::strcmp(option, "--device") == 0 || std::strcmp(option, "--link") == 0 ||
                    std::strcmp(option, "--fault") == 0 || std::strcmp(option, "--fault-every") == 0 ||
                    std::strcmp(option, "--identifier") == 0 || std::strcmp(option, "--replay") == 0)) {
            // This branch runs before the per-option branches below, which is why their argv[++i]
            // never reads past argc.
            return UsageError("%s needs a value", option, exit_code);
        } else if (std::strcmp(option, "--device") == 0) {
            const char* value = argv[++i];
            if (std::strcmp(value, "arm") == 0) {
                options.device = DeviceKind::Arm;
            } else if (std::strcmp(value, "handle") == 0) {
                options.device = DeviceKind::Handle;
            } else {
                return UsageError("unknown device '%s' (arm or handle)", value, exit_code);
            }
        } else if (std::strcmp(option, "--link") == 0) {
            options.link = argv[++i];
            // This only catches an explicitly empty argument such as --link "".
            if (options.link.empty()) return UsageError("%s needs a path", option, exit_code);
        } else if (std::strcmp(option, "--fault") == 0) {
            const char* value = argv[++i];
            if (!ParseFault(value, options.fault)) {
                return UsageError("unknown fault '%s'", value, exit_code);
            }
        } else if (std::strcmp(option, "--fault-every") == 0) {
            const char* value = argv[++i];
            unsigned long every = 0;
            // Zero is rejected because FaultInjector::Apply takes replies_ % every, and a modulus
            // by zero is undefined.
            if (!ParseCount(value, every) || every == 0 || every > 1000000) {
                return UsageError("--fault-every needs a count of at least 1, not '%s'", value, exit_code);
            }
            options.fault.every = static_cast<unsigned>(every);
        } else if (std::strcmp(option, "--replay") == 0) {
            options.replay = argv[++i];
            if (options.replay.empty()) return UsageError("%s needs a file", option, exit_code);
        } else if (std::strcmp(option, "--identifier") == 0) {
            const char* value = argv[++i];
            std::array<std::uint8_t, 16> identifier{};
            if (!ParseIdentifier(value, identifier)) {
                return UsageError("--identifier needs 32 hexadecimal digits, not '%s'", value, exit_code);
            }
            // The identifier is stored only after all 32 digits have parsed, so a failed parse
            // never leaves a partial identifier in the options.
            options.identifier = identifier;
        } else {
            return UsageError("unknown option '%s'", option, exit_code);
        }
    }
    // An --identifier given for a handle is an error even when it parsed, because only the arm
    // reports one.
    if (options.identifier && options.device != DeviceKind::Arm) {
        return UsageError("%s is for an arm", "--identifier", exit_code);
    }
    if (!options.replay.empty() && options.device != DeviceKind::Arm) {
        return UsageError("%s is for an arm", "--replay", exit_code);
    }
    return true;
}

}  // namespace Simulator
}  // namespace Trevu
