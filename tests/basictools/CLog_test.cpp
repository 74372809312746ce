/*
 * Tests the CLog singleton: default and set category thresholds, the padded line layout, silence
 * while no output stream is open, elapsed time per instance, and whole lines under concurrent
 * writers. Each test starts and ends with a destroyed singleton and with std::cout pointed at an
 * in-memory buffer, because written lines go to standard output while the opened output stream
 * decides whether anything is written at all.
 */
#include "basictools/logger/CLog.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

using namespace Velmora;

namespace {

// A fresh logger whose output stream is open, with standard output captured in memory or
// redirected into a real file (as the configuration step does).
class CLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Destroying first drops any logger left over from an earlier test, so thresholds and the
        // start time are fresh.
        CSingleton<CLog>::Destroy();
        m_folder = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("clog-%%%%-%%%%");
        boost::filesystem::create_directories(m_folder);
        m_previous = std::cout.rdbuf(m_captured.rdbuf());
    }

    void TearDown() override
    {
        std::cout.rdbuf(m_previous);
        CSingleton<CLog>::Destroy();
        boost::filesystem::remove_all(m_folder);
    }

    // Opens the logger's output stream; lines are then written to standard output.
    void OpenOutput() { CLog::GetInstance()->OutputStream().open((m_folder / "out.log").string()); }

    // Configures the logger from a real configuration file: standard output goes into out.log.
    void Configure(const std::string& categories)
    {
        const std::string conf = (m_folder / "log.conf").string();
        // ExtendedFilename 0 keeps the output name without a time-stamp suffix, so the test can
        // later open out.log by its plain name.
        std::ofstream(conf) << "OutputFile " << (m_folder / "out.log").string() << "\nExtendedFilename 0\n" << categories;
        CLog::GetInstance()->LoadConfiguration(conf, "", false);
        ASSERT_TRUE(CLog::GetInstance()->OutputStream().is_open());
    }

    std::vector<std::string> CapturedLines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(m_captured.str());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    boost::filesystem::path m_folder;
    std::ostringstream m_captured;
    std::streambuf* m_previous = nullptr;
};

// Captures the elapsed count, a hex field, the padded category, the padded level name and the
// message, with the fields split by " | ".
const std::regex kLine(R"(\[LOG\] (\d+) *\| (0x[0-9a-f]+) *\| (.*) \| (.*) \| (.*))");

TEST_F(CLogTest, LevelNamesCoverExactlySevenLevels)
{
    const char* expected[] = {"debug", "info", "notice", "warning", "error", "except", "assert"};
    for (int level = 0; level < 7; ++level)
        EXPECT_STREQ(expected[level], CLog::LevelName(level));
    EXPECT_STREQ("", CLog::LevelName(-1));
    EXPECT_STREQ("", CLog::LevelName(7));
}

TEST_F(CLogTest, NewCategoryGetsWarningThresholdAndExactThresholdIsAccepted)
{
    OpenOutput();
    // An unknown category starts at warning, so notice is below the threshold and dropped.
    CLog::GetInstance()->Log("update_manager", kNotice, "dropped");
    EXPECT_TRUE(m_captured.str().empty());
    EXPECT_EQ(kWarning, CLog::GetInstance()->GetCategoryLevel("update_manager"));

    CLog::GetInstance()->Log("update_manager", kWarning, "kept");
    CLog::GetInstance()->SetCategoryLevel("web", kError);
    CLog::GetInstance()->Log("web", kWarning, "dropped");
    CLog::GetInstance()->Log("web", kError, "kept too");
    const auto lines = CapturedLines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("| kept"));
    EXPECT_NE(std::string::npos, lines[1].find("| kept too"));
}

TEST_F(CLogTest, LineFormatPadsFieldsAndNeverCutsThem)
{
    OpenOutput();
    CLog::GetInstance()->SetCategoryLevel("download", kDebug);
    CLog::GetInstance()->SetCategoryLevel("a_category_of_twenty", kDebug);
    CLog::GetInstance()->Log("download", kInfo, "Resuming at ", 42, ' ', 1.5, std::string(" bytes"));
    CLog::GetInstance()->Log("a_category_of_twenty", kWarning, "\n[LOG] ## ", "sku", " = ", "P");

    const std::string text = m_captured.str();
    std::istringstream in(text);
    std::string first;
    std::getline(in, first);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(first, match, kLine)) << first;
    EXPECT_EQ(0u, first.find("[LOG] "));
    // The elapsed field is padded to at least six characters, so the separator starts at 6 plus
    // the larger of 6 and the digit count; 42 digits' worth "42" gives offset 12.
    EXPECT_EQ(" | ", first.substr(6 + std::max<size_t>(6, match[1].length()), 3));
    // The 8-character category is padded to 15 and the 4-character level to 6; the message
    // arguments are streamed one after another without separators.
    EXPECT_EQ("download       ", match[3].str());
    EXPECT_EQ("info  ", match[4].str());
    EXPECT_EQ("Resuming at 42 1.5 bytes", match[5].str());

    // A 20-character category is longer than the padding and is written whole; a newline inside
    // the message is written as is, with no new prefix.
    EXPECT_NE(std::string::npos, text.find("| a_category_of_twenty | warning | \n[LOG] ## sku = P\n"));
}

TEST_F(CLogTest, NothingIsWrittenWhileTheOutputStreamIsClosed)
{
    // Without an open output stream the call is accepted but writes nothing, and the category
    // still reports the default warning.
    CLog::GetInstance()->Log("install", kError, "accepted but dropped");
    EXPECT_TRUE(m_captured.str().empty());
    EXPECT_EQ(kWarning, CLog::GetInstance()->GetCategoryLevel("install"));
}

TEST_F(CLogTest, ElapsedTimeCountsFromTheCurrentInstance)
{
    OpenOutput();
    // The 300 ms pause pushes the first instance's elapsed count to at least 300, while the
    // instance created after Destroy starts again near zero.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CLog::GetInstance()->Log("timing", kError, "old");
    CSingleton<CLog>::Destroy();
    OpenOutput();
    CLog::GetInstance()->Log("timing", kError, "new");

    const auto lines = CapturedLines();
    ASSERT_EQ(2u, lines.size());
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, kLine));
    EXPECT_GE(std::stol(match[1]), 300);
    ASSERT_TRUE(std::regex_match(lines[1], match, kLine));
    EXPECT_LT(std::stol(match[1]), 300);
}

TEST_F(CLogTest, ConcurrentCallsWriteWholeLines)
{
    // Configure redirects standard output into out.log, so the lines are checked in that file, not
    // in the capture buffer.
    Configure("cat0 error\ncat1 error\n");
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 5000;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &go] {
            while (!go)
                std::this_thread::yield();
            // New categories keep appearing, so the map is written concurrently too.
            for (int i = 0; i < kLinesPerThread; ++i) {
                // Categories cycle through cat0 to cat199; all but the two from the file are new,
                // with a warning threshold that error still passes.
                const std::string category = "cat" + std::to_string(i % 200);
                CLog::GetInstance()->Log(category.c_str(), kError, "thread ", t, " line ", i, " end");
            }
        });
    }
    go = true;
    for (auto& thread : threads)
        thread.join();
    CSingleton<CLog>::Destroy(); // flushes the file and gives standard output back

    std::ifstream in((m_folder / "out.log").string());
    std::set<std::pair<int, int>> seen;
    const std::regex body(R"(thread (\d+) line (\d+) end)");
    std::string first;
    std::getline(in, first);
    // The redirection writes a header line first; every later line must match the layout and carry
    // an intact message.
    EXPECT_EQ("#### Stdout redirected to file " + (m_folder / "out.log").string(), first);
    for (std::string line; std::getline(in, line);) {
        std::smatch match, parts;
        ASSERT_TRUE(std::regex_match(line, match, kLine)) << line;
        const std::string message = match[5];
        ASSERT_TRUE(std::regex_match(message, parts, body)) << line;
        seen.emplace(std::stoi(parts[1]), std::stoi(parts[2]));
    }
    // Only with no line lost or merged does the set hold 8 × 5000 = 40000 distinct (thread, line)
    // pairs.
    EXPECT_EQ(static_cast<size_t>(kThreads * kLinesPerThread), seen.size());
}

} // namespace
