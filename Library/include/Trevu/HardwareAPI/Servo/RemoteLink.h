// RemoteLink: a small shared-memory file through which a servo loop and a
// bridge process (trevu bridge: TrevuHardwareAPI/bridge.py) swap arm states,
// without locks and without either side ever waiting for the other.
//
// Who touches what:
// - The loop thread alone writes the outgoing slot (its arm's state, every
//   cycle) and reads the incoming slot (the remote arm's latest state).
// - The bridge, another process, alone writes the incoming slot and reads
//   the outgoing one.
// A bridge may sleep until the outgoing slot changes: FUTEX_WAIT (shared,
// not FUTEX_PRIVATE) on the low 32 bits of its lock word, which the loop
// wakes after each write.
// Each slot has one writer, guarded by a sequence lock: the writer makes the
// lock word odd, writes the payload, then makes it even again; a reader
// copies the payload between two reads of the lock word and keeps the copy
// only when both were the same even value and the checksum matches. A reader
// that keeps losing the race gives up at once (the loop keeps its previous
// sample), so neither side ever waits.
//
// Layout (256 bytes, little-endian, every field 8 bytes and 8-aligned; the
// bridge reads and writes it with Python's mmap and struct):
//   offset  0  magic        8 bytes "TRVLINK1"
//   offset  8  version      u32, 1
//   offset 12  size         u32, 256 (the whole file)
//   offset 16  slot_size    u32, 96
//   offset 20  (zero up to offset 64)
//   offset 64  outgoing slot (loop -> bridge)
//   offset 160 incoming slot (bridge -> loop)
// Each slot, offsets from its start:
//    0  lock          u64  even when the payload is whole, odd while written
//    8  sequence      u64  the sample's number; 0: no sample yet
//   16  time          f64  the sender's CLOCK_MONOTONIC time of the sample (s)
//   24  position      3 x f64 (m)
//   48  velocity      3 x f64 (m/s)
//   72  receive_time  f64  incoming: this machine's CLOCK_MONOTONIC time when
//                          the bridge wrote the sample (s); outgoing: as time
//   80  energy_in     f64  the energy the sender's arm has put into its
//                          coupling so far (J), for the passivity layer
//   88  check         u64  words 8..80 XORed together and with kCheckSeed
// A Python writer stores the lock word with one aligned 8-byte store (a
// memoryview cast to "Q"); the checksum catches what a CPU with weaker store
// ordering than x86-64 might let a reader see half-written.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "Trevu/HardwareAPI/Servo/Effects.h"

namespace Trevu {
namespace HardwareAPI {
namespace Servo {

// One arm's state as it crosses the link.
struct RemoteSample {
    std::uint64_t sequence = 0;  // 0: none yet
    double time = 0.0;           // the sender's monotonic clock (s)
    Vector3 position{};
    Vector3 velocity{};
    double receive_time = 0.0;  // this machine's monotonic clock (s)
    double energy_in = 0.0;     // J
};

namespace RemoteLayout {
inline constexpr char kMagic[8] = {'T', 'R', 'V', 'L', 'I', 'N', 'K', '1'};
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kSize = 256;
inline constexpr std::size_t kSlotSize = 96;
inline constexpr std::size_t kOutgoingOffset = 64;
inline constexpr std::size_t kIncomingOffset = 160;
inline constexpr std::uint64_t kCheckSeed = 0x5452455655524C4BULL;  // "KLRUVERT"
inline constexpr std::size_t kPayloadWords = 10;                    // sequence .. energy_in
// The bytes whose write locks (OFD locks, past the file's end) claim the
// writer of each side: the loop's RemoteLink, then the bridge.
inline constexpr std::size_t kLoopClaimOffset = kSize;
inline constexpr std::size_t kBridgeClaimOffset = kSize + 1;
}  // namespace RemoteLayout

// The path of a link's file: a name without "/" lives in /dev/shm as
// "trevu-remote-<name>"; a name starting with "/" is a path used as it is.
// Throws std::invalid_argument for an empty name, or one with "/" inside
// that does not start with it, or characters other than letters, digits,
// ".", "_" and "-" in a plain name.
std::string RemoteLinkPath(const std::string& name);

// The file is there but another user could have planted or could change it:
// a symbolic link, not a regular file, owned by another user, or writable by
// group or others.
class RemoteLinkUnsafe : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Another RemoteLink, in this process or another one, has the link open.
class RemoteLinkBusy : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class RemoteLink {
public:
    // Opens the link's file, making it (and its header) when it does not
    // exist yet, so that the loop and the bridge may start in either order.
    // Throws std::runtime_error when the file cannot be made or mapped, or
    // holds something other than a link; RemoteLinkUnsafe when it is not
    // this user's own (see below); RemoteLinkBusy when another RemoteLink
    // has it open.
    //
    // Safety: the file is made with O_CREAT | O_EXCL | O_NOFOLLOW and mode
    // 0600; an existing one is opened with O_NOFOLLOW and used only when it
    // is a regular file of this process's effective user that neither group
    // nor others may write, exactly the layout's size. Whoever may write the
    // file drives the arm (the incoming slot) and whoever may read it sees
    // where the arm is (the outgoing slot). Only the owner (or root) can then
    // shrink the file, which would make the mapped pages fault (SIGBUS): a
    // process of the same user may kill this one in any case.
    //
    // One writer per link: the object holds an open file description with
    // a write lock (an OFD lock, just past the layout's end) for as long as
    // it lives, as a servo loop claims its arm's port. The bridge claims the
    // byte after it for the incoming slot.
    explicit RemoteLink(const std::string& name);
    ~RemoteLink();
    RemoteLink(const RemoteLink&) = delete;
    RemoteLink& operator=(const RemoteLink&) = delete;

    const std::string& path() const { return path_; }
    // True when this object made the file (rather than finding it).
    bool created() const { return created_; }
    // Removes the file's name (the mappings stay valid until unmapped).
    void Unlink();

    // Each slot has one writer: the loop writes outgoing, the bridge incoming.
    // Writing the outgoing slot wakes a bridge that sleeps until it changes
    // (a futex on the low half of its lock word), so that the bridge sends
    // each state as soon as it is written, without polling for it.
    void WriteOutgoing(const RemoteSample& sample) {
        Write(kOutgoing, sample);
        WakeOutgoingReader();
    }
    void WriteIncoming(const RemoteSample& sample) { Write(kIncoming, sample); }
    // False (and `sample` untouched) while the slot is being written, or
    // when what was read does not hold together.
    bool ReadOutgoing(RemoteSample& sample) const { return Read(kOutgoing, sample); }
    bool ReadIncoming(RemoteSample& sample) const { return Read(kIncoming, sample); }

    struct Slot {
        std::atomic<std::uint64_t> lock;
        std::atomic<std::uint64_t> words[RemoteLayout::kPayloadWords];
        std::atomic<std::uint64_t> check;
    };
    static_assert(sizeof(Slot) == RemoteLayout::kSlotSize, "a slot is 96 bytes");
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the slots are shared across processes");

private:
    enum Which { kOutgoing, kIncoming };
    Slot& SlotOf(Which which) const;
    void Write(Which which, const RemoteSample& sample);
    void WakeOutgoingReader();
    bool Read(Which which, RemoteSample& sample) const;

    std::string path_;
    bool created_ = false;
    void* map_ = nullptr;
    int fd_ = -1;  // holds the writer's claim
};

// The sample's payload words and back, as the slot holds them (also the
// checksum), for the tests and anyone who packs samples elsewhere.
void EncodeRemoteSample(const RemoteSample& sample, std::uint64_t (&words)[RemoteLayout::kPayloadWords]);
RemoteSample DecodeRemoteSample(const std::uint64_t (&words)[RemoteLayout::kPayloadWords]);
std::uint64_t RemoteChecksum(const std::uint64_t (&words)[RemoteLayout::kPayloadWords]);

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
