/*
 * Checks the path helpers and Resources. Resources takes an executable path and a program data
 * folder, derives the product name, and builds the ordered folders that FindFile searches after
 * the working folder. The fixture places the executable in a bundle-shaped tree inside a temporary
 * folder and captures the log. Tests can then assert both the folders returned and the lines
 * logged.
 */
#include "basictools/Resources.h"

#include "support/LogCapture.h"
#include "support/ScopedTemporaryFolder.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <unistd.h>

using namespace Velmora;

namespace {

// Trailing slashes and backslashes are dropped before the last segment is cut, so /a/b followed by
// separators gives /a. A single segment, relative or under the root, gives an empty string.
TEST(ResourcesPaths, ParentFolder)
{
    const struct {
        const char* path;
        const char* parent;
    } cases[] = {
        {"/Applications/Synth.app/Contents/MacOS/Synth", "/Applications/Synth.app/Contents/MacOS"},
        {"/a/b/", "/a"},
        {"/a/b//\\", "/a"},
        {"/a", ""},
        {"a", ""},
        {"a/b", "a"},
        {"", ""},
        {"/", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.parent, GetParentFolder(c.path)) << c.path;
}

TEST(ResourcesPaths, ExecutablePathIsAbsoluteWithoutCurrentFolderSegments)
{
    const std::string path = GetDyLibFullPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ('/', path.front());
    // The path must name the same file as /proc/self/exe, the running executable.
    EXPECT_TRUE(boost::filesystem::equivalent(path, "/proc/self/exe"));
    EXPECT_EQ(std::string::npos, path.find("/./"));

    EXPECT_EQ("/a/b/c", CollapseCurrentFolderSegments("/a/./b/./c"));
    EXPECT_EQ("/a/b", CollapseCurrentFolderSegments("/./a/b"));
    // Only whole dot segments are removed; .b is a name and stays.
    EXPECT_EQ("a/.b", CollapseCurrentFolderSegments("a/.b"));
}

class ResourcesTest : public ::testing::Test {
protected:
    // An executable six folders deep in the temporary folder, so every search entry lies inside it.
    std::string Executable(const std::string& name) const { return m_folder.File("w/x/y/Synth.app/Contents/MacOS/" + name); }
    // Ends in a slash; GetProgramDataPath returns it without one, as checked below.
    std::string DataPath() const { return m_folder.File("Library") + "/"; }
    void Write(const std::string& name) const
    {
        boost::filesystem::create_directories(boost::filesystem::path(m_folder.File(name)).parent_path());
        m_folder.Write(name, "x");
    }

    Velmora::Test::LogCapture m_log{{"description"}};
    Velmora::Test::ScopedTemporaryFolder m_folder;
};

TEST_F(ResourcesTest, ProductNameAndSearchFolders)
{
    // The product name is the executable's file name minus its last extension, so a.b.c gives a.b.
    // An empty path gives an empty name and a logged not-found line.
    EXPECT_EQ("Tool", Resources(Executable("Tool.bin"), DataPath()).GetProductName());
    EXPECT_EQ("a.b", Resources(Executable("a.b.c"), DataPath()).GetProductName());
    EXPECT_EQ("", Resources("", DataPath()).GetProductName());
    EXPECT_TRUE(m_log.Contains("| [CONF] DyLibFullPath not found - Path : \n"));

    Resources resources(Executable("Synth"), DataPath());
    EXPECT_EQ("Synth", resources.GetProductName());
    EXPECT_EQ(m_folder.File("Library"), resources.GetProgramDataPath());
    EXPECT_TRUE(m_log.Contains("| [CONF] ProgramData Path : " + DataPath() + "\n"));
    // The folder list stays empty until the first FindFile fills it; a failed search leaves the
    // caller's folder argument unchanged.
    EXPECT_TRUE(resources.GetSearchFolders().empty());
    EXPECT_TRUE(resources.GetResourcesFolder().empty());

    std::string folder = "unchanged";
    EXPECT_FALSE(resources.FindFile("log.conf", folder, true));
    EXPECT_EQ("unchanged", folder);
    const std::string root = m_folder.Path().string();
    // The eleven folders in search order, built from the bundle path and from the data path plus
    // Velmora and the product name. Non-empty entries end in a slash, so folder plus file name
    // forms the path.
    const std::vector<std::string> expected = {
        root + "/w/x/y/Synth.app/Contents/MacOS/",
        root + "/w/x/y/Synth.app/Contents/MacOS/resources/",
        root + "/w/x/y/",
        root + "/w/x/y/resources/",
        root + "/w/x/y/Synth.app/Contents/Resources/",
        root + "/w/x/y/Synth.app/Contents/Resources/resources/",
        root + "/w/data/resources/",
        "",
        root + "/w/x/y/Synth.app/data/resources/",
        root + "/Library/Velmora/Synth/",
        root + "/Library/Velmora/Synth//resources/",
    };
    EXPECT_EQ(expected, resources.GetSearchFolders());
    EXPECT_TRUE(m_log.Contains("| [CONF] Get Current Bundle absolute path:" + expected[2] + "\n"));
    EXPECT_TRUE(m_log.Contains("| [CONF] Get Program Data Product Absolute path:" + expected[9] + "\n"));
}

// log.conf exists at indexes 1 and 9, so the earlier one wins; only.conf exists only at index 9.
TEST_F(ResourcesTest, FindFileTakesTheFirstFolderInOrder)
{
    Resources resources(Executable("Synth"), DataPath());
    Write("w/x/y/Synth.app/Contents/MacOS/resources/log.conf");
    Write("Library/Velmora/Synth/log.conf");
    Write("Library/Velmora/Synth/only.conf");

    std::string folder;
    ASSERT_TRUE(resources.FindFile("log.conf", folder, true));
    EXPECT_EQ(resources.GetSearchFolders()[1], folder);
    EXPECT_TRUE(m_log.Contains("| info   | [CONF] File found on " + folder + "log.conf\n"));
    ASSERT_TRUE(resources.FindFile("only.conf", folder, false));
    EXPECT_EQ(resources.GetSearchFolders()[9], folder);
}

TEST_F(ResourcesTest, FindFileLooksInTheWorkingFolderFirst)
{
    Resources resources(Executable("Synth"), DataPath());
    Write("w/x/y/Synth.app/Contents/MacOS/here.conf");
    Write("here.conf");
    const std::string previous = boost::filesystem::current_path().string();
    // The previous working folder is restored before any assertion, since a failing ASSERT returns
    // early and would leave the process inside the temporary folder.
    ASSERT_EQ(0, ::chdir(m_folder.Path().c_str()));
    std::string folder = "unchanged";
    const bool found = resources.FindFile("here.conf", folder, true);
    ASSERT_EQ(0, ::chdir(previous.c_str()));
    EXPECT_TRUE(found);
    // A file in the working folder wins over the executable's folder and is reported with an empty
    // folder.
    EXPECT_EQ("", folder);
    EXPECT_TRUE(m_log.Contains("[CONF] File found on here.conf\n"));
}

TEST_F(ResourcesTest, FailedSearchListsElevenCandidatesAtTheRightLevel)
{
    Resources resources(Executable("Synth"), DataPath());
    std::string folder;
    // A failed search logs every candidate path, one per line, at warning level when warn is true
    // and at info otherwise. Clear limits each pass to its own lines.
    for (bool warn : {true, false}) {
        m_log.Clear();
        EXPECT_FALSE(resources.FindFile("missing.conf", folder, warn));
        std::string candidates;
        for (const std::string& entry : resources.GetSearchFolders())
            candidates += entry + "missing.conf\n";
        const std::string level = warn ? "warning" : "info  ";
        EXPECT_TRUE(m_log.Contains("| " + level + " | [CONF] File not found on " + candidates + "\n")) << m_log.Text();
    }
}

} // namespace
