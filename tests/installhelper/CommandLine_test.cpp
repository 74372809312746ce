/*
 * Checks the steps the install helper takes before running anything. SplitCommandLine turns a
 * request line into words, and CommandPolicy maps the first word to an allowed program and builds
 * its argument vector. HelperOptions parses the helper's own arguments, including the --map
 * entries it passes on to its policy.
 */
#include "installhelper/CommandLine.h"
#include "installhelper/CommandPolicy.h"
#include "installhelper/HelperOptions.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

using namespace Velmora::InstallHelper;

namespace {

using Words = std::vector<std::string>;

// Spaces and tabs separate words. A double quote toggles quoting and is removed, so quoted and
// unquoted pieces that touch form one word: "a b"c gives a bc, and a lone pair of quotes gives an
// empty word. Shell characters carry no meaning.
TEST(CommandLine, WordsAreSplitAtBlanksAndQuotedPartsStayTogether)
{
    const struct {
        const char* line;
        Words words;
    } cases[] = {
        {"/usr/sbin/installer -verboseR -target / -pkg \"/Volumes/updatemanager/My Product.pkg\"",
            {"/usr/sbin/installer", "-verboseR", "-target", "/", "-pkg", "/Volumes/updatemanager/My Product.pkg"}},
        {"sh \"/Applications/Product/uninstall.sh\"", {"sh", "/Applications/Product/uninstall.sh"}},
        {"  a \t b  ", {"a", "b"}},
        {"\"a b\"c d", {"a bc", "d"}},
        {"a\"b c\"", {"ab c"}},
        {"\"\"", {""}},
        {"x \"\" y", {"x", "", "y"}},
        {"it's $(fine) \\ ;", {"it's", "$(fine)", "\\", ";"}},
        {"", {}},
    };
    for (const auto& entry : cases) {
        Words words;
        EXPECT_TRUE(SplitCommandLine(entry.line, words)) << entry.line;
        EXPECT_EQ(entry.words, words) << entry.line;
    }
}

TEST(CommandLine, AnUnterminatedQuoteIsRefused)
{
    // Each line ends inside a quote; the last one has three quote characters, so the third is left
    // open.
    for (const char* line : {"\"", "sh \"/tmp/x", "a \"b\" \"c", "/usr/sbin/installer -pkg \"/a.pkg\"\""}) {
        Words words;
        EXPECT_FALSE(SplitCommandLine(line, words)) << line;
    }
}

// Resolve either fills argv and leaves reason empty, or refuses with argv empty and a reason. Only
// two forms are accepted: the installer path, replaced by its mapping, and sh with exactly one
// absolute script path, run as /bin/sh. Mapped targets, /bin/sh named directly and words holding a
// NUL are refused.
TEST(CommandPolicy, OnlyTheInstallerAndAnUninstallerScriptRun)
{
    CommandPolicy policy;
    ASSERT_TRUE(policy.Map("/usr/sbin/installer", "/opt/stand-ins/installer"));
    const struct {
        Words words;
        Words argv; // empty: refused
    } cases[] = {
        {{"/usr/sbin/installer", "-pkg", "/a b.pkg"}, {"/opt/stand-ins/installer", "-pkg", "/a b.pkg"}},
        {{"/usr/sbin/installer"}, {"/opt/stand-ins/installer"}},
        {{"sh", "/Applications/P/uninstall.sh"}, {"/bin/sh", "/Applications/P/uninstall.sh"}},
        {{"sh", "-c", "touch /tmp/x"}, {}},
        {{"sh", "-c"}, {}},
        {{"sh", "uninstall.sh"}, {}},
        {{"sh", "/a.sh", "extra"}, {}},
        {{"sh"}, {}},
        {{"/bin/sh", "/a.sh"}, {}},
        {{"/opt/stand-ins/installer"}, {}},
        {{"installer"}, {}},
        {{"/bin/touch", "/tmp/x"}, {}},
        {{"/usr/sbin/installer", std::string("-pkg\0x", 6)}, {}},
        {{}, {}},
    };
    for (const auto& entry : cases) {
        Words argv;
        std::string reason;
        const bool allowed = policy.Resolve(entry.words, argv, reason);
        EXPECT_EQ(!entry.argv.empty(), allowed) << (entry.words.empty() ? "(empty)" : entry.words[0]);
        EXPECT_EQ(entry.argv, argv);
        EXPECT_EQ(allowed, reason.empty());
    }
}

TEST(CommandPolicy, OnlyTheTwoToolsCanBeMappedAndOnlyToAbsolutePaths)
{
    CommandPolicy policy;
    EXPECT_FALSE(policy.Map("/bin/touch", "/bin/touch"));
    EXPECT_FALSE(policy.Map("sh", "dash"));
    EXPECT_TRUE(policy.Map("sh", "/bin/dash"));
    // Two mappings after one accepted Map, so both allowed tools always have an entry.
    EXPECT_EQ(2u, policy.GetMappings().size());
}

TEST(HelperOptions, SettingsComeOnlyFromWellFormedArguments)
{
    HelperOptions options;
    std::string error;
    // Unset options take defaults: install is off, the service name is fixed, and the socket and
    // pid file paths are built from the run folder and that name.
    ASSERT_TRUE(options.Parse({"--allowed-client", "/bin/../bin/sh", "--run-folder", "/tmp/run", "--map", "sh=/bin/dash"}, error)) << error;
    EXPECT_FALSE(options.install);
    EXPECT_EQ("com.Velmora.InstallHelper", options.serviceName);
    EXPECT_EQ("/tmp/run/com.Velmora.InstallHelper", options.SocketPath());
    EXPECT_EQ("/tmp/run/com.Velmora.InstallHelper.pid", options.PidFilePath());
    char resolved[PATH_MAX];
    ASSERT_TRUE(realpath("/bin/sh", resolved));
    EXPECT_EQ(resolved, options.allowedClient) << "the allowed client is compared in canonical form";
    EXPECT_EQ("/bin/dash", options.policy.GetMappings().at("sh"));

    // Each list lacks a required value or option, names a relative or missing client, gives a
    // relative run folder or a service name that is a path, maps a disallowed tool, omits the = of
    // a mapping, or uses an unknown option.
    const Words wrong[] = {
        {},
        {"--allowed-client"},
        {"--allowed-client", "relative/updater"},
        {"--allowed-client", "/no/such/updater"},
        {"--allowed-client", "/bin/sh", "--service-name", "../escape"},
        {"--allowed-client", "/bin/sh", "--run-folder", "run"},
        {"--allowed-client", "/bin/sh", "--map", "/bin/touch=/bin/touch"},
        {"--allowed-client", "/bin/sh", "--map", "sh"},
        {"--allowed-client", "/bin/sh", "--shell", "/bin/bash"},
    };
    for (const Words& arguments : wrong) {
        HelperOptions refused;
        EXPECT_FALSE(refused.Parse(arguments, error)) << (arguments.empty() ? "(none)" : arguments.back());
        EXPECT_FALSE(error.empty());
    }
}

} // namespace
