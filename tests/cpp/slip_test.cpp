// Slip::Unstuff, the decoding of the handle's byte-stuffed status report.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Trevu/HardwareAPI/Slip.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Trevu::HardwareAPI::Slip::Unstuff;

struct UnstuffCase {
    const char* name;
    Bytes source;
    std::size_t examined;
    Bytes decoded;
};

class UnstuffTest : public testing::TestWithParam<UnstuffCase> {};

TEST_P(UnstuffTest, Decodes) {
    const UnstuffCase& c = GetParam();
    Bytes destination(c.examined + 1, 0xEE);
    const std::size_t count = Unstuff(c.source.data(), c.examined, c.source.size(),
                                      destination.data());
    ASSERT_LE(count, c.examined);
    EXPECT_EQ(Bytes(destination.begin(), destination.begin() + count), c.decoded);
    // Nothing is written beyond the decoded bytes.
    EXPECT_EQ(destination[count], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(
    Slip, UnstuffTest,
    testing::Values(
        UnstuffCase{"PlainBytesPassThrough", {0x01, 0x02, 0x03}, 3, {0x01, 0x02, 0x03}},
        UnstuffCase{"EndIsDropped", {0x01, 0xC0, 0x02}, 3, {0x01, 0x02}},
        UnstuffCase{"EscEscEndGivesEnd", {0x01, 0xDB, 0xDC, 0x02}, 4, {0x01, 0xC0, 0x02}},
        UnstuffCase{"EscEscEscGivesEsc", {0x01, 0xDB, 0xDD, 0x02}, 4, {0x01, 0xDB, 0x02}},
        UnstuffCase{"LoneEscIsDroppedAndTheNextByteStands", {0xDB, 0x41, 0x02}, 3, {0x41, 0x02}},
        UnstuffCase{"LoneEscBeforeEndDropsBoth", {0xDB, 0xC0, 0x02}, 3, {0x02}},
        UnstuffCase{"LoneEscBeforeAPair", {0xDB, 0xDB, 0xDC}, 3, {0xC0}},
        UnstuffCase{"PairMayEndOneByteBeyondTheRange", {0x01, 0xDB, 0xDC}, 2, {0x01, 0xC0}},
        UnstuffCase{"EscAtTheVeryEndIsDropped", {0x01, 0xDB}, 2, {0x01}},
        UnstuffCase{"ByteBeyondTheRangeIsNotReadOnItsOwn", {0x01, 0x02, 0x41}, 2, {0x01, 0x02}},
        UnstuffCase{"EndBeyondTheRangeIsIgnored", {0x01, 0x02, 0xC0}, 2, {0x01, 0x02}},
        UnstuffCase{"NothingExamined", {0x01}, 0, {}}),
    [](const testing::TestParamInfo<UnstuffCase>& info) { return std::string(info.param.name); });

// A status report: 19 bytes, the first 18 unstuffed. An escape pair at bytes
// 17 and 18 still yields 18 decoded bytes; anywhere else it yields 17.
TEST(Slip, StatusReportWithAPairAtItsEndDecodesToEighteenBytes) {
    for (const std::uint8_t second : {std::uint8_t{0xDC}, std::uint8_t{0xDD}}) {
        Bytes report(19);
        for (std::size_t i = 0; i < 17; ++i) report[i] = static_cast<std::uint8_t>(0x20 + i);
        report[17] = 0xDB;
        report[18] = second;
        std::uint8_t decoded[18];
        ASSERT_EQ(Unstuff(report.data(), 18, report.size(), decoded), 18u);
        EXPECT_EQ(decoded[16], 0x30);
        EXPECT_EQ(decoded[17], second == 0xDC ? 0xC0 : 0xDB);
    }
}

TEST(Slip, StatusReportWithAPairInsideDecodesShort) {
    Bytes report(19, 0x11);
    report[5] = 0xDB;
    report[6] = 0xDC;
    std::uint8_t decoded[18];
    EXPECT_EQ(Unstuff(report.data(), 18, report.size(), decoded), 17u);
}

}  // namespace
