// The MCAP writer: record layout, chunks with their message indexes, and the
// summary. Each record lays its fields out as the MCAP format defines them, in order.
// Chunks are stored as they are, or compressed with zstd or lz4 (its frame
// format, as MCAP defines "lz4") where they are built in.
#include "McapWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "Trevu/HardwareAPI/Wire.h"

#ifdef TREVU_HAVE_ZSTD
#include <zstd.h>
#endif
#ifdef TREVU_HAVE_LZ4
#include <lz4frame.h>
#endif

namespace Trevu {
namespace HardwareAPI {
namespace Servo {
namespace Mcap {

namespace {

// The CRC-32 tables for eight bytes at a time ("slicing by 8"): tables[0] is
// the classic one (reflected, polynomial 0xEDB88320), tables[k] moves a byte
// on by k more bytes of zeros. About five times as fast as a byte at a time,
// which matters to the writer: it checksums every record it adds to a chunk.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

// Builds the eight lookup tables. tables[0][i] is byte i run through eight rounds of shift-and-xor
// with the reflected polynomial. tables[k][i] is tables[k−1][i] advanced by one more zero byte.
CrcTables MakeCrcTables() {
    CrcTables tables{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
        tables[0][i] = value;
    }
    for (std::size_t k = 1; k < tables.size(); ++k) {
        for (std::size_t i = 0; i < 256; ++i) {
            tables[k][i] = (tables[k - 1][i] >> 8) ^ tables[0][tables[k - 1][i] & 0xFF];
        }
    }
    return tables;
}

// Reads little-endian whatever the host byte order, which matches how the reflected CRC takes its
// bytes.
std::uint32_t LoadLe32(const std::uint8_t* data) {
    return static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
           static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
}

// Reads errno, so it must be called before anything else can change it.
std::runtime_error WriteError(const char* what) {
    return std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

// `crc` is the result of an earlier call, or 0 to start. It is inverted on the way in and out, so
// chained calls continue one checksum: Crc32(b, n, Crc32(a, m, 0)) equals the CRC of a followed by
// b. Write relies on this to checksum a chunk one record at a time.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
    static const CrcTables tables = MakeCrcTables();
    crc = ~crc;
    // Eight bytes per step: the first four are xored with the running CRC, then all eight index
    // the tables, each table supplying that byte's effect shifted on to the end of the block.
    for (; size >= 8; data += 8, size -= 8) {
        const std::uint32_t one = LoadLe32(data) ^ crc;
        const std::uint32_t two = LoadLe32(data + 4);
        crc = tables[7][one & 0xFF] ^ tables[6][(one >> 8) & 0xFF] ^ tables[5][(one >> 16) & 0xFF] ^
              tables[4][one >> 24] ^ tables[3][two & 0xFF] ^ tables[2][(two >> 8) & 0xFF] ^
              tables[1][(two >> 16) & 0xFF] ^ tables[0][two >> 24];
    }
    // The remaining 0 to 7 bytes, one at a time with the classic table.
    for (; size > 0; ++data, --size) crc = tables[0][(crc ^ *data) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// --- Fields ------------------------------------------------------------------

void RecordBuffer::U16(std::uint16_t value) {
    // Grows the buffer first, then writes the value in place at the new end.
    bytes.resize(bytes.size() + 2);
    Wire::WriteU16(bytes.data() + bytes.size() - 2, value);
}

void RecordBuffer::U32(std::uint32_t value) {
    bytes.resize(bytes.size() + 4);
    Wire::WriteU32(bytes.data() + bytes.size() - 4, value);
}

void RecordBuffer::U64(std::uint64_t value) {
    bytes.resize(bytes.size() + 8);
    Wire::WriteU64(bytes.data() + bytes.size() - 8, value);
}

// A u32 byte count, then the bytes with no terminator.
void RecordBuffer::String(const std::string& value) {
    U32(static_cast<std::uint32_t>(value.size()));
    Bytes(reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
}

// The map's u32 length is a placeholder patched afterwards with the byte count of the entries,
// excluding the length field itself. Example: {"a": "b"} gives 4 + 1 + 4 + 1 = 10.
void RecordBuffer::Map(const StringMap& map) {
    const std::size_t length_at = bytes.size();
    U32(0);
    for (const auto& [key, value] : map) {
        String(key);
        String(value);
    }
    Wire::WriteU32(bytes.data() + length_at, static_cast<std::uint32_t>(bytes.size() - length_at - 4));
}

// Writes the opcode and a zero u64 length, and returns where that length sits for EndRecord to
// patch.
std::size_t RecordBuffer::BeginRecord(std::uint8_t opcode) {
    U8(opcode);
    const std::size_t begun = bytes.size();
    U64(0);
    return begun;
}

// The length counts only the bytes after the length field. Example: a record holding one U16 gets
// length 2.
void RecordBuffer::EndRecord(std::size_t begun) {
    Wire::WriteU64(bytes.data() + begun, bytes.size() - begun - 8);
}

// --- Compression -------------------------------------------------------------

// One frame a chunk, made a piece at a time: zstd (level 1) ends a block with
// each piece, lz4 compresses each piece as it comes (autoflush, 64 KB blocks).
// Neither frame states its content size, which the chunk record gives.
struct Writer::Compressor {
#ifdef TREVU_HAVE_ZSTD
    ZSTD_CCtx* zstd = nullptr;
#endif
#ifdef TREVU_HAVE_LZ4
    LZ4F_cctx* lz4 = nullptr;
    LZ4F_preferences_t preferences{};
    bool begun = false;  // the frame's header is out
#endif
    // A name that is neither "zstd" nor "lz4", or one not built in, leaves both contexts null, and
    // Add then appends nothing. Open only builds a Compressor for a name that Supports accepts.
    explicit Compressor(const std::string& compression) {
#ifdef TREVU_HAVE_ZSTD
        if (compression == "zstd") {
            zstd = ZSTD_createCCtx();
            if (zstd == nullptr) throw std::bad_alloc();
            ZSTD_CCtx_setParameter(zstd, ZSTD_c_compressionLevel, 1);
        }
#endif
#ifdef TREVU_HAVE_LZ4
        if (compression == "lz4") {
            // A failure to create the context is reported as std::bad_alloc.
            if (LZ4F_isError(LZ4F_createCompressionContext(&lz4, LZ4F_VERSION))) throw std::bad_alloc();
            preferences.autoFlush = 1;
            preferences.frameInfo.blockSizeID = LZ4F_max64KB;
        }
#endif
        (void)compression;
    }
    ~Compressor() {
#ifdef TREVU_HAVE_ZSTD
        ZSTD_freeCCtx(zstd);
#endif
#ifdef TREVU_HAVE_LZ4
        LZ4F_freeCompressionContext(lz4);
#endif
    }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Appends the compression of `size` bytes to `out`; `end` ends the frame.
    void Add(const std::uint8_t* data, std::size_t size, bool end, std::vector<std::uint8_t>& out) {
#ifdef TREVU_HAVE_ZSTD
        // Reserves the compression bound plus 64 bytes, then repeats compressStream2 until it
        // reports nothing left to flush, growing the room by at least 4096 bytes each time.
        if (zstd != nullptr) {
            std::size_t at = out.size();
            out.resize(at + ZSTD_compressBound(size) + 64);
            ZSTD_inBuffer in{data, size, 0};
            for (;;) {
                ZSTD_outBuffer sink{out.data(), out.size(), at};
                const std::size_t left =
                    ZSTD_compressStream2(zstd, &sink, &in, end ? ZSTD_e_end : ZSTD_e_flush);
                if (ZSTD_isError(left))
                    throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(left));
                at = sink.pos;
                if (left == 0) break;
                out.resize(out.size() + std::max<std::size_t>(left, 4096));
            }
            // Trims to the bytes actually produced.
            out.resize(at);
        }
#endif
#ifdef TREVU_HAVE_LZ4
        if (lz4 != nullptr) {
            std::size_t at = out.size();
            // The frame header goes out once per frame, before its first piece.
            if (!begun) {
                out.resize(at + LZ4F_HEADER_SIZE_MAX);
                const std::size_t written =
                    LZ4F_compressBegin(lz4, out.data() + at, LZ4F_HEADER_SIZE_MAX, &preferences);
                if (LZ4F_isError(written))
                    throw std::runtime_error(std::string("lz4: ") + LZ4F_getErrorName(written));
                at += written;
                begun = true;
            }
            const std::size_t bound = LZ4F_compressBound(size, &preferences);
            out.resize(at + bound);
            std::size_t written =
                size > 0 ? LZ4F_compressUpdate(lz4, out.data() + at, bound, data, size, nullptr) : 0;
            if (LZ4F_isError(written))
                throw std::runtime_error(std::string("lz4: ") + LZ4F_getErrorName(written));
            at += written;
            if (end) {
                written = LZ4F_compressEnd(lz4, out.data() + at, out.size() - at, nullptr);
                if (LZ4F_isError(written))
                    throw std::runtime_error(std::string("lz4: ") + LZ4F_getErrorName(written));
                at += written;
                // The next Add after an end starts a new frame, one for each chunk.
                begun = false;
            }
            out.resize(at);
        }
#endif
        (void)data, (void)size, (void)end, (void)out;
    }
};

// Bytes of the open chunk not yet fed to the compressor; 0 without compression.
std::size_t Writer::Uncompressed() const { return compressor_ ? chunk_.bytes.size() - compressed_from_ : 0; }

// Feeds at most max_bytes more of the open chunk to the compressor, so a caller can spread the
// work over spare time. Returns true once every byte so far is fed, and always true without
// compression.
bool Writer::Compress(std::size_t max_bytes) {
    if (!compressor_) return true;
    const std::size_t size = std::min(max_bytes, chunk_.bytes.size() - compressed_from_);
    if (size > 0) compressor_->Add(chunk_.bytes.data() + compressed_from_, size, false, compressing_);
    compressed_from_ += size;
    return compressed_from_ == chunk_.bytes.size();
}

// Feeds the rest and ends the frame. compressed_from_ goes back to 0 because SealChunk empties
// chunk_ right after this.
void Writer::EndCompression() {
    const std::size_t size = chunk_.bytes.size() - compressed_from_;
    compressor_->Add(chunk_.bytes.data() + compressed_from_, size, true, compressing_);
    compressed_from_ = 0;
}

// --- The file ----------------------------------------------------------------

Writer::Writer() = default;

// Only closes the descriptor: without Finish, pending pieces and the summary are never written.
Writer::~Writer() {
    if (fd_ >= 0) ::close(fd_);
}

// An empty name means uncompressed chunks, which are supported in every build.
bool Writer::Supports(const std::string& compression) {
#ifdef TREVU_HAVE_ZSTD
    if (compression == "zstd") return true;
#endif
#ifdef TREVU_HAVE_LZ4
    if (compression == "lz4") return true;
#endif
    return compression.empty();
}

// Throws when already open or when the compression is not built in. The file is created or
// truncated, and the offset and byte counters restart at 0.
void Writer::Open(const std::string& path, const Options& options) {
    if (fd_ >= 0) throw std::logic_error("the MCAP writer is open already");
    if (!Supports(options.compression)) throw std::invalid_argument("no such chunk compression here");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    fd_ = fd;
    options_ = options;
    offset_ = 0;
    written_ = 0;
    compressor_.reset();
    compressed_from_ = 0;
    if (!options.compression.empty()) compressor_ = std::make_unique<Compressor>(options.compression);
    // The two buffers a chunk's records take turns in (and the two of their
    // compression), touched now: a writer working in a loop's spare time
    // meets no page faults later.
    auto touch = [&](std::vector<std::uint8_t>& buffer) {
        // resize writes every byte up to the chunk size plus 4096, and clear keeps that capacity.
        // Example: a 1 MiB chunk_size leaves each buffer's first 1 MiB + 4 KiB already touched.
        buffer.resize(options.chunk_size + 4096);
        buffer.clear();
    };
    touch(chunk_.bytes);
    touch(sealed_);
    if (compressor_) {
        touch(compressing_);
        touch(compressed_);
    }
    // The file opens with the magic bytes and a header record holding the profile and library
    // strings.
    RecordBuffer start;
    start.Bytes(kMagic, sizeof kMagic);
    const std::size_t header = start.BeginRecord(kHeader);
    start.String(options.profile);
    start.String(options.library);
    start.EndRecord(header);
    WriteOut(start.bytes.data(), start.bytes.size());
}

// Loops until every byte is out, continuing after short writes and retrying on EINTR. written_
// counts bytes actually handed to the file.
void Writer::Put(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd_, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw WriteError("cannot write the recording");
        }
        data += written;
        size -= static_cast<std::size_t>(written);
        written_ += static_cast<std::uint64_t>(written);
    }
}

// Pending chunk pieces go out first, so bytes reach the file in the order offset_ assumes. offset_
// already includes those pieces, counted when SealChunk queued them, so only `size` is added here.
void Writer::WriteOut(const std::uint8_t* data, std::size_t size) {
    Flush(Pending());
    Put(data, size);
    offset_ += size;
}

std::size_t Writer::Pending() const {
    std::size_t size = 0;
    for (const auto& piece : pending_) size += piece.second;
    return size;
}

// Writes at most max_bytes of the queued pieces in order, moving each piece's pointer and size
// past what went out, and returns true when nothing is left. The pieces point into head_, tail_
// and sealed_ or compressed_, so those buffers must not change until flushed; this is why
// SealChunk and WriteOut flush first.
bool Writer::Flush(std::size_t max_bytes) {
    for (auto& [data, size] : pending_) {
        if (max_bytes == 0) break;
        const std::size_t slice = std::min(size, max_bytes);
        Put(data, slice);
        data += slice;
        size -= slice;
        max_bytes -= slice;
    }
    return Pending() == 0;
}

void Writer::WriteSchema(RecordBuffer& out, const Schema& schema) const {
    const std::size_t record = out.BeginRecord(kSchema);
    out.U16(schema.id);
    out.String(schema.name);
    out.String(schema.encoding);
    out.String(schema.data);  // u32 length and bytes, as a string's
    out.EndRecord(record);
}

void Writer::WriteChannel(RecordBuffer& out, const Channel& channel) const {
    const std::size_t record = out.BeginRecord(kChannel);
    out.U16(channel.id);
    out.U16(channel.schema_id);
    out.String(channel.topic);
    out.String(channel.message_encoding);
    out.Map(channel.metadata);
    out.EndRecord(record);
}

// Each schema is written at once into the data section, and Finish writes it again in the summary.
std::uint16_t Writer::AddSchema(const std::string& name, const std::string& encoding,
                                const std::string& data) {
    // Schema id 0 means "no schema": ids start at 1.
    schemas_.push_back(Schema{static_cast<std::uint16_t>(schemas_.size() + 1), name, encoding, data});
    RecordBuffer out;
    WriteSchema(out, schemas_.back());
    WriteOut(out.bytes.data(), out.bytes.size());
    return schemas_.back().id;
}

std::uint16_t Writer::AddChannel(std::uint16_t schema_id, const std::string& topic,
                                 const std::string& message_encoding, const StringMap& metadata) {
    // Channel ids count from 0 and index chunk_messages_ and channel_counts_, so the three vectors
    // always grow together.
    channels_.push_back(
        Channel{static_cast<std::uint16_t>(channels_.size()), schema_id, topic, message_encoding, metadata});
    chunk_messages_.emplace_back();
    channel_counts_.push_back(0);
    RecordBuffer out;
    WriteChannel(out, channels_.back());
    WriteOut(out.bytes.data(), out.bytes.size());
    return channels_.back().id;
}

void Writer::AddMetadata(const std::string& name, const StringMap& metadata) {
    RecordBuffer out;
    const std::size_t record = out.BeginRecord(kMetadata);
    out.String(name);
    out.Map(metadata);
    out.EndRecord(record);
    // offset_ here is where this record will begin in the file, because pending pieces are already
    // counted in it.
    metadata_indexes_.push_back(MetadataIndex{offset_, out.bytes.size(), name});
    WriteOut(out.bytes.data(), out.bytes.size());
}

void Writer::Write(std::uint16_t channel_id, std::uint32_t sequence, std::uint64_t log_time,
                   std::uint64_t publish_time, const std::uint8_t* data, std::size_t size) {
    if (channel_id >= channels_.size()) throw std::invalid_argument("no such MCAP channel");
    // A chunk is closed only once it has reached chunk_size, before the next message goes in, so a
    // chunk can pass chunk_size by its last message.
    if (chunk_.bytes.size() >= options_.chunk_size) CloseChunk();
    // The first message of a chunk sets both ends of its time range.
    if (chunk_.bytes.empty()) {
        chunk_start_time_ = log_time;
        chunk_end_time_ = log_time;
    }
    if (log_time < chunk_start_time_) chunk_start_time_ = log_time;
    if (log_time > chunk_end_time_) chunk_end_time_ = log_time;
    const std::size_t at = chunk_.bytes.size();
    if (at == 0) chunk_crc_ = 0;
    // The message's offset within the chunk's uncompressed records, which is what its message
    // index entry records.
    chunk_messages_[channel_id].emplace_back(log_time, at);
    const std::size_t record = chunk_.BeginRecord(kMessage);
    chunk_.U16(channel_id);
    chunk_.U32(sequence);
    chunk_.U64(log_time);
    chunk_.U64(publish_time);
    chunk_.Bytes(data, size);
    chunk_.EndRecord(record);
    // Chains the CRC over the uncompressed records only, one message at a time.
    chunk_crc_ = Crc32(chunk_.bytes.data() + at, chunk_.bytes.size() - at, chunk_crc_);

    // The file-wide time range, kept for the statistics record.
    if (message_count_ == 0 || log_time < start_time_) start_time_ = log_time;
    if (message_count_ == 0 || log_time > end_time_) end_time_ = log_time;
    ++message_count_;
    ++channel_counts_[channel_id];
}

// Seals the chunk and writes all of it at once. SealChunk alone leaves the pieces queued, for
// Flush to write in smaller parts.
void Writer::CloseChunk() {
    SealChunk();
    Flush(Pending());
}

void Writer::SealChunk() {
    // An empty chunk produces no chunk record and no message indexes.
    if (chunk_.bytes.empty()) return;
    // The previous chunk's pieces point into sealed_ and compressed_, so they must be out before
    // the swaps below reuse those buffers.
    Flush(Pending());
    if (compressor_) EndCompression();
    // sealed_ takes the records, and chunk_ gets the old sealed_ buffer with its capacity.
    std::swap(chunk_.bytes, sealed_);
    chunk_.bytes.clear();
    const std::uint8_t* records = sealed_.data();
    std::size_t stored = sealed_.size();
    if (compressor_) {
        std::swap(compressing_, compressed_);
        compressing_.clear();
        records = compressed_.data();
        stored = compressed_.size();
    }
    // The chunk record: its fields, then its records (written from where they are).
    const std::uint64_t chunk_offset = offset_;
    head_.bytes.clear();
    head_.U8(kChunk);
    // Start time, end time and uncompressed size (8 bytes each), CRC 4, compression string 4 plus
    // its length, records length 8. Example: "zstd" gives 44, and the record length is 44 plus the
    // stored bytes.
    const std::size_t fields = 8 + 8 + 8 + 4 + 4 + options_.compression.size() + 8;
    head_.U64(fields + stored);
    head_.U64(chunk_start_time_);
    head_.U64(chunk_end_time_);
    head_.U64(sealed_.size());
    head_.U32(chunk_crc_);  // of the records as they are
    head_.String(options_.compression);
    head_.U64(stored);
    // The whole record, including the opcode and u64 length: 1 + 8 + fields + stored.
    const std::uint64_t chunk_length = head_.bytes.size() + stored;

    // The message indexes, laid out at once: 16 bytes a message.
    ChunkIndex index{chunk_start_time_, chunk_end_time_, chunk_offset, chunk_length, {}, 0, stored,
                     sealed_.size()};
    tail_.bytes.clear();
    // One message index record per channel that has messages in this chunk, in channel order,
    // placed right after the chunk. Example: a chunk at 100 with length 500 puts the first index
    // at 600; with 3 messages it is 1 + 8 + 2 + 4 + 48 = 63 bytes, so the next one starts at 663.
    for (std::size_t channel = 0; channel < chunk_messages_.size(); ++channel) {
        auto& messages = chunk_messages_[channel];
        if (messages.empty()) continue;
        index.message_index_offsets.emplace_back(static_cast<std::uint16_t>(channel),
                                                 chunk_offset + chunk_length + tail_.bytes.size());
        const std::size_t entry = tail_.BeginRecord(kMessageIndex);
        tail_.U16(static_cast<std::uint16_t>(channel));
        tail_.U32(static_cast<std::uint32_t>(messages.size() * 16));
        std::size_t at = tail_.bytes.size();
        tail_.bytes.resize(at + messages.size() * 16);
        for (const auto& [time, offset] : messages) {
            Wire::WriteU64(tail_.bytes.data() + at, time);
            Wire::WriteU64(tail_.bytes.data() + at + 8, offset);
            at += 16;
        }
        tail_.EndRecord(entry);
        messages.clear();
    }
    index.message_index_length = tail_.bytes.size();
    // Head, records and indexes are queued for Flush, and offset_ moves past them now as though
    // they were already written.
    pending_ = {{{head_.bytes.data(), head_.bytes.size()},
                 {records, stored},
                 {tail_.bytes.data(), tail_.bytes.size()}}};
    offset_ += chunk_length + tail_.bytes.size();
    chunk_indexes_.push_back(std::move(index));
}

// Does nothing when not open. Otherwise closes the last chunk, then writes the data end record,
// the summary groups, a summary offset for each group, the footer and the closing magic in one
// write.
void Writer::Finish() {
    if (fd_ < 0) return;
    CloseChunk();
    RecordBuffer out;
    const std::size_t data_end = out.BeginRecord(kDataEnd);
    out.U32(0);  // no CRC of the data section (allowed: 0 means none)
    out.EndRecord(data_end);

    // offset_ is where `out` will begin in the file, so the summary begins right after the data
    // end record.
    const std::uint64_t summary_start = offset_ + out.bytes.size();
    std::vector<std::array<std::uint64_t, 3>> groups;  // opcode, start, length
    // Records where each group starts in the file and how long it is. A group that wrote nothing,
    // such as no metadata, gets no summary offset.
    auto group = [&](std::uint8_t opcode, auto&& write) {
        const std::uint64_t start = offset_ + out.bytes.size();
        write();
        const std::uint64_t length = offset_ + out.bytes.size() - start;
        if (length > 0) groups.push_back({opcode, start, length});
    };
    group(kSchema, [&] {
        for (const Schema& schema : schemas_) WriteSchema(out, schema);
    });
    group(kChannel, [&] {
        for (const Channel& channel : channels_) WriteChannel(out, channel);
    });
    group(kStatistics, [&] {
        const std::size_t record = out.BeginRecord(kStatistics);
        out.U64(message_count_);
        out.U16(static_cast<std::uint16_t>(schemas_.size()));
        out.U32(static_cast<std::uint32_t>(channels_.size()));
        out.U32(0);  // attachments
        out.U32(static_cast<std::uint32_t>(metadata_indexes_.size()));
        out.U32(static_cast<std::uint32_t>(chunk_indexes_.size()));
        out.U64(start_time_);
        out.U64(end_time_);
        const std::size_t counts_at = out.bytes.size();
        out.U32(0);
        // Per-channel message counts: a u32 byte length, then a u16 id and a u64 count for each
        // channel, 10 bytes per channel.
        for (std::size_t channel = 0; channel < channel_counts_.size(); ++channel) {
            out.U16(static_cast<std::uint16_t>(channel));
            out.U64(channel_counts_[channel]);
        }
        Wire::WriteU32(out.bytes.data() + counts_at,
                       static_cast<std::uint32_t>(out.bytes.size() - counts_at - 4));
        out.EndRecord(record);
    });
    group(kMetadataIndex, [&] {
        for (const MetadataIndex& index : metadata_indexes_) {
            const std::size_t record = out.BeginRecord(kMetadataIndex);
            out.U64(index.offset);
            out.U64(index.length);
            out.String(index.name);
            out.EndRecord(record);
        }
    });
    group(kChunkIndex, [&] {
        for (const ChunkIndex& index : chunk_indexes_) {
            const std::size_t record = out.BeginRecord(kChunkIndex);
            out.U64(index.start_time);
            out.U64(index.end_time);
            out.U64(index.offset);
            out.U64(index.length);
            // The byte length of the message index offsets: a u16 channel and a u64 offset, 10
            // bytes per entry.
            out.U32(static_cast<std::uint32_t>(index.message_index_offsets.size() * 10));
            for (const auto& [channel, offset] : index.message_index_offsets) {
                out.U16(channel);
                out.U64(offset);
            }
            out.U64(index.message_index_length);
            out.String(options_.compression);
            out.U64(index.compressed_size);
            out.U64(index.uncompressed_size);
            out.EndRecord(record);
        }
    });

    const std::uint64_t summary_offset_start = offset_ + out.bytes.size();
    for (const auto& [opcode, start, length] : groups) {
        const std::size_t record = out.BeginRecord(kSummaryOffset);
        out.U8(static_cast<std::uint8_t>(opcode));
        out.U64(start);
        out.U64(length);
        out.EndRecord(record);
    }

    const std::size_t footer = out.BeginRecord(kFooter);
    out.U64(summary_start);
    out.U64(summary_offset_start);
    // The summary's CRC covers the summary, the summary offsets and the
    // footer up to this field.
    const std::size_t summary_at = static_cast<std::size_t>(summary_start - offset_);
    out.U32(Crc32(out.bytes.data() + summary_at, out.bytes.size() - summary_at));
    out.EndRecord(footer);
    out.Bytes(kMagic, sizeof kMagic);
    WriteOut(out.bytes.data(), out.bytes.size());

    // fd_ becomes -1 before close, so the destructor never closes the descriptor a second time,
    // even when close fails and this throws.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw WriteError("cannot close the recording");
}

}  // namespace Mcap
}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
