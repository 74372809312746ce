#pragma once

#include <string>

namespace Velmora {
namespace UpdateManager {

// Product types as the resources server and the scanner definition name them.
inline const std::string DefaultProductType = "soft";
inline const std::string FirmwareProductType = "firmware";
inline const std::string ManualProductType = "manual";

// The platform argument of the update manager and of the scanner.
inline const std::string PlatformName = "mac";

// Local version sentinels. Neither converts to a version number, so both compare as older than
// any real version.
inline const std::string NotInstalledVersion = "not_installed";
inline const std::string UnknownVersion = "unknown";

} // namespace UpdateManager
} // namespace Velmora
