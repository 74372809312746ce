/*
 * Exercises LocalProductData: its default, key-based and text-based constructors, the copying of
 * its property tree, the uninstaller search in RefreshUninstaller with its minimum-version gate,
 * and the text and boolean property lookups. Each test gets a fresh temporary folder from the
 * fixture. That folder holds a regular file, a folder and a dangling symbolic link, so the
 * uninstaller search meets each kind of entry, while "uninstall1" and "missing" are never created.
 */
#include "updatemanager/src/LocalProductData.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>

using namespace Velmora::UpdateManager;

namespace {

class LocalProductDataTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // unique_path replaces each "%" with a random hex digit, so concurrent runs get separate
        // folders.
        m_folder = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("lpd-%%%%-%%%%");
        boost::filesystem::create_directories(m_folder);
        std::ofstream((m_folder / "uninstall2").string()) << "x";
        boost::filesystem::create_directory(m_folder / "uninstall3");
        // create_symlink takes the target first: "dangling" points at "missing", which never
        // exists, so the link's target is gone from the start.
        boost::filesystem::create_symlink(m_folder / "missing", m_folder / "dangling");
    }
    // remove_all deletes the link itself and does not follow it.
    void TearDown() override { boost::filesystem::remove_all(m_folder); }

    std::string Path(const char* name) const { return (m_folder / name).string(); }

    boost::filesystem::path m_folder;
};

TEST_F(LocalProductDataTest, ConstructorsAndDeepCopy)
{
    const LocalProductData none;
    EXPECT_TRUE(none.m_sku.empty() && none.m_type.empty() && none.m_localVersion.empty());
    EXPECT_TRUE(none.m_getResources);
    EXPECT_FALSE(none.m_uninstallerFound);

    LocalProductData byKey(ProductKey("P", "soft"), "Product", "0.0", "/Applications");
    EXPECT_EQ(ProductKey("P", "soft"), byKey.Key());
    EXPECT_EQ("Product", byKey.m_name);
    EXPECT_EQ("/Applications", byKey.m_installDestination);
    const LocalProductData byTexts("P", "firmware", "Product", "1.0", "");
    EXPECT_EQ("firmware", byTexts.m_type);
    EXPECT_EQ("1.0", byTexts.m_localVersion);

    byKey.m_properties.put("a.b", "x");
    // Changing the copy's property leaves the original's untouched, so the property tree is copied
    // along with the record and not shared.
    LocalProductData copy = byKey;
    copy.m_properties.put("a.b", "y");
    EXPECT_EQ("x", byKey.GetProperty("a.b"));
    EXPECT_EQ("y", copy.GetProperty("a.b"));
}

TEST_F(LocalProductDataTest, RefreshUninstallerFindsTheFirstExistingEntry)
{
    // With an empty candidate list nothing is found and UninstallerPath yields an empty text.
    LocalProductData data("P", "soft", "", "2.0", "");
    data.RefreshUninstaller();
    EXPECT_FALSE(data.m_uninstallerFound);
    EXPECT_EQ("", data.UninstallerPath());

    // "uninstall1" does not exist, "uninstall3" is a folder and "uninstall2" a file; the search
    // stops at the first existing entry, index 1, even though a later one also exists.
    data.m_uninstallers = {Path("uninstall1"), Path("uninstall3"), Path("uninstall2")};
    data.RefreshUninstaller();
    EXPECT_TRUE(data.m_uninstallerFound);
    EXPECT_EQ(1u, data.m_uninstallerIndex);
    EXPECT_EQ(Path("uninstall3"), data.UninstallerPath());

    // The minimum equals the local version "2.0", so the gate admits it: the minimum itself
    // passes.
    data.m_uninstallerMinVersion = "2.0";
    data.RefreshUninstaller();
    EXPECT_TRUE(data.m_uninstallerFound);

    data.m_uninstallers = {Path("uninstall1")};
    data.RefreshUninstaller();
    EXPECT_FALSE(data.m_uninstallerFound);
    // A failed search resets the index to 0, and UninstallerPath still returns the entry at 0
    // although it does not exist.
    EXPECT_EQ(0u, data.m_uninstallerIndex);
    EXPECT_EQ(Path("uninstall1"), data.UninstallerPath());

    // Any entry counts, a link whose target is gone included.
    data.m_uninstallers = {Path("missing"), Path("dangling")};
    data.RefreshUninstaller();
    EXPECT_TRUE(data.m_uninstallerFound);
    // Index 1 is the link: "missing" itself does not exist, yet its link counts as present.
    EXPECT_EQ(1u, data.m_uninstallerIndex);

    data.m_uninstallers = {Path("uninstall2")};
    // An index past the end of a one-entry list still yields that list's first entry.
    data.m_uninstallerIndex = 5;
    EXPECT_EQ(Path("uninstall2"), data.UninstallerPath());
}

TEST_F(LocalProductDataTest, MinimumVersionBlocksUninstallers)
{
    // Each local version is refused against the minimum "2.0": the not-installed and unknown
    // markers, and 1.9.9, which is lower.
    for (const char* local : {"not_installed", "unknown", "1.9.9"}) {
        LocalProductData data("P", "soft", "", local, "");
        data.m_uninstallers = {Path("uninstall2")};
        data.m_uninstallerMinVersion = "2.0";
        data.RefreshUninstaller();
        EXPECT_FALSE(data.m_uninstallerFound) << local;
    }
}

TEST_F(LocalProductDataTest, Properties)
{
    LocalProductData data;
    // Keys with dots are put as paths in the property tree, so "install.silent" lives under a
    // child node "install".
    data.m_properties.put("install.silent", "true");
    data.m_properties.put("install.reboot", "0");
    data.m_properties.put("install.mode", "fast");
    EXPECT_EQ("fast", data.GetProperty("install.mode"));
    // A missing key gives an empty text, whether only the leaf is missing or its parent is missing
    // too.
    EXPECT_EQ("", data.GetProperty("install.missing"));
    EXPECT_EQ("", data.GetProperty("nothing.at.all"));
    EXPECT_TRUE(data.GetBoolProperty("install.silent", false));
    EXPECT_FALSE(data.GetBoolProperty("install.reboot", true));
    // "fast" is not a boolean, so each call returns its own default; the same holds for the
    // missing key below.
    EXPECT_TRUE(data.GetBoolProperty("install.mode", true));
    EXPECT_FALSE(data.GetBoolProperty("install.mode", false));
    EXPECT_TRUE(data.GetBoolProperty("install.missing", true));
}

} // namespace
