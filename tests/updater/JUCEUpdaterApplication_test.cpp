/*
 * Runs the built updater as a separate program to check that each usage error prints the usage and
 * exits with 1, and checks the application's name and version. Other tests run
 * JUCEUpdaterApplication::Main inside gtest death-test children with a window that quits at once,
 * so the relaunch step can start or replace the child process. A shell script in a per-test
 * temporary folder writes the arguments it receives into a record file, which the parent reads
 * after the child exits.
 */
#include "updater/JUCEUpdaterApplication.h"

#include "tests/support/ProgramRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace Velmora::Updater {
namespace {

namespace fs = std::filesystem;
using Test::ProgramRun;
using Test::RunProgram;

// Must match the text CommandLine::WriteUsage writes.
const char* const kUsage =
    "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]\n"
    "Example: updater --product-sku myproduct -- \"/Application/Velmora/My Product.app\" myarg1 myarg2\n";

TEST(UpdaterProgram, EveryUsageErrorPrintsTheUsageAndExitsWithOne)
{
    // The cases include a server without a sku, and an empty sku followed by a relaunch command.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--product-sku"},
        {"--product-sku", ""},
        {"--product-sku", "A", "--product-sku"},
        {"--", "--product-sku", "P"},
        {"--server", "updates.example.test"},
        {"foo", "bar"},
        {"--product-sku", "", "--", "/bin/true"},
    };
    for (const auto& arguments : cases) {
        std::string shown;
        // Brackets each argument, so empty ones are visible in failure messages.
        for (const std::string& argument : arguments)
            shown += "[" + argument + "]";
        const ProgramRun result = RunProgram(UPDATER_EXECUTABLE, arguments, std::chrono::seconds(30));
        EXPECT_EQ(result.status, 1) << shown;
        EXPECT_EQ(result.out, kUsage) << shown;
    }
}

TEST(JUCEUpdaterApplication, NameAndVersion)
{
    JUCEUpdaterApplication application(nullptr);
    EXPECT_EQ(application.getApplicationName(), "Updater");
    EXPECT_EQ(application.getApplicationVersion(), "1.7.2.905");
    EXPECT_TRUE(application.moreThanOneInstanceAllowed());
}

// A window that ends the update at once, as the update window does when the install is complete
// (relaunch requested) or when the update failed (no relaunch).
class FinishedWindow final : public IUpdaterWindow {
public:
    explicit FinishedWindow(bool relaunch) : m_relaunch(relaunch) {}
    // Quitting at once ends the message loop right after it starts; Main then asks
    // IsRelaunchRequested whether to relaunch.
    void Start() override { juce::JUCEApplication::quit(); }
    bool IsRelaunchRequested() const override { return m_relaunch; }

private:
    bool m_relaunch;
};

// A folder with a script that records the arguments it was started with, one per line.
// The application runs in a death-test child, a fresh run of this program that repeats SetUp(),
// so the folder is named after the parent test process to be the same in both.
class UpdaterRelaunch : public ::testing::Test {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The death-test flag is non-empty only in the child, so it tells the two runs of SetUp
        // apart.
        const bool inChild = !GTEST_FLAG_GET(internal_run_death_test).empty();
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        m_folder = fs::temp_directory_path() / ("updater_relaunch_" + std::to_string(inChild ? getppid() : getpid()) +
                                                "_" + test->name());
        // Only the parent clears and creates the folder; the child only needs the paths.
        if (!inChild) {
            fs::remove_all(m_folder);
            fs::create_directories(m_folder);
        }
        m_record = m_folder / "record.txt";
        m_script = m_folder / "My Product";
        if (inChild)
            return;
        // The redirection covers the whole loop, so the record file is created, and is empty, even
        // when the script gets no arguments.
        std::ofstream(m_script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                                << m_record.string() << "'\n";
        // Makes the script executable so it can be started.
        fs::permissions(m_script, fs::perms::owner_all);
    }
    void TearDown() override
    {
        // Only the parent removes the folder, because it still has to read the record after the
        // child has exited.
        if (GTEST_FLAG_GET(internal_run_death_test).empty())
            fs::remove_all(m_folder);
    }

    std::string Recorded() const
    {
        std::ifstream in(m_record);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Runs the application's whole life with a window that finishes at once.
    static void RunMain(std::vector<std::string> arguments, bool relaunch)
    {
        // Main reads argv[0] as the program name, so one is put in front.
        arguments.insert(arguments.begin(), "updater");
        std::vector<const char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(argument.c_str());
        // Ends argv with a null pointer, as in a real main.
        argv.push_back(nullptr);
        const int status = JUCEUpdaterApplication::Main(
            static_cast<int>(arguments.size()), argv.data(),
            [relaunch](const std::string&, const std::string&) { return std::make_unique<FinishedWindow>(relaunch); });
        // If Main returns, its status becomes the child's exit code for EXPECT_EXIT to check.
        std::exit(status);
    }

    fs::path m_folder;
    fs::path m_record;
    fs::path m_script;
};

TEST_F(UpdaterRelaunch, CompletedUpdateReplacesTheProcessWithTheQuotedCommand)
{
    const std::string script = m_script.string();
    // The script is the program, so only the arguments after it are recorded. Each arrives wrapped
    // in quotes: the empty one becomes two quotes, "\"kept\"" keeps its single pair, and
    // "--server" after the separator is an argument, not an option.
    EXPECT_EXIT(RunMain({"--product-sku", "P", "--", script, "x", "two words", "", "\"kept\"", "--server"}, true),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(Recorded(), "\"x\"\n\"two words\"\n\"\"\n\"kept\"\n\"--server\"\n");
}

TEST_F(UpdaterRelaunch, RelaunchedProductKeepsTheDefaultBrokenPipeSignal)
{
    // The product reports whether SIGPIPE (bit 13 of the ignored-signals mask) reached it ignored.
    std::ofstream(m_script) << "#!/bin/sh\nmask=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)\n"
                            << "if [ $(( 0x$mask & 0x1000 )) -ne 0 ]; then echo ignored; else echo default; fi > '"
                            << m_record.string() << "'\n";
    EXPECT_EXIT(RunMain({"--product-sku", "P", "--", m_script.string()}, true), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(Recorded(), "default\n");
}

// The quotes are removed from the program path once; with no further arguments the record is
// empty, and the fact that the file exists shows the script ran.
TEST_F(UpdaterRelaunch, QuotedProgramPathIsUnquotedOnce)
{
    const std::string quoted = "\"" + m_script.string() + "\"";
    EXPECT_EXIT(RunMain({"--product-sku", "P", "--", quoted}, true), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(Recorded(), "");
    EXPECT_TRUE(fs::exists(m_record));
}

TEST_F(UpdaterRelaunch, NothingIsStartedWithoutARequestOrWithoutACommand)
{
    const std::string script = m_script.string();
    // A command with no relaunch request starts nothing; the next line requests a relaunch with no
    // command, which also starts nothing.
    EXPECT_EXIT(RunMain({"--product-sku", "P", "--", script, "x"}, false), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(RunMain({"--product-sku", "P"}, true), ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(fs::exists(m_record));
}

TEST_F(UpdaterRelaunch, ProgramThatCannotBeExecutedExitsWithOne)
{
    // A bundle folder is not an executable; neither is a path that PATH would find.
    EXPECT_EXIT(RunMain({"--product-sku", "P", "--", m_folder.string()}, true), ::testing::ExitedWithCode(1), "");
    // "true" is a bare name with no path, and the shell's own true is not found for it.
    EXPECT_EXIT(RunMain({"--product-sku", "P", "--", "true"}, true), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(RunMain({"--product-sku", "P", "--", (m_folder / "missing").string()}, true),
                ::testing::ExitedWithCode(1), "");
}

TEST_F(UpdaterRelaunch, UsageErrorInsideTheApplicationExitsWithOne)
{
    // The first "--" turns everything after it into relaunch arguments, so there is no sku; Main
    // exits with 1 before anything is started.
    EXPECT_EXIT(RunMain({"--", "--product-sku", "P", m_script.string()}, true), ::testing::ExitedWithCode(1), "");
    EXPECT_FALSE(fs::exists(m_record));
}

} // namespace
} // namespace Velmora::Updater
