/*
 * Checks that what() is the message followed by the source and the line in parentheses, also for
 * an empty message and a negative line.
 */
#include "basictools/xml_tools/CException.h"

#include <gtest/gtest.h>

using namespace Velmora;

namespace {

TEST(CException, TextCarriesMessageSourceAndLine)
{
    EXPECT_STREQ("x(f::Line 7)", CException("x", "f", 7).what());
    EXPECT_STREQ("Bad input(updatemanager/src/scanner/Scanner::Line 180)",
                 CException("Bad input", "updatemanager/src/scanner/Scanner", 180).what());
    try {
        throw CException("", "g", -1);
    } catch (const std::exception& e) {
        EXPECT_STREQ("(g::Line -1)", e.what());
    }
}

} // namespace
