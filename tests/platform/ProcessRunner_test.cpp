/*
 * Tests ProcessRunner, which runs a program from an argument vector and returns its status in the
 * form system() returns it. The tests cover the status encoding, arguments arriving unchanged with
 * no shell in between, a supplied environment replacing the caller's, and how Describe prints a
 * command line.
 */
#include "platform/ProcessRunner.h"

#include "tests/support/ScopedTemporaryFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace Velmora;
using Velmora::Test::ScopedTemporaryFolder;
using Velmora::Platform::ProcessRunner;

namespace {

// A script that writes each of its arguments on a line of its own into a file.
std::string ArgumentRecorder(const ScopedTemporaryFolder& folder)
{
    // Overwrites its .out file on each run, and dumps the environment it was started with to .env
    // for the environment test.
    const std::string script = folder.Write("record.sh",
        "#!/bin/sh\nfor argument in \"$@\"; do printf '%s\\n' \"$argument\"; done > \"$0.out\"\n"
        "env > \"$0.env\"\n");
    chmod(script.c_str(), 0755);
    return script;
}

TEST(ProcessRunner, StatusIsReportedLikeSystem)
{
    EXPECT_EQ(0, ProcessRunner::Run({"/bin/sh", "-c", "exit 0"}));
    // The exit code sits in the high byte: exit 3 gives 3 << 8 = 768.
    EXPECT_EQ(3 << 8, ProcessRunner::Run({"/bin/sh", "-c", "exit 3"}));
    // A program that cannot be run reports exit code 127.
    EXPECT_EQ(127 << 8, ProcessRunner::Run({"/nonexistent/tool"}));
    // An empty argument vector yields -1.
    EXPECT_EQ(-1, ProcessRunner::Run({}));
}

TEST(ProcessRunner, EveryArgumentArrivesWholeWithoutAShell)
{
    ScopedTemporaryFolder folder;
    const std::string script = ArgumentRecorder(folder);
    // Quotes, a semicolon, command substitution and a glob would all be acted on by a shell; a
    // pwned file appearing afterwards would show one ran.
    const std::string tricky = "a \"quoted\" path; $(touch " + folder.File("pwned") + ") * 'x'";
    // The empty last argument must arrive as an empty line rather than be dropped.
    ASSERT_EQ(0, ProcessRunner::Run({script, "attach", tricky, ""}));
    EXPECT_EQ("attach\n" + tricky + "\n\n", ScopedTemporaryFolder::Read(script + ".out"));
    EXPECT_FALSE(boost::filesystem::exists(folder.File("pwned")));
}

TEST(ProcessRunner, AGivenEnvironmentReplacesTheCallers)
{
    ScopedTemporaryFolder folder;
    const std::string script = ArgumentRecorder(folder);
    // Set in this process only around the run, so its absence from the child's environment shows
    // the given list replaced the inherited one.
    setenv("VELMORA_CALLER_SETTING", "leaked", 1);
    const std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "ONLY_THIS=1"};
    ProcessRunner::Options options;
    // Run is given a pointer, so environment must outlive the call.
    options.environment = &environment;
    ASSERT_EQ(0, ProcessRunner::Run({script}, options));
    unsetenv("VELMORA_CALLER_SETTING");
    const std::string seen = ScopedTemporaryFolder::Read(script + ".env");
    EXPECT_NE(std::string::npos, seen.find("ONLY_THIS=1"));
    EXPECT_EQ(std::string::npos, seen.find("VELMORA_CALLER_SETTING"));
}

TEST(ProcessRunner, DescribeJoinsWithSingleBlanks)
{
    // No quoting is added, so "/a b.dmg" reads as two words in the result.
    EXPECT_EQ("/usr/bin/hdiutil attach /a b.dmg -mountpoint /m",
        ProcessRunner::Describe({"/usr/bin/hdiutil", "attach", "/a b.dmg", "-mountpoint", "/m"}));
}

} // namespace
