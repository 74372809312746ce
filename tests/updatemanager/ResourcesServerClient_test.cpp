/*
 * Tests the resources client end to end. MakeResourcesUrl builds the request URL and ServerTable
 * lists the built-in servers. GetResources fetches a JSON answer from a loopback server, over
 * plain HTTP and over TLS, and enforces limits on size, nesting and value count.
 * AddResourceServerInfo checks one server description against a ProductInfo, copies its fields in
 * and writes the release notes under the resources folder's "temp" subfolder. Description derives
 * variants of one full sample answer, Fields snapshots a record so "unchanged" can be compared,
 * FilesBelow lists what was written, and ScopedCurrentFolder resolves relative paths inside a
 * temporary folder.
 */
#include "updatemanager/src/ResourcesServerClient.h"

#include "basictools/logger/CLog.h"
#include "updatemanager/src/ProductInfo.h"
#include "updatemanager/src/SSLContextInitializer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/ScopedTemporaryFolder.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <sstream>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;
using namespace Velmora::UpdateManager;
using Velmora::Test::LogCapture;
using Velmora::Test::LoopbackServer;
using Velmora::Test::RouteBehaviour;
using Velmora::Test::ScopedTemporaryFolder;

namespace {

// The request path that MakeResourcesUrl builds for the soft type, the one sku "P1", the "mac"
// platform and "latest" on the loopback server.
const std::string kTarget = "/api/resources/soft/P1/mac/latest";

const std::string kDescription = R"({
    "product_sku": "P1",
    "product_id": 4711,
    "name": "Product One",
    "permalink": "https://downloads.example.test/P1/Product One 2.1.0.dmg",
    "version": "2.1.0",
    "links": {"product_page": {"href": "https://www.example.test/p1"}},
    "resources_site_link": "https://resources.example.test/p1",
    "release_notes_html": "<html><body>Fixes \u00e9 &amp; more</body></html>",
    "platform_min_version": "10.13",
    "platform_max_version": "10.15",
    "platform_display_version": "macOS 10.13 - 10.15",
    "size": "123456789",
    "checksum": "0123456789abcdef0123456789abcdef"
})";

// read_json throws on malformed text, so a broken helper input fails the test at once.
pt::ptree Json(const std::string& text)
{
    pt::ptree tree;
    std::istringstream input(text);
    pt::read_json(input, tree);
    return tree;
}

// A description with some keys replaced or removed: a null value removes the key.
pt::ptree Description(const std::vector<std::pair<std::string, const char*>>& changes = {})
{
    pt::ptree tree = Json(kDescription);
    for (const auto& [path, value] : changes) {
        if (value == nullptr) {
            // Only the last dotted segment is erased, from its parent; a key without a dot is
            // erased at the top level.
            const auto dot = path.rfind('.');
            if (dot == std::string::npos)
                tree.erase(path);
            else
                tree.get_child(path.substr(0, dot)).erase(path.substr(dot + 1));
        } else {
            // The value text is parsed inside {"v": ...}, so any JSON value (a text, a number, an
            // array, an object) can be spliced in; for example "\"\"" at "links.product_page.href"
            // puts an empty text there and replaces the old value.
            tree.put_child(path, Json(std::string("{\"v\":") + value + "}").get_child("v"));
        }
    }
    return tree;
}

// A record of the soft type with local version "0.0"; by default the name equals the sku "P1".
ProductInfo Product(const std::string& sku = "P1", const std::string& name = "P1")
{
    ProductInfo info;
    info.m_localData = LocalProductData(sku, "soft", name, "0.0", "");
    return info;
}

// The description fields of a record, for "left unchanged" checks.
std::vector<std::string> Fields(const ProductInfo& info)
{
    // The flag and the size are rendered as text, so the whole record compares as one vector of
    // strings.
    return {info.m_localData.m_name, info.m_latestVersion, info.m_url, info.m_productPageUrl, info.m_releaseNotesUrl,
        info.m_platformMinVersion, info.m_platformMaxVersion, info.m_platformDisplayVersion,
        info.m_only64Bit ? "64" : "any", std::to_string(info.m_size), info.m_checksum};
}

std::vector<std::string> FilesBelow(const fs::path& folder)
{
    std::vector<std::string> files;
    // Folders are listed as well as files, and the list is sorted because directory order is
    // unspecified.
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it)
        files.push_back(fs::relative(it->path(), folder).string());
    std::sort(files.begin(), files.end());
    return files;
}

// Runs a test body in a temporary current folder, so that relative paths land there.
class ScopedCurrentFolder final {
public:
    // The previous folder is saved before the change; the current folder is process-wide, so it
    // stays changed until the destructor runs.
    explicit ScopedCurrentFolder(const fs::path& folder) : m_previous(fs::current_path()) { fs::current_path(folder); }
    ~ScopedCurrentFolder() { fs::current_path(m_previous); }

private:
    fs::path m_previous;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Request URL and server table

TEST(MakeResourcesUrlTest, JoinsServerTypeSkusPlatformAndVersion)
{
    // The server is used as given, with or without a scheme; skus are joined with ";", and an
    // empty sku list leaves an empty path segment ("//").
    EXPECT_EQ("resources.test/api/resources/soft/P1/mac/latest",
        MakeResourcesUrl("resources.test", "soft", {"P1"}, "mac", "latest"));
    EXPECT_EQ("https://r.test:8443/api/resources/firmware/A;B;C/mac/latest",
        MakeResourcesUrl("https://r.test:8443", "firmware", {"A", "B", "C"}, "mac", "latest"));
    EXPECT_EQ("r.test/api/resources/manual//mac/latest", MakeResourcesUrl("r.test", "manual", {}, "mac", "latest"));
}

TEST(MakeResourcesUrlTest, ServerTableComesFromTheBuild)
{
    // The first entry is the default server, and every entry is a bare host name without a scheme.
    const auto& table = ServerTable();
    EXPECT_EQ(table[0], DefaultResourcesServer());
    for (const std::string& server : table) {
        EXPECT_FALSE(server.empty());
        EXPECT_EQ(std::string::npos, server.find("://")) << server; // plain host names
    }
    // The third entry carries the port 9091, so the table has at least three entries.
    EXPECT_EQ(":9091", table[2].substr(table[2].size() - 5));
}

// ---------------------------------------------------------------------------------------------
// Fetching the answer, plain and over TLS

class GetResourcesTest : public ::testing::TestWithParam<LoopbackServer::Security> {
protected:
    // The server's security mode comes from the test parameter, so every test runs once plain and
    // once over trusted TLS.
    GetResourcesTest() : m_server(GetParam()) {}

    std::string Url(const std::string& target = kTarget) const { return m_server.Url(target); }

    // The process's TLS client context; it trusts the test authority through the default paths.
    Poco::Velmora::SSLContextInitializer m_tls;
    LoopbackServer m_server;
    // One transfer object serves every request of a test, which also checks that it can be reused.
    HttpTransfer m_transfer;
};

// The name generator gives the instances readable suffixes, "Plain" and "Tls".
INSTANTIATE_TEST_SUITE_P(PlainAndTls, GetResourcesTest,
    ::testing::Values(LoopbackServer::Security::kPlain, LoopbackServer::Security::kTrustedTls),
    [](const auto& info) { return info.param == LoopbackServer::Security::kPlain ? "Plain" : "Tls"; });

TEST_P(GetResourcesTest, ParsesTheAnswerAndSendsTheHeadersAndEncodedSkus)
{
    // The ";" between the skus goes out percent-encoded as %3B, so the route is registered in that
    // form.
    const std::string target = "/api/resources/soft/P1%3BP2/mac/latest";
    m_server.ServeJson(target, "{\"resources\": [" + kDescription + ", {\"product_sku\": \"P2\"}]}");
    LogCapture log;
    pt::ptree answer;
    const std::string url = MakeResourcesUrl(m_server.BaseUrl(), "soft", {"P1", "P2"}, "mac", "latest");
    ASSERT_TRUE(GetResources(m_transfer, url, answer, {{"X-Client", "updater"}, {"Accept", "application/json"}}));

    EXPECT_EQ(HttpTransfer::kComplete, m_transfer.GetStatus());
    const auto& resources = answer.get_child("resources");
    ASSERT_EQ(2u, resources.size());
    EXPECT_EQ("4711", resources.front().second.get<std::string>("product_id"));
    EXPECT_EQ("P2", resources.back().second.get<std::string>("product_sku"));
    // The server records each request, so the last one shows what the client sent.
    const auto request = m_server.Requests().back();
    EXPECT_EQ(target, request.target);
    EXPECT_EQ("updater", request.Header("X-Client"));
    EXPECT_EQ("application/json", request.Header("Accept"));
    EXPECT_TRUE(log.Messages("web", Velmora::kError).empty()) << log.Text();
}

TEST_P(GetResourcesTest, AnswersWithoutDescriptionsAreAnswersToo)
{
    // An answer with no "resources" key, or an empty list, still counts as a successful fetch.
    for (const char* json : {"{}", "{\"resources\": []}", "{\"other\": 1}"}) {
        SCOPED_TRACE(json);
        m_server.ServeJson(kTarget, json);
        pt::ptree answer;
        ASSERT_TRUE(GetResources(m_transfer, Url(), answer, {}));
        // A missing "resources" key is counted as zero descriptions.
        EXPECT_EQ(0u, answer.count("resources") == 0 ? 0u : answer.get_child("resources").size());
    }
    // Bodies without a length are read to their end. (Over TLS only a chunked one: the test
    // server closes without a TLS close alert, which the client rightly takes for a cut.)
    RouteBehaviour unannounced;
    unannounced.chunked = GetParam() != LoopbackServer::Security::kPlain;
    unannounced.omitContentLength = !unannounced.chunked;
    m_server.ServeJson(kTarget, "{\"resources\": [" + kDescription + "]}", unannounced);
    // Naming the "web" channel makes the capture include its messages, so a failure prints what
    // was exchanged.
    LogCapture log({"web"});
    pt::ptree answer;
    ASSERT_TRUE(GetResources(m_transfer, Url(), answer, {})) << log.Text();
    EXPECT_EQ(1u, answer.get_child("resources").size());
}

TEST_P(GetResourcesTest, FailedTransfersAreReportedByStatus)
{
    LogCapture log;
    pt::ptree answer;

    // A 404 status ends the transfer as kFailed, not as a connection error.
    m_server.ServeJson(kTarget, "{\"resources\": []}", [] {
        RouteBehaviour missing;
        missing.status = 404;
        return missing;
    }());
    EXPECT_FALSE(GetResources(m_transfer, Url(), answer, {}));
    EXPECT_EQ(HttpTransfer::kFailed, m_transfer.GetStatus());

    const std::string body = "{\"resources\": [" + kDescription + "]}";
    RouteBehaviour dropped;
    // The length is announced, but the connection drops after 100 bytes: the transfer is
    // kInterrupted and exactly one error is logged.
    dropped.dropAfterBytes = 100;
    m_server.ServeJson(kTarget, body, dropped);
    log.Clear();
    EXPECT_FALSE(GetResources(m_transfer, Url(), answer, {}));
    EXPECT_EQ(HttpTransfer::kInterrupted, m_transfer.GetStatus());
    EXPECT_EQ(std::vector<std::string>{"Failed to get resources, connection interrupted."},
        log.Messages("web", Velmora::kError));

    // A chunked body that breaks off is not a complete answer either.
    RouteBehaviour brokenChunks;
    brokenChunks.chunked = true;
    brokenChunks.dropAfterBytes = 100;
    m_server.ServeJson(kTarget, body, brokenChunks);
    EXPECT_FALSE(GetResources(m_transfer, Url(), answer, {}));
    // A broken chunked body leaves no partial tree in the answer.
    EXPECT_TRUE(answer.empty());

    // Nobody listens at the port of a server that is gone.
    std::string goneUrl;
    {
        // The server is destroyed at the end of this scope, so nothing listens at its port by the
        // time the request is made.
        LoopbackServer gone(GetParam());
        goneUrl = gone.Url(kTarget);
    }
    EXPECT_FALSE(GetResources(m_transfer, goneUrl, answer, {}));
    EXPECT_EQ(HttpTransfer::kConnectionFailed, m_transfer.GetStatus());

    // The same transfer serves the next request normally.
    m_server.ServeJson(kTarget, body);
    EXPECT_TRUE(GetResources(m_transfer, Url(), answer, {}));
}

TEST_P(GetResourcesTest, AnswersThatAreNotJsonAreInvalidAndShownAtDebugLevel)
{
    // The HTML page arrives in full, so the status is not a connection failure; the failure comes
    // from parsing.
    const std::string notJson = "<html><body>Service temporarily unavailable</body></html>";
    m_server.Serve(kTarget, notJson, "text/html");
    {
        LogCapture log; // "web" at its default threshold
        pt::ptree answer;
        EXPECT_FALSE(GetResources(m_transfer, Url(), answer, {}));
        EXPECT_NE(HttpTransfer::kConnectionFailed, m_transfer.GetStatus());
        const auto errors = log.Messages("web", Velmora::kError);
        ASSERT_EQ(1u, errors.size()) << log.Text();
        // rfind with position 0 tests whether the message starts with the prefix.
        EXPECT_EQ(0u, errors[0].rfind("Invalid json format Response: ", 0)) << errors[0];
        // At the default threshold the received body stays out of the log.
        EXPECT_FALSE(log.Contains("Received:"));
    }
    {
        LogCapture log({"web"});
        pt::ptree answer;
        EXPECT_FALSE(GetResources(m_transfer, Url(), answer, {}));
        const auto debug = log.Messages("web", Velmora::kDebug);
        // At debug level the whole body is logged after "Received:" and a line break.
        EXPECT_NE(debug.end(), std::find(debug.begin(), debug.end(), "Received:\n" + notJson)) << log.Text();
    }
}

TEST_P(GetResourcesTest, OversizedAnswersAreRefusedWithoutBeingHeld)
{
    LogCapture log;
    // The expected message quotes the size limit in bytes.
    const std::string tooLarge = "Failed to get resources, response larger than " +
        std::to_string(kMaxResourcesAnswerSize) + " bytes.";
    pt::ptree answer;

    // Announced: refused before a byte of the body is read.
    RouteBehaviour announced;
    // 68719476736 is 64 GiB (64 × 1024³); the announced length alone is enough to refuse the
    // answer.
    announced.headers = {{"Content-Length", "68719476736"}};
    m_server.ServeJson(kTarget, "{\"resources\": []}", announced);
    EXPECT_FALSE(GetResources(m_transfer, Url(), answer, {}));
    EXPECT_NE(HttpTransfer::kConnectionFailed, m_transfer.GetStatus());
    EXPECT_EQ(std::vector<std::string>{tooLarge}, log.Messages("web", Velmora::kError));

    // Unannounced: read up to the limit, then refused.
    const std::string endless = "{\"resources\": [" + std::string(kMaxResourcesAnswerSize + 1024 * 1024, ' ') + "]}";
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "until the connection closes");
        RouteBehaviour unannounced;
        unannounced.omitContentLength = !chunked;
        unannounced.chunked = chunked;
        m_server.ServeJson(kTarget, endless, unannounced);
        log.Clear();
        EXPECT_FALSE(GetResources(m_transfer, Url(), answer, {}));
        EXPECT_EQ(std::vector<std::string>{tooLarge}, log.Messages("web", Velmora::kError));
        // Reading stops within one chunk after the limit is crossed, so at most the limit plus one
        // chunk is written.
        EXPECT_LE(m_transfer.GetWrittenSize(), static_cast<std::int64_t>(kMaxResourcesAnswerSize + HttpTransfer::kChunkSize));
    }
    EXPECT_TRUE(answer.empty());

    // The connection left with an unread body does not spoil the next request.
    m_server.ServeJson(kTarget, "{\"resources\": []}");
    // After the unread rest of an oversized body, a fresh request still succeeds.
    EXPECT_TRUE(GetResources(m_transfer, Url(), answer, {}));
}

TEST_P(GetResourcesTest, AnswersThatWouldExhaustTheReaderAreInvalid)
{
    struct Case {
        const char* name;
        std::string json;
    };
    // "[0" followed by one ",0" per allowed value makes one number more than
    // kMaxResourcesAnswerValues.
    std::string manyValues = "[0";
    for (std::size_t i = 0; i < kMaxResourcesAnswerValues; ++i)
        manyValues += ",0";
    manyValues += "]";
    const Case cases[] = {
        {"deep nesting", std::string(1000000, '[') + std::string(1000000, ']')},
        {"deep objects", [] {
             std::string json;
             for (int i = 0; i < 100000; ++i)
                 json += "{\"a\":";
             return json + "1" + std::string(100000, '}');
         }()},
        {"too many values", manyValues},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_server.ServeJson(kTarget, c.json);
        LogCapture log;
        pt::ptree answer;
        EXPECT_FALSE(GetResources(m_transfer, Url(), answer, {}));
        const auto errors = log.Messages("web", Velmora::kError);
        ASSERT_EQ(1u, errors.size()) << log.Text();
        // Each case is rejected with the same single parse error as any other invalid JSON.
        EXPECT_EQ(0u, errors[0].rfind("Invalid json format Response: ", 0)) << errors[0];
    }

    // Brackets inside texts are no nesting; a release note may hold any of them.
    m_server.ServeJson(kTarget,
        "{\"resources\": [{\"release_notes_html\": \"" + std::string(1000, '[') + "\\\"{{{\"}]}");
    pt::ptree answer;
    // The thousand "[" and the "{{{" after an escaped quote all sit inside one text, so depth
    // counting must skip text contents, escaped quotes included.
    EXPECT_TRUE(GetResources(m_transfer, Url(), answer, {}));
}

// ---------------------------------------------------------------------------------------------
// Taking a description into a product record

class AddResourceServerInfoTest : public ::testing::Test {
protected:
    // Declared before m_resources, so the folder exists when that member's initializer asks it for
    // a path.
    ScopedTemporaryFolder m_folder;
    // A resources folder as the path registry gives it: with its trailing "/".
    const std::string m_resources = m_folder.File("resources") + "/";

    // Only "resources" is created here; AddResourceServerInfo creates "temp" under it when it
    // writes notes.
    void SetUp() override { fs::create_directory(m_folder.Path() / "resources"); }
};

TEST_F(AddResourceServerInfoTest, TakesEveryFieldOfADescription)
{
    LogCapture log;
    // The record has no name, so the description's name is taken.
    ProductInfo info = Product("P1", "");
    ASSERT_TRUE(AddResourceServerInfo(info, Description(), m_resources));

    EXPECT_EQ("Product One", info.m_localData.m_name);
    EXPECT_EQ("2.1.0", info.m_latestVersion);
    EXPECT_EQ("https://downloads.example.test/P1/Product One 2.1.0.dmg", info.m_url);
    EXPECT_EQ("https://www.example.test/p1", info.m_productPageUrl);
    EXPECT_EQ("10.13", info.m_platformMinVersion);
    EXPECT_EQ("10.15", info.m_platformMaxVersion);
    EXPECT_EQ("macOS 10.13 - 10.15", info.m_platformDisplayVersion);
    EXPECT_FALSE(info.m_only64Bit);
    EXPECT_EQ(123456789u, info.m_size);
    EXPECT_EQ("0123456789abcdef0123456789abcdef", info.m_checksum);
    EXPECT_EQ("file://" + m_resources + "temp/soft_P1.html", info.m_releaseNotesUrl);
    EXPECT_EQ("<html><body>Fixes \xc3\xa9 &amp; more</body></html>",
        ScopedTemporaryFolder::Read(m_resources + "temp/soft_P1.html"));
    EXPECT_TRUE(log.Messages("description", Velmora::kError).empty()) << log.Text();

    // A known name stays; a second description replaces the notes file.
    ProductInfo named = Product("P1", "My P1");
    // The description has no name, which is allowed because the record already has one; the second
    // write overwrites the notes file.
    ASSERT_TRUE(AddResourceServerInfo(named, Description({{"release_notes_html", "\"<p>2.1.1</p>\""}, {"name", nullptr}}),
        m_resources));
    EXPECT_EQ("My P1", named.m_localData.m_name);
    EXPECT_EQ("<p>2.1.1</p>", ScopedTemporaryFolder::Read(m_resources + "temp/soft_P1.html"));
}

TEST_F(AddResourceServerInfoTest, OptionalKeysHaveTheirDefaults)
{
    ProductInfo info = Product();
    info.m_releaseNotesUrl = "file:///old.html";
    // Without links the product page falls back to "resources_site_link"; without notes the old
    // URL is cleared and no "temp" folder is made.
    ASSERT_TRUE(AddResourceServerInfo(info,
        Description({{"links", nullptr}, {"release_notes_html", nullptr}, {"platform_min_version", nullptr},
            {"platform_max_version", nullptr}, {"platform_display_version", nullptr}, {"size", nullptr},
            {"checksum", nullptr}, {"product_id", nullptr}}),
        m_resources));
    EXPECT_EQ("https://resources.example.test/p1", info.m_productPageUrl);
    EXPECT_EQ("", info.m_releaseNotesUrl);
    EXPECT_EQ("", info.m_platformMinVersion);
    EXPECT_EQ("", info.m_platformMaxVersion);
    EXPECT_EQ("", info.m_platformDisplayVersion);
    EXPECT_EQ(0u, info.m_size);
    EXPECT_EQ("", info.m_checksum);
    EXPECT_FALSE(fs::exists(m_resources + "temp"));
}

TEST_F(AddResourceServerInfoTest, BelongsToTheProductBySkuOrById)
{
    LogCapture log;
    // The record's sku "4711" matches the description's numeric "product_id" even though the sku
    // differs; the notes file is named after the record's sku.
    ProductInfo byId = Product("4711");
    EXPECT_TRUE(AddResourceServerInfo(byId, Description({{"product_sku", "\"P1-MAC\""}}), m_resources));
    EXPECT_EQ("2.1.0", byId.m_latestVersion);
    EXPECT_TRUE(fs::exists(m_resources + "temp/soft_4711.html"));

    ProductInfo textId = Product("4711");
    // A "product_id" given as text matches the same way.
    EXPECT_TRUE(AddResourceServerInfo(textId, Description({{"product_sku", "\"P1-MAC\""}, {"product_id", "\"4711\""}}),
        m_resources));

    ProductInfo other = Product("P9");
    const auto before = Fields(other);
    // P9 matches neither the sku nor the id, with or without an id, so false is returned and
    // nothing changes.
    EXPECT_FALSE(AddResourceServerInfo(other, Description(), m_resources));
    EXPECT_FALSE(AddResourceServerInfo(other, Description({{"product_id", nullptr}}), m_resources));
    EXPECT_EQ(before, Fields(other));
    EXPECT_TRUE(log.Messages("description").empty()) << log.Text(); // not ours: nothing to say
}

TEST_F(AddResourceServerInfoTest, BadDescriptionsLeaveTheRecordUnchanged)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, const char*>> changes;
        std::string localName;
        std::string expectedReason;
    };
    // A description must have a sku, a permalink, a version and some product page link, and a name
    // when the record has none; an id alone does not stand in for the sku, and an empty page link
    // falls through to a site link that must exist. Each text field must be a text or a number,
    // never an array or an object.
    const Case cases[] = {
        {"product_id only", {{"product_sku", nullptr}, {"product_id", "\"P1\""}}, "P1", "No such node (product_sku)"},
        {"no name for a nameless record", {{"name", nullptr}}, "", "No such node (name)"},
        {"no permalink", {{"permalink", nullptr}}, "P1", "No such node (permalink)"},
        {"no version", {{"version", nullptr}}, "P1", "No such node (version)"},
        {"empty page link and no site link", {{"links.product_page.href", "\"\""}, {"resources_site_link", nullptr}},
            "P1", "No such node (resources_site_link)"},
        {"no page link at all", {{"links", nullptr}, {"resources_site_link", nullptr}}, "P1",
            "No such node (resources_site_link)"},
        {"sku is an array", {{"product_sku", "[\"P1\"]"}}, "P1", "value of product_sku is not a text"},
        {"version is an object", {{"version", "{\"major\": 2}"}}, "P1", "value of version is not a text"},
        {"permalink is an array", {{"permalink", "[1, 2]"}}, "P1", "value of permalink is not a text"},
        {"release notes are an object", {{"release_notes_html", "{\"en\": \"<p/>\"}"}}, "P1",
            "value of release_notes_html is not a text"},
        {"checksum is an array", {{"checksum", "[\"ab\"]"}}, "P1", "value of checksum is not a text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ProductInfo info = Product("P1", c.localName);
        info.m_latestVersion = "1.0";
        info.m_url = "https://old.example.test/P1.dmg";
        info.m_size = 42;
        const auto before = Fields(info);

        // Every check happens before anything is written: false is returned, no field changes, one
        // prefixed error is logged, and no notes folder appears.
        EXPECT_FALSE(AddResourceServerInfo(info, Description(c.changes), m_resources));
        EXPECT_EQ(before, Fields(info));
        EXPECT_EQ(std::vector<std::string>{"AddResourceServerInfoParse error: " + c.expectedReason},
            log.Messages("description", Velmora::kError));
        EXPECT_FALSE(fs::exists(m_resources + "temp")) << "no release notes for a rejected description";
    }
}

TEST_F(AddResourceServerInfoTest, NumbersWhereTextsAreExpectedAreReadByTheirText)
{
    // The record's sku "12" equals the JSON number 12, which is read by its text, as are the other
    // numbers.
    ProductInfo info = Product("12");
    ASSERT_TRUE(AddResourceServerInfo(info,
        Description({{"product_sku", "12"}, {"version", "3.5"}, {"name", "7"}, {"platform_min_version", "10"},
            {"checksum", "5"}}),
        m_resources));
    EXPECT_EQ("3.5", info.m_latestVersion);
    EXPECT_EQ("10", info.m_platformMinVersion);
    EXPECT_EQ("5", info.m_checksum);
}

TEST_F(AddResourceServerInfoTest, SizeIsAWholeNumberOrZero)
{
    struct Case {
        const char* json;
        std::uint64_t size;
    };
    // The size is taken from plain decimal digits, as a text or a number, up to
    // 18446744073709551615 (2⁶⁴ − 1); one more, a fraction, an exponent, a sign, a space, an empty
    // text, null, an array or an object each give 0, and the description is still accepted.
    const Case cases[] = {
        {"\"123\"", 123},
        {"777", 777},
        {"\"18446744073709551615\"", 18446744073709551615ull},
        {"\"18446744073709551616\"", 0},
        {"\"12.5\"", 0},
        {"1e6", 0},
        {"\"-1\"", 0},
        {"\"+5\"", 0},
        {"\" 5\"", 0},
        {"\"abc\"", 0},
        {"\"\"", 0},
        {"null", 0},
        {"[5]", 0},
        {"{\"bytes\": 5}", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        ProductInfo info = Product();
        // The preset 42 shows that an unreadable size is replaced by 0 rather than kept.
        info.m_size = 42;
        ASSERT_TRUE(AddResourceServerInfo(info, Description({{"size", c.json}}), m_resources));
        EXPECT_EQ(c.size, info.m_size);
    }
}

TEST_F(AddResourceServerInfoTest, SixtyFourBitRules)
{
    struct Case {
        const char* name;
        const char* only64BitProperty; // nullptr: absent
        const char* first64BitProperty;
        const char* version;
        const char* display;
        bool only64Bit;
        const char* expectedDisplay;
    };
    // A "64bit_only" property of true sets the flag. Otherwise a "first_64bit_only" version sets
    // it once the latest version reaches that version, as 2.0 and 2.0.1 do against 2.0 while 1.9.9
    // does not. Setting the flag appends " 64 bit" to the display text, even when that text is
    // empty, but a text already reading "(64-bit)" is kept as it is.
    const Case cases[] = {
        {"no properties", nullptr, nullptr, "2.0", "macOS 10.13+", false, "macOS 10.13+"},
        {"64bit_only", "true", nullptr, "1.0", "macOS 10.13+", true, "macOS 10.13+ 64 bit"},
        {"64bit_only false", "false", nullptr, "2.0", "macOS 10.13+", false, "macOS 10.13+"},
        {"already says 64", "true", nullptr, "1.0", "macOS 10.13+ (64-bit)", true, "macOS 10.13+ (64-bit)"},
        {"first 64-bit release reached", nullptr, "2.0", "2.0", "", true, " 64 bit"},
        {"later release", nullptr, "2.0", "2.0.1", "10.14", true, "10.14 64 bit"},
        {"earlier release", nullptr, "2.0", "1.9.9", "10.14", false, "10.14"},
        {"64bit_only overrides", "true", "9.0", "1.0", "10.14", true, "10.14 64 bit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProductInfo info = Product();
        if (c.only64BitProperty)
            info.m_localData.m_properties.put("64bit_only", c.only64BitProperty);
        if (c.first64BitProperty)
            info.m_localData.m_properties.put("first_64bit_only", c.first64BitProperty);
        const std::string version = std::string("\"") + c.version + "\"";
        const std::string display = std::string("\"") + c.display + "\"";
        ASSERT_TRUE(AddResourceServerInfo(info,
            Description({{"version", version.c_str()}, {"platform_display_version", display.c_str()}}), m_resources));
        EXPECT_EQ(c.only64Bit, info.m_only64Bit);
        EXPECT_EQ(c.expectedDisplay, info.m_platformDisplayVersion);

        // The display text comes from each description anew: taking it again appends once.
        ASSERT_TRUE(AddResourceServerInfo(info,
            Description({{"version", version.c_str()}, {"platform_display_version", display.c_str()}}), m_resources));
        EXPECT_EQ(c.expectedDisplay, info.m_platformDisplayVersion);
    }
}

TEST_F(AddResourceServerInfoTest, ReleaseNotesUrlIsAbsoluteAndEncoded)
{
    // A space in the folder name comes out as %20 in the file URL.
    const fs::path spaced = m_folder.Path() / "my res";
    fs::create_directory(spaced);
    ProductInfo info = Product();
    ASSERT_TRUE(AddResourceServerInfo(info, Description(), spaced.string() + "/"));
    EXPECT_EQ("file://" + m_folder.Path().string() + "/my%20res/temp/soft_P1.html", info.m_releaseNotesUrl);

    // A relative resources folder is taken from the current folder.
    ScopedCurrentFolder current(m_folder.Path());
    ProductInfo relative = Product();
    // "resources/" is resolved against the current folder, and the URL holds the absolute path.
    ASSERT_TRUE(AddResourceServerInfo(relative, Description(), "resources/"));
    EXPECT_EQ("file://" + m_folder.Path().string() + "/resources/temp/soft_P1.html", relative.m_releaseNotesUrl);
}

TEST_F(AddResourceServerInfoTest, NotesNeverLeaveTheNotesFolder)
{
    struct Case {
        const char* type;
        const char* sku;
        const char* fileName;
    };
    // As the table shows, "/", "\" and NUL each become "_", and each ".." pair, read left to
    // right, becomes one "_", so "..." becomes "_." and no name can climb out of "temp".
    const Case cases[] = {
        {"soft", "../../evil", "soft_____evil.html"},
        {"..", "x", "__x.html"},
        {"soft", "/etc/passwd", "soft__etc_passwd.html"},
        {"a/b", "c\\d", "a_b_c_d.html"},
        {"soft", "x.", "soft_x..html"},
        {"soft", "...", "soft__..html"},
    };
    const fs::path outside = m_folder.Path();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " / " + c.sku);
        EXPECT_EQ(c.fileName, ReleaseNotesFileName(c.type, c.sku));
        ProductInfo info;
        info.m_localData = LocalProductData(c.sku, c.type, "Name", "0.0", "");
        const std::string sku = std::string("\"") + c.sku + "\"";
        std::string escapedSku;
        for (const char ch : sku)
            escapedSku += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
        ASSERT_TRUE(AddResourceServerInfo(info, Description({{"product_sku", escapedSku.c_str()}}), m_resources));
        EXPECT_EQ("file://" + m_resources + "temp/" + c.fileName, info.m_releaseNotesUrl);
    }
    std::vector<std::string> expected{"resources", "resources/temp"};
    for (const Case& c : cases)
        expected.push_back(std::string("resources/temp/") + c.fileName);
    std::sort(expected.begin(), expected.end());
    // Only the resources folder, its "temp" subfolder and the six notes files exist under the test
    // folder, so no file landed anywhere else.
    EXPECT_EQ(expected, FilesBelow(outside));

    // A NUL inside a name cannot cut it short either.
    EXPECT_EQ("soft_a_b.html", ReleaseNotesFileName("soft", std::string("a\0b", 3)));
}

TEST_F(AddResourceServerInfoTest, NotesThatCannotBeWrittenStillTakeTheDescription)
{
    // Without a resources folder (always so in the updater): reported, no file anywhere.
    {
        ScopedCurrentFolder current(m_folder.Path());
        LogCapture log;
        ProductInfo info = Product();
        // An empty resources folder is logged as not yet defined, but the description is still
        // taken; nothing is written in the current folder.
        ASSERT_TRUE(AddResourceServerInfo(info, Description(), ""));
        EXPECT_EQ("", info.m_releaseNotesUrl);
        EXPECT_EQ("2.1.0", info.m_latestVersion);
        EXPECT_EQ(std::vector<std::string>{"Resources Folder not yet defined"},
            log.Messages("description", Velmora::kError));
        EXPECT_EQ(std::vector<std::string>{"resources"}, FilesBelow(m_folder.Path()));

        // The same through the path registry, whose resources folder nothing sets.
        ProductInfo registry = Product();
        // The overload without a folder asks the path registry, whose unset folder gives the same
        // error.
        ASSERT_TRUE(AddResourceServerInfo(registry, Description()));
        EXPECT_EQ("", registry.m_releaseNotesUrl);
        EXPECT_EQ(2u, log.Count("Resources Folder not yet defined"));
    }
    // A resources folder that does not exist: no file, no error.
    {
        LogCapture log;
        ProductInfo info = Product();
        // A resources folder that does not exist is skipped silently and is not created.
        ASSERT_TRUE(AddResourceServerInfo(info, Description(), m_folder.File("missing") + "/"));
        EXPECT_EQ("", info.m_releaseNotesUrl);
        EXPECT_TRUE(log.Messages("description", Velmora::kError).empty()) << log.Text();
        EXPECT_FALSE(fs::exists(m_folder.File("missing")));
    }
    // A file where the folder should be: the file-system error is logged with the folder.
    {
        const std::string notAFolder = m_folder.Write("plain.txt", "x");
        LogCapture log;
        ProductInfo info = Product();
        // Creating "temp" inside a plain file fails, and the error names that destination.
        ASSERT_TRUE(AddResourceServerInfo(info, Description(), notAFolder + "/"));
        EXPECT_EQ("", info.m_releaseNotesUrl);
        EXPECT_EQ("2.1.0", info.m_latestVersion);
        const auto errors = log.Messages("description", Velmora::kError);
        ASSERT_EQ(1u, errors.size()) << log.Text();
        EXPECT_EQ(0u, errors[0].rfind("AddResourceServerInfo", 0));
        // The message ends with a log line that gives the destination folder.
        const std::string tail = "\n[LOG] ## dest_dir = " + notAFolder + "/temp";
        EXPECT_EQ(tail, errors[0].substr(errors[0].size() - std::min(errors[0].size(), tail.size()))) << errors[0];
    }
    // A notes file that cannot be opened (a folder stands in its place): no URL, no error.
    {
        // A folder in place of the notes file makes opening the file fail, which is skipped
        // without a URL and without a log entry.
        fs::create_directories(m_resources + "temp/soft_P1.html");
        LogCapture log;
        ProductInfo info = Product();
        ASSERT_TRUE(AddResourceServerInfo(info, Description(), m_resources));
        EXPECT_EQ("", info.m_releaseNotesUrl);
        EXPECT_TRUE(log.Messages("description", Velmora::kError).empty()) << log.Text();
    }
}
