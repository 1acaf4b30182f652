// PortClaim: one driver per device. While a claim lives, the device behind
// its stream is driven by the claim's owner (a servo loop) alone:
// - in this process, a registry keyed by the device (not by the stream or the
//   path, so that a second stream on the same port, or one opened through a
//   link to it, is the same device) tells every other caller that the device
//   is taken: a second claim throws, and the binding, the probes of discovery
//   and the opening of a stream refuse before they write anything;
// - for other processes, the claim's open file holds an advisory write lock
//   (flock), which the library's own open of a port checks, and the terminal
//   is in exclusive mode (TIOCEXCL), so that other programs' opens fail with
//   EBUSY (root passes that check; the lock then still stops this library).
//
// The registry is taken under a mutex by whoever starts or stops a claim and
// by the calls that ask; never by a servo cycle.
#pragma once

#include <cstdint>
#include <string>

#include "Trevu/HardwareAPI/IO/SerialStream.h"

namespace Trevu {
namespace HardwareAPI {
namespace IO {

// What claims are keyed by: a character device by its device number, so that
// every node and link of it is one device; any other file (a test's) by its
// filesystem and inode.
struct DeviceIdentity {
    bool character = false;
    std::uint64_t number = 0;  // st_rdev of a character device, else st_dev
    std::uint64_t inode = 0;   // 0 for a character device

    bool operator==(const DeviceIdentity& other) const {
        return character == other.character && number == other.number && inode == other.inode;
    }
};

class PortClaim {
public:
    // Claims the device behind the stream's open port. Throws
    // std::runtime_error("another servo loop drives this arm's port") when a
    // claim of this process or another process's lock holds it already, and
    // std::runtime_error("the arm's port is not open") when the stream has no
    // open port. The stream stays usable by the claim's owner.
    explicit PortClaim(SerialStream& stream);
    // Lets go of all of it: the registry entry, the lock, the exclusive mode.
    ~PortClaim();
    PortClaim(const PortClaim&) = delete;
    PortClaim& operator=(const PortClaim&) = delete;

private:
    const SerialStream* stream_;
    DeviceIdentity device_;
    // A descriptor of the claim's own on the stream's open file: the lock and
    // the exclusive mode belong to that open file, and are let go of through
    // it even when the stream has closed its descriptor meanwhile.
    int fd_ = -1;
    bool exclusive_set_ = false;  // TIOCEXCL was set by this claim (and is undone by it)
};

// True while a claim of this process holds the device behind this stream,
// whichever stream it was made with. For callers other than the claim's owner.
bool IsClaimed(const SerialStream& stream);
// True while this very stream is the one a claim was made with.
bool HoldsClaim(const SerialStream& stream);
// True while a claim of this process holds the device that `path` leads to.
bool IsClaimedHere(const std::string& path);
// IsClaimedHere, or some process holds a flock write lock on the device node
// `path` leads to (from /proc/locks). Opens nothing.
bool IsInUse(const std::string& path);

}  // namespace IO
}  // namespace HardwareAPI
}  // namespace Trevu
