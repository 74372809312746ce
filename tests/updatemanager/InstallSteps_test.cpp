#include "updatemanager/src/InstallSteps.h"

#include "tests/support/LogCapture.h"
#include "tests/support/ScopedTemporaryFolder.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <dirent.h>

#include <optional>

namespace fs = boost::filesystem;
using namespace Velmora::UpdateManager;
using Velmora::Test::LogCapture;
using Velmora::Test::ScopedTemporaryFolder;

namespace {

TEST(InstallSteps, InstallerTypeComesFromTheConfirmFileElseTheName)
{
    struct Case {
        const char* label;
        std::string fileName;
        std::optional<std::string> confirm;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"name only", "Product.dmg", {}, ".dmg"},
        {"no extension anywhere", "download", {}, ""},
        {"confirm file names the type", "download", R"({"size": "1", "extension": ".dmg"})", ".dmg"},
        {"confirm file wins over the name", "Product.zip", R"({"extension": ".dmg"})", ".dmg"},
        {"empty type in the confirm file", "Product.zip", R"({"extension": ""})", ".zip"},
        {"no type in the confirm file", "Product.zip", R"({"size": "1"})", ".zip"},
        {"confirm file not JSON", "Product.zip", "extension=.dmg", ".zip"},
        {"case is kept", "Product.DMG", {}, ".DMG"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        ScopedTemporaryFolder folder;
        const std::string path = folder.Write(test.fileName, "x");
        if (test.confirm)
            folder.Write(test.fileName + ".confirm", *test.confirm);
        EXPECT_EQ(test.expected, GetInstallerExtension(path));
    }
}

// Names in the order the file system lists them.
std::vector<std::string> Listing(const fs::path& folder)
{
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder), end; it != end; ++it)
        names.push_back(it->path().filename().string());
    return names;
}

TEST(InstallSteps, FindFileWithExtensionTakesTheFirstRegularFileListed)
{
    ScopedTemporaryFolder folder;
    const fs::path image = folder.Path() / "image";
    fs::create_directories(image / "Folder.pkg");         // a folder is not a package
    fs::create_directories(image / "Sub");
    folder.Write("image/Sub/Deeper.pkg", "not looked at");
    folder.Write("image/Readme.pkg.txt", "");
    folder.Write("image/pkg", "");
    folder.Write("image/First.pkg", "");
    folder.Write("image/Second.pkg", "");
    folder.Write("elsewhere.pkg", "");
    fs::create_symlink(folder.Path() / "elsewhere.pkg", image / "Linked.pkg");
    fs::create_symlink(folder.Path() / "missing.pkg", image / "Dangling.pkg");

    std::string expected;
    for (const std::string& name : Listing(image)) {
        if (name == "First.pkg" || name == "Second.pkg" || name == "Linked.pkg") {
            expected = (image / name).string();
            break;
        }
    }
    EXPECT_EQ(expected, FindFileWithExtension(image.string(), "pkg"));
    EXPECT_EQ("", FindFileWithExtension(image.string(), "mpkg"));
    EXPECT_EQ("", FindFileWithExtension((folder.Path() / "absent").string(), "pkg"));
}

TEST(InstallSteps, FindFileWithExtensionLogsUnreadableFolders)
{
    ScopedTemporaryFolder folder;
    LogCapture log({"update_manager"});
    const std::string notAFolder = folder.Write("file.pkg", "");

    EXPECT_EQ("", FindFileWithExtension(notAFolder, "pkg"));

    const auto messages = log.Messages("update_manager");
    ASSERT_EQ(1u, messages.size());
    const std::string prefix = "Error when trying to find file with extension pkg in directory " + notAFolder + " : ";
    EXPECT_EQ(prefix, messages[0].substr(0, prefix.size()));
    EXPECT_GT(messages[0].size(), prefix.size());
}

} // namespace
