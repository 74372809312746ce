/*
 * Tests Scanner, which loads a JSON definition of products and then searches the file system for
 * each product's installed version. Each product carries scan rules, uninstaller paths and
 * properties, and may be filled in from a named macro. The fixture points HOME at a "home"
 * subfolder of a temporary folder, so "<user>" paths land there, and writes the definition as
 * scanner.json. Loading is checked for what it keeps on partial, missing or unusable input.
 * FindProduct and ScanAll are checked for the versions and uninstaller flags they store back into
 * the product list. Log lines are compared by level and text to pin down warnings, errors and rule
 * counts.
 */
#include "updatemanager/src/scanner/Scanner.h"

#include "ScannerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Velmora::UpdateManager;
using ScannerTest::LogCapture;
using ScannerTest::ScopedEnv;
using ScannerTest::TempFolder;

namespace {

// Exact match anywhere in the list; the order of messages does not matter.
bool Contains(const std::vector<std::string>& messages, const std::string& message)
{
    // This helper does not check how many times a message appears; CountStartingWith is used where
    // a count matters.
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

// compare(0, prefix.size(), prefix) clamps to the message length, so a message shorter than the
// prefix simply does not match.
std::size_t CountStartingWith(const std::vector<std::string>& messages, const std::string& prefix)
{
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
        return m.compare(0, prefix.size(), prefix) == 0;
    }));
}

// Linear search that returns the first product with this sku, whatever its type, or nullptr. With
// duplicate skus it returns the earlier one in the scanner's sorted order.
const LocalProductData* Find(const std::vector<LocalProductData>& products, const std::string& sku)
{
    for (const auto& product : products)
        if (product.m_sku == sku)
            return &product;
    return nullptr;
}

// A home folder and a real definition file inside one temporary folder.
class ScannerTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so m_folder exists before its path is taken.
    // On destruction HOME is restored before the folder is removed. The home subfolder itself is
    // only created when a file is first written under it.
    ScannerTest() : m_home("HOME", m_folder.Path("home")) {}

    std::string Home(const std::string& relative) const { return m_folder.Path("home/" + relative); }
    std::string WriteDefinition(const std::string& json) const { return m_folder.Write("scanner.json", json); }

    TempFolder m_folder;
    ScopedEnv m_home;
};

// Covers defaults and merging. A numeric product_id becomes the sku "1234", with type "soft",
// getResources true and version "not_installed". The macro supplies type, get_resources,
// properties and rules. The product's own properties override the macro's ("kind" becomes
// "effect") and add new ones ("extra").
TEST_F(ScannerTest, ReadsProductsWithMacrosPropertiesAndUninstallers)
{
    m_folder.Write("home/A", "uninstaller A");
    m_folder.Write("home/Apps/Remove X", "uninstaller");
    const std::string path = WriteDefinition(R"({
        "version": "1.4.0.12",
        "self": {"sku": "SCANNER", "type": "firmware"},
        "macros": {
            "plugin": {"type": "manual", "get_resources": false, "name": "From macro",
                       "properties": {"kind": "plugin", "dir": "<user>Apps", "vendor": "Velmora", "dup": "1", "dup": "2"},
                       "rules": [{"file": "<dir>/<name>.app"}]},
            "skuonly": {"sku": "MACROSKU"}
        },
        "scanner": [
            {"product_id": 1234, "name": "Numbered"},
            {"sku": "P2", "name": "Plugged", "macro": "plugin",
             "properties": {"kind": "effect", "extra": "yes"},
             "uninstaller": {"mac": "<user>A;<user>B", "win": "C:\\u.exe"},
             "uninstaller_min_version": {"mac": "", "win": "9.0"}},
            {"sku": "P3", "name": "Semicolons", "uninstaller": "a;;b;", "get_resources": "not a bool"},
            {"sku": "P4", "name": "Templated", "macro": "plugin",
             "uninstaller": "<dir>/Remove <name> <sku> <type> <unknown> <vendor> <dup> <product_id>"},
            {"sku": "P5", "name": "Old", "uninstaller": "<user>A", "uninstaller_min_version": "1.0.0"}
        ]
    })");

    const LogCapture log;
    // The platform "mac" selects the "mac" entry of uninstaller and uninstaller_min_version when
    // they are given as objects.
    Scanner scanner(path, "mac");
    ASSERT_TRUE(scanner.IsLoaded());
    EXPECT_EQ("1.4.0.12", scanner.GetDefinitionVersion());
    EXPECT_EQ(ProductKey("SCANNER", "firmware"), scanner.GetSelfKey());

    const auto& products = scanner.GetProducts();
    ASSERT_EQ(5u, products.size());

    const auto* numbered = Find(products, "1234");
    ASSERT_NE(nullptr, numbered);
    EXPECT_EQ("soft", numbered->m_type);
    EXPECT_EQ("Numbered", numbered->m_name);
    EXPECT_TRUE(numbered->m_getResources);
    EXPECT_EQ("not_installed", numbered->m_localVersion);
    EXPECT_TRUE(numbered->m_uninstallers.empty());

    const auto* plugged = Find(products, "P2");
    ASSERT_NE(nullptr, plugged);
    EXPECT_EQ("manual", plugged->m_type);
    EXPECT_EQ("Plugged", plugged->m_name);
    EXPECT_FALSE(plugged->m_getResources);
    EXPECT_EQ("effect", plugged->GetProperty("kind"));
    EXPECT_EQ("Velmora", plugged->GetProperty("vendor"));
    EXPECT_EQ("yes", plugged->GetProperty("extra"));
    // "<user>A;<user>B" is split on ';' and each part expanded against HOME. home/A exists, so the
    // uninstaller is found at index 0, the first entry.
    EXPECT_EQ((std::vector<std::string>{Home("A"), Home("B")}), plugged->m_uninstallers);
    // The "mac" entry "" is taken even though the "win" entry holds "9.0".
    EXPECT_EQ("", plugged->m_uninstallerMinVersion);
    EXPECT_TRUE(plugged->m_uninstallerFound);
    EXPECT_EQ(0u, plugged->m_uninstallerIndex);

    const auto* semicolons = Find(products, "P3");
    ASSERT_NE(nullptr, semicolons);
    // Empty pieces of "a;;b;" are dropped. A non-boolean get_resources leaves the default true.
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), semicolons->m_uninstallers);
    EXPECT_TRUE(semicolons->m_getResources);

    // Uninstaller texts get path macros first: "<user>" brought in by the property stays.
    const auto* templated = Find(products, "P4");
    ASSERT_NE(nullptr, templated);
    // A name borne by two properties is no macro.
    EXPECT_EQ(std::vector<std::string>{"<user>Apps/Remove Templated P4 manual <unknown> Velmora <dup> P4"},
              templated->m_uninstallers);

    // The test expects m_uninstallerFound to be false for this product even though home/A exists
    // and is its uninstaller.
    const auto* old = Find(products, "P5");
    ASSERT_NE(nullptr, old);
    EXPECT_EQ("1.0.0", old->m_uninstallerMinVersion);
    EXPECT_FALSE(old->m_uninstallerFound);

    // Rule paths get product macros first, so the property's "<user>" is expanded afterwards.
    m_folder.WriteBundleVersion("home/Apps/Templated.app", "3.2.1");
    // The bundle is written after loading, so FindProduct checks the disk at call time. The rule
    // "<dir>/<name>.app" becomes "<user>Apps/Templated.app", which then expands to
    // home/Apps/Templated.app.
    EXPECT_EQ("3.2.1", scanner.FindProduct(ProductKey("P4", "manual")).m_localVersion);

    const auto messages = log.LeveledMessages();
    // The rule count is logged per product, with the key written as "(sku,type)". A product with
    // no rules logs 0.
    EXPECT_TRUE(Contains(messages, "info: 0 scan rules to find (1234,soft)"));
    EXPECT_TRUE(Contains(messages, "info: 1 scan rules to find (P2,manual)"));
    // Neither the duplicate "dup" property nor the unknown "<unknown>" placeholder produces a
    // warning or an error.
    EXPECT_EQ(0u, CountStartingWith(messages, "warning:"));
    EXPECT_EQ(0u, CountStartingWith(messages, "error:"));
}

// Products are ordered by sku, then by type. "ab" sorts before "abc", which sorts before "abd".
// The two "abd" entries are ordered "firmware" before "soft", which gives the names 1, 2, 3, 4.
TEST_F(ScannerTest, ProductsAreSortedByKey)
{
    const std::string path = WriteDefinition(R"({"scanner": [
        {"sku": "abd", "name": "4"}, {"sku": "abd", "type": "firmware", "name": "3"},
        {"sku": "abc", "name": "2"}, {"sku": "ab", "type": "soft", "name": "1"}]})");
    const Scanner scanner(path, "mac");
    std::vector<std::string> order;
    for (const auto& product : scanner.GetProducts())
        order.push_back(product.m_name);
    EXPECT_EQ((std::vector<std::string>{"1", "2", "3", "4"}), order);
}

// A product is rejected if it has both an id and a sku, neither, an id plus a sku taken from its
// macro, or no name. A string "12.5" in product_id does not count as an id, so the entry is kept
// under its sku. A negative id is accepted as the sku "-7", which sorts first because '-' comes
// before the letters. Skipped products do not fail the load.
TEST_F(ScannerTest, BadProductsAreSkippedWithAWarningNamingThem)
{
    const std::string path = WriteDefinition(R"({
        "macros": {"skuonly": {"sku": "MACROSKU"}},
        "scanner": [
            {"sku": "GOOD1", "name": "First good"},
            {"product_id": 5, "sku": "FIVE", "name": "Both"},
            {"name": "Neither"},
            {"product_id": 6, "name": "Macro sku too", "macro": "skuonly"},
            {"sku": "NONAME"},
            {"product_id": "12.5", "sku": "FRACTION", "name": "Fractional id"},
            {"product_id": -7, "name": "Negative"},
            {"sku": "GOOD2", "name": "Second good"}
        ]
    })");
    const LogCapture log;
    const Scanner scanner(path, "mac");
    EXPECT_TRUE(scanner.IsLoaded());

    std::vector<std::string> skus;
    for (const auto& product : scanner.GetProducts())
        skus.push_back(product.m_sku);
    EXPECT_EQ((std::vector<std::string>{"-7", "FRACTION", "GOOD1", "GOOD2"}), skus);

    const std::string bad = "warning: Bad scanner definition for product '";
    const std::string rule = "': product requires product_id (int) OR sku (string).";
    const auto messages = log.LeveledMessages();
    EXPECT_TRUE(Contains(messages, bad + "Both" + rule));
    EXPECT_TRUE(Contains(messages, bad + "Neither" + rule));
    EXPECT_TRUE(Contains(messages, bad + "Macro sku too" + rule));
    // The product name in this message is empty, because the missing name is what failed.
    EXPECT_TRUE(Contains(messages, bad + "': No such node (name)"));
    // Exactly the four rejected products are reported, so none of the accepted ones draws a
    // warning.
    EXPECT_EQ(4u, CountStartingWith(messages, bad));
}

// An unknown rule type and a regkey rule with only one string are each warned about and skipped.
// The count of 2 shows that only the "file" rule from "rules" and the json rule from "rules_mac"
// are kept, so the first member of a rule object decides its type.
TEST_F(ScannerTest, PlatformRulesComeFirstAndBadRulesAreSkipped)
{
    const std::string path = WriteDefinition(R"({"scanner": [
        {"sku": "X", "name": "X",
         "rules": [{"registry": "HKLM\\X"}, {"regkey": ["HKLM\\X"]}, {}, "not an object",
                   {"file": "<user>X.app", "json": "ignored second member"}],
         "rules_mac": [{"json": "<user>Library/<sku>/info.json"}],
         "rules_win": [{"file": "<user>Win.app"}]}
    ]})");
    const LogCapture log;
    Scanner scanner(path, "mac");
    ASSERT_TRUE(scanner.IsLoaded());
    const auto loadMessages = log.LeveledMessages();
    EXPECT_TRUE(Contains(loadMessages, "warning: Could not add Unknown Rule 'registry'"));
    EXPECT_TRUE(Contains(loadMessages, "warning: Missing a string in RegkeyVersionFinder definition in json 'regkey'"));
    EXPECT_TRUE(Contains(loadMessages, "info: 2 scan rules to find (X,soft)"));

    const ProductKey key("X", "soft");
    m_folder.WriteBundleVersion("home/X.app", "2.0.0");
    // Only X.app exists so far, so the file rule gives 2.0.0.
    EXPECT_EQ("2.0.0", scanner.FindProduct(key).m_localVersion);

    m_folder.Write("home/Library/X/info.json", R"({"version": "1.0.0"})");
    // Once the json file exists, its 1.0.0 wins over the 2.0.0 bundle, because the "rules_mac"
    // rule is tried before the shared "rules".
    EXPECT_EQ("1.0.0", scanner.FindProduct(key).m_localVersion);

    // Another platform's rules are those of "rules_" + its name.
    m_folder.WriteBundleVersion("home/Win.app", "7.0.0");
    Scanner windows(path, "win");
    EXPECT_EQ("7.0.0", windows.FindProduct(key).m_localVersion);
    // With an empty platform no "rules_" list is read, so the json file is ignored and the shared
    // file rule gives 2.0.0.
    Scanner noPlatform(path, "");
    EXPECT_EQ("2.0.0", noPlatform.FindProduct(key).m_localVersion);
}

// A product with no rules of its own takes both of the macro's rule lists. For A,
// "<user><name>.app" becomes home/Alpha.app, which gives 1.1.0.
TEST_F(ScannerTest, RulesComeFromTheMacroWhenTheProductHasNone)
{
    const std::string path = WriteDefinition(R"({
        "macros": {"app": {"rules_mac": [{"file": "<user><name>.app"}], "rules": [{"json": "<user><sku>.json"}]}},
        "scanner": [
            {"sku": "A", "name": "Alpha", "macro": "app"},
            {"sku": "B", "name": "Beta", "macro": "app", "rules": [{"file": "<user>Other.app"}]}
        ]})");
    m_folder.WriteBundleVersion("home/Alpha.app", "1.1.0");
    m_folder.Write("home/B.json", R"({"version": "5.0"})");
    m_folder.WriteBundleVersion("home/Other.app", "6.0.0");
    Scanner scanner(path, "mac");
    EXPECT_EQ("1.1.0", scanner.FindProduct(ProductKey("A", "soft")).m_localVersion);
    // Beta has no Beta.app; its own "rules" replace the macro's, so B.json is never read.
    EXPECT_EQ("6.0.0", scanner.FindProduct(ProductKey("B", "soft")).m_localVersion);
}

// Both entries of each duplicated key stay in the list, which has four products. Only one
// duplicate error is logged, naming D; the repeated E, which has no rules, draws none. The second
// D adds its finder to the first's set, so its logged count is 2. Searching D therefore reaches
// d.json and finds 4.0.0 even though Missing.app is absent. ScanAll gives both D entries that
// version.
TEST_F(ScannerTest, DuplicateProductsAreReportedOnceAndShareOneFinderSet)
{
    const std::string path = WriteDefinition(R"({"scanner": [
        {"sku": "D", "name": "First", "rules": [{"file": "<user>Missing.app"}]},
        {"sku": "E", "name": "Other"},
        {"sku": "D", "name": "Second", "rules": [{"json": "<user>d.json"}]},
        {"sku": "E", "name": "Other again"}
    ]})");
    m_folder.Write("home/d.json", R"({"version": "4.0.0"})");
    const LogCapture log;
    Scanner scanner(path, "mac");
    EXPECT_TRUE(scanner.IsLoaded());
    EXPECT_EQ(4u, scanner.GetProducts().size());

    const auto messages = log.LeveledMessages();
    EXPECT_EQ(1u, CountStartingWith(messages, "error: Duplicate product in scanner file! "));
    EXPECT_TRUE(Contains(messages, "error: Duplicate product in scanner file! sku: D type: soft"));
    EXPECT_TRUE(Contains(messages, "info: 1 scan rules to find (D,soft)"));
    EXPECT_TRUE(Contains(messages, "info: 2 scan rules to find (D,soft)"));

    EXPECT_EQ("4.0.0", scanner.FindProduct(ProductKey("D", "soft")).m_localVersion);
    for (const auto& product : scanner.ScanAll())
        if (product.m_sku == "D")
            EXPECT_EQ("4.0.0", product.m_localVersion);
}

// The uninstaller file exists from the start. Its flag is false while X is not installed and true
// once 2.5.0 is found.
TEST_F(ScannerTest, FindProductSearchesAndKeepsTheVersion)
{
    const std::string path = WriteDefinition(R"({"scanner": [
        {"sku": "X", "name": "Xylo", "uninstaller": "<user>Uninstall X", "uninstaller_min_version": "2.0",
         "rules": [{"file": "<user>X.app"}]},
        {"sku": "N", "name": "No rules"}
    ]})");
    m_folder.Write("home/Uninstall X", "");
    Scanner scanner(path, "mac");
    const ProductKey key("X", "soft");
    ASSERT_TRUE(scanner.HasProduct(key));
    // HasProduct matches on the full key, so the same sku with another type is not found.
    EXPECT_FALSE(scanner.HasProduct(ProductKey("X", "firmware")));

    {
        const LogCapture log;
        const auto missing = scanner.FindProduct(key);
        EXPECT_EQ("not_installed", missing.m_localVersion);
        EXPECT_FALSE(missing.m_uninstallerFound);
        // A search with no result logs the key being searched for, a debug line from the finder
        // set, and a summary written as "name/version".
        EXPECT_EQ((std::vector<std::string>{"info: Searching for (X, soft)", "debug: VersionFinderSet: Didn't find any version number.",
                                            "info: Searching for X, Found Xylo/not_installed"}),
                  log.LeveledMessages());
    }

    m_folder.WriteBundleVersion("home/X.app", "2.5.0");
    const auto found = scanner.FindProduct(key);
    EXPECT_EQ("Xylo", found.m_name);
    EXPECT_EQ("2.5.0", found.m_localVersion);
    EXPECT_TRUE(found.m_uninstallerFound);
    // FindProduct also stores the version into the matching entry of GetProducts, not only into
    // the copy it returns.
    EXPECT_EQ("2.5.0", Find(scanner.GetProducts(), "X")->m_localVersion);

    // An item that is present without a usable version.
    m_folder.WriteBundleVersion("home/X.app", "2.5");
    // "2.5" has too few parts, so the item is present without a version and the result is "". A
    // bundle with no plist gives "unknown" instead. Both differ from "not_installed".
    EXPECT_EQ("", scanner.FindProduct(key).m_localVersion);
    boost::filesystem::remove(m_folder.Path("home/X.app/Contents/Info.plist"));
    EXPECT_EQ("unknown", scanner.FindProduct(key).m_localVersion);

    // A product without rules has an empty finder set: searched and not found.
    EXPECT_EQ("not_installed", scanner.FindProduct(ProductKey("N", "soft")).m_localVersion);
}

// For a key that is not defined, FindProduct returns a product holding only the key, with version
// "not_installed". It adds nothing to the list and logs only the search line.
TEST_F(ScannerTest, FindProductOfAnUndefinedKeyKeepsNothing)
{
    const std::string path = WriteDefinition(R"({"scanner": [{"sku": "X", "name": "X"}]})");
    Scanner scanner(path, "mac");
    const LogCapture log;
    const auto unknown = scanner.FindProduct(ProductKey("Y", "firmware"));
    EXPECT_EQ("Y", unknown.m_sku);
    EXPECT_EQ("firmware", unknown.m_type);
    EXPECT_EQ("", unknown.m_name);
    EXPECT_EQ("not_installed", unknown.m_localVersion);
    EXPECT_EQ(1u, scanner.GetProducts().size());
    EXPECT_EQ(std::vector<std::string>{"info: Searching for (Y, firmware)"}, log.LeveledMessages());
}

// ScanAll returns the products in sorted order, A, B, C. C is not installed, but its uninstaller,
// written after loading, is still found, so the uninstaller is checked during the scan.
TEST_F(ScannerTest, ScanAllSearchesEveryProductAndIsTimed)
{
    const std::string path = WriteDefinition(R"({"scanner": [
        {"sku": "A", "name": "A", "rules": [{"json": "<user>a.json"}]},
        {"sku": "B", "name": "B", "rules": [{"file": "<user>B.app"}]},
        {"sku": "C", "name": "C", "uninstaller": "<user>Uninstall C", "rules": [{"file": "<user>C.app"}]}
    ]})");
    m_folder.Write("home/a.json", R"({"version": "1.0.1"})");
    m_folder.WriteBundleVersion("home/B.app", "2.0.2");
    Scanner scanner(path, "mac");

    // Capture starts after loading, so the first line seen is the scan's own "Complete Scan". The
    // timing category gets one "notice" line ending in " ms".
    const LogCapture log;
    m_folder.Write("home/Uninstall C", "");
    const auto products = scanner.ScanAll();
    ASSERT_EQ(3u, products.size());
    EXPECT_EQ("1.0.1", products[0].m_localVersion);
    EXPECT_EQ("2.0.2", products[1].m_localVersion);
    EXPECT_EQ("not_installed", products[2].m_localVersion);
    EXPECT_TRUE(products[2].m_uninstallerFound);
    EXPECT_EQ("2.0.2", scanner.GetProducts()[1].m_localVersion);

    EXPECT_EQ("info: Complete Scan", log.LeveledMessages().at(0));
    const auto timing = log.LeveledMessages("timing");
    ASSERT_EQ(1u, timing.size());
    EXPECT_EQ(0u, timing[0].find("notice: Complete Scan : ")) << timing[0];
    EXPECT_EQ(" ms", timing[0].substr(timing[0].size() - 3));
}

// A missing scanner list, or a self entry with neither id nor sku, is logged under one error text
// with the cause appended. The load still counts as loaded and the version already read is kept. A
// bad self entry leaves the product list empty even when the scanner list is valid.
TEST_F(ScannerTest, MissingScannerOrBadSelfLoadsWithWhatWasRead)
{
    const struct {
        const char* json;
        const char* error;
        const char* version;
    } cases[] = {
        {R"({"version": "2.0", "self": {"product_id": 77}})", "No such node (scanner)", "2.0"},
        {R"({"version": "3.0", "self": {"name": "no id"}, "scanner": [{"sku": "X", "name": "X"}]})",
         "product requires product_id (int) OR sku (string).", "3.0"},
    };
    for (const auto& c : cases) {
        const std::string path = WriteDefinition(c.json);
        const LogCapture log;
        Scanner scanner(path, "mac");
        EXPECT_TRUE(scanner.IsLoaded()) << c.json;
        EXPECT_TRUE(scanner.GetProducts().empty()) << c.json;
        EXPECT_EQ(c.version, scanner.GetDefinitionVersion());
        EXPECT_EQ(std::vector<std::string>{std::string("error: 'scanner' node not found in scanner definition file: ") +
                                           c.error},
                  log.LeveledMessages());
    }
    // A numeric self id becomes the key ("77", "soft"), and an empty scanner array loads with no
    // error.
    Scanner scanner(WriteDefinition(R"({"self": {"product_id": 77}, "scanner": []})"), "mac");
    EXPECT_EQ(ProductKey("77", "soft"), scanner.GetSelfKey());
}

// A missing file fails the load and clears IsLoaded, but the previous products, the version and
// HasProduct all keep their old values. An empty path behaves the same way.
TEST_F(ScannerTest, MissingFileKeepsThePreviousDefinition)
{
    Scanner scanner(WriteDefinition(R"({"version": "1.0", "scanner": [{"sku": "X", "name": "X"}]})"), "mac");
    ASSERT_TRUE(scanner.IsLoaded());

    const LogCapture log;
    const std::string missing = m_folder.Path("nowhere.json");
    EXPECT_FALSE(scanner.LoadDefinition(missing));
    EXPECT_FALSE(scanner.IsLoaded());
    EXPECT_EQ(1u, scanner.GetProducts().size());
    EXPECT_TRUE(scanner.HasProduct(ProductKey("X", "soft")));
    EXPECT_EQ("1.0", scanner.GetDefinitionVersion());
    EXPECT_EQ(std::vector<std::string>{"warning: Could not find scanner definition file: " + missing},
              log.LeveledMessages());

    EXPECT_FALSE(scanner.LoadDefinition(""));
    EXPECT_EQ(1u, scanner.GetProducts().size());
}

// An empty path in the constructor leaves the scanner not loaded, with an empty self key and
// version and nothing to scan.
TEST_F(ScannerTest, EmptyPathLeavesTheScannerEmpty)
{
    Scanner scanner("", "mac");
    EXPECT_FALSE(scanner.IsLoaded());
    EXPECT_TRUE(scanner.GetProducts().empty());
    EXPECT_EQ(ProductKey("", ""), scanner.GetSelfKey());
    EXPECT_EQ("", scanner.GetDefinitionVersion());
    EXPECT_TRUE(scanner.ScanAll().empty());
}

// Each load starts from nothing. Macros, the self key and the version of the previous file are not
// carried over, so the third file, which has none of these, leaves them empty.
TEST_F(ScannerTest, ReloadReplacesTheWholeDefinition)
{
    const std::string first = m_folder.Write("first.json", R"({"version": "1", "self": {"sku": "S"},
        "macros": {"m": {"sku": "FROMMACRO"}}, "scanner": [{"sku": "X", "name": "X", "rules": [{"file": "<user>X.app"}]}]})");
    const std::string second = m_folder.Write("second.json", R"({"scanner": [{"macro": "m", "name": "Y"}]})");
    Scanner scanner(first, "mac");
    ASSERT_TRUE(scanner.HasProduct(ProductKey("X", "soft")));

    const LogCapture log;
    // The macros of the first file are gone with it.
    EXPECT_FALSE(scanner.LoadDefinition(second));
    EXPECT_TRUE(Contains(log.LeveledMessages(), "error: Scanner definition file: Unknown macro m"));

    const std::string third = m_folder.Write("third.json", R"({"scanner": [{"sku": "Z", "name": "Z"}]})");
    EXPECT_TRUE(scanner.LoadDefinition(third));
    EXPECT_FALSE(scanner.HasProduct(ProductKey("X", "soft")));
    EXPECT_TRUE(scanner.HasProduct(ProductKey("Z", "soft")));
    EXPECT_EQ(ProductKey("", ""), scanner.GetSelfKey());
    EXPECT_EQ("", scanner.GetDefinitionVersion());
}

// Definitions that cannot be used are answered with a failed load and an empty scanner,
// never with an exception, so that the owner can fall back to another file.
TEST_F(ScannerTest, UnusableDefinitionsFailTheLoadAndEmptyTheScanner)
{
    // Each case lists its expected messages, in order, as prefixes, and names a cause that must
    // appear in the last message. Note the double space after "error:". For the unknown macro, X
    // is processed first and logs its rule count; then Y's macro fails the whole load.
    const struct {
        const char* name;
        std::string content;
        std::vector<std::string> expected;  // messages, each as a prefix
        std::string cause;                  // found in the last message
    } cases[] = {
        {"malformed", R"({"scanner": [ {"sku": "X", )", {"error:  Caught exception while parsing json file "},
         "malformed.json(1): expected key string"},
        {"not json", "just text", {"error:  Caught exception while parsing json file "},
         "not json.json(1): expected value"},
        {"unknown macro",
         R"({"macros": {"a": {}}, "scanner": [{"sku": "X", "name": "X"}, {"sku": "Y", "name": "Y", "macro": "b"}]})",
         {"info: 0 scan rules to find (X,soft)", "error: Scanner definition file: Unknown macro b",
          "error:  Caught exception while parsing json file "},
         "Scanner.cpp::Line "},
        // The reader lets an overlong NUL and an encoded surrogate through; the registry
        // strings are still checked.
        {"overlong UTF-8 in regkey",
         "{\"scanner\": [{\"sku\": \"X\", \"name\": \"X\", \"rules\": [{\"regkey\": [\"HKLM\\\\A\xc0\x80\", \"V\"]}]}]}",
         {"error:  Caught exception while parsing json file "}, ": wstring_convert: from_bytes error"},
        {"surrogate in regkey",
         "{\"scanner\": [{\"sku\": \"X\", \"name\": \"X\", \"rules\": [{\"regkey\": [\"K\", \"\xed\xa0\x80\"]}]}]}",
         {"error:  Caught exception while parsing json file "}, ": wstring_convert: from_bytes error"},
    };
    // The good file is reloaded before each case, to show that a failed load over a loaded
    // definition also empties the products and the version.
    const std::string good = m_folder.Write("good.json", R"({"version": "9", "scanner": [{"sku": "G", "name": "G"}]})");
    for (const auto& c : cases) {
        const std::string path = m_folder.Write(std::string(c.name) + ".json", c.content);
        std::unique_ptr<Scanner> scanner;
        {
            const LogCapture log;
            // Construction must not throw for any case; failure shows up only through IsLoaded and
            // the log.
            ASSERT_NO_THROW(scanner = std::make_unique<Scanner>(path, "mac")) << c.name;
            EXPECT_FALSE(scanner->IsLoaded()) << c.name;
            EXPECT_TRUE(scanner->GetProducts().empty()) << c.name;
            const auto messages = log.LeveledMessages();
            ASSERT_EQ(c.expected.size(), messages.size()) << c.name;
            for (std::size_t i = 0; i < messages.size(); ++i)
                EXPECT_EQ(0u, messages[i].find(c.expected[i])) << c.name << ": " << messages[i];
            // The last message names the file path followed by ": ".
            EXPECT_NE(std::string::npos, messages.back().find(path + ": ")) << messages.back();
            EXPECT_NE(std::string::npos, messages.back().find(c.cause)) << messages.back();
        }

        // Over a loaded definition, too.
        ASSERT_TRUE(scanner->LoadDefinition(good));
        // Unlike a missing file, which keeps the previous definition, an unusable one discards it.
        EXPECT_FALSE(scanner->LoadDefinition(path)) << c.name;
        EXPECT_FALSE(scanner->IsLoaded());
        EXPECT_TRUE(scanner->GetProducts().empty()) << c.name;
        EXPECT_FALSE(scanner->HasProduct(ProductKey("G", "soft")));
        EXPECT_EQ("", scanner->GetDefinitionVersion());
    }
}

// Valid multi-byte UTF-8 and a JSON escape in regkey strings are accepted, and both regkey rules
// are counted. The search itself finds nothing.
TEST_F(ScannerTest, UnicodeRegistryStringsAreAccepted)
{
    const std::string path = WriteDefinition(
        "{\"scanner\": [{\"sku\": \"X\", \"name\": \"X\", \"rules\": ["
        "{\"regkey\": [\"HKLM\\\\SOFTWARE\\\\Caf\xc3\xa9\", \"Version \xf0\x9f\x98\x80\", \"\\u00e9\"]},"
        "{\"regkey\": [\"K\", \"V\"]}]}]}");
    const LogCapture log;
    Scanner scanner(path, "mac");
    EXPECT_TRUE(scanner.IsLoaded());
    EXPECT_TRUE(Contains(log.LeveledMessages(), "info: 2 scan rules to find (X,soft)"));
    EXPECT_EQ("not_installed", scanner.FindProduct(ProductKey("X", "soft")).m_localVersion);
}

// A directory at the definition path is not reported as a missing file. Reading it fails, and this
// is logged as the same parse error used for malformed JSON, so the load fails.
TEST_F(ScannerTest, FolderInPlaceOfTheDefinitionFailsTheLoad)
{
    boost::filesystem::create_directories(m_folder.Path("scanner.json"));
    const LogCapture log;
    Scanner scanner(m_folder.Path("scanner.json"), "mac");
    EXPECT_FALSE(scanner.IsLoaded());
    ASSERT_EQ(1u, log.LeveledMessages().size());
    EXPECT_EQ(0u, log.LeveledMessages()[0].find("error:  Caught exception while parsing json file " +
                                                 m_folder.Path("scanner.json") + ": "));
}

} // namespace
