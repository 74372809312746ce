#pragma once

#include "updatemanager/src/ProductKey.h"
#include "updatemanager/src/ProductStatus.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Velmora {
namespace UpdateManager {

// One product's status and everything needed to install its latest release: decides from the
// versions and the files on disk whether the product is up to date, needs an update, has a
// partial download or a complete, confirmed installer file, and performs the install.
//
// Threads: the update manager's thread owns the installer and calls everything but Run. While
// the status is InstallInProgress or UninstallInProgress the installer is a job of the install
// thread, which calls Run and writes the final status; meanwhile the owner only reads the
// status and the progress and changes nothing else. Status and progress are atomic so that
// either thread reads them whole; the job handover through the install thread's rings orders
// every other field.
class Installer {
public:
    // Not initialised, empty texts, status Error, not silent, progress -1.
    Installer();
    // Same as a default installer followed by Initialise.
    Installer(ProductKey key, const std::string& url, const std::string& installerFilePath,
        const std::string& uninstallerPath, ProductStatus status, const std::string& localVersion,
        const std::string& latestVersion);
    Installer(const Installer& other);
    Installer& operator=(const Installer& other);
    virtual ~Installer();

    // Stores the key, the URL, the paths and the status (downloaded size 0), refreshes the
    // status from the two versions and marks the installer initialised.
    void Initialise(ProductKey key, const std::string& url, const std::string& installerFilePath,
        const std::string& uninstallerPath, ProductStatus status, const std::string& localVersion,
        const std::string& latestVersion);

    // Recomputes the status and the downloaded size from the versions and the installer file
    // and its confirm file. A running download (DownloadInProgress) is left alone; a confirm
    // file that does not match the installer file is removed. Never throws.
    void RefreshStatus(const std::string& localVersion, const std::string& latestVersion);

    // Writes the confirm file beside the installer file: its size, the checksum (the file's MD5
    // when checksum is empty) and the installer type (the file's own extension when extension
    // is empty). Throws boost::property_tree::json_parser_error when the file cannot be written.
    void WriteConfirmFile(const std::string& checksum, const std::string& extension) const;

    // Installs the installer file; install thread only. Ends with the status InstallComplete,
    // Error, or UpdateNeeded when the installer file has gone. Never throws.
    void Run();

    // Hands the installer to the install thread as a job (dropped when 32 jobs wait already).
    void Enqueue();

    bool IsInitialised() const { return m_initialised; }
    const ProductKey& GetKey() const { return m_key; }
    const std::string& GetUrl() const { return m_url; }
    const std::string& GetInstallerFilePath() const { return m_installerFilePath; }
    const std::string& GetUninstallerPath() const { return m_uninstallerPath; }
    std::string GetConfirmFilePath() const { return m_installerFilePath + ".confirm"; }
    std::int64_t GetDownloadedSize() const { return m_downloadedSize; }
    ProductStatus GetStatus() const { return m_status.load(std::memory_order_acquire); }
    // -1 while no progress is known, which is always the case during an install.
    double GetProgress() const { return m_progress.load(std::memory_order_acquire); }
    // Only the lowest byte of the flag counts.
    bool IsSilent() const { return (m_silent & 0xff) != 0; }
    const std::string& GetArguments() const { return m_arguments; }
    const std::string& GetDestination() const { return m_destination; }

    void SetSilent(int silent) { m_silent = silent; }
    void SetArguments(const std::string& arguments) { m_arguments = arguments; }
    // Folder into which an archive is extracted; empty means the folder of the archive.
    void SetDestination(const std::string& destination) { m_destination = destination; }
    void SetStatus(ProductStatus status) { m_status.store(status, std::memory_order_release); }
    void SetUrlAndInstallerFilePath(const std::string& url, const std::string& installerFilePath);

private:
    void SetProgress(double progress) { m_progress.store(progress, std::memory_order_release); }

    bool m_initialised = false;
    ProductKey m_key;
    std::string m_url;
    std::string m_installerFilePath;
    std::string m_uninstallerPath;
    std::int64_t m_downloadedSize = 0;
    std::atomic<ProductStatus> m_status{ProductStatus::Error};
    int m_silent = 0;
    std::string m_arguments;
    std::string m_destination;
    std::atomic<double> m_progress{-1.0};
};

} // namespace UpdateManager
} // namespace Velmora
