// The simulator's port: a pseudo-terminal pair, and an optional symbolic link
// to its slave side.
#pragma once

#include <string>

namespace Trevu {
namespace Simulator {

// Opens a new pseudo-terminal. The program talks to the master side; hosts
// open path() like any serial port. The slave side is kept open here too, so
// that reads on the master wait for the host instead of failing while no host
// has the port open, and it starts raw so nothing is ever echoed back.
class PseudoTerminal {
public:
    PseudoTerminal();  // throws std::system_error
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    int master() const { return master_; }
    const std::string& path() const { return path_; }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// A symbolic link that lives as long as this object, in a folder made when
// missing. A stale link left by an earlier run is replaced; anything else at
// the path is an error.
class PortLink {
public:
    PortLink(std::string link, const std::string& target);  // throws std::system_error
    ~PortLink();
    PortLink(const PortLink&) = delete;
    PortLink& operator=(const PortLink&) = delete;

private:
    std::string link_;
    std::string target_;
};

}  // namespace Simulator
}  // namespace Trevu
