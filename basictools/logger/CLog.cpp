#include "basictools/logger/CLog.h"

#include <pthread.h>

#include <iomanip>
#include <iostream>

namespace Velmora {

CLog::CLog()
{
    std::cout.clear();
    m_startTime = std::chrono::system_clock::now();
}

CLog::~CLog()
{
    if (m_previousStdoutBuffer) {
        std::cout.flush();
        std::cout.rdbuf(m_previousStdoutBuffer);
    }
    m_outputStream.close();
}

const char* CLog::LevelName(int level)
{
    static const char* const names[] = {"debug", "info", "notice", "warning", "error", "except", "assert"};
    return level >= 0 && level <= 6 ? names[level] : "";
}

int CLog::GetCategoryLevel(const std::string& category)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return ThresholdLocked(category.c_str());
}

void CLog::SetCategoryLevel(const std::string& category, int level)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_categoryLevels[category] = level;
}

int CLog::ThresholdLocked(const char* category)
{
    auto found = m_categoryLevels.find(category);
    if (found != m_categoryLevels.end())
        return found->second;
    return m_categoryLevels.emplace(category, kWarning).first->second;
}

void CLog::WriteLocked(const char* category, int level, const std::string& message)
{
    using namespace std::chrono;
    const auto elapsedMs = duration_cast<microseconds>(system_clock::now() - m_startTime).count() / 1000;

    std::ostringstream line;
    line << std::left << "[LOG] " << std::setw(6) << elapsedMs
         << " | " << std::setw(5) << reinterpret_cast<const void*>(pthread_self())
         << " | " << std::setw(15) << category
         << " | " << std::setw(6) << LevelName(level)
         << " | " << message << '\n';

    if (!m_outputStream.is_open())
        return;
    const std::string text = line.str();
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
}

} // namespace Velmora
