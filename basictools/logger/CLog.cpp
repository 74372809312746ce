#include "basictools/logger/CLog.h"

namespace Velmora {

CLog::CLog() : m_startTime(std::chrono::system_clock::now()) {}

CLog::~CLog() = default;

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
    return m_categoryLevels.emplace(category, kWarning).first->second;
}

void CLog::WriteLocked(const char*, int, const std::string&)
{
}

} // namespace Velmora
