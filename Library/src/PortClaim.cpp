// PortClaim: the registry of claimed devices, the claim's lock and exclusive
// mode, and the reading of other processes' locks from /proc/locks.
#include "Trevu/HardwareAPI/IO/PortClaim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace Trevu {
namespace HardwareAPI {
namespace IO {

namespace {

// A plain open of the port takes a shared lock for a moment (serialib's
// OpenPort): a claim that meets one tries again a few times before it counts
// the port as driven by someone else.
constexpr int kLockAttempts = 5;
constexpr useconds_t kLockRetryUs = 2000;

struct Claim {
    DeviceIdentity device;
    const SerialStream* stream;
};

std::mutex& RegistryMutex() {
    static std::mutex mutex;
    return mutex;
}
std::vector<Claim>& Registry() {
    static std::vector<Claim> claims;
    return claims;
}

DeviceIdentity IdentityOf(const struct stat& status) {
    DeviceIdentity identity;
    if (S_ISCHR(status.st_mode)) {
        identity.character = true;
        identity.number = static_cast<std::uint64_t>(status.st_rdev);
    } else {
        identity.number = static_cast<std::uint64_t>(status.st_dev);
        identity.inode = static_cast<std::uint64_t>(status.st_ino);
    }
    return identity;
}

// The device behind the stream: its open port, else the path it was given.
bool IdentityOfStream(const SerialStream& stream, DeviceIdentity& identity) {
    struct stat status;
    const int fd = stream.Descriptor();
    if (fd >= 0 && ::fstat(fd, &status) == 0) {
        identity = IdentityOf(status);
        return true;
    }
    const char* path = stream.Port();
    if (path == nullptr || ::stat(path, &status) != 0) return false;
    identity = IdentityOf(status);
    return true;
}

// The caller holds RegistryMutex().
bool Registered(const DeviceIdentity& identity) {
    const auto& claims = Registry();
    return std::any_of(claims.begin(), claims.end(),
                       [&](const Claim& claim) { return claim.device == identity; });
}

bool AnyClaims() {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    return !Registry().empty();
}

// True when /proc/locks lists a granted flock write lock on the inode that
// `status` describes. Lines look like
//   "3: FLOCK  ADVISORY  WRITE 1234 00:19:5 0 EOF"
// with the filesystem's major and minor in hex; a lock that waits shows
// "->" after its number and is no holder.
bool FlockWriteHeld(const struct stat& status) {
    std::ifstream locks("/proc/locks");
    if (!locks) return false;
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, type, mode, access, pid, inode;
        fields >> number >> type;
        if (type == "->") continue;
        if (type != "FLOCK" || !(fields >> mode >> access >> pid >> inode) || access != "WRITE") continue;
        unsigned long file_major = 0, file_minor = 0, file_inode = 0;
        char colon1 = 0, colon2 = 0, after = 0;
        std::istringstream parts(inode);
        if (!(parts >> std::hex >> file_major >> colon1 >> file_minor >> colon2 >> std::dec >> file_inode) ||
            colon1 != ':' || colon2 != ':' || parts.get(after)) {
            continue;
        }
        if (file_major == major(status.st_dev) && file_minor == minor(status.st_dev) &&
            file_inode == static_cast<unsigned long>(status.st_ino)) {
            return true;
        }
    }
    return false;
}

}  // namespace

PortClaim::PortClaim(SerialStream& stream) : stream_(&stream) {
    struct stat status;
    const int stream_fd = stream.Descriptor();
    if (stream_fd < 0 || ::fstat(stream_fd, &status) != 0) {
        throw std::runtime_error("the arm's port is not open");
    }
    device_ = IdentityOf(status);

    std::lock_guard<std::mutex> lock(RegistryMutex());
    if (Registered(device_)) throw std::runtime_error("another servo loop drives this arm's port");
    fd_ = ::fcntl(stream_fd, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("the arm's port is not open");
    // Another process's claim holds the lock for as long as it drives the port.
    // Where locks are not supported, the registry and the exclusive mode still hold.
    bool held_elsewhere = true;
    for (int attempt = 0; attempt < kLockAttempts && held_elsewhere; ++attempt) {
        if (attempt > 0) ::usleep(kLockRetryUs);
        held_elsewhere = ::flock(fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    }
    if (held_elsewhere) {
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("another servo loop drives this arm's port");
    }
    // Exclusive mode set by someone else stays when the claim ends.
    int exclusive = 0;
    const bool was_exclusive = ::ioctl(fd_, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    exclusive_set_ = !was_exclusive && ::ioctl(fd_, TIOCEXCL) == 0;
    Registry().push_back({device_, stream_});
}

PortClaim::~PortClaim() {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto& claims = Registry();
    const auto mine = std::find_if(claims.begin(), claims.end(),
                                   [&](const Claim& claim) { return claim.stream == stream_; });
    if (mine != claims.end()) claims.erase(mine);
    if (exclusive_set_) ::ioctl(fd_, TIOCNXCL);
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

bool IsClaimed(const SerialStream& stream) {
    if (!AnyClaims()) return false;
    DeviceIdentity identity;
    if (!IdentityOfStream(stream, identity)) return false;
    std::lock_guard<std::mutex> lock(RegistryMutex());
    return Registered(identity);
}

bool HoldsClaim(const SerialStream& stream) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    const auto& claims = Registry();
    return std::any_of(claims.begin(), claims.end(),
                       [&](const Claim& claim) { return claim.stream == &stream; });
}

bool IsClaimedHere(const std::string& path) {
    if (!AnyClaims()) return false;
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) return false;
    const DeviceIdentity identity = IdentityOf(status);
    std::lock_guard<std::mutex> lock(RegistryMutex());
    return Registered(identity);
}

bool IsInUse(const std::string& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) return false;
    {
        const DeviceIdentity identity = IdentityOf(status);
        std::lock_guard<std::mutex> lock(RegistryMutex());
        if (Registered(identity)) return true;
    }
    return FlockWriteHeld(status);
}

}  // namespace IO
}  // namespace HardwareAPI
}  // namespace Trevu
