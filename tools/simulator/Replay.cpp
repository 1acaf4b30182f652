// Reads the recorder's MCAP files: records in file order, chunks (zstd and lz4 where built in),
// and the CDR of PoseStamped and TwistStamped (header, then three float64).
#include "Replay.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#ifdef TREVU_HAVE_ZSTD
#include <zstd.h>
#endif
#ifdef TREVU_HAVE_LZ4
#include <lz4frame.h>
#endif

namespace Trevu {
namespace Simulator {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The most a chunk of a recording may hold uncompressed (a recorder closes
// its chunks at a few megabytes at most).
constexpr std::uint64_t kLargestChunk = 256ull << 20;

std::uint64_t Read(const std::uint8_t* at, int size) {
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}

double ReadDouble(const std::uint8_t* at) {
    const std::uint64_t bits = Read(at, 8);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

#ifdef TREVU_HAVE_LZ4
// One whole LZ4 frame into `records`, which has the chunk's uncompressed size.
bool Lz4Frame(const std::uint8_t* stored, std::size_t stored_size, Bytes& records) {
    LZ4F_dctx* context = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION))) return false;
    std::size_t read = 0, written = 0, hint = 1;
    while (hint != 0 && read < stored_size && written <= records.size()) {
        std::size_t in = stored_size - read, out = records.size() - written;
        hint = LZ4F_decompress(context, records.data() + written, &out, stored + read, &in, nullptr);
        if (LZ4F_isError(hint) || (in == 0 && out == 0)) break;
        read += in;
        written += out;
    }
    LZ4F_freeDecompressionContext(context);
    return hint == 0 && written == records.size();
}
#endif

struct Reader {
    std::map<std::uint16_t, std::string> topics;
    std::vector<HardwareAPI::Devices::Morvex3::Vector3> positions, velocities;

    // The three float64 after a CDR header (stamp, frame id) of `message`.
    static bool Vector(const std::uint8_t* data, std::size_t size,
                       HardwareAPI::Devices::Morvex3::Vector3& out) {
        if (size < 16) return false;
        std::size_t at = 16 + Read(data + 12, 4);
        at += (8 - (at - 4) % 8) % 8;  // aligned from the end of the 4-byte encapsulation
        if (at + 24 > size) return false;
        for (int i = 0; i < 3; ++i) out[i] = static_cast<float>(ReadDouble(data + at + 8 * i));
        return true;
    }

    // The records of the file, or of one chunk (`in_chunk`: chunks hold no
    // chunks, so a file that nests them is not followed down).
    void Records(const std::uint8_t* data, std::size_t size, bool in_chunk = false) {
        std::size_t at = 0;
        while (at + 9 <= size) {
            const std::uint8_t opcode = data[at];
            const std::uint64_t length = Read(data + at + 1, 8);
            if (length > size - at - 9) return;  // cut short
            const std::uint8_t* content = data + at + 9;
            if (opcode == 0x04 && length >= 8) {  // channel
                const std::uint64_t topic_size = Read(content + 4, 4);
                if (8 + topic_size <= length) {
                    topics[static_cast<std::uint16_t>(Read(content, 2))] =
                        std::string(reinterpret_cast<const char*>(content + 8), topic_size);
                }
            } else if (opcode == 0x05 && length >= 22) {  // message
                const std::string& topic = topics[static_cast<std::uint16_t>(Read(content, 2))];
                HardwareAPI::Devices::Morvex3::Vector3 vector{};
                if (topic == "/arm/pose" && Vector(content + 22, length - 22, vector))
                    positions.push_back(vector);
                if (topic == "/arm/twist" && Vector(content + 22, length - 22, vector))
                    velocities.push_back(vector);
            } else if (opcode == 0x06 && length >= 40 && !in_chunk) {  // chunk
                const std::uint64_t compression_size = Read(content + 28, 4);
                if (32 + compression_size + 8 > length) return;
                const std::string compression(reinterpret_cast<const char*>(content + 32), compression_size);
                const std::uint8_t* stored = content + 32 + compression_size + 8;
                const std::uint64_t stored_size = Read(content + 32 + compression_size, 8);
                if (stored_size > length - (32 + compression_size + 8)) return;
                // The size a chunk says it holds is allocated: a recorder's
                // chunks are far smaller than this, a damaged file's need not be.
                if (Read(content + 16, 8) > kLargestChunk) {
                    throw std::runtime_error("a chunk of the recording is larger than a recorder writes");
                }
                if (compression.empty()) {
                    Records(stored, stored_size, true);
#ifdef TREVU_HAVE_ZSTD
                } else if (compression == "zstd") {
                    Bytes records(Read(content + 16, 8));  // the uncompressed size
                    const std::size_t size =
                        ZSTD_decompress(records.data(), records.size(), stored, stored_size);
                    if (ZSTD_isError(size) || size != records.size()) {
                        throw std::runtime_error("a chunk of the recording does not decompress");
                    }
                    Records(records.data(), records.size(), true);
#endif
#ifdef TREVU_HAVE_LZ4
                } else if (compression == "lz4") {
                    Bytes records(Read(content + 16, 8));
                    if (!Lz4Frame(stored, stored_size, records)) {
                        throw std::runtime_error("a chunk of the recording does not decompress");
                    }
                    Records(records.data(), records.size(), true);
#endif
                } else {
                    throw std::runtime_error("the recording's chunks are compressed with " + compression +
                                             ", which this simulator cannot read");
                }
            } else if (opcode == 0x0F || opcode == 0x02) {  // data end, footer
                return;
            }
            at += 9 + length;
        }
    }
};

}  // namespace

std::vector<HardwareAPI::Devices::Morvex3::State> LoadReplay(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    const Bytes data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    static const std::uint8_t kMagic[8] = {0x89, 'M', 'C', 'A', 'P', 0x30, '\r', '\n'};
    if (data.size() < 8 || std::memcmp(data.data(), kMagic, 8) != 0) {
        throw std::runtime_error(path + " is not an MCAP file");
    }
    Reader reader;
    reader.Records(data.data() + 8, data.size() - 8);
    const std::size_t cycles = std::min(reader.positions.size(), reader.velocities.size());
    if (cycles == 0) throw std::runtime_error(path + " holds no recorded cycle (/arm/pose, /arm/twist)");
    std::vector<HardwareAPI::Devices::Morvex3::State> states(cycles);
    for (std::size_t i = 0; i < cycles; ++i) {
        states[i].position = reader.positions[i];
        states[i].velocity = reader.velocities[i];
    }
    return states;
}

}  // namespace Simulator
}  // namespace Trevu
