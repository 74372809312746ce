/*
 * Tests CLog::LoadConfiguration and LogHandler against real files in a temporary folder: how lines
 * set category thresholds, which messages are printed with and without verbose, where the output
 * file lands and when it is time-stamped, and how LogHandler's init count configures and destroys
 * the logger. Each test starts and ends with a destroyed singleton and with std::cout captured in
 * memory; an opened output file takes standard output over until the logger is destroyed.
 */
#include "basictools/logger/CLog.h"
#include "basictools/logger/LogHandler.h"

#include "support/ScopedTemporaryFolder.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>

#include <unistd.h>

using namespace Velmora;

namespace {

// A fresh logger, standard output captured in memory (the logger's redirection into a file
// replaces the capture until the logger is destroyed).
class LoadConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CSingleton<CLog>::Destroy();
        m_previous = std::cout.rdbuf(m_captured.rdbuf());
    }
    void TearDown() override
    {
        // The logger is destroyed first so it hands back its own redirection before the capture is
        // undone; clear drops any error flags left on std::cout.
        CSingleton<CLog>::Destroy();
        std::cout.rdbuf(m_previous);
        std::cout.clear();
    }

    std::string Conf(const std::string& content) { return m_folder.Write("log.conf", content); }
    std::string Captured() const { return m_captured.str(); }

    Velmora::Test::ScopedTemporaryFolder m_folder;
    std::ostringstream m_captured;
    std::streambuf* m_previous = nullptr;
};

TEST_F(LoadConfigurationTest, ThresholdsFromTheFile)
{
    // A line longer than 255 characters; the expected warning quotes only its first 255.
    const std::string longLine = "web " + std::string(300, 'x');
    // As the rows show, a category absent from the file keeps warning (3), and an unknown or
    // wrongly cased level name gives error (4) with a message. DebugAllFlag 1 puts categories
    // listed after it at debug (0), even with an invalid level, but not those listed before it,
    // and a value other than 1 changes nothing.
    const struct {
        std::string content;
        std::map<std::string, int> thresholds;
        std::string message;
    } cases[] = {
        {"update_manager debug\n", {{"update_manager", 0}, {"web", 3}}, ""},
        {"DebugAllFlag 1\nweb error\n", {{"web", 0}}, "## DebugAllFlag : 1\n"},
        {"web error\nDebugAllFlag 1\ninstall error\n", {{"web", 4}, {"install", 0}}, ""},
        {"DebugAllFlag abc\nweb error\n", {{"web", 4}}, "## DebugAllFlag : abc\n"},
        {"DebugAllFlag 1\nweb bogus\n", {{"web", 0}}, ""},
        {"install verbose\n", {{"install", 4}}, "Log level verbose not existing.\n"},
        {"   // word\n", {{"//", 4}}, "Log level word not existing.\n"},
        {"// comment\n//web debug\n", {{"//", 3}, {"web", 3}}, ""},
        {"OutputFile a b\nweb info\n", {{"web", 1}}, "## WARNING : this line is ignored as not well-formed OutputFile a b\n"},
        {"web\t info \r\n\r\n \t \ninstall\tassert", {{"web", 1}, {"install", 6}}, ""},
        {"web error\nweb notice\n", {{"web", 2}}, ""},
        {"timing except\ninit warning\ndescription info", {{"timing", 5}, {"init", 3}, {"description", 1}}, ""},
        {"Web debug\n", {{"Web", 0}, {"web", 3}}, ""},
        {"web Debug\n", {{"web", 4}}, "Log level Debug not existing.\n"},
        // An overlong line is reported and skipped; parsing goes on.
        {longLine + "\nweb info\n", {{"web", 1}},
         "## WARNING : this line is ignored as not well-formed " + longLine.substr(0, 255) + "\n"},
        {std::string("\x01\xff\0\x7f x y\nweb\0 info\nweb notice\n", 30), {{"web", 2}}, ""},
        {std::string(100000, '\xfe'), {{"web", 3}}, ""},
    };
    // Further rows: a line starting with // is skipped, but with leading blanks // is read as a
    // category; tabs, carriage returns, blank lines and a missing final newline are accepted; the
    // later line for a category wins; category names are case-sensitive; a malformed OutputFile
    // line is only reported; binary and NUL bytes do not stop parsing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 60));
        CSingleton<CLog>::Destroy();
        m_captured.str("");
        // A threshold set before each load must be back at warning afterwards, so loading resets
        // all earlier thresholds.
        CLog::GetInstance()->SetCategoryLevel("stale", kDebug);
        CLog::GetInstance()->LoadConfiguration(Conf(c.content), "", false);
        for (const auto& [category, level] : c.thresholds)
            EXPECT_EQ(level, CLog::GetInstance()->GetCategoryLevel(category)) << category;
        EXPECT_EQ(kWarning, CLog::GetInstance()->GetCategoryLevel("stale"));
        EXPECT_NE(std::string::npos, Captured().find(c.message)) << Captured();
        EXPECT_FALSE(CLog::GetInstance()->OutputStream().is_open());
    }
}

TEST_F(LoadConfigurationTest, VerboseAddsOnlyItsOwnMessages)
{
    // The output file sits in a folder that does not exist, so it cannot be opened and the
    // not-open message is expected.
    const std::string conf = Conf("OutputFile " + m_folder.File("missing/out.log") +
                                  "\nExtendedFilename 0\nDebugAllFlag 0\nweb nonsense\nx y z\n");
    const struct {
        std::string text;
        bool verboseOnly;
    } messages[] = {
        {"## OutputFile : " + m_folder.File("missing/out.log") + "\n", false},
        {"## ExtendedFilename : 0\n", false},
        {"## DebugAllFlag : 0\n", false},
        {"## WARNING : this line is ignored as not well-formed x y z\n", false},
        {"Log level nonsense not existing.\n", false},
        {"## Config File : " + conf + "\n", true},
        {"###################### \n## Log Conf parsing ## \n###################### \n", true},
        {"## Category : web          level : nonsense\n", true},
        {"###################### \n## Final Output File : " + m_folder.File("missing/out.log") + "\n", true},
        {"#### Output file not open (" + m_folder.File("missing/out.log") + ")\n", true},
    };
    // Without verbose only the values read and the problems found are printed; verbose adds the
    // file name, banners, each category line and the final output file with its open failure.
    for (bool verbose : {false, true}) {
        CSingleton<CLog>::Destroy();
        m_captured.str("");
        CLog::GetInstance()->LoadConfiguration(conf, "", verbose);
        for (const auto& m : messages) {
            const bool expected = verbose || !m.verboseOnly;
            EXPECT_EQ(expected, Captured().find(m.text) != std::string::npos) << verbose << " " << m.text << Captured();
        }
    }
    // The failed open leaves the stream closed, so even an assert line is not written.
    CLog::GetInstance()->Log("web", kAssert, "never written");
    EXPECT_EQ(std::string::npos, Captured().find("never written"));
}

TEST_F(LoadConfigurationTest, EmptyOrMissingConfigurationStillOpensAnOverride)
{
    CLog::GetInstance()->SetCategoryLevel("web", kDebug);
    // An empty path is reported as an empty conf file and still resets earlier thresholds to
    // warning.
    CLog::GetInstance()->LoadConfiguration("", "", true);
    EXPECT_NE(std::string::npos, Captured().find("#### Log conf file empty.\n"));
    EXPECT_EQ(kWarning, CLog::GetInstance()->GetCategoryLevel("web"));
    EXPECT_FALSE(CLog::GetInstance()->OutputStream().is_open());

    const std::string missing = m_folder.File("nowhere.conf");
    const std::string output = m_folder.File("override.log");
    CLog::GetInstance()->SetExtendedFilename(false);
    // A missing file is reported, yet the given output path is opened anyway; turning the extended
    // filename off keeps it readable by its plain name.
    CLog::GetInstance()->LoadConfiguration(missing, output, false);
    EXPECT_NE(std::string::npos, Captured().find("Conf file " + missing + " not found.\n"));
    ASSERT_TRUE(CLog::GetInstance()->OutputStream().is_open());
    CLog::GetInstance()->Log("web", kWarning, "into the file");
    CSingleton<CLog>::Destroy();

    // After Destroy the file starts with the redirection header and holds the padded line.
    const std::string text = m_folder.Read(output);
    EXPECT_EQ(0u, text.find("#### Stdout redirected to file " + output + "\n")) << text;
    EXPECT_NE(std::string::npos, text.find("| web             | warning | into the file\n")) << text;
    // Standard output is given back when the logger goes away.
    std::cout << "after";
    EXPECT_NE(std::string::npos, Captured().find("after"));
}

TEST_F(LoadConfigurationTest, OutputFileNamesAndTimeStamp)
{
    const char* previousHome = std::getenv("HOME");
    const std::string savedHome = previousHome ? previousHome : "";
    boost::filesystem::create_directories(m_folder.Path() / "Desktop");
    // HOME points into the temporary folder because, as the first rows expect, a relative output
    // name is placed under $HOME/Desktop.
    setenv("HOME", m_folder.Path().c_str(), 1);
    // A relative output file lands in the working folder: keep it inside the temporary one.
    const boost::filesystem::path previousFolder = boost::filesystem::current_path();
    boost::filesystem::current_path(m_folder.Path());

    const std::string absolute = m_folder.File("app.log");
    const struct {
        std::string content;
        std::string expected; // before the time stamp
        bool stamped;
    } cases[] = {
        {"OutputFile app.log\nExtendedFilename 0\n", m_folder.Path().string() + "/Desktop//app.log", false},
        {"OutputFile app.log\nExtendedFilename 1\n", m_folder.Path().string() + "/Desktop//app.log", true},
        {"OutputFile " + absolute + "\nExtendedFilename 0\n", absolute, false},
        {"OutputFile " + absolute + "\n", absolute, true},
        {"ExtendedFilename 0\nOutputFile sub\\\\app.log\n", "sub\\\\app.log", false},
    };
    // A relative name lands under Desktop after a double slash and an absolute one is kept as
    // given; the time stamp is added unless ExtendedFilename is 0, whether that line comes before
    // or after OutputFile; the name with backslashes is kept as written.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        CSingleton<CLog>::Destroy();
        CLog::GetInstance()->LoadConfiguration(Conf(c.content), "", false);
        // The suffix is computed from the logger's own start time, so the expectation matches
        // whatever second the logger started in.
        const std::string suffix = c.stamped ? CLog::TimeStampSuffix(CLog::GetInstance()->GetStartTime()) : "";
        EXPECT_EQ(c.expected + suffix, CLog::GetInstance()->GetOutputFile());
    }
    CSingleton<CLog>::Destroy();
    EXPECT_TRUE(boost::filesystem::exists(m_folder.Path() / "Desktop" / "app.log"));
    // The working folder and HOME are put back, and a HOME that was unset is unset again.
    boost::filesystem::current_path(previousFolder);
    if (previousHome)
        setenv("HOME", savedHome.c_str(), 1);
    else
        unsetenv("HOME");
}

TEST(CLogTimeStamp, FollowsTheCTimeText)
{
    const struct {
        int day;
        const char* suffix;
    } cases[] = {{14, "_2023_Dec_14_13-21-05"}, {3, "_2023_Dec__3_13-21-05"}};
    for (const auto& c : cases) {
        std::tm local{};
        local.tm_year = 2023 - 1900;
        local.tm_mon = 11;
        local.tm_mday = c.day;
        local.tm_hour = 13;
        local.tm_min = 21;
        local.tm_sec = 5;
        // tm_isdst -1 lets mktime decide daylight saving, so the local time 13:21:05 comes back
        // unchanged in any time zone.
        local.tm_isdst = -1;
        EXPECT_EQ(c.suffix, CLog::TimeStampSuffix(std::chrono::system_clock::from_time_t(std::mktime(&local))));
    }
}

TEST(LogHandler, ConfiguresOnFirstInitAndDestroysOnLastRelease)
{
    Velmora::Test::ScopedTemporaryFolder folder;
    folder.Write("log.conf", "web debug\n");
    const std::string previous = boost::filesystem::current_path().string();
    // Init reads log.conf from the working folder, so the test switches into the temporary folder.
    ASSERT_EQ(0, ::chdir(folder.Path().c_str()));
    CSingleton<CLog>::Destroy();

    LogHandler::Init();
    EXPECT_EQ(kDebug, CLog::GetInstance()->GetCategoryLevel("web"));
    // A threshold changed by hand shows whether the second Init reloads the file; it must not.
    CLog::GetInstance()->SetCategoryLevel("web", kInfo);
    LogHandler::Init(); // only counts
    EXPECT_EQ(2, LogHandler::Count());
    EXPECT_EQ(kInfo, CLog::GetInstance()->GetCategoryLevel("web"));
    LogHandler::Release();
    EXPECT_EQ(kInfo, CLog::GetInstance()->GetCategoryLevel("web"));
    // The last Release destroys the logger, so GetInstance then builds a fresh one with the
    // default warning.
    LogHandler::Release();
    EXPECT_EQ(0, LogHandler::Count());
    EXPECT_EQ(kWarning, CLog::GetInstance()->GetCategoryLevel("web")); // a fresh logger

    // An unbalanced Release keeps the count at zero, so the next Init configures again.
    LogHandler::Release();
    EXPECT_EQ(0, LogHandler::Count());
    // With the count held at zero, this Init configures again and reloads debug from log.conf.
    LogHandler::Init();
    EXPECT_EQ(kDebug, CLog::GetInstance()->GetCategoryLevel("web"));
    LogHandler::Release();

    // Without any log.conf the logger stays unconfigured, and the count still rises.
    boost::filesystem::remove(folder.Path() / "log.conf");
    LogHandler::Init();
    EXPECT_EQ(1, LogHandler::Count());
    EXPECT_EQ(kWarning, CLog::GetInstance()->GetCategoryLevel("web"));
    LogHandler::Release();
    ASSERT_EQ(0, ::chdir(previous.c_str()));
}

} // namespace
