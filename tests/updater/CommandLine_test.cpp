/*
 * Checks CommandLine::Parse against a table of argument lists, covering validity, the sku, the
 * server and the relaunch arguments after the first "--", each wrapped in double quotes. It also
 * checks the quoting rule on its own and the exact two-line usage text.
 */
#include "updater/CommandLine.h"

#include <gtest/gtest.h>

#include <sstream>

namespace Velmora::Updater {
namespace {

struct ParseCase {
    const char* name;
    std::vector<std::string> arguments;
    bool valid;
    std::string sku;
    std::string server;
    std::vector<std::string> relaunch;
};

// Lets gtest print a failing case by its name.
void PrintTo(const ParseCase& c, std::ostream* out)
{
    *out << c.name;
}

class CommandLineParse : public ::testing::TestWithParam<ParseCase> {};

// The sku is compared only for valid lines, since its value for an invalid line is not pinned
// down; the server and relaunch arguments are checked in every case.
TEST_P(CommandLineParse, YieldsSkuServerAndQuotedRelaunchArguments)
{
    const ParseCase& c = GetParam();
    const CommandLine commandLine = CommandLine::Parse(c.arguments);
    EXPECT_EQ(commandLine.IsValid(), c.valid);
    if (c.valid)
        EXPECT_EQ(commandLine.GetSku(), c.sku);
    EXPECT_EQ(commandLine.GetServer(), c.server);
    EXPECT_EQ(commandLine.GetRelaunchArguments(), c.relaunch);
}

// Traced rules: a trailing "--product-sku" with no value makes the line invalid even after a good
// one; the sku takes the next argument even if it looks like an option; the last sku wins; only
// the first "--" separates; options are case-sensitive. The final lambda names each instance after
// its case.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineParse,
    ::testing::Values(
        ParseCase{"NoArguments", {}, false, "", "", {}},
        ParseCase{"SkuOptionLast", {"--product-sku"}, false, "", "", {}},
        ParseCase{"EmptySku", {"--product-sku", ""}, false, "", "", {}},
        ParseCase{"LaterSkuOptionWithoutValue", {"--product-sku", "A", "--product-sku"}, false, "", "", {}},
        ParseCase{"OptionsAfterSeparatorAreRelaunchArguments",
                  {"--", "--product-sku", "P"}, false, "", "", {"\"--product-sku\"", "\"P\""}},
        ParseCase{"SkuTakesTheNextArgumentWhateverItIs", {"--product-sku", "--server"}, true, "--server", "", {}},
        ParseCase{"UnknownArgumentsIgnored", {"foo", "--product-sku", "P", "-v"}, true, "P", "", {}},
        ParseCase{"LaterSkuWins", {"--product-sku", "A", "--product-sku", "B"}, true, "B", "", {}},
        ParseCase{"ServerWithoutValueStaysEmpty", {"--product-sku", "P", "--server"}, true, "P", "", {}},
        ParseCase{"ServerAndRelaunchCommand",
                  {"--server", "updates.example.test", "--product-sku", "P", "--", "/Apps/Synth", "x"},
                  true, "P", "updates.example.test", {"\"/Apps/Synth\"", "\"x\""}},
        ParseCase{"OptionsAreCaseSensitive", {"--Product-Sku", "P"}, false, "", "", {}},
        ParseCase{"SecondSeparatorIsAnArgument", {"--product-sku", "P", "--", "a", "--"}, true, "P", "",
                  {"\"a\"", "\"--\""}},
        ParseCase{"Utf8KeptByteForByte", {"--product-sku", "P\xc3\xbc", "--", "/Apps/Pr\xc3\xb6" "dukt"}, true,
                  "P\xc3\xbc", "", {"\"/Apps/Pr\xc3\xb6" "dukt\""}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// A quote is added only at an end that lacks one: "\"open" becomes "\"open\"". An empty argument
// becomes two quotes, while a lone quote stays one quote because it serves as both ends. Inner
// quotes are left as they are.
TEST(CommandLine, QuotesRelaunchArgumentsKeepingQuotesAlreadyThere)
{
    const std::pair<std::string, std::string> cases[] = {
        {"/Apps/Synth", "\"/Apps/Synth\""},
        {"\"/Apps/My Synth\"", "\"/Apps/My Synth\""},
        {"\"open", "\"open\""},
        {"close\"", "\"close\""},
        {"", "\"\""},
        {"\"", "\""},
        {"a \"b\" c", "\"a \"b\" c\""},
    };
    for (const auto& [argument, quoted] : cases)
        EXPECT_EQ(CommandLine::QuoteRelaunchArgument(argument), quoted) << argument;
}

// The usage must match this text byte for byte, including both newlines.
TEST(CommandLine, UsageIsTwoLines)
{
    std::ostringstream out;
    CommandLine::WriteUsage(out);
    EXPECT_EQ(out.str(),
              "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]\n"
              "Example: updater --product-sku myproduct -- \"/Application/Velmora/My Product.app\" myarg1 myarg2\n");
}

} // namespace
} // namespace Velmora::Updater
