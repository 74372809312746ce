/*
 * Captures what the logger writes to standard output during a test and parses it into entries. The
 * constructor recreates the logger singleton, opens its output stream on /dev/null, raises the
 * chosen categories to debug level and swaps standard output's buffer for a mutex-guarded string
 * buffer. The destructor puts the old buffer back and destroys the logger again. Entries splits
 * the captured text into category, level and message, joining continuation lines, and Messages and
 * Count filter those entries.
 */
#include "tests/support/LogCapture.h"

#include "basictools/logger/CLog.h"

#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>

namespace Velmora::Test {

// Standard output's buffer while capturing; download and install threads log through it.
class LogCapture::Buffer : public std::streambuf {
public:
    std::string Text() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text.clear();
    }

protected:
    // Bulk writes from any thread append under the same lock Text takes, so a reader never sees a
    // half-appended string.
    std::streamsize xsputn(const char* data, std::streamsize count) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text.append(data, static_cast<std::size_t>(count));
        return count;
    }
    // Single characters arrive here; EOF is not stored, and not_eof returns a value other than EOF
    // to report success.
    int_type overflow(int_type character) override
    {
        if (!traits_type::eq_int_type(character, traits_type::eof())) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_text += traits_type::to_char_type(character);
        }
        return traits_type::not_eof(character);
    }

private:
    mutable std::mutex m_mutex;
    std::string m_text;
};

LogCapture::LogCapture(const std::vector<std::string>& debugCategories) : m_captured(std::make_unique<Buffer>())
{
    // Destroying the singleton first makes GetInstance build a new logger rather than return one
    // configured by an earlier test.
    CSingleton<CLog>::Destroy();
    CLog* log = CLog::GetInstance();
    // Lines are written only while the output stream is open; it is never written to itself.
    log->OutputStream().open("/dev/null");
    for (const std::string& category : debugCategories)
        log->SetCategoryLevel(category, kDebug);
    // rdbuf returns the buffer it replaces, kept so the destructor can put it back.
    m_previous = std::cout.rdbuf(m_captured.get());
}

LogCapture::~LogCapture()
{
    // Standard output gets its own buffer back before the logger is destroyed, so a later
    // GetInstance makes a new logger.
    std::cout.rdbuf(m_previous);
    CSingleton<CLog>::Destroy();
}

std::string LogCapture::Text() const
{
    return m_captured->Text();
}

void LogCapture::Clear()
{
    m_captured->Clear();
}

std::vector<LogEntry> LogCapture::Entries() const
{
    // "[LOG] <ms> | <thread> | <category> | <level> | <message>"; a message goes on over the
    // following lines until the next line that starts an entry.
    static const std::regex entryStart(R"(^\[LOG\] \d+ *\| \S+ *\| (.*?) *\| (\w+) *\| ([\s\S]*)$)");
    std::vector<LogEntry> entries;
    std::istringstream lines(Text());
    std::string line;
    std::smatch match;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, match, entryStart)) {
            LogEntry entry;
            entry.category = match[1];
            const std::string levelName = match[2];
            // Checks the names of levels 0 through 6; a level word matching none leaves LogEntry's
            // default level.
            for (int level = 0; level <= 6; ++level)
                if (levelName == CLog::LevelName(level))
                    entry.level = level;
            entry.message = match[3];
            entries.push_back(std::move(entry));
        } else if (!entries.empty()) {
            entries.back().message += "\n" + line;
        }
    }
    return entries;
}

std::vector<std::string> LogCapture::Messages(const std::string& category, int level) const
{
    std::vector<std::string> messages;
    for (const auto& entry : Entries())
        if (entry.category == category && (level < 0 || entry.level == level))
            messages.push_back(entry.message);
    return messages;
}

std::size_t LogCapture::Count(const std::string& text) const
{
    std::size_t count = 0;
    // Counts entries, not occurrences: a message containing text twice counts once; the captured
    // text is parsed again on each call.
    for (const auto& entry : Entries())
        if (entry.message.find(text) != std::string::npos)
            ++count;
    return count;
}

} // namespace Velmora::Test
