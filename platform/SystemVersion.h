#pragma once

#include <string>

namespace Velmora {
namespace Platform {

// The running operating system's version, e.g. "10.15.7". macOS asks the process information;
// where that is not available (and on Linux, which has no such call) the system version
// property list is read: its "ProductVersion" string, or "" when the file is not a valid
// property list. Throws std::out_of_range / std::invalid_argument when the file is valid but
// "ProductVersion" is missing or not a string.
std::string GetSystemVersion();

// The system version property list read as the fallback; default
// "/System/Library/CoreServices/SystemVersion.plist". Tests point it at a file of their own.
// Thread-safe; set it before other threads ask for the version.
std::string GetSystemVersionPlistPath();
void SetSystemVersionPlistPath(const std::string& path);

// The fallback itself: the "ProductVersion" of the property list at path (see above).
std::string ReadSystemVersionPlist(const std::string& path);

} // namespace Platform
} // namespace Velmora
