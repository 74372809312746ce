/*
 * Tests FileVersionFinder, which reads a version from a bundle's Contents/Info.plist and reports
 * two things: the return value says whether a usable version was read, and itemFound says whether
 * the item exists at all. Each test seeds version with "before" so it can tell whether FindVersion
 * wrote to it. Items are built with the TempFolder helpers. The last test checks that path macros
 * are expanded once, in the constructor, against a scoped HOME.
 */
#include "updatemanager/src/scanner/FileVersionFinder.h"

#include "ScannerTestSupport.h"

#include <gtest/gtest.h>

using namespace Velmora::UpdateManager;
using ScannerTest::LogCapture;
using ScannerTest::ScopedEnv;
using ScannerTest::TempFolder;

namespace {

TEST(FileVersionFinder, ReadsTheNormalisedBundleVersion)
{
    const TempFolder folder;
    const struct {
        const char* dict;
        bool found;
        const char* version;
    } cases[] = {
        {"<key>CFBundleVersion</key><string>01.02.003</string>", true, "1.2.3"},
        {"<key>CFBundleVersion</key><string>1.2.3.4.5</string>", true, "1.2.3.4"},
        {"<key>CFBundleShortVersionString</key><string>2.0.1</string>", true, "2.0.1"},
        // A valid plist without a usable version overwrites the text with an empty one.
        {"<key>CFBundleVersion</key><string>1.2</string>", false, ""},
        {"<key>CFBundleVersion</key><integer>3</integer>", false, ""},
    };
    int index = 0;
    for (const auto& c : cases) {
        // A running index gives each case its own bundle folder, so no case reads a plist written
        // by an earlier one.
        const std::string bundle = folder.WriteBundle("App" + std::to_string(index++) + ".app", c.dict);
        std::string version = "before";
        bool itemFound = false;
        EXPECT_EQ(c.found, FileVersionFinder(bundle).FindVersion(version, itemFound)) << c.dict;
        // The bundle folder exists in every case, so itemFound is true even when no version comes
        // back.
        EXPECT_TRUE(itemFound) << c.dict;
        EXPECT_EQ(c.version, version) << c.dict;
    }
}

// Unlike the rejected cases above, which overwrite the text with "", an item that has no plist,
// has a truncated one, or is a plain file leaves version untouched.
TEST(FileVersionFinder, ExistingItemWithoutReadablePlistKeepsTheVersionText)
{
    const TempFolder folder;
    folder.Write("NoPlist.app/Contents/MacOS/binary", "x");
    folder.Write("Broken.app/Contents/Info.plist", "<plist><dict><key>CFBundleVersion</key><string>1.2.3");
    folder.Write("plainfile", "not a bundle");

    for (const char* item : {"NoPlist.app", "Broken.app", "plainfile"}) {
        std::string version = "before";
        bool itemFound = false;
        EXPECT_FALSE(FileVersionFinder(folder.Path(item)).FindVersion(version, itemFound)) << item;
        EXPECT_TRUE(itemFound) << item;
        EXPECT_EQ("before", version) << item;
    }
}

TEST(FileVersionFinder, MissingItemIsNotFound)
{
    const TempFolder folder;
    std::string version = "before";
    // itemFound starts true, so the check below proves that FindVersion clears it.
    bool itemFound = true;
    EXPECT_FALSE(FileVersionFinder(folder.Path("Missing.app")).FindVersion(version, itemFound));
    EXPECT_FALSE(itemFound);
    EXPECT_EQ("before", version);
}

TEST(FileVersionFinder, ExpandsPathMacrosOnceAtConstruction)
{
    const TempFolder folder;
    folder.WriteBundleVersion("Applications/X.app", "4.5.6");
    // "<user>" expands to HOME, so pointing HOME at the temp folder puts the bundle under it.
    // ScopedEnv restores the old value at scope end.
    const ScopedEnv home("HOME", folder.Path());

    const FileVersionFinder finder("<user>Applications/X.app/");
    // The expansion inserts a slash: "<user>Applications" becomes folder + "/Applications". The
    // trailing slash of the input is kept.
    EXPECT_EQ(folder.Path() + "/Applications/X.app/", finder.GetPath());

    // Capture starts after construction, so the only line seen comes from FindVersion, logged at
    // debug level.
    const LogCapture log;
    std::string version;
    bool itemFound = false;
    EXPECT_TRUE(finder.FindVersion(version, itemFound));
    EXPECT_EQ("4.5.6", version);
    EXPECT_EQ(std::vector<std::string>{"FileVersion: Found version 4.5.6 for item " + finder.GetPath()},
              log.Messages());
    EXPECT_EQ("debug", log.Lines().at(0).level);
}

} // namespace
