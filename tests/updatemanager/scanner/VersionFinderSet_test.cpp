/*
 * Checks that a VersionFinderSet asks its finders in the order they were added and stops at the
 * first one that reports success. It also checks how the set fills the version text and the
 * item-found flag when no finder succeeds, and that it destroys its finders last-added first. A
 * recording fake finder shows the order of calls and destructors, while a table of cases runs real
 * file, JSON and registry finders over files written to a temporary folder. The last test checks
 * how RegKeyVersionFinder splits a key path, and that its FindVersion reports nothing and leaves
 * the text unchanged.
 */
#include "updatemanager/src/scanner/VersionFinderSet.h"

#include "updatemanager/src/scanner/FileVersionFinder.h"
#include "updatemanager/src/scanner/JsonVersionFinder.h"
#include "updatemanager/src/scanner/RegKeyVersionFinder.h"

#include "ScannerTestSupport.h"

#include <gtest/gtest.h>

using namespace Velmora::UpdateManager;
using ScannerTest::LogCapture;
using ScannerTest::TempFolder;

namespace {

// A finder with a fixed answer that records the order of the calls it gets.
class FakeFinder final : public VersionFinder {
public:
    // The calls vector is held by reference, so it must outlive the finder; the order test reads
    // it after the set and its finders are gone.
    FakeFinder(std::vector<std::string>& calls, std::string name, bool result, bool item, std::string version)
        : m_calls(calls), m_name(std::move(name)), m_result(result), m_item(item), m_version(std::move(version))
    {
    }
    // Records "~name", which lets a test see the order in which the set destroys its finders.
    ~FakeFinder() override { m_calls.push_back("~" + m_name); }

    // Logs the text it was handed, so a test sees what the set passes in, and sets itemFound to
    // its fixed flag. It writes its own version only when it has one or reports success, so a
    // failing finder with no version leaves the caller's text alone.
    bool FindVersion(std::string& version, bool& itemFound) const override
    {
        m_calls.push_back(m_name + " got " + version);
        itemFound = m_item;
        if (!m_version.empty() || m_result)
            version = m_version;
        return m_result;
    }

private:
    std::vector<std::string>& m_calls;
    std::string m_name;
    bool m_result;
    bool m_item;
    std::string m_version;
};

// With no finders, the set returns false, clears itemFound, writes "not_installed" over the
// caller's "x", and logs exactly one debug line.
TEST(VersionFinderSet, EmptySetMeansNotInstalled)
{
    const LogCapture log;
    const VersionFinderSet set;
    std::string version = "x";
    bool itemFound = true;
    EXPECT_FALSE(set.FindVersion(version, itemFound));
    EXPECT_FALSE(itemFound);
    EXPECT_EQ("not_installed", version);
    EXPECT_EQ(std::vector<std::string>{"debug: VersionFinderSet: Didn't find any version number."},
              log.LeveledMessages());
}

// Trace: "a" fails with no version, so the set moves on. "b" succeeds with "2.1.0" and the set
// stops, so "c" is never asked. Both "a" and "b" were handed "unknown", so the set puts that text
// in before asking.
TEST(VersionFinderSet, AsksInOrderUntilOneFindsAndDestroysLastFirst)
{
    std::vector<std::string> calls;
    {
        VersionFinderSet set;
        set.AddFinder(std::make_unique<FakeFinder>(calls, "a", false, false, ""));
        set.AddFinder(std::make_unique<FakeFinder>(calls, "b", true, true, "2.1.0"));
        set.AddFinder(std::make_unique<FakeFinder>(calls, "c", true, true, "9.9.9"));
        EXPECT_EQ(3u, set.GetCount());

        std::string version;
        bool itemFound = false;
        EXPECT_TRUE(set.FindVersion(version, itemFound));
        EXPECT_TRUE(itemFound);
        EXPECT_EQ("2.1.0", version);
    }
    // The destructors run c, b, a when the set leaves scope, which is the reverse of the order the
    // finders were added.
    EXPECT_EQ((std::vector<std::string>{"a got unknown", "b got unknown", "~c", "~b", "~a"}), calls);
}

// "present" sets itemFound, and the later "absent" reports false, yet the flag stays true. So the
// set combines the flags rather than keeping the last one, and the text stays "unknown" instead of
// "not_installed".
TEST(VersionFinderSet, ItemSeenWithoutVersionStaysUnknown)
{
    std::vector<std::string> calls;
    VersionFinderSet set;
    set.AddFinder(std::make_unique<FakeFinder>(calls, "present", false, true, ""));
    set.AddFinder(std::make_unique<FakeFinder>(calls, "absent", false, false, ""));
    std::string version;
    bool itemFound = false;
    EXPECT_FALSE(set.FindVersion(version, itemFound));
    EXPECT_TRUE(itemFound);
    EXPECT_EQ("unknown", version);
}

TEST(VersionFinderSet, RealFindersOverRealFiles)
{
    const TempFolder folder;
    const std::string twoPartBundle = folder.WriteBundleVersion("Old.app", "1.2");
    const std::string goodBundle = folder.WriteBundleVersion("Good.app", "2.1.0");
    const std::string badJson = folder.Write("bad.json", "{ not json");
    const std::string goodJson = folder.Write("good.json", R"({"version": "3.4.5"})");
    // Each call makes a new registry finder; the cases below expect it to find nothing.
    const auto regKey = [] {
        return std::make_unique<RegKeyVersionFinder>(L"HKLM\\SOFTWARE\\Velmora\\X", L"Version", L"");
    };

    // One scenario: the finders to add in order, and the result, flag and version text the set
    // must give back.
    struct Case {
        const char* name;
        std::vector<std::string> files;  // "file:" or "json:" then the path, or "regkey"
        bool result;
        bool itemFound;
        std::string version;
    };
    const Case cases[] = {
        {"first absent, second finds", {"file:" + folder.Path("Missing.app"), "file:" + goodBundle}, true, true, "2.1.0"},
        // The two-part version leaves an empty text behind instead of "unknown".
        {"bundle without usable version", {"file:" + twoPartBundle}, false, true, ""},
        {"bad json then good json", {"json:" + badJson, "json:" + goodJson}, true, true, "3.4.5"},
        {"bad json only", {"json:" + badJson}, false, true, "unknown"},
        {"registry only", {"regkey", "regkey"}, false, false, "not_installed"},
        {"registry then bundle", {"regkey", "file:" + goodBundle}, true, true, "2.1.0"},
        {"nothing exists", {"file:" + folder.Path("No.app"), "json:" + folder.Path("no.json")}, false, false,
         "not_installed"},
    };
    // Each case gets a new set. Both prefixes "file:" and "json:" are five characters long, so
    // substr(5) yields the path.
    for (const auto& c : cases) {
        VersionFinderSet set;
        for (const auto& file : c.files) {
            if (file == "regkey")
                set.AddFinder(regKey());
            else if (file.rfind("file:", 0) == 0)
                set.AddFinder(std::make_unique<FileVersionFinder>(file.substr(5)));
            else
                set.AddFinder(std::make_unique<JsonVersionFinder>(file.substr(5)));
        }
        // Starting from "previous" and the opposite flag shows that the set writes both outputs in
        // every case.
        std::string version = "previous";
        bool itemFound = !c.itemFound;
        EXPECT_EQ(c.result, set.FindVersion(version, itemFound)) << c.name;
        EXPECT_EQ(c.itemFound, itemFound) << c.name;
        EXPECT_EQ(c.version, version) << c.name;
    }
}

// The path is split at its last separator, where '\\' and '/' both count:
// "HKLM/SOFTWARE\\Velmora/X" splits at the final '/'. With no separator, folder and name are both
// the whole path; a trailing separator gives an empty name.
TEST(RegKeyVersionFinder, SplitsTheKeyPathAndNeverFindsAnything)
{
    const struct {
        const wchar_t* path;
        const wchar_t* folder;
        const wchar_t* name;
    } cases[] = {
        {L"HKLM\\SOFTWARE\\Velmora\\X", L"HKLM\\SOFTWARE\\Velmora", L"X"},
        {L"HKLM/SOFTWARE\\Velmora/X", L"HKLM/SOFTWARE\\Velmora", L"X"},
        {L"Plain", L"Plain", L"Plain"},
        {L"Trailing\\", L"Trailing", L""},
    };
    for (const auto& c : cases) {
        // The value name and the extra text come back from the getters unchanged.
        const RegKeyVersionFinder finder(c.path, L"Version", L"64");
        EXPECT_EQ(c.folder, finder.GetKeyFolder());
        EXPECT_EQ(c.name, finder.GetKeyName());
        EXPECT_EQ(L"Version", finder.GetValueName());
        EXPECT_EQ(L"64", finder.GetExtra());

        std::string version = "kept";
        bool itemFound = true;
        EXPECT_FALSE(finder.FindVersion(version, itemFound));
        EXPECT_FALSE(itemFound);
        EXPECT_EQ("kept", version);
    }
}

} // namespace
