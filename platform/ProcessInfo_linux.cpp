/*
 * Linux answers: the executable comes from the process's own /proc exe link, and administrator
 * means effective user id 0.
 */
#include "platform/ProcessInfo.h"

#include "platform/PeerCredentials.h"

#include <unistd.h>

namespace Velmora::Platform {

std::string ProcessInfo::ExecutablePath()
{
    return PeerCredentials::ExecutableOf(getpid());
}

bool ProcessInfo::IsAdministrator()
{
    return geteuid() == 0;
}

} // namespace Velmora::Platform
