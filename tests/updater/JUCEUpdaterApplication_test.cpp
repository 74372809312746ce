#include "updater/JUCEUpdaterApplication.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Velmora::Updater {
namespace {

namespace fs = std::filesystem;

const char* const kUsage =
    "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]\n"
    "Example: updater --product-sku myproduct -- \"/Application/Velmora/My Product.app\" myarg1 myarg2\n";

struct ProcessResult {
    int status = -1; // exit status, or -1 when it did not exit normally in time
    std::string out;
};

// Runs the real updater program with the given arguments and collects its standard output.
// A program that has not finished after 30 s is killed, so a regression cannot hang the run.
ProcessResult RunUpdater(const std::vector<std::string>& arguments)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::vector<char*> argv{const_cast<char*>(UPDATER_EXECUTABLE)};
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(UPDATER_EXECUTABLE, argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    ProcessResult result;
    pollfd readable{pipeFds[0], POLLIN, 0};
    char buffer[4096];
    while (poll(&readable, 1, 30000) > 0) {
        const ssize_t count = read(pipeFds[0], buffer, sizeof buffer);
        if (count <= 0)
            break;
        result.out.append(buffer, static_cast<size_t>(count));
    }
    close(pipeFds[0]);
    int status = 0;
    for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; waited += 10) {
        if (waited >= 30000) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return result;
        }
        usleep(10000);
    }
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    return result;
}

TEST(UpdaterProgram, EveryUsageErrorPrintsTheUsageAndExitsWithOne)
{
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
        for (const std::string& argument : arguments)
            shown += "[" + argument + "]";
        const ProcessResult result = RunUpdater(arguments);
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
        const bool inChild = !GTEST_FLAG_GET(internal_run_death_test).empty();
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        m_folder = fs::temp_directory_path() / ("updater_relaunch_" + std::to_string(inChild ? getppid() : getpid()) +
                                                "_" + test->name());
        if (!inChild) {
            fs::remove_all(m_folder);
            fs::create_directories(m_folder);
        }
        m_record = m_folder / "record.txt";
        m_script = m_folder / "My Product";
        if (inChild)
            return;
        std::ofstream(m_script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                                << m_record.string() << "'\n";
        fs::permissions(m_script, fs::perms::owner_all);
    }
    void TearDown() override
    {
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
        arguments.insert(arguments.begin(), "updater");
        std::vector<const char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(argument.c_str());
        argv.push_back(nullptr);
        const int status = JUCEUpdaterApplication::Main(
            static_cast<int>(arguments.size()), argv.data(),
            [relaunch](const std::string&, const std::string&) { return std::make_unique<FinishedWindow>(relaunch); });
        std::exit(status);
    }

    fs::path m_folder;
    fs::path m_record;
    fs::path m_script;
};

TEST_F(UpdaterRelaunch, CompletedUpdateReplacesTheProcessWithTheQuotedCommand)
{
    const std::string script = m_script.string();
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
    EXPECT_EXIT(RunMain({"--product-sku", "P", "--", script, "x"}, false), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(RunMain({"--product-sku", "P"}, true), ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(fs::exists(m_record));
}

TEST_F(UpdaterRelaunch, ProgramThatCannotBeExecutedExitsWithOne)
{
    // A bundle folder is not an executable; neither is a path that PATH would find.
    EXPECT_EXIT(RunMain({"--product-sku", "P", "--", m_folder.string()}, true), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(RunMain({"--product-sku", "P", "--", "true"}, true), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(RunMain({"--product-sku", "P", "--", (m_folder / "missing").string()}, true),
                ::testing::ExitedWithCode(1), "");
}

TEST_F(UpdaterRelaunch, UsageErrorInsideTheApplicationExitsWithOne)
{
    EXPECT_EXIT(RunMain({"--", "--product-sku", "P", m_script.string()}, true), ::testing::ExitedWithCode(1), "");
    EXPECT_FALSE(fs::exists(m_record));
}

} // namespace
} // namespace Velmora::Updater
