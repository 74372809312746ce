#include "basictools/logger/LogHandler.h"

#include "basictools/Resources.h"
#include "basictools/logger/CLog.h"

namespace Velmora {

void LogHandler::Init()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    if (s_count == 0) {
        std::string folder;
        if (Resources::GetInstance()->FindFile("log.conf", folder, true))
            CLog::GetInstance()->LoadConfiguration(folder + "log.conf", "", false);
    }
    ++s_count;
}

void LogHandler::Release()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    const bool last = s_count <= 1;
    // An unbalanced Release must not leave the count below zero: the next Init would then
    // never configure the logger.
    if (s_count > 0)
        --s_count;
    if (last)
        CSingleton<CLog>::Destroy();
}

int LogHandler::Count()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_count;
}

} // namespace Velmora
