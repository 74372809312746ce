#pragma once

#include "basictools/CSingleton.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <iosfwd>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

namespace Velmora {

enum eLogLevel : int {
    kDebug = 0,
    kInfo = 1,
    kNotice = 2,
    kWarning = 3,
    kError = 4,
    kExcept = 5,
    kAssert = 6,
};

// The process-wide logger. Reach it through CLog::GetInstance() at each call:
//   CLog::GetInstance()->Log("download", kInfo, "Resuming at ", offset);
// A category seen for the first time gets the threshold kWarning; calls below the threshold
// format nothing. Accepted lines go to standard output only while the output file is open
// (LoadConfiguration redirects standard output into it); otherwise they are dropped.
// Thread safety: Log() may be called from any thread; one mutex guards the category map and
// the write, so lines never interleave. LoadConfiguration runs before other threads log.
class CLog final : public CSingleton<CLog> {
public:
    template <typename... Parts>
    void Log(const char* category, int level, const Parts&... parts)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (level < ThresholdLocked(category))
            return;
        std::ostringstream message;
        (message << ... << parts);
        WriteLocked(category, level, message.str());
    }

    // Name of a level as lines show it; "" for a value outside 0..6.
    static const char* LevelName(int level);

    // Threshold of a category (3 when it was never seen; inserts it like a log call does).
    int GetCategoryLevel(const std::string& category);
    void SetCategoryLevel(const std::string& category, int level);

    // Applies a "log.conf" file: forgets all thresholds, reads thresholds and the output file
    // from confPath (outputFileOverride, when not empty, replaces the file's "OutputFile"),
    // opens the output file and redirects standard output into it. Reports go straight to
    // standard output; verbose adds more of them. Missing or malformed input is reported, never
    // thrown. Takes no lock: call it before other threads log.
    void LoadConfiguration(const std::string& confPath, const std::string& outputFileOverride, bool verbose);

    const std::string& GetOutputFile() const { return m_outputFile; }
    void SetOutputFile(const std::string& path) { m_outputFile = path; }
    bool GetExtendedFilename() const { return m_extendedFilename; }
    void SetExtendedFilename(bool extended) { m_extendedFilename = extended; }
    std::ofstream& OutputStream() { return m_outputStream; }
    std::chrono::system_clock::time_point GetStartTime() const { return m_startTime; }

    // "_" + year + the C time text of moment in local time without weekday and year, blanks
    // as "_" and colons as "-": "_2023_Dec_14_13-21-05", "_2023_Dec__3_13-21-05".
    static std::string TimeStampSuffix(std::chrono::system_clock::time_point moment);

    ~CLog() override;

private:
    friend class CSingleton<CLog>;
    CLog();

    int ThresholdLocked(const char* category);
    void WriteLocked(const char* category, int level, const std::string& message);
    void ParseConfiguration(std::istream& in, bool verbose);

    std::map<std::string, int, std::less<>> m_categoryLevels;
    std::string m_outputFile;
    bool m_extendedFilename = true;
    std::ofstream m_outputStream;
    // Standard output's buffer before the redirection; given back before m_outputStream dies.
    std::streambuf* m_previousStdoutBuffer = nullptr;
    std::chrono::system_clock::time_point m_startTime;
    std::mutex m_mutex;
};

} // namespace Velmora
