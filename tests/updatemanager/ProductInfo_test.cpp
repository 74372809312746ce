/*
 * Tests ProductInfo's empty defaults and its copy rules: a copy shares the downloader pointer but
 * owns its own installer. It also tests the platform gate in IsSupportedOn and
 * IsSupportedOnThisSystem, which checks version limits and the 64-bit-only flag. Limits builds a
 * record that carries only those limits. ScopedSystemVersion writes its own system-version
 * property list and points the platform reader at it, then restores the previous path when it goes
 * away, so IsSupportedOnThisSystem reads a known version while the real machine type comes from
 * uname.
 */
#include "updatemanager/src/ProductInfo.h"

#include "platform/SystemVersion.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/ScopedTemporaryFolder.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <chrono>
#include <cstring>
#include <thread>

using namespace Velmora::UpdateManager;
using Velmora::Test::ScopedTemporaryFolder;

namespace {

// Only the three gate fields are set; every other field keeps its default, which the gate does not
// consult.
ProductInfo Limits(const std::string& minVersion, const std::string& maxVersion, bool only64Bit = false)
{
    ProductInfo info;
    info.m_platformMinVersion = minVersion;
    info.m_platformMaxVersion = maxVersion;
    info.m_only64Bit = only64Bit;
    return info;
}

// Points the system version at a property list of its own for the test's lifetime.
class ScopedSystemVersion final {
public:
    // An empty version writes a file without "ProductVersion"; that file makes the reading throw.
    explicit ScopedSystemVersion(const std::string& version)
        : m_previous(Velmora::Platform::GetSystemVersionPlistPath())
    {
        // The version goes in as a plain key/string pair inside the property list's dict.
        const std::string entry =
            version.empty() ? std::string() : "<key>ProductVersion</key><string>" + version + "</string>";
        // The previous path is read in the initializer list, before this call replaces it.
        Velmora::Platform::SetSystemVersionPlistPath(m_folder.Write("SystemVersion.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>ProductName</key><string>Mac OS X</string>" + entry + "</dict></plist>\n"));
    }
    // The destructor body runs before the members are destroyed, so the path is restored before
    // the temporary folder and its file are removed.
    ~ScopedSystemVersion() { Velmora::Platform::SetSystemVersionPlistPath(m_previous); }

private:
    // Declared before m_previous, so it exists before the constructor body writes into it.
    ScopedTemporaryFolder m_folder;
    std::string m_previous;
};

} // namespace

TEST(ProductInfoTest, StartsEmptyWithAnUninitialisedInstallerAndItsOwnDownloader)
{
    ProductInfo info;
    EXPECT_TRUE(info.m_localData.m_sku.empty());
    for (const std::string* text : {&info.m_latestVersion, &info.m_url, &info.m_productPageUrl, &info.m_releaseNotesUrl,
             &info.m_platformMinVersion, &info.m_platformMaxVersion, &info.m_platformDisplayVersion, &info.m_checksum})
        EXPECT_TRUE(text->empty());
    EXPECT_FALSE(info.m_only64Bit);
    EXPECT_EQ(0u, info.m_size);
    EXPECT_TRUE(info.m_aliases.empty());
    // An installer that was never initialised reports the Error status.
    EXPECT_FALSE(info.m_installer.IsInitialised());
    EXPECT_EQ(ProductStatus::Error, info.m_installer.GetStatus());
    ASSERT_NE(nullptr, info.m_downloader);

    ProductInfo other;
    // Each default-constructed record makes its own downloader, so two fresh records never share
    // one.
    EXPECT_NE(info.m_downloader, other.m_downloader);
}

TEST(ProductInfoTest, CopiesShareTheDownloaderButNotTheInstaller)
{
    ProductInfo info;
    info.m_localData.m_sku = "P1";
    info.m_latestVersion = "2.1.0";
    info.m_aliases.insert(ProductKey("OLD1", "soft"));
    info.m_installer.Initialise(ProductKey("P1", "soft"), "https://example.test/P1.dmg", "/nonexistent/P1.dmg", "",
        ProductStatus::UpdateNeeded, "0.0", "2.1.0");

    // Copy construction copies the downloader pointer, so both records now drive the same object.
    ProductInfo copy = info;
    EXPECT_EQ(info.m_downloader, copy.m_downloader);
    EXPECT_EQ("P1", copy.m_localData.m_sku);
    EXPECT_EQ("2.1.0", copy.m_latestVersion);
    EXPECT_EQ(1u, copy.m_aliases.count(ProductKey("OLD1", "soft")));
    EXPECT_EQ(ProductStatus::UpdateNeeded, copy.m_installer.GetStatus());

    // Changing the copy's installer status leaves the original at UpdateNeeded, so the installer
    // is copied by value.
    copy.m_installer.SetStatus(ProductStatus::InstallComplete);
    EXPECT_EQ(ProductStatus::UpdateNeeded, info.m_installer.GetStatus());

    ProductInfo assigned;
    const auto ownDownloader = assigned.m_downloader;
    // Assignment drops the target's own downloader pointer and takes the source's.
    assigned = info;
    EXPECT_EQ(info.m_downloader, assigned.m_downloader);
    EXPECT_NE(ownDownloader, assigned.m_downloader);
}

TEST(ProductInfoTest, StoppingTheCopysDownloaderStopsTheOriginals)
{
    using namespace std::chrono_literals;
    Velmora::Test::LoopbackServer server;
    Velmora::Test::RouteBehaviour slow;
    // 200000 bytes in 2000-byte pieces with 5 ms between them is 100 pieces and at least about
    // half a second, so the download is still running when it is checked.
    slow.pieceSize = 2000;
    slow.pieceDelay = 5ms;
    server.Serve("/files/P1.dmg", std::string(200000, 'x'), "application/octet-stream", slow);
    ScopedTemporaryFolder folder;

    ProductInfo info;
    BackgroundDownloader::Data data;
    data.url = server.Url("/files/P1.dmg");
    data.destination = folder.File("P1.dmg");
    data.expectedSize = 200000;
    info.m_downloader->StartDownload(data);
    // The copy is taken after the start, so it shares the downloader that is already running.
    const ProductInfo copy = info;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls for up to 10 s until some progress shows, so the running-state check does not race the
    // start.
    while (info.m_downloader->GetProgress() <= 0.0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(BackgroundDownloader::kRunning, info.m_downloader->GetState());

    // The stop goes through the copy, but the original reports paused because both point at one
    // downloader.
    EXPECT_TRUE(copy.m_downloader->Stop(true));
    EXPECT_EQ(BackgroundDownloader::kPaused, info.m_downloader->GetState());
}

TEST(IsSupportedOnThisSystemTest, VersionLimits)
{
    struct Case {
        const char* system;
        const char* min;
        const char* max;
        bool supported;
    };
    // Each row gives the system version, the minimum, the maximum and the result. An empty limit
    // is no bound. A maximum with fewer parts admits every longer version that starts with it, so
    // "10.15" admits 10.15.65535 but not 10.16. A system version that is empty or unreadable
    // passes every limit.
    const Case cases[] = {
        {"10.15.7", "", "", true},
        {"10.15", "", "10.14", false},
        {"10.15.7", "", "10.14", false},
        {"10.15.7", "", "10.15", true},     // the maximum names every 10.15.x
        {"10.15.65535", "", "10.15", true},
        {"10.16", "", "10.15", false},
        {"10.15.6.9", "", "10.15.6", true}, // a three-part maximum admits every fourth part
        {"10.15.7", "", "10.15.6", false},
        {"10.15.7", "10.15.7", "", true},   // the minimum itself is supported
        {"10.15.6", "10.15.7", "", false},
        {"10.13", "10.12", "10.14", true},
        {"10.11", "10.12", "10.14", false},
        {"10.15", "10.12", "10.14", false},
        {"", "10.12", "10.14", true},       // an unknown system version is no reason to refuse
        {"garbage", "99.0", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.system) + " in [" + c.min + ", " + c.max + "]");
        // The machine is "x86_64" and the 64-bit flag is off, so only the version limits decide.
        EXPECT_EQ(c.supported, IsSupportedOn(Limits(c.min, c.max), "x86_64", c.system));
    }
}

TEST(IsSupportedOnThisSystemTest, SixtyFourBitOnlyNeedsAnX86_64Machine)
{
    const ProductInfo open = Limits("", "", true);
    EXPECT_TRUE(IsSupportedOn(open, "x86_64", "10.15.7"));
    // The machine text must equal "x86_64" exactly: a trailing space, upper case, other
    // architectures and the empty text all fail the 64-bit-only rule.
    for (const char* machine : {"i386", "arm64", "x86_64 ", "X86_64", ""}) {
        SCOPED_TRACE(machine);
        EXPECT_FALSE(IsSupportedOn(open, machine, "10.15.7"));
        // An unknown system version does not excuse a wrong machine.
        EXPECT_FALSE(IsSupportedOn(open, machine, ""));
        // Without the 64-bit flag, the machine type plays no part.
        EXPECT_TRUE(IsSupportedOn(Limits("", "", false), machine, "10.15.7"));
    }
    EXPECT_FALSE(IsSupportedOn(open, nullptr, "10.15.7")); // uname failed
}

TEST(IsSupportedOnThisSystemTest, AsksThisMachineAndTheSystemVersion)
{
    struct utsname names {};
    ASSERT_EQ(0, ::uname(&names));
    // The expected result for the 64-bit-only case depends on the real hardware running the test.
    const bool isX86_64 = std::strcmp(names.machine, "x86_64") == 0;
    {
        ScopedSystemVersion system("10.15.7");
        EXPECT_TRUE(IsSupportedOnThisSystem(Limits("10.13", "10.15")));
        // 10.15.7 is above the maximum 10.14, and below it the minimum 11.0 refuses it.
        EXPECT_FALSE(IsSupportedOnThisSystem(Limits("", "10.14")));
        EXPECT_FALSE(IsSupportedOnThisSystem(Limits("11.0", "")));
        EXPECT_EQ(isX86_64, IsSupportedOnThisSystem(Limits("10.13", "10.15", true)));
    }
    {
        // A system version file without a version: no limit can be checked.
        ScopedSystemVersion system("");
        EXPECT_TRUE(IsSupportedOnThisSystem(Limits("11.0", "")));
    }
}
