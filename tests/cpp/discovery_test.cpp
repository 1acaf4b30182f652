// Discovery below the Python surface: the enumeration rules on a temporary
// directory standing in for /dev, and the two probes on a pty.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../../Library/src/Log.h"
#include "FakeStream.h"
#include "PtyPair.h"
#include "Trevu/HardwareAPI/Discovery.h"
#include "Trevu/HardwareAPI/Logging.h"

namespace {

namespace fs = std::filesystem;
using Trevu::HardwareAPI::Discovery::DanglingLinks;
using Trevu::HardwareAPI::Discovery::DetectHandles;
using Trevu::HardwareAPI::Discovery::DetectMorvex3s;
using Trevu::HardwareAPI::Discovery::ListSerialPorts;
using Trevu::HardwareAPI::Discovery::PortKind;
using Trevu::HardwareAPI::Discovery::ProbeHandle;
using Trevu::HardwareAPI::Discovery::ProbeMorvex3;
using Trevu::HardwareAPI::Discovery::SerialPortInfo;

using Record = std::pair<std::string, PortKind>;

// Flattens each SerialPortInfo into a (path, kind) pair so that whole listings compare with one
// EXPECT_EQ, keeping their order and any duplicates.
std::vector<Record> Records(const std::vector<SerialPortInfo>& ports) {
    std::vector<Record> records;
    for (const SerialPortInfo& port : ports) records.emplace_back(port.path, port.kind);
    return records;
}

// A scratch directory standing in for /dev, removed with everything in it.
class FakeDevDirectory {
public:
    // mkdtemp fills in the XXXXXX in place and creates the directory; canonical then resolves any
    // links above it, so paths built with PathOf match the canonical paths that ListSerialPorts
    // reports.
    FakeDevDirectory() {
        char pattern[] = "/tmp/discovery-test-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = fs::canonical(pattern);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~FakeDevDirectory() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    const fs::path& root() const { return root_; }
    std::string Dir() const { return root_.string(); }
    std::string PathOf(const std::string& name) const { return (root_ / name).string(); }

    // Creates or truncates a regular file holding one zero byte; only its name matters to the
    // enumeration tests.
    void File(const std::string& name) const { std::ofstream(root_ / name).put('\0'); }
    // The target is stored as given, so a relative target resolves against the link's own
    // directory: "../port" placed in serial/by-id points at serial/port.
    void Link(const std::string& name, const fs::path& target) const {
        fs::create_symlink(target, root_ / name);
    }

    // Names as a plain listing of the directory delivers them (readdir order).
    std::vector<std::string> ListingOrder() const {
        // The readdir order depends on the filesystem, so tests build their expected order from
        // this listing instead of writing it out.
        std::vector<std::string> names;
        DIR* listing = ::opendir(root_.c_str());
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(listing);
        return names;
    }

private:
    fs::path root_;
};

// ---- which names are listed, and as what kind ----------------------------------

struct NameCase {
    const char* name;
    // The kind the entry is listed as, or no value when the name must not appear at all.
    std::optional<PortKind> kind;  // empty: not listed
};

class KindFromNameTest : public ::testing::TestWithParam<NameCase> {};

// Each case creates one file; a case with no kind expects an empty listing.
TEST_P(KindFromNameTest, KindComesFromTheFirstFragmentFoundInTheName) {
    FakeDevDirectory dev;
    dev.File(GetParam().name);
    std::vector<Record> expected;
    if (GetParam().kind) expected.emplace_back(dev.PathOf(GetParam().name), *GetParam().kind);
    EXPECT_EQ(Records(ListSerialPorts(dev.Dir())), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Names, KindFromNameTest,
    ::testing::Values(NameCase{"ttyACM0", PortKind::ACM}, NameCase{"ttyUSB1", PortKind::USB},
                      NameCase{"rfcomm0", PortKind::RFCOMM},
                      // anywhere in the name
                      NameCase{"myttyUSB", PortKind::USB}, NameCase{"x-rfcomm-y", PortKind::RFCOMM},
                      // "ttyACM" is tested first, then "ttyUSB", then "rfcomm"
                      NameCase{"ttyUSB-rfcomm", PortKind::USB}, NameCase{"rfcomm-ttyACM", PortKind::ACM},
                      NameCase{"ttyUSB_ttyACM", PortKind::ACM},
                      // case-sensitive, and other serial names are not candidates
                      NameCase{"TTYUSB0", std::nullopt}, NameCase{"RFCOMM0", std::nullopt},
                      NameCase{"ttyacm0", std::nullopt}, NameCase{"ttyS0", std::nullopt},
                      NameCase{"console", std::nullopt}),
    [](const ::testing::TestParamInfo<NameCase>& info) {
        // Test names may hold only letters, digits and underscores, so "x-rfcomm-y" becomes
        // "x_rfcomm_y"; the unsigned char cast keeps isalnum defined for bytes above 127.
        std::string name = info.param.name;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

TEST(ListSerialPorts, KeepsTheDirectoryListingOrder) {
    FakeDevDirectory dev;
    // Ten names, of which ttyS0 and console match no fragment, so eight paths are expected, in
    // readdir order rather than sorted order.
    for (const char* name : {"ttyACM0", "ttyUSB1", "rfcomm0", "ttyS0", "console", "ttyACM1", "ttyUSB0",
                             "rfcomm7", "ttyACM10", "ttyUSB9"}) {
        dev.File(name);
    }
    std::vector<std::string> expected;
    for (const std::string& name : dev.ListingOrder()) {
        if (name != "ttyS0" && name != "console") expected.push_back(dev.PathOf(name));
    }
    std::vector<std::string> listed;
    for (const SerialPortInfo& port : ListSerialPorts(dev.Dir())) listed.push_back(port.path);
    EXPECT_EQ(listed, expected);
}

// A regular file, a directory and a FIFO all count, three in all: only the name decides.
TEST(ListSerialPorts, EntryTypeIsNotExamined) {
    FakeDevDirectory dev;
    dev.File("ttyACM0");
    fs::create_directory(dev.root() / "ttyUSB_dir");
    ASSERT_EQ(::mkfifo(dev.PathOf("rfcomm_fifo").c_str(), 0600), 0);
    EXPECT_EQ(ListSerialPorts(dev.Dir()).size(), 3u);
}

// ---- links ------------------------------------------------------------------------

TEST(ListSerialPorts, LinkGivesTheTargetsPathAndTheLinksKind) {
    // ttyACM3 yields its own ACM record and the link yields a second record with the target's path
    // but the RFCOMM kind taken from the link's name; the find leaves their relative order open,
    // since it follows readdir.
    FakeDevDirectory dev;
    dev.File("ttyACM3");
    dev.Link("rfcomm_dev", "ttyACM3");
    const std::vector<Record> records = Records(ListSerialPorts(dev.Dir()));
    EXPECT_EQ(records.size(), 2u);
    EXPECT_NE(std::find(records.begin(), records.end(), Record{dev.PathOf("ttyACM3"), PortKind::RFCOMM}),
              records.end());
}

// Neither "serial" nor anything inside it is expected, so subdirectories are not searched and only
// the top-level link gives a record.
TEST(ListSerialPorts, PathIsCanonicalThroughLinksAndDotDot) {
    FakeDevDirectory dev;
    fs::create_directories(dev.root() / "serial" / "by-id");
    dev.File("serial/port");
    // A chain of links, relative and with "..": only the final target counts.
    dev.Link("serial/by-id/usb-arm", "../port");
    // Resolution runs ttyUSB_arm to serial/by-id/usb-arm (the ".." and "by-id" cancel), then
    // "../port" relative to by-id, ending at serial/port.
    dev.Link("ttyUSB_arm", "serial/by-id/../by-id/usb-arm");
    EXPECT_EQ(Records(ListSerialPorts(dev.Dir())),
              (std::vector<Record>{{dev.PathOf("serial/port"), PortKind::USB}}));
}

// An absolute link to ttyUSB0 gives the same canonical path as ttyUSB0 itself, and both records
// are kept: no deduplication.
TEST(ListSerialPorts, TwoNamesForOneDeviceGiveTwoRecords) {
    FakeDevDirectory dev;
    dev.File("ttyUSB0");
    dev.Link("ttyUSB_arm", dev.PathOf("ttyUSB0"));
    EXPECT_EQ(Records(ListSerialPorts(dev.Dir())),
              (std::vector<Record>{{dev.PathOf("ttyUSB0"), PortKind::USB},
                                   {dev.PathOf("ttyUSB0"), PortKind::USB}}));
}

// The good ttyUSB0 entry does not rescue the call: one matching dangling link throws, with ENOENT
// and the link's path as path1.
TEST(ListSerialPorts, DanglingMatchingLinkFailsTheWholeEnumeration) {
    FakeDevDirectory dev;
    dev.File("ttyUSB0");
    dev.Link("ttyACM9", dev.PathOf("gone"));
    try {
        ListSerialPorts(dev.Dir());
        FAIL() << "no filesystem error";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(error.path1(), dev.PathOf("ttyACM9"));
    }
}

// With kSkip the dangling ttyACM9 is dropped and the rest of the listing is returned.
TEST(ListSerialPorts, DanglingMatchingLinkIsSkippedWhenAsked) {
    FakeDevDirectory dev;
    dev.File("ttyUSB0");
    dev.Link("ttyACM9", dev.PathOf("gone"));
    EXPECT_EQ(Records(ListSerialPorts(dev.Dir(), DanglingLinks::kSkip)),
              (std::vector<Record>{{dev.PathOf("ttyUSB0"), PortKind::USB}}));
}

// A link whose name matches no fragment is never resolved, so its missing target does no harm.
TEST(ListSerialPorts, DanglingLinkOfAnotherNameIsIgnored) {
    FakeDevDirectory dev;
    dev.File("ttyACM0");
    dev.Link("serial_by_id", dev.PathOf("gone"));
    EXPECT_EQ(Records(ListSerialPorts(dev.Dir())),
              (std::vector<Record>{{dev.PathOf("ttyACM0"), PortKind::ACM}}));
}

// ---- the directory itself -------------------------------------------------------------

TEST(ListSerialPorts, MissingDirectoryGivesNoPorts) {
    // Both a missing directory and a path running through a regular file (so not a directory on
    // the way) give an empty list rather than an error.
    FakeDevDirectory dev;
    dev.File("plain");
    EXPECT_TRUE(ListSerialPorts(dev.PathOf("absent")).empty());
    EXPECT_TRUE(ListSerialPorts(dev.PathOf("plain/dev")).empty());  // not a directory on the way
}

// An existing path that is a regular file throws instead of giving an empty list.
TEST(ListSerialPorts, DirectoryThatIsAFileFails) {
    FakeDevDirectory dev;
    dev.File("ttyACM0");
    EXPECT_THROW(ListSerialPorts(dev.PathOf("ttyACM0")), fs::filesystem_error);
}

// ---- probes ---------------------------------------------------------------------------

constexpr std::uint8_t kWakeup = 0x0A;

// The arm's wakeup reply: code 0x0B and the 21-byte identity record.
std::vector<std::uint8_t> ArmReply(std::uint8_t model) {
    // The bytes 0x34, 0x12 are read back as device_id 0x1234 in AskTest, low byte first; the model
    // byte at offset 3 decides the result (4 gives 1, 3 gives 0), and the 16 filler bytes bring
    // the record after the code to 21.
    std::vector<std::uint8_t> reply = {0x0B, 0x34, 0x12, model, 2, 7};
    for (std::uint8_t i = 0; i < 16; ++i) reply.push_back(0xA0 + i);
    return reply;
}

// Descriptors of this process that are open on `path`.
int OpenDescriptorsOn(const std::string& path) {
    // Counts entries of /proc/self/fd whose link text equals path; a failed read yields an empty
    // path and counts nothing.
    int count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error) == path) ++count;
    }
    return count;
}

struct ProbeCase {
    const char* name;
    // Matches the signature of both ProbeMorvex3 and ProbeHandle, so one parameterized test serves
    // both.
    std::int32_t (*probe)(const char*);
    std::vector<std::uint8_t> reply;
    std::int32_t expected;
};

class ProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeTest, AnswersOnlyForTheSoughtDevice) {
    PtyPair pty;
    // The reply waits on the port; the probe finds it after its wakeup.
    ASSERT_TRUE(pty.Write(GetParam().reply));
    // Counted after the pty pair is open, so the pair's own descriptors are in both counts and
    // only the probe's leftovers would differ.
    const int before = OpenDescriptorsOn(pty.slave_path());
    EXPECT_EQ(GetParam().probe(pty.path()), GetParam().expected);
    // The probe wrote exactly one byte, the wakeup, and nothing else.
    EXPECT_EQ(pty.Drain(), std::vector<std::uint8_t>{kWakeup});
    EXPECT_EQ(OpenDescriptorsOn(pty.slave_path()), before);  // the probe closed its port
}

std::vector<std::uint8_t> HandleStatusReply() {
    // Code 0xDA, then 21 bytes whose last one counts the user data bytes, then those two bytes: 24
    // bytes in all.
    std::vector<std::uint8_t> reply = {0xDA};
    reply.resize(1 + 21, 0);
    reply.back() = 2;  // two bytes of user data follow
    reply.push_back(0x55);
    reply.push_back(0x66);
    return reply;
}

// A probe returns 1 only for its own device: a wrong model, a 0xDF reply, or an arm's 0x0B reply
// sent to the handle probe each give 0.
INSTANTIATE_TEST_SUITE_P(Replies, ProbeTest,
                         ::testing::Values(ProbeCase{"ArmModel4", ProbeMorvex3, ArmReply(4), 1},
                                           ProbeCase{"ArmModel3", ProbeMorvex3, ArmReply(3), 0},
                                           ProbeCase{"HandleInfo", ProbeHandle, {0xD0, 1, 0, 2, 3, 4, 5}, 1},
                                           ProbeCase{"HandleStatus", ProbeHandle, HandleStatusReply(), 1},
                                           ProbeCase{"HandleError", ProbeHandle, {0xDF, 1, 0, 9}, 0},
                                           // An arm's identity reply is no handle reply.
                                           ProbeCase{"ArmToHandleProbe", ProbeHandle, ArmReply(4), 0}),
                         [](const ::testing::TestParamInfo<ProbeCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(Probe, PortThatCannotBeOpenedAnswersNothingAndPrintsNothing) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The directory does not exist, so opening fails; both probes return 0 and write nothing to
    // either stream.
    EXPECT_EQ(ProbeMorvex3("/nonexistent-dir/ttyACM0"), 0);
    EXPECT_EQ(ProbeHandle("/nonexistent-dir/ttyUSB0"), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// ---- detection over a directory --------------------------------------------------------

TEST(Detect, ProbesOnlyThePortsOfItsKindsInListingOrder) {
    // Each pty is reached through a link named for one port kind, and each gets a handle info
    // reply so every probed port answers.
    PtyPair acm, usb, rfcomm;
    FakeDevDirectory dev;
    dev.Link("ttyACM0", acm.slave_path());
    dev.Link("ttyUSB0", usb.slave_path());
    dev.Link("rfcomm0", rfcomm.slave_path());
    for (const PtyPair* pty : {&acm, &usb, &rfcomm}) {
        ASSERT_TRUE(pty->Write({0xD0, 1, 0, 2, 3, 4, 5}));
    }
    std::vector<std::string> expected;
    for (const std::string& name : dev.ListingOrder()) {
        // The expected paths are the links' canonical targets, that is the pty slave paths, in
        // readdir order.
        expected.push_back(fs::canonical(dev.root() / name).string());
    }
    EXPECT_EQ(DetectHandles(dev.Dir()), expected);

    // This arm reply is queued after the handle probe has already read the info reply from the
    // same pty.
    ASSERT_TRUE(acm.Write(ArmReply(4)));
    EXPECT_EQ(DetectMorvex3s(dev.Dir()), std::vector<std::string>{acm.slave_path()});
    // The handle probes sent one wakeup each; the arm probe went to ttyACM only.
    EXPECT_EQ(acm.Drain(), (std::vector<std::uint8_t>{kWakeup, kWakeup}));
    EXPECT_EQ(usb.Drain(), std::vector<std::uint8_t>{kWakeup});
    EXPECT_EQ(rfcomm.Drain(), std::vector<std::uint8_t>{kWakeup});
}

}  // namespace

namespace {

namespace Discovery = Trevu::HardwareAPI::Discovery;

// What the probes ask, on a stream that is already open.
struct AskCase {
    const char* name;
    // Selects AskArm when true and AskHandle otherwise.
    bool arm;  // AskArm, else AskHandle
    std::vector<std::uint8_t> reply;
    bool answered;
    bool has_info;  // AskHandle: the reply was the info message
};

class AskTest : public testing::TestWithParam<AskCase> {};

// Both ask functions must write the single wakeup byte 0x0A to the stream, and on success both
// report device_id 0x1234 from the bytes 0x34, 0x12.
TEST_P(AskTest, AcceptsOnlyItsOwnDevice) {
    const AskCase& c = GetParam();
    FakeStream stream;
    stream.Queue(c.reply);
    if (c.arm) {
        Discovery::ArmProbe result;
        EXPECT_EQ(Discovery::AskArm(stream, 1.0f, false, result), c.answered);
        EXPECT_EQ(result.answered, c.answered);
        EXPECT_EQ(stream.written(), (std::vector<std::uint8_t>{0x0A}));
        if (c.answered) {
            EXPECT_EQ(result.info.device_id, 0x1234);
        }
    } else {
        Discovery::HandleProbe result;
        EXPECT_EQ(Discovery::AskHandle(stream, 1.0f, result), c.answered);
        EXPECT_EQ(result.answered, c.answered);
        EXPECT_EQ(result.has_info, c.has_info);
        EXPECT_EQ(stream.written(), (std::vector<std::uint8_t>{0x0A}));
        if (c.answered) {
            EXPECT_EQ(result.device_id, 0x1234);
        }
    }
}

// Same layout as ArmReply, but padded to 22 bytes with 0xA5 instead of counting filler.
std::vector<std::uint8_t> ArmWakeupReply(std::uint8_t model) {
    std::vector<std::uint8_t> reply{0x0B, 0x34, 0x12, model, 0x02, 0x07};
    reply.resize(22, 0xA5);
    return reply;
}

INSTANTIATE_TEST_SUITE_P(
    Discovery, AskTest,
    testing::Values(AskCase{"ArmModel4", true, ArmWakeupReply(4), true, false},
                    AskCase{"ArmOtherModel", true, ArmWakeupReply(3), false, false},
                    AskCase{"HandleInfo", false, {0xD0, 0x05, 0x00, 0x34, 0x12, 0x02, 0x07}, true, true},
                    AskCase{"HandleStatusMessage",
                            false,
                            {0xDA, 0x34, 0x12, 0x00, 0x05, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00,
                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                            true,
                            false},
                    AskCase{"HandleErrorResponse", false, {0xDF, 0x34, 0x12, 0x05}, false, false}),
    [](const testing::TestParamInfo<AskCase>& info) { return std::string(info.param.name); });

// ---- what the probes report ---------------------------------------------------------

std::vector<std::string> probe_lines;
// Joins source, port, message and formatted text with '|' so that one string comparison checks all
// four.
void KeepProbeLine(const Trevu::HardwareAPI::LogRecord& record) {
    probe_lines.push_back(std::string(record.source) + "|" + record.port + "|" + record.message + "|" +
                          record.text);
}

TEST(ProbeExceptions, PrintTheDocumentedLinesOrReachTheLogHandler) {
    using Trevu::HardwareAPI::LogProbeException;
    using Trevu::HardwareAPI::LogStream;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // With no handler set, kStdout output gains the "exception: " prefix while kStderr output is
    // the bare message.
    LogProbeException("/dev/ttyACM0", LogStream::kStdout, "arm broke");
    LogProbeException("/dev/ttyUSB0", LogStream::kStderr, "handle broke");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "exception: arm broke\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "handle broke\n");

    // probe_lines is shared global state, so it is emptied before the handler is installed.
    probe_lines.clear();
    // Once a handler is set, the record goes to it and nothing reaches stdout; the record's text
    // field carries the same prefixed line that would have been printed.
    Trevu::HardwareAPI::SetLogHandler(KeepProbeLine, false);
    testing::internal::CaptureStdout();
    LogProbeException("/dev/ttyACM0", LogStream::kStdout, "arm broke");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The handler is removed before the assertion so that later tests print to the streams again.
    Trevu::HardwareAPI::SetLogHandler(nullptr, false);
    EXPECT_EQ(probe_lines, (std::vector<std::string>{
                               "Library/src/Discovery|/dev/ttyACM0|arm broke|exception: arm broke"}));
}

}  // namespace
