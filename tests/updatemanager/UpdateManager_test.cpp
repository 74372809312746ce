/*
 * Drives UpdateManager end to end against a loopback HTTP server, with HOME pointed at a temporary
 * folder and a fake SystemVersion plist that reports 10.15.7. The UpdateManagerTest fixture sets
 * up that environment and restores it afterwards. Its helpers serve resource descriptions as JSON,
 * pump the manager the way the updater window's timer does, and read back the requests the server
 * received. Recorder turns every manager event into a short text and can react to product changes
 * through a callback. UpdateFlowTest adds helpers for serving and pre-placing installers, and
 * ScannerDefinitionTest adds one for writing scanner definitions. The InstallThread singleton is
 * destroyed before and after each test, so no install job outlives its test.
 */
#include "updatemanager/src/UpdateManager.h"

#include "basictools/CSingleton.h"
#include "basictools/logger/CLog.h"
#include "platform/HelperBlesser.h"
#include "platform/MessageChannel_linux.h"
#include "platform/Seam.h"
#include "platform/SystemVersion.h"
#include "updatemanager/src/InstallThread.h"

#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/ScopedTemporaryFolder.h"
#include "tests/support/ZipArchive.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>
#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

using namespace Velmora::UpdateManager;
using Velmora::CSingleton;
using Velmora::IEventListener;
using Velmora::Test::LogCapture;
using Velmora::Test::LoopbackServer;
using Velmora::Test::RouteBehaviour;
using Velmora::Test::ScopedTemporaryFolder;
using Velmora::Test::ZipBytes;

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

// Returns the lowercase hex MD5 of the bytes. Served descriptions carry it as their checksum so
// that verification passes; a test passes the digest of other bytes when it wants the check to
// fail.
std::string Md5(const std::string& bytes)
{
    Poco::MD5Engine md5;
    md5.update(bytes);
    return Poco::DigestEngine::digestToHex(md5.digest());
}

// Not compressible, so that a download takes many chunks.
std::string NoiseBytes(std::size_t size)
{
    std::string bytes(size, '\0');
    // The fixed seed makes every call with the same size return the same bytes, so downloads,
    // resumptions and file comparisons can be repeated.
    std::uint32_t state = 12345;
    for (char& c : bytes) {
        // Linear congruential step in unsigned 32-bit arithmetic, so the product wraps modulo 2^32
        // instead of overflowing.
        state = state * 1103515245u + 12345u;
        // Only the top byte is kept, because the low bits of a power-of-two-modulus generator
        // repeat with short periods and would compress well.
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// One element of a resources answer. The checksum is emitted only when it is non-empty and the
// size only when it is non-zero. The extra text is pasted verbatim at the start of the object, so
// it must end with a comma, as the platform_max_version entry in the system-limits test does.
struct Description {
    std::string sku;
    std::string version;
    std::string permalink;
    std::string checksum;
    std::uint64_t size = 0;
    std::string extra; // further members, each followed by a comma
};

// Builds {"resources": [ ... ]} with one object per description, in the order given; an empty list
// gives {"resources": []}.
std::string ResourcesJson(const std::vector<Description>& descriptions)
{
    std::string json = "{\"resources\": [";
    for (std::size_t i = 0; i < descriptions.size(); ++i) {
        const Description& d = descriptions[i];
        // A comma goes before every element except the first.
        if (i)
            json += ",";
        json += "{" + d.extra + "\"product_sku\": \"" + d.sku + "\", \"name\": \"Product " + d.sku +
            "\", \"permalink\": \"" + d.permalink + "\", \"version\": \"" + d.version +
            "\", \"resources_site_link\": \"https://example.test/" + d.sku + "\"";
        if (!d.checksum.empty())
            json += ", \"checksum\": \"" + d.checksum + "\"";
        if (d.size)
            json += ", \"size\": " + std::to_string(d.size);
        json += "}";
    }
    return json + "]}";
}

// Records every event of the manager as a short text, with the product's status at delivery,
// and lets a test react to product changes the way the updater window does.
class Recorder final : public IEventListener<ProductListChangedEvent>,
                       public IEventListener<ProductChangedEvent>,
                       public IEventListener<DownloadProgressEvent>,
                       public IEventListener<InstallFinishedEvent> {
public:
    // Registers for all four event kinds. Each cast selects the listener base, and so the
    // AddListener overload, for that kind.
    explicit Recorder(UpdateManager& manager) : m_manager(manager)
    {
        m_manager.AddListener(static_cast<IEventListener<ProductListChangedEvent>*>(this));
        m_manager.AddListener(static_cast<IEventListener<ProductChangedEvent>*>(this));
        m_manager.AddListener(static_cast<IEventListener<DownloadProgressEvent>*>(this));
        m_manager.AddListener(static_cast<IEventListener<InstallFinishedEvent>*>(this));
    }
    // Unregisters the same four bases, so the manager never calls a destroyed recorder. Each test
    // declares the recorder after its manager, so local destruction order removes the recorder
    // first.
    ~Recorder() override
    {
        m_manager.RemoveListener(static_cast<IEventListener<ProductListChangedEvent>*>(this));
        m_manager.RemoveListener(static_cast<IEventListener<ProductChangedEvent>*>(this));
        m_manager.RemoveListener(static_cast<IEventListener<DownloadProgressEvent>*>(this));
        m_manager.RemoveListener(static_cast<IEventListener<InstallFinishedEvent>*>(this));
    }

    // List changes carry no product, so they are recorded as the bare word.
    void OnEvent(const ProductListChangedEvent&) override { m_events.push_back("list"); }
    void OnEvent(const ProductChangedEvent& event) override
    {
        // The product is looked up when the event is delivered, so the recorded status is the
        // status at delivery, not necessarily the one that caused the event.
        const ProductInfo* info = m_manager.FindProductInfo(ProductKey(event.m_sku, event.m_type));
        // A product the manager no longer knows is recorded as an error status.
        const ProductStatus status = info ? info->m_installer.GetStatus() : ProductStatus::Error;
        m_events.push_back("changed " + event.m_sku + ": " + ProductStatusName(status));
        // The test's reaction runs only for known products, and it runs inside the event delivery.
        // This lets it call back into the manager (LaunchInstall, LaunchDownload, CancelDownload)
        // the way the window does.
        if (m_onChanged && info)
            m_onChanged(ProductKey(event.m_sku, event.m_type), status);
    }
    void OnEvent(const DownloadProgressEvent& event) override
    {
        std::string text = "progress " + event.m_sku + ": ";
        if (event.m_complete)
            text += "complete " + std::to_string(event.m_progress);
        else if (event.m_interrupted)
            text += "interrupted";
        else
            text += "running";
        // Every progress value is kept, whatever its kind, so a test can check that all of them
        // stay within 0 to 1.
        m_progress.push_back(event.m_progress);
        m_events.push_back(text);
    }
    void OnEvent(const InstallFinishedEvent& event) override
    {
        m_events.push_back("finished " + event.m_sku + ": " + (event.m_succeeded ? "succeeded" : "failed") +
            (event.m_uninstall ? " uninstall" : " install"));
    }

    // Events with runs of equal texts collapsed to one.
    std::vector<std::string> Collapsed() const
    {
        // Only adjacent repeats collapse: {"a", "a", "b", "a"} becomes {"a", "b", "a"}. This hides
        // repeated progress and status passes while keeping the order of state changes.
        std::vector<std::string> collapsed;
        for (const std::string& event : m_events) {
            if (collapsed.empty() || collapsed.back() != event)
                collapsed.push_back(event);
        }
        return collapsed;
    }

    // A reference to the manager, which must outlive the recorder; the destructor needs it to
    // unregister.
    UpdateManager& m_manager;
    std::vector<std::string> m_events;
    std::vector<double> m_progress;
    // Optional reaction to a product change, given the product's key and its status at delivery.
    std::function<void(const ProductKey&, ProductStatus)> m_onChanged;
};

class UpdateManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Drops any install thread left by an earlier test, so queued or finished jobs from that
        // test cannot appear in this one.
        CSingleton<InstallThread>::Destroy();
        // The optional tells an unset HOME apart from an empty one, so TearDown can restore
        // exactly what was there.
        if (const char* home = std::getenv("HOME"))
            m_savedHome = std::string(home);
        ::setenv("HOME", m_home.Path().string().c_str(), 1);
        m_savedSystemVersionPath = Velmora::Platform::GetSystemVersionPlistPath();
        // The fake plist reports 10.15.7, so platform version limits behave the same on every
        // machine. A product limited to 10.14 therefore comes out as unsupported.
        const std::string plist = m_home.Write("SystemVersion.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>ProductVersion</key><string>10.15.7</string></dict></plist>\n");
        Velmora::Platform::SetSystemVersionPlistPath(plist);
    }

    void TearDown() override
    {
        CSingleton<InstallThread>::Destroy();
        // HOME is unset again if it was unset before, because the download-folder test unsets it.
        if (m_savedHome)
            ::setenv("HOME", m_savedHome->c_str(), 1);
        else
            ::unsetenv("HOME");
        // Points the platform back at the real plist path, so later tests in the same process see
        // the system's version.
        Velmora::Platform::SetSystemVersionPlistPath(m_savedSystemVersionPath);
    }

    std::string Downloads() const { return (m_home.Path() / "Downloads").string(); }
    std::string InDownloads(const std::string& name) const { return (m_home.Path() / "Downloads" / name).string(); }

    // Passes the scanner definition path, the loopback server's base URL, the "mac" platform and
    // the download mode; the sequential-queue tests pass mode 1.
    std::unique_ptr<UpdateManager> MakeManager(int downloadMode = 0, const std::string& scannerPath = "")
    {
        return std::make_unique<UpdateManager>(scannerPath, m_server.BaseUrl(), "mac", downloadMode);
    }

    // Serves /api/resources/<type>/<skus>/mac/latest. The skus must already be URL-encoded by the
    // caller, for example "F1%3BF2" for the two skus F1;F2.
    void ServeDescriptions(const std::string& type, const std::string& skus, const std::vector<Description>& list,
        RouteBehaviour behaviour = {})
    {
        m_server.ServeJson("/api/resources/" + type + "/" + skus + "/mac/latest", ResourcesJson(list), behaviour);
    }

    // One step of the updater window's 50 ms timer.
    static void Tick(UpdateManager& manager)
    {
        // States are updated first, so a download that finished becomes "installer available"
        // before completed install jobs are collected in the same tick.
        manager.UpdateStates();
        manager.ProcessCompletedInstalls();
    }

    // Calls Tick, checks done, then sleeps 50 ms, until done holds or the limit passes. The
    // default of 20 s allows roughly 400 ticks. It returns false on timeout so the caller can fail
    // with ASSERT.
    static bool PumpUntil(UpdateManager& manager, const std::function<bool()>& done, std::chrono::seconds limit = 20s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            Tick(manager);
            if (done())
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Goes through GetProductInfo, which throws std::out_of_range for an unknown product, so it
    // may be used only for products that were added.
    static ProductStatus StatusOf(UpdateManager& manager, const std::string& sku, const std::string& type = "soft")
    {
        return manager.GetProductInfo(sku, type).m_installer.GetStatus();
    }

    // The targets are returned in the order the server received them, including description and
    // file requests.
    std::vector<std::string> RequestTargets() const
    {
        std::vector<std::string> targets;
        for (const auto& request : m_server.Requests())
            targets.push_back(request.target);
        return targets;
    }

    // Members are destroyed in reverse order, so the server stops before the temporary home folder
    // is deleted.
    ScopedTemporaryFolder m_home;
    std::optional<std::string> m_savedHome;
    std::string m_savedSystemVersionPath;
    LoopbackServer m_server;
};

// ---------------------------------------------------------------------------------------------
// Construction and settings

TEST_F(UpdateManagerTest, DownloadFolderIsTheHomeDownloadsFolderOrKeepsItsTilde)
{
    // The folder is HOME followed by "/Downloads/", trailing slash included.
    EXPECT_EQ(MakeManager()->GetDownloadFolder(), m_home.Path().string() + "/Downloads/");

    ::unsetenv("HOME");
    // Without HOME the tilde is kept literally rather than expanded.
    EXPECT_EQ(MakeManager()->GetDownloadFolder(), "~/Downloads/");
}

TEST_F(UpdateManagerTest, ConstructionLogsAndDestructionStopsTheInstallThread)
{
    // Naming the update_manager channel in the capture is what lets its debug lines through in the
    // DumpProducts test; info lines are captured either way.
    LogCapture log({"update_manager"});
    {
        auto manager = MakeManager();
        // Creates the install thread while the manager is alive, so its destruction has a thread
        // to stop.
        CSingleton<InstallThread>::GetInstance();
    }
    // Both expected messages begin with a space, as the manager logs them.
    EXPECT_EQ(log.Messages("update_manager", Velmora::kInfo),
        (std::vector<std::string>{" Initialize UpdateManager", " Terminate UpdateManager"}));
    // A later use makes a fresh thread (the old one is gone).
    EXPECT_FALSE(CSingleton<InstallThread>::GetInstance()->HasFinishedJobs());
}

// Only skus that are whole numbers become ids, across every type: "abc" is dropped, and the set
// comes out sorted as {7, 12}.
TEST_F(UpdateManagerTest, GetProductIdsKeepsNumericSkusOnly)
{
    auto manager = MakeManager();
    // With the resources server off, nothing is requested; the zero request count below checks
    // this.
    manager->SetUseResourcesServer(false);
    manager->ProcessProductInfo({LocalProductData("12", "soft", "a", "1.0", ""),
        LocalProductData("abc", "soft", "b", "1.0", ""), LocalProductData("7", "firmware", "c", "1.0", "")});
    EXPECT_EQ(manager->GetProductIds(), (std::set<int>{7, 12}));
    EXPECT_EQ(m_server.RequestCount(), 0u);
}

TEST_F(UpdateManagerTest, GetProductInfoOfAnUnlistedProductThrows)
{
    auto manager = MakeManager();
    try {
        manager->GetProductInfo("nope", "soft");
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& error) {
        // This is the std::map::at message of libstdc++: GetProductInfo lets the lookup's
        // exception escape.
        EXPECT_STREQ(error.what(), "map::at:  key not found");
    }
    // FindProductInfo is the non-throwing lookup and returns null for an unknown key.
    EXPECT_EQ(manager->FindProductInfo(ProductKey("nope", "soft")), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Installer file names

TEST_F(UpdateManagerTest, InstallerFileNameComesFromTheLastUrlSegment)
{
    auto manager = MakeManager();
    const std::string folder = manager->GetDownloadFolder();
    // The file name is the last path segment of the URL, placed in the download folder.
    EXPECT_EQ(manager->InstallerFilePathFor("https://cdn.example.test/files/app-2.1.dmg"), folder + "app-2.1.dmg");
    EXPECT_EQ(manager->InstallerFilePathFor("app.zip"), folder + "app.zip");
    // The query string stays part of the name, '?' included.
    EXPECT_EQ(manager->InstallerFilePathFor("https://h/get?id=5"), folder + "get?id=5");
    // Dots inside a segment are kept; only whole-segment dot names are replaced, as the next test
    // shows.
    EXPECT_EQ(manager->InstallerFilePathFor("https://h/a..b"), folder + "a..b");
}

TEST_F(UpdateManagerTest, InstallerFileNameNeverLeavesTheDownloadFolder)
{
    auto manager = MakeManager();
    // parent_path of a path ending in "/" drops only the empty last element, which leaves the
    // Downloads folder itself.
    const fs::path folder = fs::path(manager->GetDownloadFolder()).parent_path();
    // Each of these URLs ends in an empty, "." or ".." segment, or carries encoded or literal
    // separators, backslashes or a NUL.
    const std::vector<std::string> urls = {"https://h/files/..", "https://h/files/.", "https://h/files/", "",
        "..", "https://h/x?p=/..", "https://h/..%2F..%2Fetc%2Fpasswd", "https://h/..%2f..%2fx",
        "https://h/%2e%2e", "https://h/%2E", "https://h/a%5Cb", "https://h/a\\..\\b", "https://h/a%00.dmg"};
    std::set<std::string> names;
    for (const std::string& url : urls) {
        const fs::path path = manager->InstallerFilePathFor(url);
        EXPECT_EQ(path.parent_path(), folder) << url;
        const std::string name = path.filename().string();
        // For all of these the test expects a generated name: "download_" (9 characters) followed
        // by 16 more, 25 characters in all.
        EXPECT_EQ(name.rfind("download_", 0), 0u) << url << " -> " << name;
        EXPECT_EQ(name.size(), 9u + 16u) << url;
        // The ".confirm" companion file must land in the same folder.
        EXPECT_EQ((fs::path(path.string() + ".confirm")).parent_path(), folder) << url;
        names.insert(name);
    }
    // Distinct URLs keep distinct files.
    EXPECT_EQ(names.size(), urls.size());
    EXPECT_EQ(manager->InstallerFilePathFor("https://h/files/.."), manager->InstallerFilePathFor("https://h/files/.."));
}

// ---------------------------------------------------------------------------------------------
// Product list and descriptions

TEST_F(UpdateManagerTest, UnreachableServerLeavesTheProductUnknownWithOneEventOfEachKind)
{
    // Port 1 on the loopback address is a port the test expects to refuse the connection, so the
    // description request fails.
    auto manager = std::make_unique<UpdateManager>("", "http://127.0.0.1:1", "mac", 0);
    Recorder recorder(*manager);
    LogCapture log;
    // The arguments are the key, the local version and the install destination.
    manager->AddProduct(ProductKey("P", "soft"), "0.0", "");

    EXPECT_EQ(StatusOf(*manager, "P"), ProductStatus::Unknown);
    // A failed description still produces exactly one product change, before the list change.
    EXPECT_EQ(recorder.m_events, (std::vector<std::string>{"changed P: unknown", "list"}));
    EXPECT_EQ(log.Count(" Could not connect to resources server."), 1u);
    // With no name given, the product's name is its sku.
    EXPECT_EQ(manager->GetProductInfo("P", "soft").m_localData.m_name, "P");
}

TEST_F(UpdateManagerTest, StatusFromTheDescribedLatestVersionAndSystemLimits)
{
    // Built from sku, version and permalink only: no checksum and size 0, so neither is emitted.
    ServeDescriptions("soft", "P", {{"P", "1.2.3", m_server.Url("/files/p.zip")}});
    ServeDescriptions("soft", "Q",
        {{"Q", "1.2.3", m_server.Url("/files/q.zip"), "", 0, "\"platform_max_version\": \"10.14\","}});
    ServeDescriptions("soft", "R", {{"R", "1.2.3", m_server.Url("/files/r.zip")}});
    auto manager = MakeManager();
    manager->AddProduct(ProductKey("P", "soft"), "0.0", "");
    manager->AddProduct(ProductKey("Q", "soft"), "0.0", "");
    // The local version equals the latest version, which gives UpToDate.
    manager->AddProduct(ProductKey("R", "soft"), "1.2.3", "");

    EXPECT_EQ(StatusOf(*manager, "P"), ProductStatus::UpdateNeeded);
    EXPECT_EQ(StatusOf(*manager, "Q"), ProductStatus::UnsupportedOS);
    EXPECT_EQ(StatusOf(*manager, "R"), ProductStatus::UpToDate);
    // The installer path is the permalink's last segment in the download folder.
    EXPECT_EQ(manager->GetProductInfo("P", "soft").m_installer.GetInstallerFilePath(), InDownloads("p.zip"));
    EXPECT_EQ(manager->GetProductInfo("P", "soft").m_latestVersion, "1.2.3");
}

TEST_F(UpdateManagerTest, SameKeyTwiceKeepsOneProductWithTheLaterData)
{
    auto manager = MakeManager();
    manager->SetUseResourcesServer(false);
    manager->ProcessProductInfo(
        {LocalProductData("P", "soft", "first", "1.0", ""), LocalProductData("P", "soft", "second", "2.0", "")});
    // The later entry replaces the earlier one rather than adding a second product.
    ASSERT_EQ(manager->GetProducts().size(), 1u);
    EXPECT_EQ(manager->GetProductInfo("P", "soft").m_localData.m_name, "second");
    EXPECT_EQ(manager->GetProductInfo("P", "soft").m_localData.m_localVersion, "2.0");
}

TEST_F(UpdateManagerTest, TwoTypesAreDescribedByTwoRequestsInAscendingTypeOrder)
{
    // The skus of one type go in a single request, joined by ';', which is encoded as %3B in the
    // path.
    ServeDescriptions("firmware", "F1%3BF2", {{"F1", "3.0", m_server.Url("/f1.bin")}, {"F2", "3.1", m_server.Url("/f2.bin")}});
    ServeDescriptions("soft", "S", {{"S", "2.0", m_server.Url("/s.zip")}});
    auto manager = MakeManager();
    manager->SetRequestHeader("X-Client", "tests");
    manager->ProcessProductInfo({LocalProductData("S", "soft", "s", "1.0", ""),
        LocalProductData("F1", "firmware", "f1", "1.0", ""), LocalProductData("F2", "firmware", "f2", "1.0", "")});

    // One request per type, with firmware before soft, in ascending order of the type string
    // rather than input order.
    EXPECT_EQ(RequestTargets(), (std::vector<std::string>{"/api/resources/firmware/F1%3BF2/mac/latest",
                                    "/api/resources/soft/S/mac/latest"}));
    // Headers set with SetRequestHeader are sent with the description requests.
    EXPECT_EQ(m_server.Requests().front().Header("X-Client"), "tests");
    EXPECT_EQ(manager->GetProductInfo("F2", "firmware").m_latestVersion, "3.1");
    EXPECT_EQ(manager->GetProductInfo("S", "soft").m_latestVersion, "2.0");
    // Descriptions alone compute no status.
    EXPECT_FALSE(manager->GetProductInfo("S", "soft").m_installer.IsInitialised());
}

TEST_F(UpdateManagerTest, AFailedConnectionStopsTheRemainingTypes)
{
    // A header field name too long to read breaks the response header: the transfer reports a
    // failed connection.
    RouteBehaviour broken;
    // A single header whose name is 300 characters long.
    broken.headers = {{std::string(300, 'X'), "1"}};
    ServeDescriptions("firmware", "F", {{"F", "3.0", m_server.Url("/f.bin")}}, broken);
    ServeDescriptions("soft", "S", {{"S", "2.0", m_server.Url("/s.zip")}});
    auto manager = MakeManager();
    LogCapture log;
    manager->ProcessProductInfo(
        {LocalProductData("S", "soft", "s", "1.0", ""), LocalProductData("F", "firmware", "f", "1.0", "")});

    // The soft request is never made: after a connection failure, no further types are asked for.
    EXPECT_EQ(RequestTargets(), (std::vector<std::string>{"/api/resources/firmware/F/mac/latest"}));
    EXPECT_EQ(log.Count(" Could not connect to resources server."), 1u);
    // The unasked type keeps an empty latest version.
    EXPECT_EQ(manager->GetProductInfo("S", "soft").m_latestVersion, "");
}

TEST_F(UpdateManagerTest, OtherFailuresGoOnWithTheNextType)
{
    // Plain text where JSON is expected.
    m_server.Serve("/api/resources/firmware/F1%3BF2/mac/latest", "not json", "application/json");
    ServeDescriptions("soft", "S", {{"S", "2.0", m_server.Url("/s.zip")}});
    auto manager = MakeManager();
    LogCapture log;
    manager->ProcessProductInfo({LocalProductData("S", "soft", "s", "1.0", ""),
        LocalProductData("F1", "firmware", "f1", "1.0", ""), LocalProductData("F2", "firmware", "f2", "1.0", "")});

    // An invalid answer only skips its own type, so the soft request still follows.
    EXPECT_EQ(m_server.RequestCount(), 2u);
    EXPECT_EQ(log.Messages("update_manager", Velmora::kError),
        (std::vector<std::string>{" Could not get product information for F1;F2: invalid response (no response or "
                                  "invalid json format"}));
    EXPECT_EQ(manager->GetProductInfo("S", "soft").m_latestVersion, "2.0");
}

TEST_F(UpdateManagerTest, AnswerElementsAreMatchedOrReported)
{
    // Four elements: one with no sku or id, a sku nobody asked for with id 9, a renamed sku
    // carrying the numeric id 77, and P without permalink or site link.
    m_server.ServeJson("/api/resources/soft/P%3B77/mac/latest",
        "{\"resources\": ["
        "{\"name\": \"nothing to match\"},"
        "{\"product_sku\": \"stranger\", \"product_id\": \"9\", \"name\": \"x\", \"permalink\": \"u\", "
        "\"version\": \"1.0\", \"resources_site_link\": \"l\"},"
        "{\"product_sku\": \"renamed\", \"product_id\": 77, \"name\": \"By id\", \"permalink\": \"https://h/77.zip\", "
        "\"version\": \"7.0\", \"resources_site_link\": \"l\"},"
        "{\"product_sku\": \"P\", \"name\": \"no permalink\", \"version\": \"1.0\"}"
        "]}");
    auto manager = MakeManager();
    LogCapture log;
    // The local names are empty; they play no part in matching.
    manager->ProcessProductInfo(
        {LocalProductData("P", "soft", "", "1.0", ""), LocalProductData("77", "soft", "", "1.0", "")});

    // Only the unknown sku or id is logged as an error. The element with neither field is skipped
    // without a message.
    EXPECT_EQ(log.Messages("update_manager", Velmora::kError),
        (std::vector<std::string>{"Server gave an unknown sku/product_id: \n[LOG] ## sku = stranger\n[LOG] ## "
                                  "product_id = 9"}));
    // An element that matches P but lacks required fields is reported as a warning, and P gets no
    // latest version.
    EXPECT_EQ(log.Messages("update_manager", Velmora::kWarning),
        (std::vector<std::string>{" Could not get product information for P: invalid description data"}));
    // The renamed element is matched through its numeric product_id to the local sku "77".
    EXPECT_EQ(manager->GetProductInfo("77", "soft").m_latestVersion, "7.0");
    EXPECT_EQ(manager->GetProductInfo("P", "soft").m_latestVersion, "");
}

TEST_F(UpdateManagerTest, DumpProductsListsEveryProductAtTheDebugThreshold)
{
    // This URL is never fetched; it only feeds the dump.
    ServeDescriptions("soft", "P", {{"P", "2.0", "https://h/files/p.zip"}});
    auto manager = MakeManager();
    {
        // A capture that does not name the channel sees no debug lines from AddProduct.
        LogCapture quiet;
        manager->AddProduct(ProductKey("P", "soft"), "1.0", "");
        EXPECT_TRUE(quiet.Messages("update_manager", Velmora::kDebug).empty());
    }
    LogCapture log({"update_manager"});
    // The dump prints one header line, then one multi-line block per product.
    manager->DumpProducts();
    EXPECT_EQ(log.Messages("update_manager", Velmora::kDebug),
        (std::vector<std::string>{"  Local computed data:",
            "Data for P:\n  URL:            https://h/files/p.zip\n  SKU:            P\n  Type:           soft\n"
            "  Local version:  1.0\n  Latest Version: 2.0\n  Installer File: " +
                InDownloads("p.zip") + "\n  Status:         update needed"}));
}

// ---------------------------------------------------------------------------------------------
// Download, install and the state pass, end to end

class UpdateFlowTest : public UpdateManagerTest {
protected:
    // Describes the product at version 2.1.0, with the checksum of the bytes (unless one is given)
    // and their size, and serves the bytes with the given behaviour.
    void ServeProduct(const std::string& sku, const std::string& file, const std::string& bytes,
        RouteBehaviour behaviour = {}, std::string checksum = "")
    {
        ServeDescriptions("soft", sku,
            {{sku, "2.1.0", m_server.Url("/files/" + file), checksum.empty() ? Md5(bytes) : checksum, bytes.size()}});
        // The behaviour applies only to the file route, not to the description.
        m_server.Serve("/files/" + file, bytes, "application/octet-stream", behaviour);
    }

    // An installer already downloaded in full: the file and its confirm file in the Downloads folder.
    void PutDownloadedInstaller(const std::string& file, const std::string& bytes)
    {
        // The Downloads folder is created here because the manager has not run yet.
        fs::create_directories(Downloads());
        m_home.Write("Downloads/" + file, bytes);
        // The confirm file holds the size as a JSON string. With it and a matching file in place,
        // AddProduct reports InstallerAvailable without any download.
        m_home.Write("Downloads/" + file + ".confirm", "{\"size\": \"" + std::to_string(bytes.size()) + "\"}");
    }
};

TEST_F(UpdateFlowTest, ZipInstallerGoesFromUpdateNeededToInstallComplete)
{
    // 300000 incompressible bytes keep the archive a little over 300000 bytes.
    const std::string zip = ZipBytes({{"Product.app/Contents/version.txt", "2.1.0"}, {"noise.bin", NoiseBytes(300000)}});
    RouteBehaviour slow;
    slow.pieceSize = 32 * 1024;
    // In 32 KiB pieces that is about ten pieces at 30 ms each, roughly 0.3 s, so running progress
    // events appear before completion.
    slow.pieceDelay = 30ms;
    ServeProduct("P", "product.zip", zip, slow);

    auto manager = MakeManager();
    Recorder recorder(*manager);
    LogCapture log({"update_manager"});
    bool installLaunched = false;
    bool quit = false;
    // The window's reactions.
    recorder.m_onChanged = [&](const ProductKey& key, ProductStatus status) {
        if (status == ProductStatus::InstallerAvailable && !installLaunched) {
            installLaunched = true;
            // Runs inside the event delivery, so LaunchInstall must accept being called from a
            // listener.
            EXPECT_TRUE(manager->LaunchInstall(key, 1, "", ""));
        } else if (status == ProductStatus::InstallComplete && !quit) {
            quit = true;
            EXPECT_TRUE(manager->CancelDownload(key));
        }
    };

    manager->AddProduct(ProductKey("P", "soft"), "0.0", "");
    ASSERT_EQ(StatusOf(*manager, "P"), ProductStatus::UpdateNeeded);
    // kLaunchForce makes the launch go ahead whatever the current status is.
    ASSERT_TRUE(manager->LaunchDownload(ProductKey("P", "soft"), kLaunchForce));
    // The status switches during LaunchDownload itself, before any tick.
    EXPECT_EQ(StatusOf(*manager, "P"), ProductStatus::DownloadInProgress);

    ASSERT_TRUE(PumpUntil(*manager, [&] { return quit; }));

    std::vector<std::string> events = recorder.Collapsed();
    // Install complete is announced on every pass, so everything after its first appearance is
    // dropped before comparing.
    const auto complete = std::find(events.begin(), events.end(), "changed P: install complete");
    ASSERT_NE(complete, events.end());
    events.erase(complete + 1, events.end());
    EXPECT_EQ(events,
        (std::vector<std::string>{"changed P: update needed", "list", "progress P: running",
            "progress P: complete 1.000000", "changed P: installer available", "changed P: install in progress",
            "changed P: install complete"}));
    // Every progress value, including the final one, lies within 0 to 1.
    for (double progress : recorder.m_progress) {
        EXPECT_GE(progress, 0.0);
        EXPECT_LE(progress, 1.0);
    }

    // Extracted beside the archive; the window's cancel removed the archive and its confirm file.
    EXPECT_EQ(ScopedTemporaryFolder::Read(InDownloads("Product.app/Contents/version.txt")), "2.1.0");
    EXPECT_FALSE(fs::exists(InDownloads("product.zip")));
    EXPECT_FALSE(fs::exists(InDownloads("product.zip.confirm")));

    const auto info = log.Messages("update_manager", Velmora::kInfo);
    auto has = [&](const std::string& text) { return std::find(info.begin(), info.end(), text) != info.end(); };
    // A switch is logged only when the state pass itself changes the status.
    EXPECT_TRUE(has(" Launch download for P (soft/P)"));
    EXPECT_TRUE(has("State for product P (soft) switch from download in progress to installer available"));
    EXPECT_TRUE(has("State for product P (soft) switch from installer start to install in progress"));
    // Changes made by the install thread are announced but not logged as switches.
    EXPECT_FALSE(has("State for product P (soft) switch from install in progress to install complete"));
}

TEST_F(UpdateFlowTest, InterruptedDownloadIsResumedWithARangeRequest)
{
    const std::string zip = ZipBytes({{"data.bin", NoiseBytes(200000)}});
    RouteBehaviour dropping;
    // The server cuts the connection after 100000 bytes of the file.
    dropping.dropAfterBytes = 100000;
    ServeProduct("P", "p.zip", zip, dropping);

    auto manager = MakeManager();
    Recorder recorder(*manager);
    int relaunches = 0;
    // On the first interruption, the route is restored before relaunching, so the resumed request
    // is not cut again. The relaunch has no force flag, so it resumes rather than restarts.
    recorder.m_onChanged = [&](const ProductKey& key, ProductStatus status) {
        if (status == ProductStatus::DownloadInterrupted || status == ProductStatus::DownloadPaused) {
            ++relaunches;
            m_server.SetBehaviour("/files/p.zip", RouteBehaviour{});
            EXPECT_TRUE(manager->LaunchDownload(key, 0));
        }
    };
    manager->AddProduct(ProductKey("P", "soft"), "0.0", "");
    ASSERT_TRUE(manager->LaunchDownload(ProductKey("P", "soft"), kLaunchForce));
    ASSERT_TRUE(PumpUntil(*manager, [&] { return StatusOf(*manager, "P") == ProductStatus::InstallerAvailable; }));

    // Exactly one interruption is seen.
    EXPECT_EQ(relaunches, 1);
    const auto requests = m_server.Requests();
    // The file requests are counted together with the single description request.
    ASSERT_EQ(requests.size(), 3u); // description, first try, resumption
    EXPECT_FALSE(requests[1].HasHeader("Range"));
    // The resumption asks for an open-ended byte range from the offset the test expects, instead
    // of the whole file.
    EXPECT_EQ(requests[2].Header("Range"), "bytes=67232-");
    // The assembled file equals the archive, so the resumed bytes were appended at the right
    // place.
    EXPECT_EQ(ScopedTemporaryFolder::Read(InDownloads("p.zip")), zip);
    EXPECT_TRUE(fs::exists(InDownloads("p.zip.confirm")));
    const auto events = recorder.Collapsed();
    EXPECT_NE(std::find(events.begin(), events.end(), "progress P: interrupted"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "changed P: download interrupted"), events.end());
}

TEST_F(UpdateFlowTest, BadChecksumGivesDownloadErrorAndARelaunchStartsOver)
{
    const std::string zip = ZipBytes({{"data.bin", NoiseBytes(50000)}});
    // The described checksum is the digest of other bytes, so verification fails after the full
    // download.
    ServeProduct("P", "p.zip", zip, {}, Md5("something else"));
    auto manager = MakeManager();
    Recorder recorder(*manager);
    LogCapture log;
    manager->AddProduct(ProductKey("P", "soft"), "0.0", "");
    ASSERT_TRUE(manager->LaunchDownload(ProductKey("P", "soft"), 0));
    ASSERT_TRUE(PumpUntil(*manager, [&] { return StatusOf(*manager, "P") == ProductStatus::DownloadError; }));

    // At least once, since the check may be logged on more than one pass.
    EXPECT_GE(log.Count("Bad checksum for " + InDownloads("p.zip")), 1u);
    EXPECT_NE(std::find(recorder.m_events.begin(), recorder.m_events.end(), "changed P: download error"),
        recorder.m_events.end());
    // A failed check leaves no confirm file, so the file does not count as a downloaded installer.
    EXPECT_FALSE(fs::exists(InDownloads("p.zip.confirm")));

    // Relaunched without force: the failed file goes first, so the download starts over.
    m_server.ClearRequests();
    ASSERT_TRUE(manager->LaunchDownload(ProductKey("P", "soft"), 0));
    // Waits for the request, since the download runs apart from the ticks.
    ASSERT_TRUE(m_server.WaitForRequests(1, 5s));
    // No Range header: the relaunch fetches from zero rather than resuming the bad file.
    EXPECT_FALSE(m_server.Requests().front().HasHeader("Range"));
    // The same mismatch gives the same error again.
    ASSERT_TRUE(PumpUntil(*manager, [&] { return StatusOf(*manager, "P") == ProductStatus::DownloadError; }));
}

TEST_F(UpdateFlowTest, SequentialModeRunsOneDownloadAtATimeWithTheQueuedFlags)
{
    // A spans about ten 16 KiB pieces at 20 ms each; B is small and is served without delay.
    const std::string a = ZipBytes({{"a.bin", NoiseBytes(150000)}});
    const std::string b = ZipBytes({{"b.bin", NoiseBytes(20000)}});
    RouteBehaviour slow;
    slow.pieceSize = 16 * 1024;
    slow.pieceDelay = 20ms;
    ServeProduct("A", "a.zip", a, slow);
    ServeProduct("B", "b.zip", b);

    // Download mode 1 queues downloads and runs them one at a time.
    auto manager = MakeManager(1);
    LogCapture log;
    manager->AddProduct(ProductKey("A", "soft"), "0.0", "");
    // B is up to date: only its queued force flag lets it download.
    manager->AddProduct(ProductKey("B", "soft"), "2.1.0", "");
    ASSERT_EQ(StatusOf(*manager, "B"), ProductStatus::UpToDate);
    // Clears the description requests so only file requests remain to be checked.
    m_server.ClearRequests();

    ASSERT_TRUE(manager->LaunchDownload(ProductKey("A", "soft"), 0));
    // Launching the head again neither queues it twice nor disturbs its download.
    EXPECT_FALSE(manager->LaunchDownload(ProductKey("A", "soft"), 0));
    EXPECT_EQ(manager->GetDownloadQueue().size(), 1u);
    ASSERT_TRUE(manager->LaunchDownload(ProductKey("B", "soft"), kLaunchForce));
    EXPECT_EQ(StatusOf(*manager, "A"), ProductStatus::DownloadInProgress);
    // B waits behind A instead of starting.
    EXPECT_EQ(StatusOf(*manager, "B"), ProductStatus::WaitingForOtherDownloads);
    ASSERT_EQ(manager->GetDownloadQueue().size(), 2u);
    // The queue entry keeps the flags B was launched with, and the force flag is what later lets
    // the up-to-date B download.
    EXPECT_EQ(manager->GetDownloadQueue()[1].m_flags, kLaunchForce);

    ProductStatus bWhenAFinished = ProductStatus::Unknown;
    // Records B's status at the first pass where A is available. Until then, B must still be
    // waiting.
    ASSERT_TRUE(PumpUntil(*manager, [&] {
        if (StatusOf(*manager, "A") == ProductStatus::InstallerAvailable && bWhenAFinished == ProductStatus::Unknown)
            bWhenAFinished = StatusOf(*manager, "B");
        if (StatusOf(*manager, "A") != ProductStatus::InstallerAvailable)
            EXPECT_EQ(StatusOf(*manager, "B"), ProductStatus::WaitingForOtherDownloads);
        return StatusOf(*manager, "B") == ProductStatus::InstallerAvailable;
    }));
    // B is already downloading by the pass in which A becomes available, so the next queue entry
    // starts within that same pass.
    EXPECT_EQ(bWhenAFinished, ProductStatus::DownloadInProgress);
    // Files are fetched strictly one after the other, in queue order.
    EXPECT_EQ(RequestTargets(), (std::vector<std::string>{"/files/a.zip", "/files/b.zip"}));
    // Finished entries leave the queue.
    EXPECT_TRUE(manager->GetDownloadQueue().empty());
    EXPECT_EQ(ScopedTemporaryFolder::Read(InDownloads("b.zip")), b);
}

TEST_F(UpdateFlowTest, SequentialModeDropsALaunchThatIsRefused)
{
    // "aaaa" is four bytes; only its description matters here.
    ServeProduct("A", "a.zip", "aaaa");
    auto manager = MakeManager(1);
    manager->AddProduct(ProductKey("A", "soft"), "2.1.0", "");
    // Up to date and not forced: the launch is refused.
    EXPECT_FALSE(manager->LaunchDownload(ProductKey("A", "soft"), 0));
    // A refused launch does not stay in the queue.
    EXPECT_TRUE(manager->GetDownloadQueue().empty());
}

TEST_F(UpdateFlowTest, ServerChosenFileNameIsKeptInsideTheDownloadFolder)
{
    const std::string zip = ZipBytes({{"inside.txt", "inside"}});
    RouteBehaviour named;
    // The server suggests a file name in its Content-Disposition header.
    named.contentDisposition = "attachment; filename=\"installer.zip\"";
    // The permalink ends in '/', so its last segment is empty and the installer gets a generated
    // download_ name.
    ServeDescriptions("soft", "P", {{"P", "2.1.0", m_server.Url("/files/"), Md5(zip), zip.size()}});
    m_server.Serve("/files/", zip, "application/octet-stream", named);

    auto manager = MakeManager();
    manager->AddProduct(ProductKey("P", "soft"), "0.0", "");
    const std::string path = manager->GetProductInfo("P", "soft").m_installer.GetInstallerFilePath();
    // The computed path stays inside the download folder.
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(Downloads()));
    ASSERT_TRUE(manager->LaunchDownload(ProductKey("P", "soft"), kLaunchForce));
    ASSERT_TRUE(PumpUntil(*manager, [&] { return StatusOf(*manager, "P") == ProductStatus::InstallerAvailable; }));
    // The bytes land at the computed path, not under the server's suggested name.
    EXPECT_EQ(ScopedTemporaryFolder::Read(path), zip);

    // The confirm file carries the announced type, so the archive is still extracted.
    ASSERT_TRUE(manager->LaunchInstall(ProductKey("P", "soft"), 1, "", ""));
    // Extraction is seen as the archive's inside.txt appearing in Downloads.
    ASSERT_TRUE(PumpUntil(*manager, [&] { return fs::exists(InDownloads("inside.txt")); }));
}

// ---------------------------------------------------------------------------------------------
// Products whose install job runs are left alone

TEST_F(UpdateFlowTest, NothingTouchesAProductWhileItsInstallJobRuns)
{
    const std::string bytes = "installer bytes";
    ServeProduct("P", "p.zip", bytes);
    // The installer is already downloaded, so the product starts as InstallerAvailable.
    PutDownloadedInstaller("p.zip", bytes);
    auto manager = MakeManager();
    manager->AddProduct(ProductKey("P", "soft"), "0.0", "");
    ASSERT_EQ(StatusOf(*manager, "P"), ProductStatus::InstallerAvailable);

    // Both job statuses are tried in turn, each starting from InstallerAvailable.
    for (ProductStatus running : {ProductStatus::InstallInProgress, ProductStatus::UninstallInProgress}) {
        SCOPED_TRACE(ProductStatusName(running));
        Installer& installer = manager->GetProductInfo("P", "soft").m_installer;
        // As the install thread holds it (the job itself is not run here).
        installer.SetStatus(running);
        // The server now names another installer.
        ServeDescriptions("soft", "P", {{"P", "2.2.0", m_server.Url("/files/p2.zip"), Md5(bytes), bytes.size()}});

        LogCapture log;
        // The rescan itself returns true, yet none of the installer's data below may change.
        EXPECT_TRUE(manager->RescanProduct("P", "soft"));
        // Cancel, download, uninstall and install are each refused while the job status holds.
        EXPECT_FALSE(manager->CancelDownload(ProductKey("P", "soft")));
        EXPECT_FALSE(manager->LaunchDownload(ProductKey("P", "soft"), kLaunchForce));
        EXPECT_FALSE(manager->LaunchUninstall(ProductKey("P", "soft"), 1));
        EXPECT_FALSE(manager->LaunchInstall(ProductKey("P", "soft"), 1, "", ""));
        std::string elsewhere = m_home.File("elsewhere");
        // The folder change is not asserted here; the later checks show the installer path is
        // unchanged.
        manager->SetDownloadFolder(elsewhere);
        // A state pass must not replace the job's status either.
        Tick(*manager);

        EXPECT_EQ(installer.GetStatus(), running);
        EXPECT_EQ(installer.GetInstallerFilePath(), InDownloads("p.zip"));
        EXPECT_EQ(installer.GetUrl(), m_server.Url("/files/p.zip"));
        EXPECT_TRUE(fs::exists(InDownloads("p.zip")));
        EXPECT_TRUE(fs::exists(InDownloads("p.zip.confirm")));
        // Only LaunchDownload logs its refusal, once.
        EXPECT_EQ(log.Count(" Attempt to launch download for P (soft/P) but status is " + ProductStatusName(running)), 1u);

        // Restores the starting state and data so the next loop round begins from
        // InstallerAvailable.
        installer.SetStatus(ProductStatus::InstallerAvailable);
        // With the trailing slash, this is the original folder text.
        std::string back = Downloads() + "/";
        manager->SetDownloadFolder(back);
        ServeDescriptions("soft", "P", {{"P", "2.1.0", m_server.Url("/files/p.zip"), Md5(bytes), bytes.size()}});
        manager->RescanProduct("P", "soft");
        // ASSERT stops the loop if the restore did not take hold.
        ASSERT_EQ(installer.GetStatus(), ProductStatus::InstallerAvailable);
    }
}


TEST_F(UpdateFlowTest, LaunchDownloadRefusalsAndForce)
{
    const std::string bytes = ZipBytes({{"x.txt", "x"}});
    ServeProduct("P", "p.zip", bytes);
    PutDownloadedInstaller("p.zip", bytes);
    auto manager = MakeManager();
    manager->AddProduct(ProductKey("P", "soft"), "0.0", "");
    ASSERT_EQ(StatusOf(*manager, "P"), ProductStatus::InstallerAvailable);

    LogCapture log;
    // Already available and not forced: the launch is refused with a warning.
    EXPECT_FALSE(manager->LaunchDownload(ProductKey("P", "soft"), 0));
    // An unknown product is an error, not a warning.
    EXPECT_FALSE(manager->LaunchDownload(ProductKey("unknown", "soft"), 0));
    EXPECT_EQ(log.Messages("update_manager", Velmora::kWarning),
        (std::vector<std::string>{" Attempt to launch download for P (soft/P) but status is installer available"}));
    EXPECT_EQ(log.Messages("update_manager", Velmora::kError),
        (std::vector<std::string>{"Could not find product info for unknown while launching download"}));

    // Up to date, yet forced: the old file goes, and the download runs.
    manager->AddProduct(ProductKey("P", "soft"), "2.1.0", "");
    ASSERT_EQ(StatusOf(*manager, "P"), ProductStatus::UpToDate);
    m_server.ClearRequests();
    ASSERT_TRUE(manager->LaunchDownload(ProductKey("P", "soft"), kLaunchForce));
    // Forcing deletes the old confirm file during the call, before any tick.
    EXPECT_FALSE(fs::exists(InDownloads("p.zip.confirm")));
    ASSERT_TRUE(PumpUntil(*manager, [&] { return StatusOf(*manager, "P") != ProductStatus::DownloadInProgress; }));
    // One request, without Range: a fresh download, not a resumption of the old file.
    EXPECT_EQ(m_server.RequestCount(), 1u);
    EXPECT_FALSE(m_server.Requests().front().HasHeader("Range"));
}

TEST_F(UpdateFlowTest, StopDownloadPausesAndCancelRemovesTheFiles)
{
    RouteBehaviour slow;
    // 8 KiB pieces at 50 ms make 400000 bytes take about 49 pieces, or roughly 2.4 s, leaving time
    // to stop mid-download.
    slow.pieceSize = 8 * 1024;
    slow.pieceDelay = 50ms;
    const std::string bytes = NoiseBytes(400000);
    ServeProduct("P", "p.zip", bytes, slow);
    auto manager = MakeManager();
    manager->AddProduct(ProductKey("P", "soft"), "0.0", "");
    ASSERT_TRUE(manager->LaunchDownload(ProductKey("P", "soft"), 0));
    // Waits until the transfer has actually started.
    ASSERT_TRUE(PumpUntil(*manager, [&] { return manager->IsDownloading(ProductKey("P", "soft")); }));

    // Marks the download interrupted before stopping it.
    manager->GetProductInfo("P", "soft").m_installer.SetStatus(ProductStatus::DownloadInterrupted);
    // From the interrupted status, the stop leaves the product DownloadPaused.
    EXPECT_TRUE(manager->StopDownload(ProductKey("P", "soft"), true));
    EXPECT_EQ(StatusOf(*manager, "P"), ProductStatus::DownloadPaused);
    EXPECT_FALSE(manager->IsDownloading(ProductKey("P", "soft")));
    // A paused download keeps its partial file.
    EXPECT_TRUE(fs::exists(InDownloads("p.zip")));

    // Cancelling deletes the partial file and returns the product to UpdateNeeded.
    EXPECT_TRUE(manager->CancelDownload(ProductKey("P", "soft")));
    EXPECT_FALSE(fs::exists(InDownloads("p.zip")));
    EXPECT_EQ(StatusOf(*manager, "P"), ProductStatus::UpdateNeeded);

    LogCapture log;
    EXPECT_FALSE(manager->StopDownload(ProductKey("Q", "soft"), false));
    EXPECT_FALSE(manager->CancelDownload(ProductKey("Q", "soft")));
    // Both calls log the same "stopping download" message for the unknown Q, so it is counted
    // twice.
    EXPECT_EQ(log.Count("Could not find product info for Q while stopping download"), 2u);
}

TEST_F(UpdateFlowTest, LaunchInstallTakesTheGivenOrTheProductsDestination)
{
    const std::string bytes = "bytes";
    ServeProduct("P", "p.zip", bytes);
    fs::create_directories(Downloads());
    m_home.Write("Downloads/p.zip", bytes);
    struct Case {
        std::string given;
        std::string productDestination;
        std::string expected;
    };
    // An empty given destination falls back to the product's own; a given one overrides it; with
    // both empty the destination stays empty.
    for (const Case& c : std::vector<Case>{{"", "/Applications/P", "/Applications/P"}, {"/given", "/Applications/P", "/given"},
             {"", "", ""}}) {
        // Rewritten before every manager, so each round starts with a downloaded five-byte
        // installer ("bytes").
        m_home.Write("Downloads/p.zip.confirm", "{\"size\": \"5\"}");
        auto manager = MakeManager();
        manager->AddProduct(ProductKey("P", "soft"), "0.0", c.productDestination);
        // The install is silent, with the arguments "--quiet".
        ASSERT_TRUE(manager->LaunchInstall(ProductKey("P", "soft"), 1, "--quiet", c.given));
        const Installer& installer = manager->GetProductInfo("P", "soft").m_installer;
        EXPECT_EQ(installer.GetDestination(), c.expected);
        EXPECT_EQ(installer.GetArguments(), "--quiet");
        EXPECT_TRUE(installer.IsSilent());
        // The launch leaves the job at InstallerStart; no tick runs here.
        EXPECT_EQ(installer.GetStatus(), ProductStatus::InstallerStart);
    }

    auto manager = MakeManager();
    manager->AddProduct(ProductKey("Q", "soft"), "0.0", "");
    LogCapture log;
    // Q has no downloaded installer, R is unknown, and Q has no uninstaller; the warnings come in
    // that order.
    EXPECT_FALSE(manager->LaunchInstall(ProductKey("Q", "soft"), 1, "", ""));
    EXPECT_FALSE(manager->LaunchInstall(ProductKey("R", "soft"), 1, "", ""));
    EXPECT_FALSE(manager->LaunchUninstall(ProductKey("Q", "soft"), 1));
    EXPECT_EQ(log.Messages("update_manager", Velmora::kWarning),
        (std::vector<std::string>{"Attempt to launch installer for Q (Q) but installer is not available.",
            "Could not find product info for R while launching install",
            "Attempt to launch uninstaller for Q (Q) but uninstaller is not available."}));
}

TEST_F(UpdateFlowTest, InstallCompleteIsAnnouncedOnEveryPassWithoutALogLine)
{
    ServeProduct("P", "p.zip", "bytes");
    auto manager = MakeManager();
    manager->AddProduct(ProductKey("P", "soft"), "0.0", "");
    // The status is set by hand, as if a job had just finished.
    manager->GetProductInfo("P", "soft").m_installer.SetStatus(ProductStatus::InstallComplete);
    // Created after AddProduct, so only the passes below are recorded.
    Recorder recorder(*manager);
    LogCapture log({"update_manager"});
    for (int i = 0; i < 3; ++i)
        manager->UpdateStates();
    // Each of the three passes announces the complete status again.
    EXPECT_EQ(recorder.m_events, std::vector<std::string>(3, "changed P: install complete"));
    // No pass logs a state switch for it.
    EXPECT_EQ(log.Count("State for product"), 0u);
}

TEST_F(UpdateManagerTest, SetDownloadFolderChecksTheFolderAndFallsBack)
{
    ServeDescriptions("soft", "P", {{"P", "2.0", "https://h/files/p.zip"}});
    auto manager = MakeManager();
    manager->AddProduct(ProductKey("P", "soft"), "1.0", "");
    const std::string home = manager->GetDownloadFolder();

    // The argument is taken by non-const reference, because on refusal the manager writes the
    // folder it settled on back into it.
    std::string same = home;
    EXPECT_TRUE(manager->SetDownloadFolder(same));

    // A new folder whose parent exists is created; a user's test.txt there survives the probe.
    std::string fresh = m_home.File("fresh");
    // A new folder whose parent exists is accepted and created.
    EXPECT_TRUE(manager->SetDownloadFolder(fresh));
    EXPECT_EQ(manager->GetDownloadFolder(), fresh);
    // Installer paths follow the new folder immediately.
    EXPECT_EQ(manager->GetProductInfo("P", "soft").m_installer.GetInstallerFilePath(), m_home.File("fresh/p.zip"));
    m_home.Write("fresh/test.txt", "keep me");
    std::string again = m_home.File("fresh") + "/";
    EXPECT_TRUE(manager->SetDownloadFolder(again));
    EXPECT_EQ(ScopedTemporaryFolder::Read(m_home.File("fresh/test.txt")), "keep me");
    // The folder is still not empty after the probe: the user's file remains.
    EXPECT_EQ(fs::directory_iterator(m_home.File("fresh")) == fs::directory_iterator(), false);

    // Not usable: under a regular file, or empty.
    m_home.Write("plain", "x");
    // The first value lies under a regular file and cannot be created; the second is empty.
    for (std::string bad : {m_home.File("plain/sub"), std::string()}) {
        EXPECT_FALSE(manager->SetDownloadFolder(bad));
        // On refusal the manager falls back to the HOME Downloads folder, not to the previous
        // folder: each round starts from "fresh", yet ends at home.
        EXPECT_EQ(bad, home);
        EXPECT_EQ(manager->GetDownloadFolder(), home);
        EXPECT_EQ(manager->GetProductInfo("P", "soft").m_installer.GetInstallerFilePath(), InDownloads("p.zip"));
        std::string away = m_home.File("fresh");
        // Moves away again so the next round shows the fallback once more.
        ASSERT_TRUE(manager->SetDownloadFolder(away));
    }

    // Refused while a product downloads or installs.
    manager->GetProductInfo("P", "soft").m_installer.SetStatus(ProductStatus::InstallerStart);
    std::string other = m_home.File("other");
    EXPECT_FALSE(manager->SetDownloadFolder(other));
    // A refusal while a product is busy leaves the argument untouched.
    EXPECT_EQ(other, m_home.File("other"));
    // Nor is the folder created.
    EXPECT_FALSE(fs::exists(other));
}

namespace {
// A helper blesser that refuses every request, so no install helper can be put in place.
class RefusingBlesser final : public Velmora::Platform::HelperBlesser {
public:
    bool Bless(const std::string&) override { return false; }
};
} // namespace

TEST_F(UpdateFlowTest, FailedUninstallIsReportedAsAFailedUninstall)
{
    // No install helper answers and none may be installed: the uninstall job fails and keeps
    // its "in progress" status.
    fs::create_directories(m_home.Path() / "run");
    // The scoped seams route helper messages to a socket channel in an empty run folder and
    // restore the previous channel and blesser when they go out of scope.
    Velmora::Platform::Seam<Velmora::Platform::MessageChannel>::Scoped channel(
        std::make_shared<Velmora::Platform::SocketMessageChannel>(m_home.File("run")));
    Velmora::Platform::Seam<Velmora::Platform::HelperBlesser>::Scoped blesser(std::make_shared<RefusingBlesser>());

    ServeProduct("P", "p.zip", "bytes");
    auto manager = MakeManager();
    // The local version equals the served 2.1.0, so P starts UpToDate.
    LocalProductData data(ProductKey("P", "soft"), "Product P", "2.1.0", "");
    // The first uninstaller path does not exist; the second is a real script.
    data.m_uninstallers = {m_home.File("missing-uninstaller"), m_home.Write("uninstall.sh", "#!/bin/sh\n")};
    manager->AddProduct(data);
    ASSERT_EQ(StatusOf(*manager, "P"), ProductStatus::UpToDate);
    // One state pass is needed before the uninstaller counts as found.
    manager->UpdateStates();
    ASSERT_TRUE(manager->GetProductInfo("P", "soft").m_localData.m_uninstallerFound);

    Recorder recorder(*manager);
    LogCapture log({"update_manager"});
    ASSERT_TRUE(manager->LaunchUninstall(ProductKey("P", "soft"), 1));
    // Waits for any "finished" event; the limit is raised to 60 s for the helper attempt.
    ASSERT_TRUE(PumpUntil(*manager, [&] {
        return std::find_if(recorder.m_events.begin(), recorder.m_events.end(), [](const std::string& e) {
            return e.rfind("finished", 0) == 0;
        }) != recorder.m_events.end();
    }, 60s));
    EXPECT_NE(std::find(recorder.m_events.begin(), recorder.m_events.end(), "finished P: failed uninstall"),
        recorder.m_events.end());
    // The logged line carries the status the job ended with, which is still "uninstall in
    // progress".
    EXPECT_EQ(log.Count("Uninstallation ofProduct P" + m_home.File("uninstall.sh") +
                  " complete with status uninstall in progress"),
        1u);
    EXPECT_EQ(log.Count("Install of product 'soft/P' failed or was cancelled"), 1u);
    // The job is over: the status is computed again and a new uninstall may be asked for.
    EXPECT_EQ(StatusOf(*manager, "P"), ProductStatus::UpToDate);
    // No job is left holding the product, so a new uninstall is accepted.
    EXPECT_TRUE(manager->LaunchUninstall(ProductKey("P", "soft"), 1));
}

// ---------------------------------------------------------------------------------------------
// Scanner definition, aliases and its upkeep

class ScannerDefinitionTest : public UpdateManagerTest {
protected:
    // A definition with the products P (its version read from a JSON file) and Q, published
    // itself as (scannerdef, "soft") at the given version.
    std::string Definition(const std::string& version, const std::string& aliases = "") const
    {
        // The rule makes the scanner read P's version from P-version.json in the home folder; Q
        // has no rules.
        return "{\"version\": \"" + version + "\", \"self\": {\"sku\": \"scannerdef\", \"type\": \"soft\"},"
            "\"scanner\": [{\"sku\": \"P\", \"name\": \"Product P\", \"rules\": [{\"json\": \"" +
            m_home.File("P-version.json") + "\"}]}, {\"sku\": \"Q\", \"name\": \"Product Q\"}]" +
            (aliases.empty() ? "" : ", \"aliases\": " + aliases) + "}";
    }
};

TEST_F(ScannerDefinitionTest, ConstructionFallsBackToTheBackupDefinition)
{
    // An unreadable main definition.
    const std::string path = m_home.Write("scanner.json", "not json");
    m_home.Write("scanner.json_backup", Definition("1.0"));
    auto manager = MakeManager(0, path);
    // Construction switches to the backup file when the main one cannot be parsed.
    EXPECT_EQ(manager->GetScannerFilePath(), path + "_backup");
    manager->SetUseResourcesServer(false);
    // Built from the backup alone, with the server off: the two products P and Q.
    manager->CreateUpdateManagerData();
    EXPECT_EQ(manager->GetProducts().size(), 2u);

    // No backup: the path stays.
    const std::string lone = m_home.Write("lone.json", "not json");
    // Without a backup file, the unreadable path is kept.
    EXPECT_EQ(MakeManager(0, lone)->GetScannerFilePath(), lone);
}

TEST_F(ScannerDefinitionTest, AliasesFromTheDefinitionFile)
{
    const std::string path = m_home.Write("scanner.json",
        Definition("1.0",
            "[{\"alias\": \"oldP\", \"dest\": \"P\"}, {\"alias\": \"12\", \"alias_type\": \"firmware\", \"dest\": \"Q\", "
            "\"dest_type\": \"soft\"}, {\"alias\": \"broken\"}, {\"alias\": \"never\", \"dest\": \"P\"}]"));
    auto manager = MakeManager(0, path);
    manager->SetUseResourcesServer(false);
    LogCapture log;
    manager->CreateUpdateManagerData();

    // The "broken" entry raises the one parse error, and the "never" entry after it is not added.
    EXPECT_EQ(manager->GetAliases(),
        (std::map<ProductKey, ProductKey>{{ProductKey("oldP", "soft"), ProductKey("P", "soft")},
            {ProductKey("12", "firmware"), ProductKey("Q", "soft")}}));
    EXPECT_EQ(manager->ResolveAlias(ProductKey("oldP", "soft")), ProductKey("P", "soft"));
    EXPECT_EQ(manager->ResolveAlias(ProductKey("other", "soft")), ProductKey("other", "soft"));
    // Both keys reach the very same ProductInfo.
    EXPECT_EQ(&manager->GetProductInfo("oldP", "soft"), &manager->GetProductInfo("P", "soft"));
    // The destination product lists its aliases.
    EXPECT_EQ(manager->GetProductInfo("P", "soft").m_aliases, (std::set<ProductKey>{ProductKey("oldP", "soft")}));
    const auto errors = log.Messages("update_manager", Velmora::kError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(" Caught exception while parsing json file " + path + ": ", 0), 0u) << errors[0];

    // Refusals, and re-pointing an alias.
    log.Clear();
    // An alias may not take the key of an existing product.
    EXPECT_FALSE(manager->AddAlias(ProductKey("P", "soft"), ProductKey("Q", "soft")));
    // The destination has to exist.
    EXPECT_FALSE(manager->AddAlias(ProductKey("x", "soft"), ProductKey("nowhere", "manual")));
    EXPECT_EQ(log.Messages("update_manager", Velmora::kError),
        (std::vector<std::string>{"Can't add alias (P,soft) : product already exists.",
            "Can't add alias (x,soft) : destination (nowhere,manual) doesn't exist."}));
    // An existing alias can be pointed at another product.
    EXPECT_TRUE(manager->AddAlias(ProductKey("oldP", "soft"), ProductKey("Q", "soft")));
    EXPECT_EQ(manager->ResolveAlias(ProductKey("oldP", "soft")), ProductKey("Q", "soft"));
    // The test expects P's own alias set to still hold oldP after the re-point.
    EXPECT_EQ(manager->GetProductInfo("P", "soft").m_aliases.count(ProductKey("oldP", "soft")), 1u);

    log.Clear();
    // A missing alias file is only a warning.
    manager->LoadAliasDefinitions(m_home.File("missing.json"));
    EXPECT_EQ(log.Messages("update_manager", Velmora::kWarning),
        (std::vector<std::string>{"Could not find alias definition file: " + m_home.File("missing.json")}));
}

TEST_F(ScannerDefinitionTest, InstallFoundByTheScannerIsReportedAsSucceeded)
{
    // The archive brings the version file the scanner reads.
    const std::string zip = ZipBytes({{"P-version.json", "{\"version\": \"2.1.0\"}"}});
    // The first description request covers both products of the definition.
    m_server.ServeJson("/api/resources/soft/P%3BQ/mac/latest",
        ResourcesJson({{"P", "2.1.0", m_server.Url("/files/p.zip"), Md5(zip), zip.size()}}));
    m_server.Serve("/files/p.zip", zip);
    const std::string path = m_home.Write("scanner.json", Definition("1.0"));
    auto manager = MakeManager(0, path);
    manager->CreateUpdateManagerData();
    ASSERT_EQ(StatusOf(*manager, "P"), ProductStatus::UpdateNeeded);
    // Later requests for P alone get the same description.
    ServeDescriptions("soft", "P", {{"P", "2.1.0", m_server.Url("/files/p.zip"), Md5(zip), zip.size()}});

    Recorder recorder(*manager);
    LogCapture log({"update_manager"});
    ASSERT_TRUE(manager->LaunchDownload(ProductKey("P", "soft"), 0));
    ASSERT_TRUE(PumpUntil(*manager, [&] { return StatusOf(*manager, "P") == ProductStatus::InstallerAvailable; }));
    // Extract next to the scanner's version file.
    ASSERT_TRUE(manager->LaunchInstall(ProductKey("P", "soft"), 1, "", m_home.Path().string()));
    ASSERT_TRUE(PumpUntil(*manager, [&] {
        return std::find(recorder.m_events.begin(), recorder.m_events.end(), "finished P: succeeded install") !=
            recorder.m_events.end();
    }));
    // After a successful install, the scanner reads 2.1.0 and the product becomes UpToDate.
    EXPECT_EQ(StatusOf(*manager, "P"), ProductStatus::UpToDate);
    EXPECT_EQ(manager->GetProductInfo("P", "soft").m_localData.m_localVersion, "2.1.0");
    // The logged line joins the product name and the installer path with no separator.
    EXPECT_EQ(log.Count("Installation of Product P" + InDownloads("p.zip") + " complete with status install complete"), 1u);
    EXPECT_EQ(log.Count("Install of product 'soft/P' succeeded"), 1u);
}

TEST_F(ScannerDefinitionTest, UpdateReplacesTheDefinitionAndKeepsABackup)
{
    const std::string newer = Definition("2.0");
    m_server.Serve("/defs/scanner-2.0.json", newer);
    // The definition itself is described as product scannerdef at version 2.0.
    ServeDescriptions("soft", "scannerdef", {{"scannerdef", "2.0", m_server.Url("/defs/scanner-2.0.json"), Md5(newer),
                                                 newer.size()}});
    const std::string older = Definition("1.0");
    const std::string path = m_home.Write("scanner.json", older);
    auto manager = MakeManager(0, path);

    // Returns true when a newer definition was downloaded and written.
    EXPECT_TRUE(manager->UpdateScannerDefinition());
    EXPECT_EQ(ScopedTemporaryFolder::Read(path), newer);
    // The file it replaced is kept as the backup.
    EXPECT_EQ(ScopedTemporaryFolder::Read(path + "_backup"), older);
    // The downloaded copy and its confirm file are removed from Downloads.
    EXPECT_FALSE(fs::exists(InDownloads("scanner-2.0.json")));
    EXPECT_FALSE(fs::exists(InDownloads("scanner-2.0.json.confirm")));
    EXPECT_EQ(manager->GetScannerFilePath(), path);
    // The temporary scannerdef product is removed once the update is done.
    EXPECT_EQ(manager->FindProductInfo(ProductKey("scannerdef", "soft")), nullptr);

    // Now current: nothing is downloaded and the temporary product is gone again.
    m_server.ClearRequests();
    ServeDescriptions("soft", "scannerdef", {{"scannerdef", "2.0", m_server.Url("/defs/scanner-2.0.json")}});
    // The described version equals the installed one, so nothing is fetched and the call returns
    // false.
    EXPECT_FALSE(manager->UpdateScannerDefinition());
    // Only the description is requested.
    EXPECT_EQ(RequestTargets(), (std::vector<std::string>{"/api/resources/soft/scannerdef/mac/latest"}));
    EXPECT_EQ(manager->FindProductInfo(ProductKey("scannerdef", "soft")), nullptr);
}

TEST_F(ScannerDefinitionTest, UpdateFromTheBackupWritesTheFileWithoutItsEnding)
{
    const std::string newer = Definition("2.0");
    m_server.Serve("/defs/new.json", newer);
    ServeDescriptions("soft", "scannerdef", {{"scannerdef", "2.0", m_server.Url("/defs/new.json"), Md5(newer),
                                                 newer.size()}});
    const std::string path = m_home.Write("scanner.json", "damaged");
    m_home.Write("scanner.json_backup", Definition("1.0"));
    auto manager = MakeManager(0, path);
    // The damaged main file makes the manager read the backup.
    ASSERT_EQ(manager->GetScannerFilePath(), path + "_backup");

    EXPECT_TRUE(manager->UpdateScannerDefinition());
    // The update writes to the path without the _backup suffix and switches back to it.
    EXPECT_EQ(manager->GetScannerFilePath(), path);
    EXPECT_EQ(ScopedTemporaryFolder::Read(path), newer);
    // The backup keeps the old definition.
    EXPECT_EQ(ScopedTemporaryFolder::Read(path + "_backup"), Definition("1.0"));
}

TEST_F(ScannerDefinitionTest, UpdateThatCannotDownloadReturnsFalse)
{
    // A URL the loopback server has no route for.
    ServeDescriptions("soft", "scannerdef", {{"scannerdef", "2.0", m_server.Url("/defs/missing.json")}});
    const std::string path = m_home.Write("scanner.json", Definition("1.0"));
    auto manager = MakeManager(0, path);
    EXPECT_FALSE(manager->UpdateScannerDefinition());
    // A failed update leaves the definition and creates no backup.
    EXPECT_EQ(ScopedTemporaryFolder::Read(path), Definition("1.0"));
    EXPECT_FALSE(fs::exists(path + "_backup"));
    // The temporary product is removed on failure too.
    EXPECT_EQ(manager->FindProductInfo(ProductKey("scannerdef", "soft")), nullptr);
    // Without the resources server nothing is asked at all.
    m_server.ClearRequests();
    manager->SetUseResourcesServer(false);
    // With the resources server off, the update returns false without sending a request.
    EXPECT_FALSE(manager->UpdateScannerDefinition());
    EXPECT_EQ(m_server.RequestCount(), 0u);
}

} // namespace
