/*
 * Keeps the replaceable property-list path behind a mutex, and reads the "ProductVersion" string
 * of the property list at a given path.
 */
#include "platform/SystemVersion.h"

#include "basictools/xml_tools/PlistFile.h"

#include <mutex>

namespace Velmora {
namespace Platform {

namespace {

std::mutex s_pathMutex;
std::string s_plistPath = "/System/Library/CoreServices/SystemVersion.plist";

} // namespace

std::string GetSystemVersionPlistPath()
{
    std::lock_guard<std::mutex> lock(s_pathMutex);
    return s_plistPath;
}

void SetSystemVersionPlistPath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(s_pathMutex);
    s_plistPath = path;
}

std::string ReadSystemVersionPlist(const std::string& path)
{
    const PlistFile plist(path);
    // A missing or invalid file gives "" instead of an exception; on a valid file,
    // GetRequiredString can still throw, as the header states.
    if (!plist.IsValid())
        return {};
    return plist.GetRequiredString("ProductVersion");
}

} // namespace Platform
} // namespace Velmora
