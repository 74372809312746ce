/*
 * Holds one product's update state: its URL, installer file, uninstaller path, status and
 * progress. RefreshStatus works out the status from the two versions and from the installer file
 * and its confirm file on disk. WriteConfirmFile records a finished download's size, checksum and
 * type beside the file. Run, reached on the install thread after Enqueue, extracts a ZIP, mounts a
 * disk image and opens its package, or opens the file itself, and leaves the outcome in the
 * status.
 */
#include "updatemanager/src/Installer.h"

#include "basictools/logger/CLog.h"
#include "platform/DiskImageTool.h"
#include "updatemanager/src/BackgroundDownloader.h"
#include "updatemanager/src/DiskImage.h"
#include "updatemanager/src/InstallSteps.h"
#include "updatemanager/src/InstallThread.h"
#include "updatemanager/src/VersionToNumber.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fstream>
#include <utility>

namespace Velmora {
namespace UpdateManager {

namespace {

namespace fs = boost::filesystem;

// Existence test whose failure counts as a missing file.
bool FileExists(const std::string& path)
{
    // The throwing overload of exists reports errors such as a denied permission as exceptions,
    // which are logged here.
    try {
        return fs::exists(path);
    } catch (const fs::filesystem_error& error) {
        CLog::GetInstance()->Log("update_manager", kWarning, "Failed to check file existence. (", error.what(), ")");
        return false;
    }
}

// The "size" recorded in a confirm file; 0 when it cannot be read.
std::int64_t ReadConfirmedSize(const std::string& confirmPath)
{
    std::ifstream in(confirmPath);
    if (!in) {
        CLog::GetInstance()->Log("update_manager", kError, "Error reading confirm file ", confirmPath);
        return 0;
    }
    boost::property_tree::ptree tree;
    try {
        boost::property_tree::read_json(in, tree);
    } catch (const std::exception& error) {
        // Not JSON, or not readable at all (a folder in its place makes the stream throw).
        CLog::GetInstance()->Log("update_manager", kError, "Error reading confirm file ", confirmPath, "(", error.what(),
            ")");
        return 0;
    }
    // A missing or non-numeric "size" gives 0, which RefreshStatus never takes as a match.
    return tree.get_optional<std::int64_t>("size").value_or(0);
}

} // namespace

Installer::Installer() = default;

Installer::Installer(ProductKey key, const std::string& url, const std::string& installerFilePath,
    const std::string& uninstallerPath, ProductStatus status, const std::string& localVersion,
    const std::string& latestVersion)
{
    Initialise(std::move(key), url, installerFilePath, uninstallerPath, status, localVersion, latestVersion);
}

// Status and progress are read through their accessors, not from the fields.
Installer::Installer(const Installer& other)
    : m_initialised(other.m_initialised)
    , m_key(other.m_key)
    , m_url(other.m_url)
    , m_installerFilePath(other.m_installerFilePath)
    , m_uninstallerPath(other.m_uninstallerPath)
    , m_downloadedSize(other.m_downloadedSize)
    , m_status(other.GetStatus())
    , m_silent(other.m_silent)
    , m_arguments(other.m_arguments)
    , m_destination(other.m_destination)
    , m_progress(other.GetProgress())
{
}

Installer& Installer::operator=(const Installer& other)
{
    if (this == &other)
        return *this;
    m_initialised = other.m_initialised;
    m_key = other.m_key;
    m_url = other.m_url;
    m_installerFilePath = other.m_installerFilePath;
    m_uninstallerPath = other.m_uninstallerPath;
    m_downloadedSize = other.m_downloadedSize;
    SetStatus(other.GetStatus());
    m_silent = other.m_silent;
    m_arguments = other.m_arguments;
    m_destination = other.m_destination;
    SetProgress(other.GetProgress());
    return *this;
}

Installer::~Installer() = default;

void Installer::Initialise(ProductKey key, const std::string& url, const std::string& installerFilePath,
    const std::string& uninstallerPath, ProductStatus status, const std::string& localVersion,
    const std::string& latestVersion)
{
    m_key = std::move(key);
    m_url = url;
    m_installerFilePath = installerFilePath;
    m_uninstallerPath = uninstallerPath;
    m_downloadedSize = 0;
    SetStatus(status);
    // The given status can be replaced at once: for example an Unknown becomes UpToDate when the
    // local version is not below the latest.
    RefreshStatus(localVersion, latestVersion);
    m_initialised = true;
}

void Installer::RefreshStatus(const std::string& localVersion, const std::string& latestVersion)
{
    // Cleared before any early return, so only the partial-download branch leaves a size here.
    m_downloadedSize = 0;
    // A download in progress keeps its status; versions and files are not looked at.
    if (GetStatus() == ProductStatus::DownloadInProgress)
        return;

    const std::uint64_t latest = VersionToNumber(latestVersion);
    // A latest version that converts to 0 cannot be compared, so the status becomes Unknown.
    if (latest == 0) {
        SetStatus(ProductStatus::Unknown);
        return;
    }
    if (VersionToNumber(localVersion) >= latest) {
        SetStatus(ProductStatus::UpToDate);
        return;
    }

    const std::string confirmPath = GetConfirmFilePath();
    const bool installerExists = FileExists(m_installerFilePath);
    const bool confirmExists = FileExists(confirmPath);
    if (!installerExists) {
        SetStatus(ProductStatus::UpdateNeeded);
        return;
    }
    if (confirmExists) {
        const std::int64_t size = BackgroundDownloader::GetFileSize(m_installerFilePath);
        // The installer counts as whole only when its size is non-zero and equals the recorded
        // one. Example: recorded 1048576, file 524288, so the confirm file is removed and the
        // download pauses with m_downloadedSize 524288.
        if (size != 0 && size == ReadConfirmedSize(confirmPath)) {
            SetStatus(ProductStatus::InstallerAvailable);
            return;
        }
        try {
            // Without its confirm file the installer is treated as partial on later checks too; a
            // failed removal is only logged.
            fs::remove(confirmPath);
        } catch (const fs::filesystem_error& error) {
            CLog::GetInstance()->Log("update_manager", kError, "Failed to remove ", confirmPath, "(", error.what(), ")");
        }
    }
    m_downloadedSize = BackgroundDownloader::GetFileSize(m_installerFilePath);
    // An interrupted download keeps that status; every other status becomes DownloadPaused.
    if (GetStatus() != ProductStatus::DownloadInterrupted)
        SetStatus(ProductStatus::DownloadPaused);
}

void Installer::WriteConfirmFile(const std::string& checksum, const std::string& extension) const
{
    boost::property_tree::ptree tree;
    // The size is stored as a string; ReadConfirmedSize converts it back to an integer.
    tree.put("size", std::to_string(BackgroundDownloader::GetFileSize(m_installerFilePath)));
    tree.put("checksum",
        checksum.empty() ? BackgroundDownloader::ComputeFileChecksum(m_installerFilePath) : checksum);
    tree.put("extension",
        extension.empty() ? fs::path(m_installerFilePath).extension().string() : extension);
    // Writing to a path throws when the file cannot be written; the exception reaches the caller.
    boost::property_tree::write_json(GetConfirmFilePath(), tree);
}

void Installer::Run()
{
    CLog::GetInstance()->Log("install", kInfo, "Run ", m_installerFilePath, " ", m_arguments);
    // Run never sets progress again, so it stays -1 during and after the install.
    SetProgress(-1.0);

    std::string mountPoint;
    bool mounted = false;
    try {
        if (!fs::exists(m_installerFilePath)) {
            CLog::GetInstance()->Log("install", kError, m_installerFilePath, " does not exist");
            SetStatus(ProductStatus::UpdateNeeded);
            return;
        }

        // Taken from the confirm file when it records one, so it can differ from the file name's
        // extension.
        const std::string extension = GetInstallerExtension(m_installerFilePath);
        if (extension == ".zip") {
            SetStatus(ExtractArchive(*this, m_installerFilePath) ? ProductStatus::InstallComplete : ProductStatus::Error);
            return;
        }

        std::string target = m_installerFilePath;
        if (extension == ".dmg") {
            // When mounting fails, target stays the disk image itself, which OpenInstaller then
            // opens for the user or hands to the system installer.
            mountPoint = UniquePath(Platform::DiskImageTool::Instance()->GetMountPointBase());
            mounted = MountDiskImage(m_installerFilePath, mountPoint);
            if (mounted) {
                // A mounted image without a package leaves target empty, which ends in Error
                // below.
                target = FindFileWithExtension(mountPoint, "pkg");
            } else {
                CLog::GetInstance()->Log("install", kInfo, mountPoint,
                    " has not been mounted. Opening the dmg so that the user can install anyway.");
            }
        }

        // The checks short-circuit: OpenInstaller only runs when a target exists.
        if (!target.empty() && fs::exists(target) && OpenInstaller(target, IsSilent())) {
            SetStatus(ProductStatus::InstallComplete);
        } else {
            CLog::GetInstance()->Log("install", kError, "Error during install of ", m_installerFilePath);
            SetStatus(ProductStatus::Error);
        }

        // Unmounting comes after the status is set, so it does not affect the result.
        if (mounted && fs::exists(mountPoint))
            UnmountDiskImage(mountPoint);
    } catch (const fs::filesystem_error& error) {
        CLog::GetInstance()->Log("install", kError, "Failed to run installer: ", error.what());
        // The job is over either way: a status left "in progress" would never change again.
        if (GetStatus() == ProductStatus::InstallInProgress)
            SetStatus(ProductStatus::Error);
        // The error_code overload of exists does not throw, so this cleanup cannot raise a second
        // filesystem_error inside the handler.
        if (mounted) {
            boost::system::error_code ignored;
            if (fs::exists(mountPoint, ignored))
                UnmountDiskImage(mountPoint);
        }
    }
}

void Installer::Enqueue()
{
    // The thread keeps this pointer until PopFinishedJob returns it, so the installer must not
    // move or be destroyed before then.
    CSingleton<InstallThread>::GetInstance()->Enqueue(this);
}

// Status, downloaded size and the confirm file stay as they are; a RefreshStatus afterwards would
// examine the new file.
void Installer::SetUrlAndInstallerFilePath(const std::string& url, const std::string& installerFilePath)
{
    m_url = url;
    m_installerFilePath = installerFilePath;
}

} // namespace UpdateManager
} // namespace Velmora
