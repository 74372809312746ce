#include "support/LogCapture.h"

#include "basictools/logger/CLog.h"

#include <iostream>

namespace Velmora::Test {

LogCapture::LogCapture(const std::vector<std::string>& debugCategories)
{
    CSingleton<CLog>::Destroy();
    CLog* log = CLog::GetInstance();
    // Lines are written only while the output stream is open; it is never written to itself.
    log->OutputStream().open("/dev/null");
    for (const std::string& category : debugCategories)
        log->SetCategoryLevel(category, kDebug);
    m_previous = std::cout.rdbuf(m_captured.rdbuf());
}

LogCapture::~LogCapture()
{
    std::cout.rdbuf(m_previous);
    CSingleton<CLog>::Destroy();
}

} // namespace Velmora::Test
