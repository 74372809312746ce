// Silent installs and uninstalls end to end: the install thread runs the job, disk images go
// through the stand-in disk-image tool, and the real install helper program, started here on a
// socket in a temporary run folder, runs the commands with its tools mapped to stand-ins.

#include "updatemanager/src/InstallSteps.h"
#include "updatemanager/src/InstallThread.h"
#include "updatemanager/src/Installer.h"

#include "basictools/CSingleton.h"
#include "ipc/InstallHelperClient.h"
#include "platform/BundleResources_linux.h"
#include "platform/DiskImageTool.h"
#include "platform/HelperBlesser.h"
#include "platform/MessageChannel_linux.h"
#include "platform/ProcessInfo.h"
#include "platform/Seam.h"
#include "tests/support/ScopedTemporaryFolder.h"
#include "tests/support/ZipArchive.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

// Passed to posix_spawn so the helper inherits this test's environment.
extern char** environ;

namespace fs = boost::filesystem;
using namespace Velmora;
using namespace Velmora::UpdateManager;
using Velmora::Test::ScopedTemporaryFolder;
using Velmora::Test::WriteZipOfNames;

namespace {

using namespace std::chrono_literals;

// Records each request to bless the helper and reports it as failed; the tests check only the
// count.
class CountingBlesser final : public Platform::HelperBlesser {
public:
    bool Bless(const std::string&) override
    {
        ++calls;
        return false;
    }
    int calls = 0;
};

// The install helper program serving <run folder>/com.Velmora.InstallHelper for one client.
class HelperProcess {
public:
    // The argument list is the helper binary, the single client executable it will serve, and its
    // run folder, then one --map option per mapping given.
    HelperProcess(const std::string& runFolder, const std::string& allowedClient, const std::vector<std::string>& maps)
    {
        std::vector<std::string> arguments = {INSTALL_HELPER_PATH,
            "--allowed-client", allowedClient, "--run-folder", runFolder};
        for (const std::string& map : maps) {
            arguments.push_back("--map");
            arguments.push_back(map);
        }
        std::vector<char*> argv;
        // The char pointers point into arguments, which lives until posix_spawn has returned; the
        // list ends with the null pointer argv requires.
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        EXPECT_EQ(0, ::posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ)) << argv[0];

        // The socket file appearing in the run folder is taken as the sign that the helper is
        // listening; polled every 10 ms for up to 10 s.
        const std::string socket = runFolder + "/" + IPC::kInstallHelperLabel;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!fs::exists(socket) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(fs::exists(socket)) << "the install helper did not start";
    }

    ~HelperProcess()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }

private:
    pid_t m_pid = -1;
};

class InstallerWithHelperTest : public ::testing::Test {
protected:
    // Members are built in declaration order. That makes m_folder exist before the channel and
    // bundle paths are taken from it, and each shared pointer exist before the Scoped object that
    // installs it.
    InstallerWithHelperTest()
        : m_channel(std::make_shared<Platform::SocketMessageChannel>(m_folder.File("run")))
        , m_bundle(std::make_shared<Platform::LinuxBundleResources>(m_folder.File("Updater/Contents/MacOS/updater")))
        , m_scopedChannel(m_channel)
        , m_scopedBundle(m_bundle)
        , m_scopedBlesser(m_blesser)
    {
        // The channel's run folder, the parent of the mount points, and the updater's bundle
        // layout must exist before the helper and the disk-image tool use them.
        fs::create_directories(m_folder.Path() / "run");
        fs::create_directories(m_folder.Path() / "Volumes");
        fs::create_directories(m_folder.Path() / "Updater/Contents/MacOS");
        fs::create_directories(m_folder.Path() / "Updater/Contents/Resources");
        // The updater's bundle expects the version of the helper that is running: no blessing.
        fs::copy_file(std::string(TEST_SOURCE_DIR) + "/installhelper/InstallHelper-Info.plist",
            m_folder.Path() / "Updater/Contents/Resources/InstallHelper-Info.plist");

        // The disk-image tool runs the test script and mounts under Volumes. Its Scoped holder
        // sits behind a unique_ptr because it can only be built here, after the tool is
        // configured.
        auto tool = Platform::DiskImageTool::CreateDefault();
        tool->SetToolPath(std::string(TEST_SOURCE_DIR) + "/scripts/standins/hdiutil");
        tool->SetMountPointBase(MountBase());
        m_scopedTool = std::make_unique<Platform::Seam<Platform::DiskImageTool>::Scoped>(tool);

        // Stand-in for the system installer: records its arguments, and like the real one
        // installs only a package file.
        m_installerTool = m_folder.Write("installer-standin",
            "#!/bin/sh\n"
            "printf '%s\\n' \"$@\" > '" + m_folder.File("installer-arguments") + "'\n"
            "case \"$5\" in *.pkg) [ -f \"$5\" ] && exit 0 ;; esac\n"
            "exit 1\n");
        // Executable by its owner and readable and executable by everyone else, so the helper
        // process can run it.
        fs::permissions(m_installerTool, fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe);
    }

    // The install thread is stopped first; the folder, the seams and the helper are destroyed only
    // after this body runs.
    ~InstallerWithHelperTest() override { CSingleton<InstallThread>::Destroy(); }

    std::string MountBase() const { return m_folder.File("Volumes/updatemanager"); }

    // The helper maps the system installer path to the given script and serves only the given
    // client, by default this test program.
    void StartHelper(const std::string& installer, const std::string& client = Platform::ProcessInfo::ExecutablePath())
    {
        m_helper = std::make_unique<HelperProcess>(m_folder.File("run"), client,
            std::vector<std::string>{"/usr/sbin/installer=" + installer});
    }

    std::string MakeImage(const std::string& name, const std::vector<std::string>& files) const
    {
        return WriteZipOfNames(m_folder.File(name), files);
    }

    // Runs the installer as a job of the install thread and returns it once it is back.
    Installer* RunJob(Installer& installer, ProductStatus status)
    {
        installer.SetSilent(1);
        installer.SetStatus(status);
        // The job is queued through the Installer itself and comes back through the thread
        // singleton.
        installer.Enqueue();
        InstallThread* thread = CSingleton<InstallThread>::GetInstance();
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!thread->HasFinishedJobs() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        return thread->PopFinishedJob();
    }

    // The installer stand-in's arguments, one a line; empty when it never ran.
    std::string InstallerArguments() const { return ScopedTemporaryFolder::Read(m_folder.File("installer-arguments")); }

    ScopedTemporaryFolder m_folder;
    std::shared_ptr<Platform::MessageChannel> m_channel;
    std::shared_ptr<Platform::BundleResources> m_bundle;
    std::shared_ptr<CountingBlesser> m_blesser = std::make_shared<CountingBlesser>();
    Platform::Seam<Platform::MessageChannel>::Scoped m_scopedChannel;
    Platform::Seam<Platform::BundleResources>::Scoped m_scopedBundle;
    Platform::Seam<Platform::HelperBlesser>::Scoped m_scopedBlesser;
    std::unique_ptr<Platform::Seam<Platform::DiskImageTool>::Scoped> m_scopedTool;
    std::string m_installerTool;
    std::unique_ptr<HelperProcess> m_helper;
};

TEST_F(InstallerWithHelperTest, DiskImageIsMountedItsPackageInstalledAndTheImageDetached)
{
    StartHelper(m_installerTool);
    const std::string image = MakeImage("Product.dmg", {"Product.pkg", "Readme.txt"});
    Installer installer;
    installer.SetUrlAndInstallerFilePath("https://example.test/Product.dmg", image);

    EXPECT_EQ(&installer, RunJob(installer, ProductStatus::InstallInProgress));

    EXPECT_EQ(ProductStatus::InstallComplete, installer.GetStatus());
    // The script was given the package inside the mount point, so the image was mounted and its
    // .pkg passed on.
    EXPECT_EQ("-verboseR\n-target\n/\n-pkg\n" + MountBase() + "/Product.pkg\n", InstallerArguments());
    EXPECT_FALSE(fs::exists(MountBase())) << "the image is detached afterwards";
    EXPECT_EQ(0, m_blesser->calls) << "a helper of the expected version is not blessed again";
}

TEST_F(InstallerWithHelperTest, FailedSilentInstallsEndInError)
{
    struct Case {
        const char* label;
        std::vector<std::string> imageFiles; // empty: the image cannot be mounted
        std::string installerTool;           // "" : the stand-in of the fixture
        bool helperServesAnotherClient;
        std::string installerSaw;            // the package the installer tool was given
    };
    // Every case ends in Error. The installer tool runs only when the image cannot be mounted; it
    // is then given the image itself, which it rejects for not ending in .pkg.
    const std::vector<Case> cases = {
        {"image without package", {"Readme.txt"}, "", false, ""},
        {"helper's installer fails", {"Product.pkg"}, "/bin/false", false, ""},
        {"helper refuses this client", {"Product.pkg"}, "", true, ""},
        {"image cannot be mounted", {}, "", false, "IMAGE"},
        {"package name that would split the helper's command line", {"Evil\" -target \"elsewhere.pkg"}, "", false, ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        // Removing the record first means a case where the tool never runs reads back an empty
        // string, not the previous case's arguments.
        fs::remove(m_folder.File("installer-arguments"));
        // Serving /usr/bin/true makes the helper answer a client other than this test.
        StartHelper(test.installerTool.empty() ? m_installerTool : test.installerTool,
            test.helperServesAnotherClient ? std::string("/usr/bin/true") : Platform::ProcessInfo::ExecutablePath());
        const std::string image = test.imageFiles.empty() ? m_folder.Write("Product.dmg", "not an image")
                                                          : MakeImage("Product.dmg", test.imageFiles);
        Installer installer;
        installer.SetUrlAndInstallerFilePath("https://example.test/Product.dmg", image);

        EXPECT_EQ(&installer, RunJob(installer, ProductStatus::InstallInProgress));

        EXPECT_EQ(ProductStatus::Error, installer.GetStatus());
        // IMAGE marks the one case whose expected arguments name the image path.
        const std::string saw = test.installerSaw == "IMAGE" ? "-verboseR\n-target\n/\n-pkg\n" + image + "\n" : "";
        EXPECT_EQ(saw, InstallerArguments());
        EXPECT_FALSE(fs::exists(MountBase()));
        // The helper is stopped before the next case starts another on the same socket.
        m_helper.reset();
    }
}

TEST_F(InstallerWithHelperTest, UninstallerRunsThroughTheHelper)
{
    StartHelper(m_installerTool);
    const std::string marker = m_folder.File("uninstalled");
    fs::create_directories(m_folder.Path() / "My Product");
    const std::string good = m_folder.Write("My Product/uninstall.sh", "touch '" + marker + "'\n");
    const std::string failing = m_folder.Write("My Product/failing.sh", "exit 3\n");

    // The uninstaller path contains a space and is given in quotes; the job completes and the
    // script's marker file appears.
    Installer installer(ProductKey("P1", "soft"), "", "", "\"" + good + "\"", ProductStatus::Unknown, "1.0", "1.0");
    EXPECT_EQ(&installer, RunJob(installer, ProductStatus::UninstallInProgress));
    EXPECT_EQ(ProductStatus::UninstallComplete, installer.GetStatus());
    EXPECT_TRUE(fs::exists(marker));

    // This path, unlike the first, is not quoted, and its script exits with 3.
    Installer failed(ProductKey("P1", "soft"), "", "", failing, ProductStatus::Unknown, "1.0", "1.0");
    EXPECT_EQ(&failed, RunJob(failed, ProductStatus::UninstallInProgress));
    EXPECT_EQ(ProductStatus::UninstallInProgress, failed.GetStatus()) << "a failed uninstall leaves the status";
}

} // namespace
