/*
 * Checks stlutils::join. The separator goes only between neighbours, so an empty range gives an
 * empty string and empty elements still get a separator on each side. The container form matches
 * the iterator form, and an end not reachable from begin throws invalid_argument.
 */
#include "basictools/stlutils.h"

#include <gtest/gtest.h>

#include <deque>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Velmora;

namespace {

TEST(StlUtilsJoin, JoinsWithSeparatorBetweenNeighbours)
{
    const std::vector<std::string> none;
    const std::vector<std::string> one{"P1"};
    const std::vector<std::string> three{"P1", "", "P3"};
    EXPECT_EQ("", stlutils::join(none.begin(), none.end(), ";"));
    EXPECT_EQ("P1", stlutils::join(one.begin(), one.end(), ";"));
    EXPECT_EQ("P1;;P3", stlutils::join(three.begin(), three.end(), ";"));
    EXPECT_EQ("P1, , P3", stlutils::join(three, ", "));
    const std::list<std::string> list{"a", "b"};
    EXPECT_EQ("a-b", stlutils::join(list.begin(), list.end(), "-"));
}

TEST(StlUtilsJoin, UnreachableEndThrows)
{
    const std::deque<std::string> texts{"a", "b", "c"};
    try {
        stlutils::join(texts.end(), texts.begin(), ";");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ("stlutils::join : end must be reachable from begin", e.what());
    }
}

} // namespace
