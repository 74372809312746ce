/*
 * Gives each product record its own background downloader and decides whether a release runs on
 * this machine. IsSupportedOnThisSystem gathers the machine name from uname and the platform's
 * system version text. It then hands both to IsSupportedOn, which applies the 64-bit rule first
 * and then the minimum and maximum system versions.
 */
#include "updatemanager/src/ProductInfo.h"

#include "platform/SystemVersion.h"
#include "updatemanager/src/VersionToNumber.h"

#include <sys/utsname.h>

#include <cstring>
#include <exception>

namespace Velmora {
namespace UpdateManager {

// A new record gets its own downloader; only copying a record shares one.
ProductInfo::ProductInfo() : m_downloader(std::make_shared<BackgroundDownloader>()) {}

bool IsSupportedOn(const ProductInfo& info, const char* machineName, const std::string& systemVersion)
{
    // A null machine name fails only this check, so a product without the 64-bit flag is
    // unaffected.
    if (info.m_only64Bit && (machineName == nullptr || std::strcmp(machineName, "x86_64") != 0))
        return false;

    const std::uint64_t system = VersionToNumber(systemVersion);
    // A version that converts to 0 counts as unknown, so neither limit applies; the 64-bit check
    // above still has.
    if (system == 0)
        return true;

    bool supported = true;
    if (!info.m_platformMinVersion.empty())
        supported = system >= VersionToNumber(info.m_platformMinVersion);
    // The maximum names a release family: "10.15" stands for every 10.15.x.
    if (!info.m_platformMaxVersion.empty())
        supported = supported && system <= VersionToNumber(info.m_platformMaxVersion + "." + "65535");
    return supported;
}

bool IsSupportedOnThisSystem(const ProductInfo& info)
{
    struct utsname names {};
    // When uname fails, the machine name passed on is null.
    const bool named = ::uname(&names) == 0;

    std::string systemVersion;
    try {
        systemVersion = Platform::GetSystemVersion();
    } catch (const std::exception&) {
        // A system version file without a usable version tells nothing: no limit applies.
        systemVersion.clear();
    }
    return IsSupportedOn(info, named ? names.machine : nullptr, systemVersion);
}

} // namespace UpdateManager
} // namespace Velmora
