#pragma once

#include "basictools/CSingleton.h"

#include <chrono>
#include <fstream>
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
// Thread safety: Log() may be called from any thread; one mutex guards the category map and
// the write, so lines never interleave. Configuration (LogHandler) runs before other threads log.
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

    const std::string& GetOutputFile() const { return m_outputFile; }
    void SetOutputFile(const std::string& path) { m_outputFile = path; }
    bool GetExtendedFilename() const { return m_extendedFilename; }
    void SetExtendedFilename(bool extended) { m_extendedFilename = extended; }
    std::ofstream& OutputStream() { return m_outputStream; }

    ~CLog() override;

private:
    friend class CSingleton<CLog>;
    CLog();

    int ThresholdLocked(const char* category);
    void WriteLocked(const char* category, int level, const std::string& message);

    std::map<std::string, int> m_categoryLevels;
    std::string m_outputFile;
    bool m_extendedFilename = true;
    std::ofstream m_outputStream;
    std::chrono::system_clock::time_point m_startTime;
    std::mutex m_mutex;
};

} // namespace Velmora
