// RemoteLink: the shared-memory file, its header and the sequence-locked slots.
#include "Trevu/HardwareAPI/Servo/RemoteLink.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace Trevu {
namespace HardwareAPI {
namespace Servo {

// The slots hold the words in the host's order, which the layout fixes as
// little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the link's layout is little-endian");

namespace {

constexpr std::size_t kLongestName = 200;
// A reader that finds the slot being written this many times in a row gives up.
constexpr int kReadAttempts = 3;
// How long opening waits for another side that is writing the header: 1 s.
constexpr int kLockAttempts = 200;
constexpr long kLockPauseNs = 5000000;

std::uint64_t Bits(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double Value(std::uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::runtime_error SystemError(const std::string& what, const std::string& path) {
    return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

void PutU32(unsigned char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint32_t GetU32(const unsigned char* at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(at[i]) << (8 * i);
    return value;
}

// The lock guards a few writes of the header: a holder that keeps it longer
// is stuck, and the caller is told so rather than waiting for it forever.
bool LockBriefly(int fd) {
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        const timespec pause{0, kLockPauseNs};
        ::nanosleep(&pause, nullptr);
    }
    errno = EWOULDBLOCK;
    return false;
}

}  // namespace

std::string RemoteLinkPath(const std::string& name) {
    if (name.empty()) throw std::invalid_argument("the link's name is empty");
    if (name[0] == '/') return name;
    if (name.size() > kLongestName)
        throw std::invalid_argument("the link's name is longer than 200 characters");
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '_' || c == '-';
        if (!plain) {
            throw std::invalid_argument(
                "the link's name may hold letters, digits, '.', '_' and '-' only (or be a path "
                "starting with '/')");
        }
    }
    return "/dev/shm/trevu-remote-" + name;
}

void EncodeRemoteSample(const RemoteSample& sample, std::uint64_t (&words)[RemoteLayout::kPayloadWords]) {
    words[0] = sample.sequence;
    words[1] = Bits(sample.time);
    for (std::size_t i = 0; i < 3; ++i) {
        words[2 + i] = Bits(sample.position[i]);
        words[5 + i] = Bits(sample.velocity[i]);
    }
    words[8] = Bits(sample.receive_time);
    words[9] = Bits(sample.energy_in);
}

RemoteSample DecodeRemoteSample(const std::uint64_t (&words)[RemoteLayout::kPayloadWords]) {
    RemoteSample sample;
    sample.sequence = words[0];
    sample.time = Value(words[1]);
    for (std::size_t i = 0; i < 3; ++i) {
        sample.position[i] = Value(words[2 + i]);
        sample.velocity[i] = Value(words[5 + i]);
    }
    sample.receive_time = Value(words[8]);
    sample.energy_in = Value(words[9]);
    return sample;
}

std::uint64_t RemoteChecksum(const std::uint64_t (&words)[RemoteLayout::kPayloadWords]) {
    std::uint64_t check = RemoteLayout::kCheckSeed;
    for (const std::uint64_t word : words) check ^= word;
    return check;
}

RemoteLink::RemoteLink(const std::string& name) : path_(RemoteLinkPath(name)) {
    // Never through a symbolic link, never a terminal, and a FIFO planted
    // here does not block the open.
    constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(path_.c_str(), kOpenFlags);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path_.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0600);
        if (fd >= 0)
            created_ = true;
        else if (errno == EEXIST)
            fd = ::open(path_.c_str(), kOpenFlags);  // the other side was quicker
    }
    if (fd < 0 && errno == ELOOP)
        throw RemoteLinkUnsafe(path_ + " is not safe to use as a remote link: it is a symbolic link");
    if (fd < 0) throw SystemError("could not open the link", path_);
    // Throws `error` (of its own type) after letting go of what was taken.
    const auto fail = [&](const auto& error) {
        if (map_ != nullptr) ::munmap(map_, RemoteLayout::kSize);
        map_ = nullptr;
        ::close(fd);
        throw error;
    };
    struct stat status {};
    if (::fstat(fd, &status) != 0) fail(SystemError("could not read the size of the link", path_));
    if (!S_ISREG(status.st_mode)) {
        fail(RemoteLinkUnsafe(path_ + " is not safe to use as a remote link: it is not a regular file"));
    }
    if (status.st_uid != ::geteuid()) {
        fail(RemoteLinkUnsafe(path_ +
                              " is not safe to use as a remote link: it belongs to another user (uid " +
                              std::to_string(status.st_uid) + ")"));
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        fail(RemoteLinkUnsafe(
            path_ + " is not safe to use as a remote link: other users may write it (mode " + mode + ")"));
    }
    // The writer's claim, before anything is written.
    struct flock claim {};
    claim.l_type = F_WRLCK;
    claim.l_whence = SEEK_SET;
    claim.l_start = static_cast<off_t>(RemoteLayout::kLoopClaimOffset);
    claim.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &claim) != 0) {
        if (errno == EAGAIN || errno == EACCES) {
            fail(RemoteLinkBusy("another RemoteLink (in this process or another one) has the link " + path_ +
                                " open: one writer per link"));
        }
        fail(SystemError("could not claim the link", path_));
    }
    // The header is written under an exclusive lock, so that the side that
    // comes second never reads a half-made one.
    if (!LockBriefly(fd)) fail(SystemError("could not lock the link", path_));
    if (::fstat(fd, &status) != 0) fail(SystemError("could not read the size of the link", path_));
    const bool fresh = status.st_size == 0;
    if (fresh && ::ftruncate(fd, static_cast<off_t>(RemoteLayout::kSize)) != 0) {
        fail(SystemError("could not size the link", path_));
    }
    if (!fresh && static_cast<std::size_t>(status.st_size) != RemoteLayout::kSize) {
        fail(std::runtime_error(path_ + " is not a remote link (its size is not 256 bytes)"));
    }
    map_ = ::mmap(nullptr, RemoteLayout::kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map_ == MAP_FAILED) {
        map_ = nullptr;
        fail(SystemError("could not map the link", path_));
    }
    auto* header = static_cast<unsigned char*>(map_);
    if (fresh) {
        std::memcpy(header, RemoteLayout::kMagic, sizeof RemoteLayout::kMagic);
        PutU32(header + 8, RemoteLayout::kVersion);
        PutU32(header + 12, static_cast<std::uint32_t>(RemoteLayout::kSize));
        PutU32(header + 16, static_cast<std::uint32_t>(RemoteLayout::kSlotSize));
    } else if (std::memcmp(header, RemoteLayout::kMagic, sizeof RemoteLayout::kMagic) != 0 ||
               GetU32(header + 8) != RemoteLayout::kVersion) {
        fail(std::runtime_error(path_ + " is not a remote link of version 1"));
    }
    ::flock(fd, LOCK_UN);
    // The descriptor stays open: it holds the writer's claim.
    fd_ = fd;
}

RemoteLink::~RemoteLink() {
    if (map_ != nullptr) ::munmap(map_, RemoteLayout::kSize);
    if (fd_ >= 0) ::close(fd_);
}

void RemoteLink::Unlink() { ::unlink(path_.c_str()); }

RemoteLink::Slot& RemoteLink::SlotOf(Which which) const {
    auto* base = static_cast<unsigned char*>(map_);
    return *reinterpret_cast<Slot*>(
        base + (which == kOutgoing ? RemoteLayout::kOutgoingOffset : RemoteLayout::kIncomingOffset));
}

void RemoteLink::Write(Which which, const RemoteSample& sample) {
    Slot& slot = SlotOf(which);
    std::uint64_t words[RemoteLayout::kPayloadWords];
    EncodeRemoteSample(sample, words);
    // An odd lock word from a writer that died mid-write is made even first.
    const std::uint64_t lock = slot.lock.load(std::memory_order_relaxed) | 1u;
    slot.lock.store(lock, std::memory_order_relaxed);
    // Release stores: no reader sees a payload word without the odd lock word
    // that went before it (a seqlock without fences).
    for (std::size_t i = 0; i < RemoteLayout::kPayloadWords; ++i) {
        slot.words[i].store(words[i], std::memory_order_release);
    }
    slot.check.store(RemoteChecksum(words), std::memory_order_release);
    slot.lock.store(lock + 1, std::memory_order_release);
}

void RemoteLink::WakeOutgoingReader() {
    // The lock word's low half (little-endian) changes with every write: a
    // bridge sleeps on it with FUTEX_WAIT. A shared futex, as the bridge is
    // another process; waking none costs one short system call.
    void* word = &SlotOf(kOutgoing).lock;
    ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

bool RemoteLink::Read(Which which, RemoteSample& sample) const {
    const Slot& slot = SlotOf(which);
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        const std::uint64_t before = slot.lock.load(std::memory_order_acquire);
        if (before & 1u) continue;
        std::uint64_t words[RemoteLayout::kPayloadWords];
        // Acquire loads: the second read of the lock word cannot come before them.
        for (std::size_t i = 0; i < RemoteLayout::kPayloadWords; ++i) {
            words[i] = slot.words[i].load(std::memory_order_acquire);
        }
        const std::uint64_t check = slot.check.load(std::memory_order_acquire);
        if (slot.lock.load(std::memory_order_relaxed) != before) continue;
        if (check != RemoteChecksum(words)) continue;
        sample = DecodeRemoteSample(words);
        return true;
    }
    return false;
}

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
