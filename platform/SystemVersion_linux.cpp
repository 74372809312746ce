#include "platform/SystemVersion.h"

namespace Velmora {
namespace Platform {

// Linux has no process-information call for the system version, so the property-list
// fallback always runs; tests give it a file through SetSystemVersionPlistPath.
std::string GetSystemVersion()
{
    return ReadSystemVersionPlist(GetSystemVersionPlistPath());
}

} // namespace Platform
} // namespace Velmora
