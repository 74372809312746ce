/*
 * Keeps products keyed by SKU and type and moves each through its ProductStatus. Local data from
 * the scanner is merged with descriptions from the resources server. ComputeStatuses sets up or
 * refreshes each Installer, and the Launch methods only record a starting status. The periodic
 * UpdateStates pass turns that status into downloader polling or an install-thread job.
 * ProcessCompletedInstalls takes finished jobs back and rescans their products. Aliases map extra
 * keys onto listed products, and download mode 1 runs queued downloads one at a time.
 * UpdateScannerDefinition fetches a newer scanner definition, waits for it and swaps it in.
 */
#include "updatemanager/src/UpdateManager.h"

#include "basictools/CTiming.h"
#include "basictools/logger/CLog.h"
#include "basictools/stlutils.h"
#include "updatemanager/src/BackgroundDownloader.h"
#include "updatemanager/src/HttpTransfer.h"
#include "updatemanager/src/InstallThread.h"
#include "updatemanager/src/ResourcesServerClient.h"
#include "updatemanager/src/VersionToNumber.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace Velmora {
namespace UpdateManager {

namespace {

namespace fs = boost::filesystem;

// Category for every log line of this file, and the one whose level DumpProducts checks.
const char* const kCategory = "update_manager";

template <typename... Parts>
void Log(int level, const Parts&... parts)
{
    // Forwards without a level check; only DumpProducts skips its work when debug is not admitted.
    CLog::GetInstance()->Log(kCategory, level, parts...);
}

// "~/Downloads/" under the user's home folder; keeps its "~" when HOME is not set.
std::string HomeDownloadsFolder()
{
    std::string folder = "~/Downloads/";
    if (const char* home = std::getenv("HOME"))
        folder.replace(0, 1, home);
    return folder;
}

// The install thread holds the installer of a product in one of these statuses: its fields and
// its status are the job's until the thread writes the final status.
bool IsJobRunning(ProductStatus status)
{
    return status == ProductStatus::InstallInProgress || status == ProductStatus::UninstallInProgress;
}

// Value of one hexadecimal digit in either case, or -1 for any other character; for example, 'B'
// gives 11.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string PercentDecoded(const std::string& text)
{
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape is decoded only when two hex digits follow the '%'. So "a%2Fb" becomes "a/b",
        // while "%zz" and a trailing "%4" are kept as they are. The decoding is a single pass, so
        // "%252F" becomes "%2F".
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

bool NamesOnlyAFile(const std::string& name)
{
    // The length 3 is needed to put the zero character into the set, because a plain literal would
    // end before it; slash, backslash and zero all disqualify the name.
    if (name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
        return false;
    // "." and ".." would name the download folder itself or its parent.
    return name != "." && name != "..";
}

// Whether the last segment of a URL can name a file inside the download folder, also for
// whoever decodes its percent escapes.
bool IsSafeFileName(const std::string& name)
{
    // Both the raw name and its decoded form must pass; an empty name never does.
    return !name.empty() && NamesOnlyAFile(name) && NamesOnlyAFile(PercentDecoded(name));
}

std::string ShortDigest(const std::string& text)
{
    Poco::MD5Engine md5;
    md5.update(text);
    // First 16 of the 32 hex characters of the URL's MD5. The same URL always gives the same name,
    // so a later pass finds the same installer file.
    return Poco::DigestEngine::digestToHex(md5.digest()).substr(0, 16);
}

ProductChangedEvent ChangedEvent(const ProductKey& key)
{
    return ProductChangedEvent{key.m_sku, key.m_type};
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Construction and destruction

UpdateManager::UpdateManager(const std::string& scannerFilePath, const std::string& server,
    const std::string& platform, int downloadMode)
    : m_scanner(scannerFilePath, platform)
    , m_server(server)
    , m_scannerFilePath(scannerFilePath)
    , m_useResourcesServer(true)
    , m_platform(platform)
    , m_downloadMode(downloadMode)
{
    Log(kInfo, " Initialize UpdateManager");

    // A scanner that could not load its file gets a second chance from the "_backup" beside it.
    // symlink_status with an error code neither throws nor follows a link.
    if (!m_scannerFilePath.empty() && !m_scanner.IsLoaded()) {
        const std::string backup = m_scannerFilePath + "_backup";
        boost::system::error_code error;
        const fs::file_status status = fs::symlink_status(backup, error);
        if (!error && fs::exists(status)) {
            m_scanner.LoadDefinition(backup);
            // From here on the backup is the file in use; UpdateScannerDefinition recognises it by
            // its suffix.
            m_scannerFilePath = backup;
        }
    }

    m_downloadFolder = HomeDownloadsFolder();
}

UpdateManager::~UpdateManager()
{
    Log(kInfo, " Terminate UpdateManager");
    // Joins the install thread (after its running job) before the installers it may hold go.
    CSingleton<InstallThread>::Destroy();
}

// ---------------------------------------------------------------------------------------------
// Product list

void UpdateManager::ProcessProductInfo(const std::vector<LocalProductData>& products)
{
    CTiming timing("ProcessProductInfo", 2, true);
    Log(kInfo, " Getting descriptions for all products");

    for (const LocalProductData& data : products) {
        // try_emplace keeps an existing entry, with its installer, downloader and server data, and
        // replaces only the local data.
        auto it = m_products.try_emplace(ProductKey(data.m_sku, data.m_type)).first;
        it->second.m_localData = data;
    }

    // Without the resources server, only the local data is updated; statuses are left to the
    // caller's ComputeStatuses.
    if (!m_useResourcesServer)
        return;

    // One server request per type, covering only products that ask for resources; the map sends
    // the types in sorted order.
    std::map<std::string, std::vector<std::string>> skusByType;
    for (const LocalProductData& data : products) {
        if (data.m_getResources)
            skusByType[data.m_type].push_back(data.m_sku);
    }
    DescribeProducts(skusByType);
}

void UpdateManager::DescribeProducts(const std::map<std::string, std::vector<std::string>>& skusByType)
{
    // One transfer serves every request; its status after a failure tells an unreachable server
    // apart from a bad answer.
    HttpTransfer transfer;
    for (const auto& [type, skus] : skusByType) {
        const std::string url = MakeResourcesUrl(m_server, type, skus, m_platform, "latest");
        boost::property_tree::ptree answer;
        if (!GetResources(transfer, url, answer, m_requestHeaders)) {
            // A connection failure abandons the remaining types as well, while any other failure
            // skips only this type.
            if (transfer.GetStatus() == HttpTransfer::kConnectionFailed) {
                Log(kError, " Could not connect to resources server.");
                return;
            }
            Log(kError, " Could not get product information for ", stlutils::join(skus, ";"),
                ": invalid response (no response or invalid json format");
            continue;
        }

        // An answer without "resources" is skipped without a log line.
        const auto resources = answer.get_child_optional("resources");
        if (!resources)
            continue;
        for (const auto& entry : *resources) {
            const boost::property_tree::ptree& element = entry.second;
            const std::string sku = element.get<std::string>("product_sku", "");
            const std::string productId = element.get<std::string>("product_id", "");
            if (sku.empty() && productId.empty())
                continue;

            // An empty value identifies nothing: it must not match a product listed with an
            // empty SKU.
            auto it = m_products.end();
            // product_id is tried before sku, both under this request's type; for example, id
            // "123" and sku "abc" look up ("123", type) first, then ("abc", type).
            if (!productId.empty())
                it = m_products.find(ProductKey(productId, type));
            if (it == m_products.end() && !sku.empty())
                it = m_products.find(ProductKey(sku, type));
            if (it == m_products.end()) {
                Log(kError, "Server gave an unknown sku/product_id: ", "\n[LOG] ## ", "sku", " = ", sku,
                    "\n[LOG] ## ", "product_id", " = ", productId);
                continue;
            }
            // A product whose description is refused stays listed with whatever it already had.
            if (!AddResourceServerInfo(it->second, element)) {
                Log(kWarning, " Could not get product information for ", it->second.m_localData.m_sku,
                    ": invalid description data");
            }
        }
    }
}

void UpdateManager::AddProduct(const LocalProductData& data)
{
    // May contact the server; statuses are then computed for this one product only.
    ProcessProductInfo({data});
    const auto it = m_products.find(ProductKey(data.m_sku, data.m_type));
    if (it != m_products.end())
        ComputeStatuses(it);
}

void UpdateManager::AddProduct(const std::string& sku, const std::string& type, const std::string& localVersion,
    const std::string& installDestination)
{
    // The SKU serves as the product's name as well.
    AddProduct(LocalProductData(sku, type, sku, localVersion, installDestination));
}

void UpdateManager::AddProduct(const ProductKey& key, const std::string& localVersion,
    const std::string& installDestination)
{
    AddProduct(LocalProductData(key, key.m_sku, localVersion, installDestination));
}

bool UpdateManager::RescanProduct(const ProductKey& key)
{
    const ProductKey resolved = ResolveAlias(key);
    LocalProductData data;
    // Fresh scanner data is preferred; otherwise the stored local data is reprocessed, which still
    // asks the server again. False only when neither knows the product.
    if (m_scanner.HasProduct(resolved)) {
        data = m_scanner.FindProduct(resolved);
    } else {
        const auto it = m_products.find(resolved);
        if (it == m_products.end())
            return false;
        data = it->second.m_localData;
    }

    ProcessProductInfo({data});
    const auto it = m_products.find(resolved);
    if (it != m_products.end())
        ComputeStatuses(it);
    return true;
}

bool UpdateManager::RescanProduct(const std::string& sku, const std::string& type)
{
    return RescanProduct(ProductKey(sku, type));
}

void UpdateManager::SetStatusUnlessSupported(ProductInfo& info)
{
    // Only UpdateNeeded is turned into UnsupportedOS; every other status is kept.
    if (info.m_installer.GetStatus() == ProductStatus::UpdateNeeded && !IsSupportedOnThisSystem(info))
        info.m_installer.SetStatus(ProductStatus::UnsupportedOS);
}

void UpdateManager::ComputeStatuses(ProductMap::iterator first, ProductMap::iterator last)
{
    for (auto it = first; it != last; ++it) {
        ProductInfo& info = it->second;
        Installer& installer = info.m_installer;
        // A running job's installer is left to the install thread: neither its path nor its status
        // is touched.
        if (installer.IsInitialised() && IsJobRunning(installer.GetStatus()))
            continue;

        const std::string path = InstallerFilePathFor(info.m_url);
        const LocalProductData& local = info.m_localData;
        // The first pass only initialises the installer with status Unknown and sends a change
        // event for it; the refresh below starts on later passes.
        if (!installer.IsInitialised()) {
            installer.Initialise(it->first, info.m_url, path, local.UninstallerPath(), ProductStatus::Unknown,
                local.m_localVersion, info.m_latestVersion);
            SetStatusUnlessSupported(info);
            EventSource<ProductChangedEvent>::Notify(ChangedEvent(it->first));
            continue;
        }

        const ProductStatus status = installer.GetStatus();
        // In these statuses the installer file is in use or about to be, so it must not be
        // repointed.
        const bool busy = status == ProductStatus::DownloadInProgress || status == ProductStatus::DownloadPaused
            || status == ProductStatus::DownloadInterrupted || status == ProductStatus::InstallerStart
            || status == ProductStatus::InstallInProgress;
        const bool moved =
            installer.GetUrl() != info.m_url || fs::path(installer.GetInstallerFilePath()) != fs::path(path);
        // A busy installer keeps its old URL and file; a later pass repoints it once it is no
        // longer busy.
        if (moved && !busy)
            installer.SetUrlAndInstallerFilePath(info.m_url, path);
        installer.RefreshStatus(local.m_localVersion, info.m_latestVersion);
        SetStatusUnlessSupported(info);
    }
    // The dump and the list event come once per call, even for an empty range.
    DumpProducts();
    EventSource<ProductListChangedEvent>::Notify(ProductListChangedEvent{});
}

void UpdateManager::ComputeStatuses(ProductMap::iterator product)
{
    // Lets callers pass a find() result without checking it.
    if (product == m_products.end())
        return;
    ComputeStatuses(product, std::next(product));
}

// ---------------------------------------------------------------------------------------------
// Queries

ProductInfo& UpdateManager::GetProductInfo(const ProductKey& key)
{
    const auto it = m_products.find(ResolveAlias(key));
    // The same text on every platform: the one macOS's standard map gives, which callers see.
    if (it == m_products.end())
        throw std::out_of_range("map::at:  key not found");
    return it->second;
}

ProductInfo& UpdateManager::GetProductInfo(const std::string& sku, const std::string& type)
{
    return GetProductInfo(ProductKey(sku, type));
}

ProductInfo* UpdateManager::FindProductInfo(const ProductKey& key)
{
    const auto it = m_products.find(ResolveAlias(key));
    return it == m_products.end() ? nullptr : &it->second;
}

ProductKey UpdateManager::ResolveAlias(const ProductKey& key) const
{
    const auto it = m_aliases.find(key);
    // Resolution takes one step: AddAlias requires a listed destination, and the result is never
    // looked up again.
    return it == m_aliases.end() ? key : it->second;
}

std::set<int> UpdateManager::GetProductIds() const
{
    std::set<int> ids;
    // atoi keeps only a numeric prefix: "12abc" gives 12, while "abc" gives 0, which the erase
    // below removes; equal numbers collapse in the set.
    for (const auto& entry : m_products)
        ids.insert(std::atoi(entry.first.m_sku.c_str()));
    ids.erase(0);
    return ids;
}

std::string UpdateManager::InstallerFilePathFor(const std::string& url) const
{
    const std::size_t slash = url.rfind('/');
    std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    // The server chooses the name: one that could leave the download folder (or name the
    // folder itself) gets a fixed form instead. The installer type then comes from the confirm
    // file, which records the extension the download announced.
    if (!IsSafeFileName(name))
        name = "download_" + ShortDigest(url);
    return (fs::path(m_downloadFolder) / name).string();
}

void UpdateManager::DumpProducts()
{
    // The whole dump is skipped unless debug is admitted for this category.
    if (CLog::GetInstance()->GetCategoryLevel(kCategory) > kDebug)
        return;
    Log(kDebug, "  Local computed data:");
    for (const auto& entry : m_products) {
        const ProductInfo& info = entry.second;
        const LocalProductData& local = info.m_localData;
        Log(kDebug, "Data for ", local.m_name, ":", "\n  URL:            ", info.m_url, "\n  SKU:            ",
            local.m_sku, "\n  Type:           ", local.m_type, "\n  Local version:  ", local.m_localVersion,
            "\n  Latest Version: ", info.m_latestVersion, "\n  Installer File: ",
            info.m_installer.GetInstallerFilePath(), "\n  Status:         ",
            ProductStatusName(info.m_installer.GetStatus()));
    }
}

// ---------------------------------------------------------------------------------------------
// Downloads

UpdateManager::ProductMap::iterator UpdateManager::FindListed(const ProductKey& key, int level, const char* action)
{
    // Resolves the alias and logs a miss at the caller's chosen level, naming the action.
    const ProductKey resolved = ResolveAlias(key);
    const auto it = m_products.find(resolved);
    if (it == m_products.end())
        Log(level, "Could not find product info for ", resolved.m_sku, " while ", action);
    return it;
}

bool UpdateManager::LaunchDownload(const ProductKey& key, int flags)
{
    const auto it = FindListed(key, kError, "launching download");
    if (it == m_products.end())
        return false;
    const ProductKey& resolved = it->first;
    ProductInfo& info = it->second;
    Installer& installer = info.m_installer;
    const LocalProductData& local = info.m_localData;

    auto refuseForStatus = [&](ProductStatus status) {
        Log(kWarning, " Attempt to launch download for ", local.m_name, " (", local.m_type, "/", local.m_sku,
            ") but status is ", ProductStatusName(status));
        return false;
    };
    // The installer file of a running install job is not touched, not even by a forced launch.
    if (IsJobRunning(installer.GetStatus()))
        return refuseForStatus(installer.GetStatus());

    // The refresh turns a failed download's file into a "paused" one; it must not be resumed.
    const bool failed = installer.GetStatus() == ProductStatus::DownloadError;
    // Brings the status in line with the files on disk before the checks below use it.
    installer.RefreshStatus(local.m_localVersion, info.m_latestVersion);
    ProductStatus status = installer.GetStatus();

    bool queuedHere = false;
    // In mode 1 launches are queued unless the caller bypasses the queue; the entry keeps the key
    // exactly as the caller gave it.
    if (m_downloadMode == 1 && (flags & kLaunchBypassQueue) == 0) {
        // A key already at the front is a relaunch of the queue's head, such as the one made by
        // AdvanceDownloadQueue, and is not queued again.
        if (m_downloadQueue.empty() || m_downloadQueue.front().m_key != key) {
            m_downloadQueue.push_back(QueuedDownload{key, flags});
            queuedHere = true;
        }
        // For example, with A downloading from queue [A], launching B gives [A, B]; B waits and
        // reports success, and AdvanceDownloadQueue launches it once A is done.
        if (m_downloadQueue.size() >= 2 && m_downloadQueue.front().m_key != key) {
            installer.SetStatus(ProductStatus::WaitingForOtherDownloads);
            return true;
        }
    }
    // A refused launch takes its own entry out again, so that it does not hold up the queue.
    // (When it was queued here and not left waiting, the queue held nothing else.)
    auto refuse = [&]() {
        if (queuedHere && !m_downloadQueue.empty() && m_downloadQueue.front().m_key == key)
            m_downloadQueue.pop_front();
        return false;
    };

    // A failed, erroneous or forced download starts over: its partial files are removed first.
    if (failed || status == ProductStatus::DownloadError || (flags & kLaunchForce) != 0) {
        // The queue stays as it is: this product is the one about to download.
        CancelDownloadFiles(resolved, false);
        status = installer.GetStatus();
    }

    // Without the force flag, a download starts only from these four statuses.
    if ((flags & kLaunchForce) == 0 && status != ProductStatus::UpdateNeeded
        && status != ProductStatus::DownloadPaused && status != ProductStatus::DownloadInterrupted
        && status != ProductStatus::DownloadError) {
        refuseForStatus(status);
        return refuse();
    }

    const std::string folder = fs::path(installer.GetInstallerFilePath()).parent_path().string();
    try {
        // Only the last folder level is created, and only when its parent exists; create_directory
        // throws filesystem_error when it fails.
        if (!folder.empty() && !fs::exists(folder) && fs::is_directory(fs::path(folder).parent_path())) {
            if (!fs::create_directory(folder)) {
                Log(kError, "Can't create download dir '", folder, "'.");
                return refuse();
            }
        }
    } catch (const fs::filesystem_error& error) {
        Log(kError, "Can't create download dir '", folder, "': ", error.what());
        return refuse();
    }

    Log(kInfo, " Launch download for ", local.m_name, " (", local.m_type, "/", local.m_sku, ")");
    // Each product gets one downloader, which later launches reuse.
    if (!info.m_downloader)
        info.m_downloader = std::make_shared<BackgroundDownloader>();
    BackgroundDownloader::Data data;
    data.url = installer.GetUrl();
    data.destination = installer.GetInstallerFilePath();
    data.checksum = info.m_checksum;
    data.expectedSize = static_cast<std::int64_t>(info.m_size);
    // The size already on disk goes to the downloader together with the expected size and
    // checksum.
    data.bytesOnDisk = installer.GetDownloadedSize();
    info.m_downloader->StartDownload(data);
    // The downloader's progress is read later by UpdateStates, which moves this status on.
    installer.SetStatus(ProductStatus::DownloadInProgress);
    return true;
}

bool UpdateManager::LaunchDownload(const std::string& sku, const std::string& type, int flags)
{
    return LaunchDownload(ProductKey(sku, type), flags);
}

void UpdateManager::LaunchAllDownloads()
{
    // Keys first: a launch may deliver events whose listeners change the list.
    std::vector<ProductKey> keys;
    for (const auto& entry : m_products)
        keys.push_back(entry.first);
    for (const ProductKey& key : keys)
        LaunchDownload(key, 0);
}

void UpdateManager::AdvanceDownloadQueue(const ProductKey& key)
{
    // Only the product at the front of the queue advances it; the front key is resolved, because
    // the queue keeps keys as they were given.
    if (m_downloadMode != 1 || m_downloadQueue.empty() || ResolveAlias(m_downloadQueue.front().m_key) != key)
        return;
    m_downloadQueue.pop_front();
    // A queued product that can no longer be launched leaves the queue (its refused launch
    // logged why), and the next one gets its turn.
    while (!m_downloadQueue.empty()) {
        const QueuedDownload next = m_downloadQueue.front();
        if (LaunchDownload(next.m_key, next.m_flags))
            return;
        // A refused launch pops only entries it queued itself, and this one was queued earlier, so
        // it is popped here before the next is tried.
        if (!m_downloadQueue.empty() && m_downloadQueue.front().m_key == next.m_key)
            m_downloadQueue.pop_front();
    }
}

bool UpdateManager::StopDownload(const ProductKey& key, bool wait)
{
    const auto it = FindListed(key, kError, "stopping download");
    if (it == m_products.end())
        return false;
    ProductInfo& info = it->second;
    Log(kInfo, "Stop download for ", info.m_localData.m_name, " (", info.m_localData.m_sku, ")");
    // An interrupted download that is stopped is reported as paused.
    if (info.m_installer.GetStatus() == ProductStatus::DownloadInterrupted)
        info.m_installer.SetStatus(ProductStatus::DownloadPaused);
    if (info.m_downloader)
        info.m_downloader->Stop(wait);
    return true;
}

bool UpdateManager::StopDownload(const std::string& sku, const std::string& type, bool wait)
{
    return StopDownload(ProductKey(sku, type), wait);
}

bool UpdateManager::CancelDownload(const ProductKey& key)
{
    return CancelDownloadFiles(ResolveAlias(key), true);
}

bool UpdateManager::CancelDownload(const std::string& sku, const std::string& type)
{
    return CancelDownload(ProductKey(sku, type));
}

bool UpdateManager::CancelDownloadFiles(const ProductKey& resolved, bool advanceQueue)
{
    // Waits for the downloader to stop, so that nothing writes to the files removed below.
    if (!StopDownload(resolved, true))
        return false;
    const auto it = m_products.find(resolved);
    if (it == m_products.end()) {
        Log(kError, "Could not cancel download for ", resolved.m_sku, ": product info not found");
        return false;
    }
    ProductInfo& info = it->second;
    Installer& installer = info.m_installer;
    // A running job's files are not removed.
    if (IsJobRunning(installer.GetStatus())) {
        Log(kWarning, "Could not cancel download for ", resolved.m_sku, ": ", ProductStatusName(installer.GetStatus()));
        return false;
    }

    // Advanced before the files go; CancelDownloadFiles called from LaunchDownload passes false,
    // because that product is the next to download.
    if (advanceQueue)
        AdvanceDownloadQueue(resolved);

    try {
        // A missing file is not an error for remove; only a real failure throws and makes the
        // cancel fail.
        fs::remove(installer.GetInstallerFilePath());
        fs::remove(installer.GetConfirmFilePath());
    } catch (const fs::filesystem_error&) {
        return false;
    }
    // With the files gone, the refresh recomputes the status from an empty disk.
    installer.RefreshStatus(info.m_localData.m_localVersion, info.m_latestVersion);
    return true;
}

bool UpdateManager::IsDownloading(const ProductKey& key)
{
    const ProductInfo* info = FindProductInfo(key);
    // True only while the downloader runs; paused, interrupted or finished downloads give false.
    return info && info->m_downloader && info->m_downloader->GetState() == BackgroundDownloader::kRunning;
}

bool UpdateManager::IsDownloading(const std::string& sku, const std::string& type)
{
    return IsDownloading(ProductKey(sku, type));
}

// ---------------------------------------------------------------------------------------------
// Installs and uninstalls

bool UpdateManager::LaunchInstall(const ProductKey& key, int silent, const std::string& arguments,
    const std::string& destination)
{
    const auto it = FindListed(key, kWarning, "launching install");
    if (it == m_products.end())
        return false;
    ProductInfo& info = it->second;
    Installer& installer = info.m_installer;
    // Only a complete, confirmed download can be installed; UpdateStates hands it to the install
    // thread on its next pass.
    if (installer.GetStatus() != ProductStatus::InstallerAvailable) {
        Log(kWarning, "Attempt to launch installer for ", info.m_localData.m_name, " (", info.m_localData.m_sku,
            ") but installer is not available.");
        return false;
    }
    installer.SetSilent(silent);
    installer.SetArguments(arguments);
    // An empty destination falls back to the one the product was listed with.
    installer.SetDestination(destination.empty() ? info.m_localData.m_installDestination : destination);
    installer.SetStatus(ProductStatus::InstallerStart);
    return true;
}

bool UpdateManager::LaunchInstall(const std::string& sku, const std::string& type, int silent,
    const std::string& arguments, const std::string& destination)
{
    return LaunchInstall(ProductKey(sku, type), silent, arguments, destination);
}

bool UpdateManager::LaunchUninstall(const ProductKey& key, int silent)
{
    const auto it = FindListed(key, kWarning, "launching uninstall");
    if (it == m_products.end())
        return false;
    ProductInfo& info = it->second;
    const LocalProductData& local = info.m_localData;
    Installer& installer = info.m_installer;
    if (!local.m_uninstallerFound) {
        Log(kWarning, "Attempt to launch uninstaller for ", local.m_name, " (", local.m_sku,
            ") but uninstaller is not available.");
        return false;
    }
    const ProductStatus status = installer.GetStatus();
    // No uninstall is started while any install, uninstall or download status holds.
    if (IsInstallStatus(status) || IsUninstallStatus(status) || IsDownloadStatus(status)) {
        Log(kWarning, "Attempt to launch uninstaller for ", local.m_name, " (", local.m_sku,
            ") but download or install is in progress.");
        return false;
    }
    Log(kInfo, "Uninstall ", local.m_name, " (", local.m_sku, ")");
    // The installer took its uninstaller when it was first set up; the one found on disk since
    // is the one to run.
    if (installer.GetUninstallerPath() != local.UninstallerPath()) {
        installer.Initialise(it->first, installer.GetUrl(), installer.GetInstallerFilePath(), local.UninstallerPath(),
            status, local.m_localVersion, info.m_latestVersion);
    }
    installer.SetSilent(silent);
    // As with installs, the job is queued by the next UpdateStates pass.
    installer.SetStatus(ProductStatus::UninstallerStart);
    return true;
}

bool UpdateManager::LaunchUninstall(const std::string& sku, const std::string& type, int silent)
{
    return LaunchUninstall(ProductKey(sku, type), silent);
}

// ---------------------------------------------------------------------------------------------
// The state pass

void UpdateManager::UpdateStates()
{
    // One pass per call: each product's status is advanced according to what it was, and a change
    // event is sent whenever it differs afterwards.
    for (auto it = m_products.begin(); it != m_products.end(); ++it) {
        const ProductKey& key = it->first;
        ProductInfo& info = it->second;
        Installer& installer = info.m_installer;
        const ProductStatus oldStatus = installer.GetStatus();
        info.m_localData.RefreshUninstaller();

        auto progressEvent = [&](double progress, bool complete, bool interrupted) {
            EventSource<DownloadProgressEvent>::Notify(
                DownloadProgressEvent{key.m_sku, key.m_type, progress, complete, interrupted});
        };

        switch (oldStatus) {
        case ProductStatus::WaitingForOtherDownloads:
        case ProductStatus::UnsupportedOS:
            // These statuses are left alone, and the change check below is skipped for them.
            continue;
        case ProductStatus::DownloadInProgress: {
            if (!info.m_downloader)
                continue;
            BackgroundDownloader& downloader = *info.m_downloader;
            switch (downloader.GetState()) {
            case BackgroundDownloader::kNotStarted:
                break;
            case BackgroundDownloader::kRunning:
                progressEvent(downloader.GetProgress(), false, false);
                break;
            case BackgroundDownloader::kInterrupted:
                installer.SetStatus(ProductStatus::DownloadInterrupted);
                progressEvent(downloader.GetProgress(), false, true);
                break;
            case BackgroundDownloader::kPaused:
                installer.SetStatus(ProductStatus::DownloadPaused);
                progressEvent(downloader.GetProgress(), false, false);
                break;
            case BackgroundDownloader::kFinished: {
                bool confirmed = true;
                try {
                    // The confirm file stores the checksum and extension the download reported;
                    // without it the file would count as a partial download.
                    installer.WriteConfirmFile(downloader.GetChecksum(), downloader.GetExtension());
                } catch (const std::exception& error) {
                    // Without its confirm file the installer would count as a partial download.
                    Log(kError, "Failed to write confirm file ", installer.GetConfirmFilePath(), ": ", error.what());
                    confirmed = false;
                }
                if (confirmed) {
                    installer.SetStatus(ProductStatus::InstallerAvailable);
                    progressEvent(1.0, true, false);
                    // The server moved the product to a new URL while this download ran, so the
                    // rescan recomputes its statuses.
                    if (info.m_url != installer.GetUrl())
                        RescanProduct(key);
                } else {
                    installer.SetStatus(ProductStatus::DownloadError);
                }
                // Both a confirmed and an unconfirmed finish free the queue for the next download.
                AdvanceDownloadQueue(key);
                break;
            }
            case BackgroundDownloader::kFailed:
                installer.SetStatus(ProductStatus::DownloadError);
                AdvanceDownloadQueue(key);
                break;
            default:
                continue;
            }
            break;
        }
        case ProductStatus::DownloadPaused:
        case ProductStatus::DownloadInterrupted:
        case ProductStatus::InstallerAvailable:
            // The refresh reconciles the status with the disk, for example when files changed
            // outside this manager.
            installer.RefreshStatus(info.m_localData.m_localVersion, info.m_latestVersion);
            break;
        case ProductStatus::InstallerStart:
            // The running status is set before Enqueue, so the install thread never holds an
            // installer that ComputeStatuses or LaunchDownload would still change.
            installer.SetStatus(ProductStatus::InstallInProgress);
            installer.Enqueue();
            break;
        case ProductStatus::UninstallerStart:
            installer.SetStatus(ProductStatus::UninstallInProgress);
            installer.Enqueue();
            break;
        case ProductStatus::InstallComplete:
        case ProductStatus::UninstallComplete:
            // Sent on every pass for as long as the status stays complete.
            EventSource<ProductChangedEvent>::Notify(ChangedEvent(key));
            break;
        default:
            // Unknown, UpToDate, UpdateNeeded, DownloadError, Error; and the running jobs, which
            // belong to the install thread.
            break;
        }

        const ProductStatus newStatus = installer.GetStatus();
        if (newStatus != oldStatus) {
            Log(kInfo, "State for product ", key.m_sku, " (", key.m_type, ") switch from ",
                ProductStatusName(oldStatus), " to ", ProductStatusName(newStatus));
            EventSource<ProductChangedEvent>::Notify(ChangedEvent(key));
        }
    }
}

void UpdateManager::ProcessCompletedInstalls()
{
    InstallThread* thread = CSingleton<InstallThread>::GetInstance();
    // Drains every finished job; a null pop or an unknown product stops the draining, and the rest
    // waits for the next call.
    while (thread->HasFinishedJobs()) {
        Installer* job = thread->PopFinishedJob();
        if (!job)
            return;
        const ProductStatus finalStatus = job->GetStatus();
        const ProductKey key = job->GetKey();
        // Looked up without alias resolution, because the installer was initialised with the
        // listed key.
        const auto it = m_products.find(key);
        if (it == m_products.end()) {
            Log(kError, " Could not find product information for ", key.m_sku, " to process completed installer");
            return;
        }
        const std::string& name = it->second.m_localData.m_name;
        // A failed uninstall keeps its "in progress" status: it is an uninstall all the same,
        // reported as failed, and the status is released for the rescan below.
        const bool uninstall =
            finalStatus == ProductStatus::UninstallComplete || finalStatus == ProductStatus::UninstallInProgress;
        if (uninstall) {
            Log(kInfo, "Uninstallation of", name, job->GetUninstallerPath(), " complete with status ",
                ProductStatusName(finalStatus));
        } else {
            Log(kInfo, "Installation of ", name, job->GetInstallerFilePath(), " complete with status ",
                ProductStatusName(finalStatus));
        }
        // Moves the installer out of its running status, so the rescan below may refresh it.
        if (finalStatus == ProductStatus::UninstallInProgress)
            job->SetStatus(ProductStatus::Error);

        EventSource<ProductChangedEvent>::Notify(ChangedEvent(it->first));
        // Recomputes the product's status from the disk after the job.
        RescanProduct(key);

        const ProductInfo* info = FindProductInfo(key);
        if (!info) {
            Log(kError, "Product '", key.m_sku, "' disapeared after install.");
            EventSource<InstallFinishedEvent>::Notify(InstallFinishedEvent{key.m_sku, key.m_type, false, uninstall});
            continue;
        }
        const ProductStatus newStatus = info->m_installer.GetStatus();
        // For example, an install succeeds when the rescan finds the product UpToDate. An
        // uninstall succeeds when the job reported UninstallComplete and the product is no longer
        // UpToDate.
        const bool succeeded = uninstall
            ? finalStatus == ProductStatus::UninstallComplete && newStatus != ProductStatus::UpToDate
            : newStatus == ProductStatus::UpToDate;
        EventSource<InstallFinishedEvent>::Notify(InstallFinishedEvent{key.m_sku, key.m_type, succeeded, uninstall});
        Log(kNotice, "Install of product '", key.m_type, "/", key.m_sku, "' ",
            succeeded ? "succeeded" : "failed or was cancelled");
    }
}

bool UpdateManager::SetDownloadFolder(std::string& path)
{
    // path is in and out: it is left unchanged on success or refusal, and receives the fallback
    // folder when the given one is unusable.
    if (path == m_downloadFolder)
        return true;
    for (const auto& entry : m_products) {
        const ProductStatus status = entry.second.m_installer.GetStatus();
        // No change while any product downloads or installs; the call returns false and keeps the
        // current folder.
        if (status == ProductStatus::DownloadInProgress || status == ProductStatus::InstallerStart
            || status == ProductStatus::InstallInProgress)
            return false;
    }

    bool usable = false;
    if (!path.empty()) {
        boost::system::error_code error;
        // An existing path counts even when it is a file, and the probe below then fails; a
        // missing path is created one level deep, and only when its parent is a folder.
        if (fs::exists(path, error))
            usable = true;
        else if (fs::is_directory(fs::path(path).parent_path(), error))
            usable = fs::create_directory(path, error) && !error;
    }
    if (usable) {
        // The probe must not replace a file of the user's.
        fs::path probe = fs::path(path) / "test.txt";
        boost::system::error_code error;
        // A name whose existence cannot be checked is also replaced by a random one.
        if (fs::exists(probe, error) || error)
            probe = fs::path(path) / fs::unique_path("test-%%%%-%%%%-%%%%.txt");
        std::ofstream out(probe.string());
        if (out) {
            out.close();
            if (fs::remove(probe, error) && !error) {
                m_downloadFolder = path;
                // Repoints every installer that is not busy into the new folder.
                ComputeStatuses(m_products.begin(), m_products.end());
                return true;
            }
        }
    }

    // Any failure lands in the home Downloads folder and reports it back through path.
    m_downloadFolder = HomeDownloadsFolder();
    path = m_downloadFolder;
    ComputeStatuses(m_products.begin(), m_products.end());
    return false;
}

// ---------------------------------------------------------------------------------------------
// Scanner definition upkeep and aliases

void UpdateManager::CreateUpdateManagerData()
{
    Log(kInfo, "Create update manager data");
    const std::vector<LocalProductData> scanned = m_scanner.ScanAll();
    ProcessProductInfo(scanned);
    // Aliases are loaded after the products, because AddAlias accepts only listed destinations.
    if (!m_scannerFilePath.empty())
        LoadAliasDefinitions(m_scannerFilePath);
    ComputeStatuses(m_products.begin(), m_products.end());
}

void UpdateManager::LoadAliasDefinitions(const std::string& path)
{
    if (path.empty())
        return;
    bool exists = false;
    try {
        exists = fs::exists(path);
    } catch (const fs::filesystem_error&) {
        exists = false;
    }
    if (!exists) {
        Log(kWarning, "Could not find alias definition file: ", path);
        return;
    }

    boost::property_tree::ptree tree;
    try {
        // A missing "alias" or "dest" throws, which ends the parsing; aliases added from earlier
        // entries stay.
        boost::property_tree::read_json(path, tree);
        const auto aliases = tree.find("aliases");
        if (aliases == tree.not_found())
            return;
        for (const auto& entry : aliases->second) {
            const boost::property_tree::ptree& element = entry.second;
            const std::string alias = element.get<std::string>("alias");
            const std::string aliasType = element.get<std::string>("alias_type", DefaultProductType);
            const std::string dest = element.get<std::string>("dest");
            const std::string destType = element.get<std::string>("dest_type", DefaultProductType);
            AddAlias(ProductKey(alias, aliasType), ProductKey(dest, destType));
        }
    } catch (const std::exception& error) {
        Log(kError, " Caught exception while parsing json file ", path, ": ", error.what());
    }
}

bool UpdateManager::AddAlias(const ProductKey& alias, const ProductKey& destination)
{
    // An alias may not hide a listed product, and its destination must be listed; adding the same
    // alias again points it at the new destination.
    if (m_products.count(alias) != 0) {
        Log(kError, "Can't add alias (", alias.m_sku, ",", alias.m_type, ") : product already exists.");
        return false;
    }
    const auto it = m_products.find(destination);
    if (it == m_products.end()) {
        Log(kError, "Can't add alias (", alias.m_sku, ",", alias.m_type, ") : destination (", destination.m_sku, ",",
            destination.m_type, ") doesn't exist.");
        return false;
    }
    it->second.m_aliases.insert(alias);
    m_aliases[alias] = destination;
    return true;
}

void UpdateManager::RemoveTemporaryProduct(const ProductKey& key, bool wasListed)
{
    // A product that was listed before the scanner update is never removed.
    if (wasListed)
        return;
    const auto it = m_products.find(key);
    if (it == m_products.end())
        return;
    // An installer that the install thread may still hold stays where it is.
    const ProductStatus status = it->second.m_installer.GetStatus();
    // An installer the install thread may hold stays listed.
    if (IsInstallStatus(status) || IsUninstallStatus(status))
        return;
    m_products.erase(it);
}

bool UpdateManager::UpdateScannerDefinition()
{
    if (!m_useResourcesServer)
        return false;
    const ProductKey self = m_scanner.GetSelfKey();
    const std::string version = m_scanner.GetDefinitionVersion();
    if (version.empty() || self.m_sku.empty() || self.m_type.empty())
        return false;

    // Recorded before the definition is added, so that the cleanup removes only an entry made
    // here.
    const bool wasListed = m_products.count(self) != 0;
    ProcessProductInfo({LocalProductData(self, "Scanner File", version, "")});
    auto it = m_products.find(self);
    if (it == m_products.end())
        return false;

    struct TemporaryProduct {
        UpdateManager& manager;
        const ProductKey& key;
        bool wasListed;
        // Removes the temporary entry on every return path; key refers to self, which is declared
        // earlier and so outlives this object.
        ~TemporaryProduct() { manager.RemoveTemporaryProduct(key, wasListed); }
    } temporary{*this, self, wasListed};

    ComputeStatuses(it);
    // No newer version means nothing to download.
    if (VersionToNumber(it->second.m_localData.m_localVersion) >= VersionToNumber(it->second.m_latestVersion))
        return false;

    // The definition update skips the queue so that it never waits behind other downloads.
    if (!LaunchDownload(self, kLaunchBypassQueue))
        return false;
    const std::string downloaded = it->second.m_installer.GetInstallerFilePath();

    // A download task that never starts a transfer (an FTP URL) would leave the status unchanged
    // for ever.
    constexpr auto kNotStartedLimit = std::chrono::seconds(10);
    auto notStartedSince = std::chrono::steady_clock::now();
    ProductStatus status = ProductStatus::DownloadInProgress;
    // Polls every 20 ms, and each pass advances every product. The 10 s limit runs only while no
    // downloader has started, restarting whenever one runs, and the loop ends when the status
    // leaves DownloadInProgress.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        UpdateStates();
        it = m_products.find(self);
        if (it == m_products.end())
            return false;
        status = it->second.m_installer.GetStatus();
        if (status != ProductStatus::DownloadInProgress)
            break;
        const auto& downloader = it->second.m_downloader;
        if (downloader && downloader->GetState() != BackgroundDownloader::kNotStarted) {
            notStartedSince = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - notStartedSince > kNotStartedLimit) {
            if (downloader)
                downloader->Stop(true);
            return false;
        }
    }
    if (status != ProductStatus::UpToDate && status != ProductStatus::InstallerAvailable
        && status != ProductStatus::InstallComplete)
        return false;

    // A definition that will not load is discarded, and the scanner reloads the file in use.
    if (!m_scanner.LoadDefinition(downloaded)) {
        m_scanner.LoadDefinition(m_scannerFilePath);
        return false;
    }

    try {
        std::string target = m_scannerFilePath;
        // For example, "/x/scan.json" becomes "/x/scan.json_backup" and the download takes its
        // name; when "/x/scan.json_backup" is in use, the download goes to "/x/scan.json". The
        // suffix is matched in any case, and 7 is its length.
        if (boost::algorithm::iends_with(target, "_backup")) {
            // The backup is the file in use: it is not backed up again.
            target.erase(target.size() - 7);
        } else {
            fs::rename(target, target + "_backup");
        }
        fs::rename(downloaded, target);
        m_scannerFilePath = target;
        // The confirm file left beside the downloaded name is removed.
        fs::remove(downloaded + ".confirm");
    } catch (const fs::filesystem_error& error) {
        // The new definition is already loaded in the scanner, so a failed rename is only logged
        // and the update still reports success.
        Log(kError, "Failed to replace scanner definition file: ", error.what());
    }
    return true;
}

} // namespace UpdateManager
} // namespace Velmora
