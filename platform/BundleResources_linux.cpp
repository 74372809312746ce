/*
 * Finds resources for Linux builds by looking beside the executable, then in ../Resources next to
 * its folder.
 */
#include "platform/BundleResources_linux.h"

#include "platform/ProcessInfo.h"

#include <sys/stat.h>

namespace Velmora::Platform {

LinuxBundleResources::LinuxBundleResources(std::string executablePath)
    : m_executablePath(executablePath.empty() ? ProcessInfo::ExecutablePath() : std::move(executablePath))
{
}

std::string LinuxBundleResources::FindResource(const std::string& name)
{
    const std::size_t slash = m_executablePath.rfind('/');
    // An empty name, or an executable path without a slash, finds nothing.
    if (name.empty() || slash == std::string::npos)
        return std::string();
    const std::string folder = m_executablePath.substr(0, slash + 1);
    // For example, with /opt/app/MacOS/updater and X.plist, it tries /opt/app/MacOS/X.plist, then
    // /opt/app/MacOS/../Resources/X.plist. Only a regular file counts.
    for (const std::string& candidate : {folder + name, folder + "../Resources/" + name}) {
        struct stat info {};
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            return candidate;
    }
    return std::string();
}

std::shared_ptr<BundleResources> BundleResources::CreateDefault()
{
    return std::make_shared<LinuxBundleResources>();
}

} // namespace Velmora::Platform
