// PortClaim on a pty: one claim per device whatever path or stream leads to
// it, the lock and exclusive mode that keep other openers out while it lives,
// and all of it let go of when it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "PtyPair.h"
#include "Trevu/HardwareAPI/IO/PortClaim.h"
#include "Trevu/HardwareAPI/IO/SerialStream.h"

namespace {

using namespace Trevu::HardwareAPI::IO;

constexpr char kDriven[] = "another servo loop drives this arm's port";

// A descriptor of the test's own on a path, closed with the test.
class Descriptor {
public:
    explicit Descriptor(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// 1 or 0 for the terminal's exclusive mode, -1 when it cannot be read.
int ExclusiveMode(const Descriptor& port) {
    int exclusive = 0;
    return ::ioctl(port.fd(), TIOCGEXCL, &exclusive) == 0 ? exclusive : -1;
}

// Whether a new open file on the path can take a shared lock, as the
// library's own open checks.
bool SharedLockFree(const std::string& path) {
    const Descriptor port(path);
    if (::flock(port.fd(), LOCK_SH | LOCK_NB) != 0) return false;
    ::flock(port.fd(), LOCK_UN);
    return true;
}

std::string ClaimError(SerialStream& stream) {
    try {
        PortClaim claim(stream);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

class PortClaimTest : public ::testing::Test {
protected:
    void SetUp() override {
        char directory[] = "/tmp/port-claim-XXXXXX";
        ASSERT_NE(::mkdtemp(directory), nullptr);
        directory_ = directory;
        link_ = directory_ + "/ttyACM0";
        ASSERT_EQ(::symlink(pty.path(), link_.c_str()), 0);
    }
    void TearDown() override {
        ::unlink(link_.c_str());
        ::rmdir(directory_.c_str());
    }

    PtyPair pty;
    Descriptor watcher{pty.slave_path()};  // opened before any claim, to read the exclusive mode
    std::string directory_;
    std::string link_;  // a second name of the pty
};

TEST_F(PortClaimTest, OneClaimPerDeviceThroughAnyPathOrStreamUntilItEnds) {
    SerialStream direct(pty.path());
    SerialStream linked(link_.c_str());
    ASSERT_TRUE(direct.IsOpen() && linked.IsOpen());
    {
        PortClaim claim(direct);
        for (const SerialStream* stream : {&direct, &linked}) EXPECT_TRUE(IsClaimed(*stream));
        EXPECT_TRUE(HoldsClaim(direct));
        EXPECT_FALSE(HoldsClaim(linked));
        EXPECT_TRUE(IsClaimedHere(pty.path()));
        EXPECT_TRUE(IsClaimedHere(link_));
        EXPECT_EQ(ClaimError(linked), kDriven);
        EXPECT_EQ(ClaimError(direct), kDriven);
        // The failed claims let go of nothing of the one that holds.
        EXPECT_TRUE(IsClaimed(linked));
        EXPECT_FALSE(SharedLockFree(pty.path()));
    }
    for (const SerialStream* stream : {&direct, &linked}) {
        EXPECT_FALSE(IsClaimed(*stream));
        EXPECT_FALSE(HoldsClaim(*stream));
    }
    EXPECT_FALSE(IsClaimedHere(link_));
    PortClaim again(linked);
    EXPECT_TRUE(HoldsClaim(linked));
    EXPECT_TRUE(IsClaimed(direct));
}

TEST_F(PortClaimTest, LocksThePortAndMakesItExclusiveWhileItLives) {
    SerialStream stream(pty.path());
    ASSERT_EQ(ExclusiveMode(watcher), 0);
    ASSERT_FALSE(IsInUse(pty.path()));
    {
        PortClaim claim(stream);
        EXPECT_FALSE(SharedLockFree(link_));
        EXPECT_TRUE(IsInUse(link_));
        EXPECT_EQ(ExclusiveMode(watcher), 1);
        // Root passes the exclusive mode: the lock is what the library's own
        // open meets, as a port that cannot be opened.
        SerialStream late(link_.c_str(), false);
        EXPECT_EQ(late.Open(), -2);
        EXPECT_FALSE(late.IsOpen());
        EXPECT_TRUE(late.Failed());
    }
    EXPECT_TRUE(SharedLockFree(pty.path()));
    EXPECT_FALSE(IsInUse(pty.path()));
    EXPECT_EQ(ExclusiveMode(watcher), 0);
    SerialStream after(link_.c_str(), false);
    EXPECT_EQ(after.Open(), 1);
    // A plain stream holds no lock.
    EXPECT_TRUE(SharedLockFree(pty.path()));
    EXPECT_FALSE(IsInUse(pty.path()));
}

TEST_F(PortClaimTest, ALockOfAnotherOpenFileIsAnotherDriver) {
    // What another process's loop holds: a write lock on an open file of its own.
    const Descriptor elsewhere(pty.slave_path());
    ASSERT_EQ(::flock(elsewhere.fd(), LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(IsInUse(link_));
    EXPECT_FALSE(IsClaimedHere(link_));
    SerialStream refused(pty.path(), false);
    EXPECT_EQ(refused.Open(), -2);
    // A stream opened before the lock was taken is refused its claim.
    ::flock(elsewhere.fd(), LOCK_UN);
    SerialStream stream(pty.path());
    ASSERT_TRUE(stream.IsOpen());
    ASSERT_EQ(::flock(elsewhere.fd(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(ClaimError(stream), kDriven);
    EXPECT_FALSE(IsClaimed(stream));
    EXPECT_EQ(ExclusiveMode(watcher), 0);
}

TEST_F(PortClaimTest, ExclusiveModeSetBeforeTheClaimOutlivesIt) {
    SerialStream stream(pty.path());
    ASSERT_EQ(::ioctl(watcher.fd(), TIOCEXCL), 0);
    { PortClaim claim(stream); }
    EXPECT_EQ(ExclusiveMode(watcher), 1);
    ::ioctl(watcher.fd(), TIOCNXCL);
}

TEST(PortClaim, AStreamWithoutAnOpenPortCannotBeClaimed) {
    SerialStream none(nullptr);
    EXPECT_EQ(ClaimError(none), "the arm's port is not open");
    EXPECT_FALSE(IsClaimed(none));
    EXPECT_FALSE(IsClaimedHere("/nonexistent-dir/ttyACM99"));
    EXPECT_FALSE(IsInUse("/nonexistent-dir/ttyACM99"));
}

}  // namespace
