/*
 * Tests that a CTiming object logs its name, the elapsed time and the unit under the timing
 * category once its scope ends, for levels 1 to 3 only, in milliseconds or microseconds.
 */
#include "basictools/CTiming.h"
#include "basictools/logger/CLog.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

using namespace Velmora;

namespace {

class CTimingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CSingleton<CLog>::Destroy();
        m_path = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("ctiming-%%%%-%%%%");
        CLog::GetInstance()->OutputStream().open(m_path.string());
        // With the timing threshold at debug, every level passes the logger, so only CTiming
        // itself decides that levels 0 and 4 write nothing.
        CLog::GetInstance()->SetCategoryLevel("timing", kDebug);
        m_previous = std::cout.rdbuf(m_captured.rdbuf());
    }
    void TearDown() override
    {
        std::cout.rdbuf(m_previous);
        CSingleton<CLog>::Destroy();
        boost::filesystem::remove(m_path);
    }

    boost::filesystem::path m_path;
    std::ostringstream m_captured;
    std::streambuf* m_previous = nullptr;
};

TEST_F(CTimingTest, LogsNameElapsedAndUnitOnlyForLevelsOneToThree)
{
    const struct {
        int level;
        bool milliseconds;
        bool logged;
        const char* unit;
    } cases[] = {
        {0, true, false, "ms"}, {1, true, true, "ms"}, {2, true, true, "ms"},
        {3, false, true, "micros"}, {4, true, false, "ms"},
    };
    // Each case clears the capture first; level 3 without milliseconds reports micros, so its 20
    // ms sleep must read as at least 20000.
    for (const auto& c : cases) {
        m_captured.str("");
        {
            // The inner scope ends the object right after the sleep, and the captured text is
            // examined only after that.
            CTiming timing("ProcessProductInfo", c.level, c.milliseconds);
            EXPECT_STREQ(c.unit, timing.UnitName());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const std::string text = m_captured.str();
        SCOPED_TRACE(c.level);
        if (!c.logged) {
            EXPECT_TRUE(text.empty()) << text;
            continue;
        }
        std::smatch match;
        const std::regex line(R"(.*\| timing +\| (\w+) *\| ProcessProductInfo : (\d+) (\w+)\n)");
        ASSERT_TRUE(std::regex_match(text, match, line)) << text;
        // The level field carries CLog::LevelName of the level, so level 2 must read notice.
        EXPECT_EQ(CLog::LevelName(c.level), match[1].str());
        const long long elapsed = std::stoll(match[2]);
        EXPECT_GE(elapsed, c.milliseconds ? 20 : 20000);
        EXPECT_EQ(c.unit, match[3].str());
    }
}

} // namespace
