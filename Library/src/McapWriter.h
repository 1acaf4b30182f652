// McapWriter: writes an MCAP file (the public container format of mcap.dev,
// major version 0): chunked messages with a message index per channel, and a
// summary (schemas, channels, statistics, metadata and chunk indexes, summary
// offsets) so that a reader seeks at once. Chunks are stored as they are or,
// where the build has them, compressed with zstd or lz4.
//
// Crash safety: schemas, channels and metadata go to the file as they are
// added, and each chunk goes out whole with its message indexes when it is
// closed, so a file cut short (a killed process) reads up to its last closed
// chunk. The caller closes chunks as often as it wants that to hold.
//
// A caller with little time at once (the recorder, in a loop's spare time)
// seals a chunk instead and writes it out with Flush, a slice at a time: a
// seal copies nothing and checksums nothing (the chunk's CRC grows with each
// message), and no write to the file is longer than the slice asked for. A
// compressed chunk is compressed as it fills, with Compress, a piece at a time.
//
// One thread at a time; nothing here is real-time (it allocates and writes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Trevu {
namespace HardwareAPI {
namespace Servo {
namespace Mcap {

// CRC-32 (the zlib one: reflected, polynomial 0xEDB88320), continued from `crc`.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0);

enum Opcode : std::uint8_t {
    kHeader = 0x01,
    kFooter = 0x02,
    kSchema = 0x03,
    kChannel = 0x04,
    kMessage = 0x05,
    kChunk = 0x06,
    kMessageIndex = 0x07,
    kChunkIndex = 0x08,
    kStatistics = 0x0B,
    kMetadata = 0x0C,
    kMetadataIndex = 0x0D,
    kSummaryOffset = 0x0E,
    kDataEnd = 0x0F,
};

inline constexpr std::uint8_t kMagic[8] = {0x89, 'M', 'C', 'A', 'P', 0x30, '\r', '\n'};

using StringMap = std::map<std::string, std::string>;

// Appends MCAP's primitive fields (little-endian) to a byte buffer.
class RecordBuffer {
public:
    std::vector<std::uint8_t> bytes;

    void U8(std::uint8_t value) { bytes.push_back(value); }
    void U16(std::uint16_t value);
    void U32(std::uint32_t value);
    void U64(std::uint64_t value);
    void String(const std::string& value);  // u32 length, then the bytes
    void Bytes(const std::uint8_t* data, std::size_t size) { bytes.insert(bytes.end(), data, data + size); }
    void Map(const StringMap& map);  // u32 byte length, then key-value strings

    // A record: opcode, u64 length (patched by EndRecord), content.
    std::size_t BeginRecord(std::uint8_t opcode);
    void EndRecord(std::size_t begun);
};

class Writer {
public:
    struct Options {
        std::string profile = "ros2";
        std::string library;
        // A chunk is closed before a message once its records reach this size.
        std::size_t chunk_size = 4u << 20;
        // How chunks are stored: "" (as they are), "zstd" or "lz4" (where Supports it).
        std::string compression;
    };

    Writer();
    ~Writer();  // closes the file, finished or not
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Creates `path` (replacing a file there) and writes the magic and
    // header. std::runtime_error, with the system's reason, on failure; so
    // does every call below when a write fails.
    void Open(const std::string& path, const Options& options);
    bool IsOpen() const { return fd_ >= 0; }
    // True for "" and for the compressions this build has.
    static bool Supports(const std::string& compression);

    std::uint16_t AddSchema(const std::string& name, const std::string& encoding, const std::string& data);
    std::uint16_t AddChannel(std::uint16_t schema_id, const std::string& topic,
                             const std::string& message_encoding, const StringMap& metadata = {});
    void AddMetadata(const std::string& name, const StringMap& metadata);

    // One message into the open chunk (the chunk is closed first when full).
    void Write(std::uint16_t channel_id, std::uint32_t sequence, std::uint64_t log_time,
               std::uint64_t publish_time, const std::uint8_t* data, std::size_t size);
    // Writes the open chunk and its message indexes to the file; nothing when empty.
    void CloseChunk();
    // Closes the open chunk without writing it: its record and message
    // indexes wait for Flush (or for the next call that writes to the file,
    // which writes them first). A chunk still waiting is written out whole
    // first. Nothing when empty.
    void SealChunk();
    // Writes up to `max_bytes` of what waits; true when nothing is left.
    bool Flush(std::size_t max_bytes);
    // Bytes waiting for Flush.
    std::size_t Pending() const;
    // Compresses up to `max_bytes` more of the open chunk's records: a
    // compressed chunk's work done ahead of its seal, a piece at a time (the
    // seal compresses what is left). True when nothing is left; always true
    // for chunks stored as they are.
    bool Compress(std::size_t max_bytes);
    // The open chunk's bytes not compressed yet (0 for chunks stored as they are).
    std::size_t Uncompressed() const;
    // Closes the chunk, writes the summary and footer, and closes the file.
    void Finish();

    std::uint64_t messages() const { return message_count_; }
    std::uint64_t chunks() const { return chunk_indexes_.size(); }
    std::uint64_t bytes_written() const { return written_; }
    bool ChunkEmpty() const { return chunk_.bytes.empty(); }
    std::size_t ChunkBytes() const { return chunk_.bytes.size(); }

private:
    struct Schema {
        std::uint16_t id;
        std::string name, encoding, data;
    };
    struct Channel {
        std::uint16_t id, schema_id;
        std::string topic, message_encoding;
        StringMap metadata;
    };
    struct ChunkIndex {
        std::uint64_t start_time, end_time, offset, length;
        std::vector<std::pair<std::uint16_t, std::uint64_t>> message_index_offsets;
        std::uint64_t message_index_length, compressed_size, uncompressed_size;
    };
    struct MetadataIndex {
        std::uint64_t offset, length;
        std::string name;
    };

    struct Compressor;  // the chunk compression's stream
    void EndCompression();
    // Writes what waits, then `data`.
    void WriteOut(const std::uint8_t* data, std::size_t size);
    void Put(const std::uint8_t* data, std::size_t size);
    void WriteSchema(RecordBuffer& out, const Schema& schema) const;
    void WriteChannel(RecordBuffer& out, const Channel& channel) const;

    int fd_ = -1;
    Options options_;
    std::uint64_t offset_ = 0;   // bytes in the file so far, and waiting for it
    std::uint64_t written_ = 0;  // bytes in the file so far
    std::vector<Schema> schemas_;
    std::vector<Channel> channels_;
    std::vector<MetadataIndex> metadata_indexes_;
    std::vector<ChunkIndex> chunk_indexes_;

    // The open chunk: its records, and per channel (by id) the log time and
    // offset of each of its messages.
    RecordBuffer chunk_;
    std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> chunk_messages_;
    std::uint64_t chunk_start_time_ = 0, chunk_end_time_ = 0;
    std::uint32_t chunk_crc_ = 0;  // of its records so far
    // A compressed chunk's stream: how much of the open chunk's records it
    // took, and what it made of them so far.
    std::unique_ptr<Compressor> compressor_;
    std::size_t compressed_from_ = 0;
    std::vector<std::uint8_t> compressing_;

    // A sealed chunk on its way to the file: its record's fields, its records
    // (the open chunk's buffer, swapped out whole) or their compression, its
    // message indexes; `pending_` what of each is still to write, in order.
    RecordBuffer head_;
    std::vector<std::uint8_t> sealed_;
    std::vector<std::uint8_t> compressed_;
    RecordBuffer tail_;
    std::array<std::pair<const std::uint8_t*, std::size_t>, 3> pending_{};

    std::uint64_t message_count_ = 0;
    std::uint64_t start_time_ = 0, end_time_ = 0;
    std::vector<std::uint64_t> channel_counts_;
};

}  // namespace Mcap
}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
