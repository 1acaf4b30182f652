// Pseudo-terminal set-up and the port link.
#include "Pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace Trevu {
namespace Simulator {

namespace {

[[noreturn]] void Fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Makes the folders of `path` that are missing (as mkdir -p does for the
// folder that holds the link): a link under a fresh folder for discovery
// then takes one command.
void MakeParentFolders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) Fail("mkdir " + folder);
    }
}

}  // namespace

PseudoTerminal::PseudoTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0) Fail("posix_openpt");
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        const int error = errno;
        ::close(master_);
        errno = error;
        Fail("grantpt/unlockpt");
    }
    const char* name = ::ptsname(master_);
    if (name == nullptr) {
        const int error = errno;
        ::close(master_);
        errno = error;
        Fail("ptsname");
    }
    path_ = name;
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
    if (slave_ < 0) {
        const int error = errno;
        ::close(master_);
        errno = error;
        Fail("open " + path_);
    }
    termios settings;
    if (::tcgetattr(slave_, &settings) == 0) {
        ::cfmakeraw(&settings);
        ::tcsetattr(slave_, TCSANOW, &settings);
    }
    // Replies are written without blocking: a host that stops reading must
    // not stall the simulator.
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PseudoTerminal::~PseudoTerminal() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
}

PortLink::PortLink(std::string link, const std::string& target) : link_(std::move(link)), target_(target) {
    MakeParentFolders(link_);
    struct stat status;
    if (::lstat(link_.c_str(), &status) == 0) {
        if (!S_ISLNK(status.st_mode)) {
            errno = EEXIST;
            Fail(link_ + " exists and is not a symbolic link");
        }
        if (::unlink(link_.c_str()) != 0) Fail("unlink " + link_);
    }
    if (::symlink(target_.c_str(), link_.c_str()) != 0) Fail("symlink " + link_);
}

PortLink::~PortLink() {
    // Only remove the link if it is still ours (another run may have
    // replaced it meanwhile).
    std::vector<char> buffer(target_.size() + 2);
    const ssize_t length = ::readlink(link_.c_str(), buffer.data(), buffer.size());
    if (length >= 0 && std::string(buffer.data(), static_cast<std::size_t>(length)) == target_) {
        ::unlink(link_.c_str());
    }
}

}  // namespace Simulator
}  // namespace Trevu
