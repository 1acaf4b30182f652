// Fuzz target: unstuffing of the handle's byte-stuffed status report.
//
// Two properties, besides the sanitizers (the destination is a heap block of
// exactly the room Unstuff is promised, so any overrun is caught):
// - on arbitrary bytes, with an arbitrary examined range, Unstuff writes at
//   most `examined` bytes and never reads past the source;
// - stuffing any payload (END -> ESC ESC_END, ESC -> ESC ESC_ESC) and
//   unstuffing it gives the payload back.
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

std::vector<std::uint8_t> Stuff(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> stuffed;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == Slip::END) {
            stuffed.push_back(Slip::ESC);
            stuffed.push_back(Slip::ESC_END);
        } else if (data[i] == Slip::ESC) {
            stuffed.push_back(Slip::ESC);
            stuffed.push_back(Slip::ESC_ESC);
        } else {
            stuffed.push_back(data[i]);
        }
    }
    return stuffed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t source_length = size - 1;
    const std::size_t examined = data[0] % (source_length + 1);

    // Exact-size heap copies, so that reading or writing one byte too far is caught.
    std::unique_ptr<std::uint8_t[]> source(new std::uint8_t[source_length]);
    std::copy(data + 1, data + size, source.get());
    std::unique_ptr<std::uint8_t[]> decoded(new std::uint8_t[examined]);
    const std::size_t count = Slip::Unstuff(source.get(), examined, source_length, decoded.get());
    Require(count <= examined);

    const std::vector<std::uint8_t> stuffed = Stuff(data + 1, source_length);
    std::unique_ptr<std::uint8_t[]> round_trip(new std::uint8_t[stuffed.size()]);
    const std::size_t round_trip_count =
        Slip::Unstuff(stuffed.data(), stuffed.size(), stuffed.size(), round_trip.get());
    Require(round_trip_count == source_length);
    Require(std::equal(data + 1, data + size, round_trip.get()));
    return 0;
}
