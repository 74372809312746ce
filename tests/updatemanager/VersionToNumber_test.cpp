/*
 * Checks that VersionToNumber packs up to four dot-separated numeric fields into 16-bit slots of a
 * 64-bit number and returns 0 for any text it rejects, so versions can be compared as plain
 * integers.
 */
#include "updatemanager/src/VersionToNumber.h"
#include "updatemanager/src/Constants.h"

#include <gtest/gtest.h>

using namespace Velmora::UpdateManager;

namespace {

// Builds the expected number by hand, first field in the top 16 bits; for example Packed(1, 2, 3,
// 4) is 0x0001000200030004 and Packed(1, 2) is 0x0001000200000000.
constexpr std::uint64_t Packed(std::uint64_t a, std::uint64_t b, std::uint64_t c = 0, std::uint64_t d = 0)
{
    return a << 48 | b << 32 | c << 16 | d;
}

TEST(VersionToNumber, ConvertsAsTheTableSays)
{
    const struct {
        const char* text;
        std::uint64_t number;
    } cases[] = {
        {"1.2", Packed(1, 2)},
        {"1.2.0.0", Packed(1, 2)},
        {"1.2.3.4", Packed(1, 2, 3, 4)},
        {"1.2.3.4.5", Packed(1, 2, 3, 4)},
        {"1.2.3.4.x", Packed(1, 2, 3, 4)},
        {"65535.0", Packed(65535, 0)},
        {"+1.2", Packed(1, 2)},
        {"-1.0", Packed(65535, 0)},
        {"01.002", Packed(1, 2)},
        {"", 0},
        {"2", 0},
        {"not_installed", 0},
        {"unknown", 0},
        {"1.2.x", 0},
        {"1..2", 0},
        {"1.2 ", 0},
        {" 1.2", 0},
        {"1.70000", 0},
        {"65536.0", 0},
        {"1.", 0},
        {".1", 0},
        {"1.2e1", 0},
        {"0x1.2", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.number, VersionToNumber(c.text)) << '"' << c.text << '"';
    EXPECT_LT(VersionToNumber(NotInstalledVersion), VersionToNumber("0.1"));
    // Fields compare as numbers, not text: Packed(1, 10) puts 10 << 32 above Packed(1, 9, 9),
    // which only adds 9 << 16 to 9 << 32.
    EXPECT_LT(VersionToNumber("1.9.9"), VersionToNumber("1.10"));
}

} // namespace
