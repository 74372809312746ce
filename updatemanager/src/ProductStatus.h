#pragma once

#include <cstdint>
#include <string>

namespace Velmora {
namespace UpdateManager {

// A product's state. The values are stable: they are compared as numbers and their names
// appear in log messages.
enum class ProductStatus : std::int32_t {
    Unknown = 0,
    UpToDate = 1,
    UpdateNeeded = 2,
    WaitingForOtherDownloads = 3,
    DownloadInProgress = 4,
    DownloadPaused = 5,
    DownloadInterrupted = 6,
    DownloadError = 7,
    InstallerAvailable = 8,
    InstallerStart = 9,
    InstallInProgress = 10,
    InstallComplete = 11,
    UninstallerStart = 12,
    UninstallInProgress = 13,
    UninstallComplete = 14,
    UnsupportedOS = 15,
    Error = 16,
};

// "unknown", "up-to-date", ...; "<error state unknown>" for a value above 16.
std::string ProductStatusName(unsigned status);
inline std::string ProductStatusName(ProductStatus status) { return ProductStatusName(static_cast<unsigned>(status)); }

// Download states 4..7, install states 9..11, uninstall states 12..14.
bool IsDownloadStatus(unsigned status);
bool IsInstallStatus(unsigned status);
bool IsUninstallStatus(unsigned status);
inline bool IsDownloadStatus(ProductStatus status) { return IsDownloadStatus(static_cast<unsigned>(status)); }
inline bool IsInstallStatus(ProductStatus status) { return IsInstallStatus(static_cast<unsigned>(status)); }
inline bool IsUninstallStatus(ProductStatus status) { return IsUninstallStatus(static_cast<unsigned>(status)); }

} // namespace UpdateManager
} // namespace Velmora
