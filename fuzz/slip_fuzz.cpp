// Fuzz target: unstuffing of the handle's byte-stuffed status report.
//
// Two properties, besides the sanitizers (the destination is a heap block of
// exactly the decoded size asked for, so any overrun is caught):
// - on arbitrary bytes and an arbitrary decoded size, the decoder writes at
//   most that many bytes and stops looking once it is complete or invalid;
// - Slip::Encode of any payload, decoded, gives the payload back, using
//   every byte of the frame but its closing END.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "Trevu/HardwareAPI/Slip.h"

namespace {

namespace Slip = Trevu::HardwareAPI::Slip;

void Require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t payload_size = size - 1;
    const std::size_t wanted = data[0] % (payload_size + 1);

    // Exact-size heap blocks, so that writing one byte too far is caught.
    if (wanted > 0) {
        std::unique_ptr<std::uint8_t[]> decoded(new std::uint8_t[wanted]);
        Slip::Decoder decoder(decoded.get(), wanted);
        for (std::size_t i = 1; i < size; ++i) {
            const Slip::Decoder::State state = decoder.Feed(data[i]);
            Require(decoder.decoded() <= wanted);
            if (state != Slip::Decoder::State::NeedMore) Require(decoder.Feed(data[i]) == state);
        }
    }

    if (payload_size == 0) return 0;
    const std::vector<std::uint8_t> frame = Slip::Encode(data + 1, payload_size);
    Require(frame.back() == Slip::END && frame.size() <= 2 * payload_size + 1);
    std::unique_ptr<std::uint8_t[]> round_trip(new std::uint8_t[payload_size]);
    Slip::Decoder decoder(round_trip.get(), payload_size);
    std::size_t used = 0;
    while (used < frame.size() && decoder.Feed(frame[used]) == Slip::Decoder::State::NeedMore) ++used;
    Require(decoder.state() == Slip::Decoder::State::Complete);
    Require(used + 2 == frame.size());
    // The frame's only END is the closing one.
    Require(std::count(frame.begin(), frame.end(), Slip::END) == 1);
    Require(std::equal(data + 1, data + size, round_trip.get()));
    return 0;
}
