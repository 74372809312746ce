// The whole update, end to end: the updater program runs against a loopback resources server
// under the test's display, downloads into a temporary home's Downloads folder, installs, and
// relaunches a sample product that records how it was started. Most cases run the shipped
// program; the cases that read the window's texts, press its buttons or need the disk-image
// stand-ins run the test build (tests/updater/TestBuildMain.cpp), the same application with a
// window observer and platform settings from the environment.

#include "platform/PeerCredentials.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/ResourcesSite.h"
#include "tests/support/ScopedTemporaryFolder.h"
#include "tests/support/ZipArchive.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace Velmora::Updater {
namespace {

namespace fs = boost::filesystem;
using Test::LoopbackServer;
using Test::ProgramEnvironment;
using Test::ProgramRun;
using Test::PublishedRelease;
using Test::ResourcesSite;
using Test::RouteBehaviour;
using Test::RunProgram;
using Test::ScopedTemporaryFolder;
using Test::WriteZip;

const char* const kSku = "MY-PRODUCT";
const std::string kDownloading = "Downloading latest version... | bar | on top";
const std::string kInstalling = "Install in progress... | bar | on top";
const std::string kUpdateFailed = "Update failed. | bar | on top";
const std::string kInstallFailed = "Install failed. | buttons | on top";

// A program still running after 60 s is killed, so a hung window cannot hang the test run.
const std::chrono::seconds kRunLimit(60);

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string RandomBytes(std::size_t count)
{
    std::mt19937 generator(12345);
    std::string bytes(count, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

// A version of the sample product: a script that records its version, the path it was started
// by and each argument on its own line, and prints one line.
std::string ProductScript(const std::string& version)
{
    return "#!/bin/sh\n"
           "{ echo \"version " + version + "\"; echo \"$0\"; for a in \"$@\"; do echo \"$a\"; done; } > \"$HOME/relaunched.txt\"\n"
           "echo \"version " + version + " relaunched\"\n";
}

class UpdaterEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY"))
            GTEST_SKIP() << "the window needs a display (scripts/test.sh provides a virtual one)";
        fs::create_directories(ProductFolder());
        m_folder.Write("home/Downloads/My Product/my-product", ProductScript("1"));
        fs::permissions(ProductPath(), fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe);
    }

    std::string Home() const { return m_folder.File("home"); }
    std::string Downloads() const { return Home() + "/Downloads"; }
    std::string ProductFolder() const { return Downloads() + "/My Product"; }
    std::string ProductPath() const { return ProductFolder() + "/my-product"; }
    std::string Relaunched() const { return ScopedTemporaryFolder::Read(Home() + "/relaunched.txt"); }
    std::string RecordFile() const { return m_folder.File("window.txt"); }
    std::vector<std::string> Record() const { return Lines(ScopedTemporaryFolder::Read(RecordFile())); }

    std::set<std::string> DownloadsContent() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(Downloads()))
            names.insert(entry.path().filename().string());
        return names;
    }

    // The new version of the product as a ZIP archive of its folder, with some data that makes
    // the download take several chunks.
    std::string MakeZipInstaller(const std::string& name, std::size_t dataSize = 200000) const
    {
        return WriteZip(m_folder.File(name),
            {{"My Product/my-product", ProductScript("2")}, {"My Product/data.bin", RandomBytes(dataSize)}});
    }

    // Publishes version 2.0 of the product with this installer.
    void Publish(const std::string& installer, RouteBehaviour behaviour = {}, const std::string& checksum = "")
    {
        PublishedRelease release;
        release.sku = kSku;
        release.name = "My Product";
        release.version = "2.0";
        release.installerFile = installer;
        release.checksum = checksum;
        release.installerBehaviour = behaviour;
        m_site.Publish(release);
    }

    std::vector<std::string> UpdaterArguments(const std::string& server) const
    {
        return {"--server", server, "--product-sku", kSku, "--", ProductPath(), "two words", "", "--server", "plain"};
    }

    ProgramRun RunUpdater(const ProgramEnvironment& more = {}) const
    {
        ProgramEnvironment environment{{"HOME", Home()}};
        environment.insert(environment.end(), more.begin(), more.end());
        return RunProgram(UPDATER_EXECUTABLE, UpdaterArguments(m_site.ServerText()), kRunLimit, environment);
    }

    // The test build, recording what its window shows.
    ProgramRun RunObserved(const ProgramEnvironment& more = {}, const std::string& server = "") const
    {
        ProgramEnvironment environment{{"HOME", Home()}, {"UPDATER_TEST_RECORD", RecordFile()}};
        environment.insert(environment.end(), more.begin(), more.end());
        return RunProgram(UPDATER_TESTBUILD_EXECUTABLE, UpdaterArguments(server.empty() ? m_site.ServerText() : server),
            kRunLimit, environment);
    }

    std::vector<std::string> InstallerRanges(const std::string& installerName) const
    {
        std::vector<std::string> ranges;
        for (const auto& request : m_server.Requests())
            if (request.target == ResourcesSite::InstallerTarget(installerName))
                ranges.push_back(request.Header("Range"));
        return ranges;
    }

    ScopedTemporaryFolder m_folder;
    LoopbackServer m_server;
    ResourcesSite m_site{m_server};
};

TEST_F(UpdaterEndToEnd, ZipInstallerIsExtractedAndTheProductRelaunchedWithItsQuotedArguments)
{
    Publish(MakeZipInstaller("MyProduct-2.0.zip"));

    const ProgramRun outcome = RunUpdater();

    EXPECT_EQ(outcome.status, 0);
    // The updater itself wrote nothing; what is there comes from the product that replaced it.
    EXPECT_EQ(outcome.out, "version 2 relaunched\n");
    // The program path is unquoted for execv; every argument keeps the quotes it was stored with.
    EXPECT_EQ(Relaunched(), "version 2\n" + ProductPath() + "\n\"two words\"\n\"\"\n\"--server\"\n\"plain\"\n");
    EXPECT_EQ(ScopedTemporaryFolder::Read(ProductPath()), ProductScript("2"));
    EXPECT_EQ(ScopedTemporaryFolder::Read(ProductFolder() + "/data.bin"), RandomBytes(200000));
    EXPECT_EQ(DownloadsContent(), std::set<std::string>{"My Product"}) << "installer and confirm file removed";

    const auto requests = m_server.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().target, ResourcesSite::DescriptionTarget("soft", kSku));
    EXPECT_EQ(InstallerRanges("MyProduct-2.0.zip"), std::vector<std::string>{""}) << "one download, from the start";
}

TEST_F(UpdaterEndToEnd, WindowShowsTheDownloadThenTheInstallAndQuitsForTheRelaunch)
{
    RouteBehaviour slow;
    slow.pieceSize = 16384;
    slow.pieceDelay = std::chrono::milliseconds(20);
    Publish(MakeZipInstaller("MyProduct-2.0.zip"), slow);

    const ProgramRun outcome = RunObserved();

    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(Record(), (std::vector<std::string>{kDownloading, kInstalling}));
    EXPECT_EQ(Lines(Relaunched()).front(), "version 2");
}

TEST_F(UpdaterEndToEnd, BadChecksumFailsTheUpdateWithoutInstallingOrRelaunching)
{
    Publish(MakeZipInstaller("MyProduct-2.0.zip"), {}, std::string(32, '0'));

    const ProgramRun outcome = RunObserved();

    EXPECT_EQ(outcome.status, 0) << "a failed update still ends normally";
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(Record(), (std::vector<std::string>{kDownloading, kUpdateFailed}));
    EXPECT_EQ(Relaunched(), "");
    EXPECT_EQ(ScopedTemporaryFolder::Read(ProductPath()), ProductScript("1"));
    EXPECT_FALSE(fs::exists(ProductFolder() + "/data.bin"));
}

TEST_F(UpdaterEndToEnd, ProductsThatCannotBeUpdatedEndWithStatusOneBeforeAnyWindow)
{
    Publish(MakeZipInstaller("MyProduct-2.0.zip"));
    m_server.ServeJson(ResourcesSite::DescriptionTarget("soft", "EMPTY"), "{\"resources\": []}");
    std::string closedServer;
    {
        LoopbackServer gone;
        closedServer = "127.0.0.1:" + std::to_string(gone.Port());
    }
    struct Case {
        const char* label;
        std::string sku;
        std::string server;
    };
    const std::vector<Case> cases = {
        {"SKU the server does not know", "UNKNOWN", m_site.ServerText()},
        {"server describing nothing", "EMPTY", m_site.ServerText()},
        {"unreachable server", kSku, closedServer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(RecordFile());
        const ProgramRun outcome = RunProgram(UPDATER_TESTBUILD_EXECUTABLE,
            {"--server", c.server, "--product-sku", c.sku, "--", ProductPath()}, kRunLimit,
            {{"HOME", Home()}, {"UPDATER_TEST_RECORD", RecordFile()}});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_FALSE(fs::exists(RecordFile())) << "no window was shown";
        EXPECT_EQ(Relaunched(), "");
    }
    EXPECT_TRUE(InstallerRanges("MyProduct-2.0.zip").empty()) << "nothing was downloaded";
    // The shipped program behaves the same.
    EXPECT_EQ(
        RunProgram(UPDATER_EXECUTABLE, {"--server", closedServer, "--product-sku", kSku}, kRunLimit, {{"HOME", Home()}}).status,
        1);
}

// The connection to the installer breaks at byte 100000 of the file, every time: each retry
// resumes 32768 bytes before the end of what is on disk and breaks at the same place again.
TEST_F(UpdaterEndToEnd, FiveInterruptionsInARowWithoutProgressAreRetriedAndTheSixthFailsTheUpdate)
{
    RouteBehaviour breaking;
    breaking.dropAtPosition = 100000;
    Publish(MakeZipInstaller("MyProduct-2.0.zip", 1000000), breaking);

    const ProgramRun outcome = RunObserved();

    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(Record(), (std::vector<std::string>{kDownloading, kUpdateFailed}));
    EXPECT_EQ(InstallerRanges("MyProduct-2.0.zip"), (std::vector<std::string>{"", "bytes=67232-", "bytes=67232-",
                                                        "bytes=67232-", "bytes=67232-", "bytes=67232-"}));
    EXPECT_EQ(Relaunched(), "");
}

// Each connection to the installer breaks after 100000 bytes of its answer, so every retry,
// resuming 32768 bytes before the end of what is on disk, gets 67232 bytes further.
std::vector<std::string> ProgressingRanges(int requests)
{
    std::vector<std::string> ranges{""};
    for (int resumed = 1; resumed < requests; ++resumed)
        ranges.push_back("bytes=" + std::to_string(resumed * 67232) + "-");
    return ranges;
}

TEST_F(UpdaterEndToEnd, InterruptionsThatEachMakeProgressAreRetriedUntilTheDownloadCompletes)
{
    RouteBehaviour breaking;
    breaking.dropAfterBytes = 100000;
    Publish(MakeZipInstaller("MyProduct-2.0.zip", 600000), breaking);

    const ProgramRun outcome = RunUpdater();

    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(InstallerRanges("MyProduct-2.0.zip"), ProgressingRanges(9)) << "eight interruptions, then the rest";
    EXPECT_EQ(Lines(Relaunched()).front(), "version 2");
    EXPECT_EQ(ScopedTemporaryFolder::Read(ProductFolder() + "/data.bin"), RandomBytes(600000));
}

TEST_F(UpdaterEndToEnd, FiveInterruptionsAndThenACompleteDownloadInstallTheUpdate)
{
    RouteBehaviour breaking;
    breaking.dropAfterBytes = 100000;
    const std::string installer = MakeZipInstaller("MyProduct-2.0.zip", 600000);
    Publish(installer, breaking);
    // Once the fifth broken download has written all it got (the partial file then holds
    // 4 x 67232 + 100000 bytes), the server behaves; the updater's pause before its retry leaves
    // time for the switch.
    std::thread mend([this] {
        const std::string partial = Downloads() + "/MyProduct-2.0.zip";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline &&
               !(m_server.RequestCount() >= 6 && fs::exists(partial) && fs::file_size(partial) == 4 * 67232 + 100000))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        m_server.SetBehaviour(ResourcesSite::InstallerTarget("MyProduct-2.0.zip"), {});
    });

    const ProgramRun outcome = RunUpdater();
    mend.join();

    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(InstallerRanges("MyProduct-2.0.zip"), ProgressingRanges(6));
    EXPECT_EQ(Lines(Relaunched()).front(), "version 2");
    EXPECT_EQ(ScopedTemporaryFolder::Read(ProductFolder() + "/data.bin"), RandomBytes(600000));
}

TEST_F(UpdaterEndToEnd, FailedSilentInstallShowsTheButtonsAndQuitEndsWithoutRelaunch)
{
    // A damaged archive (its checksum is announced as it is served, so the download succeeds).
    const std::string good = ScopedTemporaryFolder::Read(MakeZipInstaller("good.zip"));
    Publish(m_folder.Write("MyProduct-2.0.zip", good.substr(0, 1000)));

    const ProgramRun outcome = RunObserved({{"UPDATER_TEST_PRESS", "Quit"}});

    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(Record(), (std::vector<std::string>{kDownloading, kInstalling, kInstallFailed, "pressed Quit"}));
    EXPECT_EQ(Relaunched(), "");
}

// Disk images go through the install helper, which the updater installs ("blesses") first; here
// the helper is installed into the test's folder and runs the installer stand-in.
class UpdaterDiskImage : public UpdaterEndToEnd {
protected:
    void SetUp() override
    {
        UpdaterEndToEnd::SetUp();
        if (IsSkipped())
            return;
        if (geteuid() != 0)
            GTEST_SKIP() << "installing the helper needs root";
        fs::create_directories(RunFolder());
        // A disk image: for the stand-in tool, a ZIP archive with the package inside.
        Publish(WriteZip(m_folder.File("MyProduct-2.0.dmg"), {{"My Product.pkg", "package payload"}, {"Read Me.txt", "read me"}}));
    }

    void TearDown() override
    {
        // The helper stays in the background once installed, as it does on a Mac; stop ours.
        std::ifstream pidFile(RunFolder() + "/com.Velmora.InstallHelper.pid");
        long pid = 0;
        if (pidFile >> pid && pid > 0 &&
            Platform::PeerCredentials::ExecutableOf(static_cast<pid_t>(pid)) == m_folder.File("tools/com.Velmora.InstallHelper"))
            kill(static_cast<pid_t>(pid), SIGTERM);
    }

    std::string RunFolder() const { return m_folder.File("run"); }

    // The disk-image tool writes to the standard output it shares with the updater (hdiutil
    // does so too); what is left must be the relaunched product's line alone.
    std::string WithoutToolLines(const std::string& out) const
    {
        std::string kept;
        for (const std::string& line : Lines(out))
            if (line.find(MountBase()) == std::string::npos)
                kept += line + "\n";
        return kept;
    }
    std::string MountBase() const { return m_folder.File("Volumes/updatemanager"); }

    // The system installer's stand-in, run by the helper: records its arguments and ends with
    // the given status.
    ProgramEnvironment StandIns(int installerStatus) const
    {
        const std::string installer = m_folder.Write("installer",
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + m_folder.File("installer.txt") +
                "'\nexit " + std::to_string(installerStatus) + "\n");
        const std::string opener = m_folder.Write("opener",
            "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + m_folder.File("opener.txt") + "'\n");
        fs::permissions(installer, fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe);
        fs::permissions(opener, fs::owner_all);
        return {{"UPDATER_TEST_HDIUTIL", std::string(STANDIN_FOLDER) + "/hdiutil"},
            {"UPDATER_TEST_MOUNT_BASE", MountBase()}, {"UPDATER_TEST_RUN_FOLDER", RunFolder()},
            {"UPDATER_TEST_TOOLS_FOLDER", m_folder.File("tools")}, {"UPDATER_TEST_INSTALLER", installer},
            {"UPDATER_TEST_OPENER", opener}};
    }
};

TEST_F(UpdaterDiskImage, PackageIsInstalledThroughTheHelperAndTheProductRelaunched)
{
    const ProgramRun outcome = RunObserved(StandIns(0));

    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(WithoutToolLines(outcome.out), "version 1 relaunched\n");
    EXPECT_EQ(Record(), (std::vector<std::string>{kDownloading, kInstalling}));
    EXPECT_EQ(ScopedTemporaryFolder::Read(m_folder.File("installer.txt")),
        "-verboseR\n-target\n/\n-pkg\n" + MountBase() + "/My Product.pkg\n");
    EXPECT_FALSE(fs::exists(MountBase())) << "the image was detached";
    EXPECT_EQ(DownloadsContent(), std::set<std::string>{"My Product"});
    EXPECT_EQ(Lines(Relaunched()).front(), "version 1");
}

TEST_F(UpdaterDiskImage, LaunchInstallerAfterAFailedSilentInstallOpensThePackageForTheUser)
{
    ProgramEnvironment environment = StandIns(1);
    environment.emplace_back("UPDATER_TEST_PRESS", "Launch Installer");

    const ProgramRun outcome = RunObserved(environment);

    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(WithoutToolLines(outcome.out), "version 1 relaunched\n");
    const std::vector<std::string> record = Record();
    ASSERT_GE(record.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(record.begin(), record.begin() + 4),
        (std::vector<std::string>{kDownloading, kInstalling, kInstallFailed, "pressed Launch Installer"}));
    EXPECT_EQ(record.back(), "Install in progress... | buttons | not on top")
        << "the installer's own window may come to the front";
    EXPECT_EQ(ScopedTemporaryFolder::Read(m_folder.File("installer.txt")),
        "-verboseR\n-target\n/\n-pkg\n" + MountBase() + "/My Product.pkg\n")
        << "one silent attempt";
    EXPECT_EQ(ScopedTemporaryFolder::Read(m_folder.File("opener.txt")), MountBase() + "/My Product.pkg\n");
    EXPECT_EQ(Lines(Relaunched()).front(), "version 1");
}

} // namespace
} // namespace Velmora::Updater
