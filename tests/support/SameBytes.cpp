/*
 * Equal strings pass; otherwise the failure gives both lengths and the index of the first
 * differing byte, which is the shorter length when one string is a prefix of the other.
 */
#include "tests/support/SameBytes.h"

namespace Velmora::Test {

::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    return ::testing::AssertionFailure() << actual.size() << " bytes instead of " << expected.size()
                                         << ", first difference at byte " << at;
}

} // namespace Velmora::Test
