// Slip::Decoder, the decoding of the handle's byte-stuffed status report.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Trevu/HardwareAPI/Slip.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Trevu::HardwareAPI::Slip::Decoder;
using State = Decoder::State;

// One table row per decoder run. consumed also counts the byte that ended decoding. For example,
// EscEscEndGivesEnd takes all 4 raw bytes to fill 3 decoded bytes, because the pair 0xDB 0xDC
// yields one byte.
struct DecodeCase {
    const char* name;
    Bytes raw;
    std::size_t size;  // decoded size wanted
    State state;
    std::size_t consumed;  // raw bytes taken before the state was reached
    Bytes decoded;
};

class DecoderTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecoderTest, Decodes) {
    const DecodeCase& c = GetParam();
    // One extra byte past the wanted size is prefilled with 0xEE as a guard, so that a write
    // beyond size shows up in the last check.
    Bytes destination(c.size + 1, 0xEE);
    Decoder decoder(destination.data(), c.size);
    std::size_t consumed = 0;
    while (consumed < c.raw.size() && decoder.Feed(c.raw[consumed]) == State::NeedMore) ++consumed;
    // The loop stops on the byte whose Feed left NeedMore without counting it, so that byte is
    // added here. In StopsAtTheWantedSize, Feed(0x02) completes with consumed at 1, giving 2. Runs
    // that stay NeedMore already counted every byte.
    if (decoder.state() != State::NeedMore) ++consumed;
    EXPECT_EQ(decoder.state(), c.state);
    EXPECT_EQ(consumed, c.consumed);
    // decoded() is how many bytes were written, so Invalid runs keep what came before the failure,
    // such as {0x01} in EndInsideIsInvalid.
    EXPECT_EQ(Bytes(destination.begin(), destination.begin() + decoder.decoded()), c.decoded);
    // Nothing is written beyond the wanted size.
    EXPECT_EQ(destination[c.size], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(
    Slip, DecoderTest,
    testing::Values(
        DecodeCase{"PlainBytesPassThrough", {0x01, 0x02, 0x03}, 3, State::Complete, 3, {0x01, 0x02, 0x03}},
        DecodeCase{"StopsAtTheWantedSize", {0x01, 0x02, 0x03, 0x04}, 2, State::Complete, 2, {0x01, 0x02}},
        DecodeCase{"EscEscEndGivesEnd", {0x01, 0xDB, 0xDC, 0x02}, 3, State::Complete, 4, {0x01, 0xC0, 0x02}},
        DecodeCase{"EscEscEscGivesEsc", {0x01, 0xDB, 0xDD, 0x02}, 3, State::Complete, 4, {0x01, 0xDB, 0x02}},
        DecodeCase{"PairAsTheLastBytes", {0x01, 0xDB, 0xDC}, 2, State::Complete, 3, {0x01, 0xC0}},
        DecodeCase{"EndInsideIsInvalid", {0x01, 0xC0, 0x02}, 3, State::Invalid, 2, {0x01}},
        DecodeCase{"LoneEscIsInvalid", {0xDB, 0x41, 0x02}, 2, State::Invalid, 2, {}},
        DecodeCase{"EscBeforeEndIsInvalid", {0xDB, 0xC0}, 2, State::Invalid, 2, {}},
        DecodeCase{"EscAtTheEndNeedsMore", {0x01, 0xDB}, 2, State::NeedMore, 2, {0x01}},
        DecodeCase{"ShortInputNeedsMore", {0x01}, 2, State::NeedMore, 1, {0x01}}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// Once Complete, later bytes write nothing and leave the state as it is, even 0xC0, which makes a
// run Invalid when it comes inside the data.
TEST(Slip, FeedingAfterTheEndChangesNothing) {
    std::uint8_t destination[1];
    Decoder decoder(destination, 1);
    EXPECT_EQ(decoder.Feed(0x41), State::Complete);
    EXPECT_EQ(decoder.Feed(0xC0), State::Complete);
    EXPECT_EQ(decoder.decoded(), 1u);
    EXPECT_EQ(destination[0], 0x41);
}

}  // namespace
