/*
 * macOS answers: the executable path comes from dyld, resolved through realpath, and administrator
 * means effective user id 0.
 */
#include "platform/ProcessInfo.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mach-o/dyld.h>
#include <unistd.h>

namespace Velmora::Platform {

std::string ProcessInfo::ExecutablePath()
{
    char path[PATH_MAX];
    uint32_t size = sizeof(path);
    if (_NSGetExecutablePath(path, &size) != 0)
        return std::string();
    char resolved[PATH_MAX];
    // When realpath fails, the unresolved dyld path is returned rather than nothing.
    return realpath(path, resolved) ? std::string(resolved) : std::string(path);
}

bool ProcessInfo::IsAdministrator()
{
    return geteuid() == 0;
}

} // namespace Velmora::Platform
