/*
 * Maps status numbers to the names used in log messages and sorts them into download, install and
 * uninstall groups. Both the table order and the ranges rely on the enum's fixed values.
 */
#include "updatemanager/src/ProductStatus.h"

namespace Velmora {
namespace UpdateManager {

std::string ProductStatusName(unsigned status)
{
    static const char* const names[] = {
        "unknown",
        "up-to-date",
        "update needed",
        "waiting for other downloads",
        "download in progress",
        "download paused",
        "download interrupted",
        "download error",
        "installer available",
        "installer start",
        "install in progress",
        "install complete",
        "uninstaller start",
        "uninstall in progress",
        "uninstall complete",
        "latest update doesn't support this OS",
        "error",
    };
    // The table has 17 entries, so 0..16 get a name and anything larger gets the fallback.
    if (status < sizeof(names) / sizeof(names[0]))
        return names[status];
    return "<error state unknown>";
}

// The ranges are inclusive. InstallerAvailable (8) is in none of them, while InstallerStart (9)
// already counts as install.
bool IsDownloadStatus(unsigned status) { return status >= 4 && status <= 7; }
bool IsInstallStatus(unsigned status) { return status >= 9 && status <= 11; }
bool IsUninstallStatus(unsigned status) { return status >= 12 && status <= 14; }

} // namespace UpdateManager
} // namespace Velmora
