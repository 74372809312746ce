/*
 * Tests JsonVersionFinder, which reads the top-level "version" member of a JSON file. As with the
 * file finder, item presence is reported through itemFound, separately from the boolean result. A
 * missing file is neither found nor logged. A file that exists but cannot be parsed, or lacks the
 * member, counts as present and logs exactly one warning that names the file.
 */
#include "updatemanager/src/scanner/JsonVersionFinder.h"

#include "ScannerTestSupport.h"

#include <gtest/gtest.h>

using namespace Velmora::UpdateManager;
using ScannerTest::LogCapture;
using ScannerTest::TempFolder;

namespace {

// A string is kept verbatim, including a suffix such as " b", and a number is turned into its
// text, "1.5". An empty string, an object or an array gives false and still overwrites the text
// with "".
TEST(JsonVersionFinder, TakesTheVersionMemberAsWritten)
{
    const TempFolder folder;
    const struct {
        const char* content;
        bool found;
        const char* version;
    } cases[] = {
        {R"({"version": "10.0.3 b"})", true, "10.0.3 b"},
        {R"({"name": "x", "version": "2.1.0", "other": [1, 2]})", true, "2.1.0"},
        {R"({"version": 1.5})", true, "1.5"},
        {R"({"version": ""})", false, ""},
        {R"({"version": {"major": 1}})", false, ""},
        {R"({"version": [1, 2]})", false, ""},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string path = folder.Write("info" + std::to_string(index++) + ".json", c.content);
        std::string version = "before";
        bool itemFound = false;
        EXPECT_EQ(c.found, JsonVersionFinder(path).FindVersion(version, itemFound)) << c.content;
        EXPECT_TRUE(itemFound) << c.content;
        EXPECT_EQ(c.version, version) << c.content;
    }
}

// Each case expects one warning that starts "Bad json syntax in file '<path>': " and is followed
// by text containing the case's error fragment. The member lookup is case-sensitive, so "Version"
// fails. A top-level array has no members at all. Both report "No such node (version)".
TEST(JsonVersionFinder, BadFilesAreReportedAndStillCountAsPresent)
{
    const TempFolder folder;
    const struct {
        const char* name;
        const char* content;
        const char* error;
    } cases[] = {
        {"notjson.json", "version = 1.2.3", ": expected value"},
        {"truncated.json", R"({"version": "1.2)", ": unterminated string"},
        {"noversion.json", R"({"Version": "1.2.3"})", "No such node (version)"},
        {"array.json", R"(["version", "1.2.3"])", "No such node (version)"},
        {"empty.json", "", ": expected value"},
    };
    for (const auto& c : cases) {
        const std::string path = folder.Write(c.name, c.content);
        const LogCapture log;
        std::string version = "before";
        bool itemFound = false;
        EXPECT_FALSE(JsonVersionFinder(path).FindVersion(version, itemFound)) << c.name;
        EXPECT_TRUE(itemFound) << c.name;
        EXPECT_EQ("before", version) << c.name;

        const auto lines = log.Lines();
        ASSERT_EQ(1u, lines.size()) << c.name;
        EXPECT_EQ("warning", lines[0].level);
        const std::string prefix = "Bad json syntax in file '" + path + "': ";
        EXPECT_EQ(prefix, lines[0].message.substr(0, prefix.size()));
        // The search starts after the prefix, so the fragment must come from the error text and
        // cannot match inside the path.
        EXPECT_NE(std::string::npos, lines[0].message.find(c.error, prefix.size())) << lines[0].message;
    }
}

TEST(JsonVersionFinder, FolderInPlaceOfTheFileIsAWarningNotAnException)
{
    const TempFolder folder;
    // A directory exists at the file's path, so the item counts as present. Reading it fails and
    // is logged as a syntax warning rather than thrown.
    boost::filesystem::create_directories(folder.Path("info.json"));
    const LogCapture log;
    std::string version = "before";
    bool itemFound = false;
    EXPECT_FALSE(JsonVersionFinder(folder.Path("info.json")).FindVersion(version, itemFound));
    EXPECT_TRUE(itemFound);
    EXPECT_EQ("before", version);
    ASSERT_EQ(1u, log.Messages().size());
    EXPECT_EQ(0u, log.Messages()[0].find("Bad json syntax in file '" + folder.Path("info.json") + "': "));
}

TEST(JsonVersionFinder, MissingFileIsSilentlyAbsent)
{
    const TempFolder folder;
    const LogCapture log;
    std::string version = "before";
    // itemFound is seeded true to prove that an absent file clears it.
    bool itemFound = true;
    EXPECT_FALSE(JsonVersionFinder(folder.Path("missing.json")).FindVersion(version, itemFound));
    EXPECT_FALSE(itemFound);
    EXPECT_EQ("before", version);
    EXPECT_TRUE(log.Messages().empty());
}

TEST(JsonVersionFinder, LogsTheVersionFoundAtDebugLevel)
{
    const TempFolder folder;
    const std::string path = folder.Write("Velmora/X/info.json", R"({"version": "3.0.1"})");
    const LogCapture log;
    std::string version;
    bool itemFound = false;
    EXPECT_TRUE(JsonVersionFinder(path).FindVersion(version, itemFound));
    // LeveledMessages renders each line as "level: message", so one comparison checks both the
    // debug level and the exact text.
    EXPECT_EQ(std::vector<std::string>{"debug: JsonVersion: Found version 3.0.1 for item " + path},
              log.LeveledMessages());
}

} // namespace
