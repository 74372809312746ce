#pragma once

#include "basictools/EventSource.h"
#include "updatemanager/src/Events.h"
#include "updatemanager/src/LocalProductData.h"
#include "updatemanager/src/ProductInfo.h"
#include "updatemanager/src/ProductKey.h"
#include "updatemanager/src/QueuedDownload.h"
#include "updatemanager/src/SSLContextInitializer.h"
#include "updatemanager/src/scanner/Scanner.h"

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace Velmora {
namespace UpdateManager {

// Knows the products, asks the resources server for their descriptions, computes their
// statuses, downloads and installs them, and announces every change through its four event
// sources. Building it sets up the process's TLS client context; destroying it stops the install
// thread and releases that context.
//
// Threads: every operation, and every event delivery, runs on the owner's thread (the GUI message
// thread in the updater); there is no lock. Download tasks publish their state through atomics
// of their BackgroundDownloader, read by UpdateStates. The install thread receives pointers to the
// Installer inside a product's map entry: an entry is never moved, and while a product is
// InstallInProgress or UninstallInProgress no operation here changes its installer (status
// refreshes, cancels and forced downloads leave such a product alone) or removes it.
class UpdateManager : public EventSource<ProductListChangedEvent>,
                      public EventSource<ProductChangedEvent>,
                      public EventSource<DownloadProgressEvent>,
                      public EventSource<InstallFinishedEvent>,
                      private Poco::Velmora::SSLContextInitializer {
public:
    using EventSource<ProductListChangedEvent>::AddListener;
    using EventSource<ProductChangedEvent>::AddListener;
    using EventSource<DownloadProgressEvent>::AddListener;
    using EventSource<InstallFinishedEvent>::AddListener;
    using EventSource<ProductListChangedEvent>::RemoveListener;
    using EventSource<ProductChangedEvent>::RemoveListener;
    using EventSource<DownloadProgressEvent>::RemoveListener;
    using EventSource<InstallFinishedEvent>::RemoveListener;

    using ProductMap = std::map<ProductKey, ProductInfo>;

    // Loads the scanner definition at scannerFilePath when it is not empty, falling back to its
    // "_backup" sibling when it does not load. The download folder is "~/Downloads/" with "~"
    // replaced by $HOME when that is set. downloadMode 1 downloads one product at a time.
    UpdateManager(const std::string& scannerFilePath, const std::string& server, const std::string& platform,
        int downloadMode);
    ~UpdateManager() override;
    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    // ---- Product list ----

    // Lists the products that are not listed yet, replaces the local data of every entry, and
    // (unless the resources server is turned off) asks for the descriptions of those whose
    // getResources is set. Computes no status.
    void ProcessProductInfo(const std::vector<LocalProductData>& products);
    // One request per product type, in ascending type order; a failed connection ends the
    // operation. Answers are matched to listed products by product_id, then product_sku.
    void DescribeProducts(const std::map<std::string, std::vector<std::string>>& skusByType);

    // Lists (or updates) a product, asks for its description and computes its status. The
    // text forms use the SKU as the product's name.
    void AddProduct(const LocalProductData& data);
    void AddProduct(const std::string& sku, const std::string& type, const std::string& localVersion,
        const std::string& installDestination);
    void AddProduct(const ProductKey& key, const std::string& localVersion, const std::string& installDestination);

    // Searches the product's local data again (through the scanner when it defines the product,
    // otherwise keeping the listed data), asks for its description and computes its status.
    // False when the product is neither defined by the scanner nor listed.
    bool RescanProduct(const ProductKey& key);
    bool RescanProduct(const std::string& sku, const std::string& type);

    // Initialises (with a ProductChangedEvent) or refreshes the installer and status of each
    // product in [first, last), then emits one ProductListChangedEvent. Products whose install
    // or uninstall job is running are left as they are.
    void ComputeStatuses(ProductMap::iterator first, ProductMap::iterator last);
    // The same for one product; nothing happens for products.end().
    void ComputeStatuses(ProductMap::iterator product);

    // ---- Queries ----

    // Throws std::out_of_range when the (alias-resolved) product is not listed.
    ProductInfo& GetProductInfo(const ProductKey& key);
    ProductInfo& GetProductInfo(const std::string& sku, const std::string& type);
    // Null when the (alias-resolved) product is not listed.
    ProductInfo* FindProductInfo(const ProductKey& key);
    // The destination of a recorded alias, else the key itself.
    ProductKey ResolveAlias(const ProductKey& key) const;
    const ProductMap& GetProducts() const { return m_products; }
    // The non-zero numeric SKUs (by atoi) of the listed products.
    std::set<int> GetProductIds() const;

    // ---- Settings ----

    void SetUseResourcesServer(bool use) { m_useResourcesServer = use; }
    void SetServer(const std::string& server) { m_server = server; }
    void SetRequestHeader(const std::string& name, const std::string& value) { m_requestHeaders[name] = value; }
    void SetRequestHeaders(const std::map<std::string, std::string>& headers) { m_requestHeaders = headers; }
    void ClearRequestHeaders() { m_requestHeaders.clear(); }

    const std::string& GetDownloadFolder() const { return m_downloadFolder; }
    const std::string& GetScannerFilePath() const { return m_scannerFilePath; }
    const std::map<ProductKey, ProductKey>& GetAliases() const { return m_aliases; }
    const std::deque<QueuedDownload>& GetDownloadQueue() const { return m_downloadQueue; }

    // Where the installer downloaded from url is kept: the download folder joined with the URL's
    // last "/"-separated segment. A segment that could name anything but a file inside the
    // download folder ("", ".", "..", or one holding a separator, also percent-encoded) is
    // replaced by "download_" and 16 hexadecimal digits derived from the whole URL.
    std::string InstallerFilePathFor(const std::string& url) const;
    // At the debug threshold of "update_manager", logs every product's computed data.
    void DumpProducts();

    // ---- Downloads, installs and the state pass ----

    // Starts (or, in sequential mode, queues) the product's download; flags are LaunchFlags.
    // False when the product is not listed, its status does not allow a download (a running
    // install or uninstall never does), or the download folder cannot be created.
    bool LaunchDownload(const ProductKey& key, int flags);
    bool LaunchDownload(const std::string& sku, const std::string& type, int flags);
    // LaunchDownload with flags 0 for every listed product.
    void LaunchAllDownloads();
    // Asks the product's download to stop (waiting for it when wait is set); an interrupted
    // download becomes paused. False when the product is not listed.
    bool StopDownload(const ProductKey& key, bool wait);
    bool StopDownload(const std::string& sku, const std::string& type, bool wait);
    // Stops the download, lets the queue go on, removes the installer file and its confirm file
    // and refreshes the status. False when the product is not listed, its install or uninstall
    // job is running, or the files cannot be removed.
    bool CancelDownload(const ProductKey& key);
    bool CancelDownload(const std::string& sku, const std::string& type);
    bool IsDownloading(const ProductKey& key);
    bool IsDownloading(const std::string& sku, const std::string& type);
    // Requests an install of an available installer; the next UpdateStates hands it to the
    // install thread. An empty destination means the product's installDestination.
    bool LaunchInstall(const ProductKey& key, int silent, const std::string& arguments, const std::string& destination);
    bool LaunchInstall(const std::string& sku, const std::string& type, int silent, const std::string& arguments,
        const std::string& destination);
    // Requests an uninstall; refused without an uninstaller or while a download or install runs.
    bool LaunchUninstall(const ProductKey& key, int silent);
    bool LaunchUninstall(const std::string& sku, const std::string& type, int silent);

    // The periodic state pass: turns what the downloaders and the install thread published into
    // statuses and events, and hands requested installs to the install thread.
    void UpdateStates();
    // Announces the install and uninstall jobs the install thread has finished.
    void ProcessCompletedInstalls();
    // Uses path for downloads when it exists (or can be created) and is writable; otherwise
    // falls back to the home Downloads folder, writes it into path and returns false. Refused
    // (false, nothing changed) while a product downloads or installs.
    bool SetDownloadFolder(std::string& path);

    // ---- Scanner definition upkeep and aliases ----

    // Lists every product of a full scan, reads the aliases of the definition file and computes
    // all statuses.
    void CreateUpdateManagerData();
    // Adds every entry of the "aliases" array of the JSON file at path.
    void LoadAliasDefinitions(const std::string& path);
    // Makes alias resolve to destination; false when alias is a listed product or destination
    // is not one.
    bool AddAlias(const ProductKey& alias, const ProductKey& destination);
    // Downloads a newer scanner definition published under the definition's own key, loads it
    // and puts it in place of the file in use (keeping the previous one as "_backup"). Blocks
    // until the download ends. True when the scanner now runs on a newer definition.
    bool UpdateScannerDefinition();

private:
    // The listed entry of key after alias resolution, or the end with "Could not find product
    // info for <sku> while <action>" logged at level.
    ProductMap::iterator FindListed(const ProductKey& key, int level, const char* action);
    // In sequential mode, when key heads the queue: drops it and launches the next entry.
    void AdvanceDownloadQueue(const ProductKey& key);
    // CancelDownload of a resolved key; a forced launch cancels without letting the queue move.
    bool CancelDownloadFiles(const ProductKey& resolved, bool advanceQueue);
    // UpdateNeeded becomes UnsupportedOS when the latest release cannot run here.
    void SetStatusUnlessSupported(ProductInfo& info);
    // Removes the temporary product of UpdateScannerDefinition when it was not listed before.
    void RemoveTemporaryProduct(const ProductKey& key, bool wasListed);

    Scanner m_scanner;
    std::string m_server;
    std::map<std::string, std::string> m_requestHeaders;
    ProductMap m_products;
    std::map<ProductKey, ProductKey> m_aliases;
    std::string m_scannerFilePath;
    bool m_useResourcesServer = true;
    std::string m_platform;
    std::string m_downloadFolder;
    int m_downloadMode = 0;
    std::deque<QueuedDownload> m_downloadQueue;
};

} // namespace UpdateManager
} // namespace Velmora
