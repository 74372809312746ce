/*
 * Checks that ExpandPathMacros replaces only the exact lowercase tokens <pf64>, <pf86>, <data> and
 * <user> and leaves unknown, mis-cased or unclosed tokens and a leading "~" untouched. ScopedEnv
 * sets or clears HOME for a single test, which fixes what <user> becomes.
 */
#include "updatemanager/src/scanner/ExpandPathMacros.h"

#include "ScannerTestSupport.h"

#include <gtest/gtest.h>

using Velmora::UpdateManager::ExpandPathMacros;
using ScannerTest::ScopedEnv;

namespace {

TEST(ExpandPathMacros, ReplacesKnownTokensAndLeavesTheRest)
{
    // With HOME set to /Users/a, <user> expands to "/Users/a/" and <data> to "/Library/", so a
    // slash already in the input gives the double slashes below.
    const ScopedEnv home("HOME", std::string("/Users/a"));
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"<pf64>/Applications/X.app", "/Applications/X.app"},
        {"<pf86>/Applications/X.app", "/Applications/X.app"},
        {"<data>Velmora/X/info.json", "/Library/Velmora/X/info.json"},
        {"<user>", "/Users/a/"},
        {"<user>Library/<data>", "/Users/a/Library//Library/"},
        {"<other>/<data>x", "<other>//Library/x"},
        {"<DATA>x", "<DATA>x"},
        {"<data x", "<data x"},
        {"<data>a<user", "/Library/a<user"},
        {"a>b<data>", "a>b/Library/"},
        {"~/x/<data>", "~/x//Library/"},
        {"", ""},
        {"plain/path", "plain/path"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, ExpandPathMacros(c.input)) << c.input;
}

TEST(ExpandPathMacros, InsertedValuesAreNeverExpandedAgain)
{
    // HOME itself contains a token; the output shows the inserted text is not scanned again.
    const ScopedEnv home("HOME", std::string("/home/<data>"));
    EXPECT_EQ("/home/<data>/x", ExpandPathMacros("<user>x"));
}

TEST(ExpandPathMacros, UserStaysTildeWithoutHome)
{
    // With HOME unset, <user> falls back to "~/".
    const ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ("~/A", ExpandPathMacros("<user>A"));
}

} // namespace
