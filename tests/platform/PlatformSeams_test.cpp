// The settable instances of the platform layer, their Linux defaults, and the small concerns.

#include "platform/BundleResources_linux.h"
#include "platform/DiskImageTool.h"
#include "platform/DocumentOpener.h"
#include "platform/HelperBlesser_linux.h"
#include "platform/ProcessInfo.h"
#include "platform/Seam.h"

#include "tests/support/ScopedTemporaryFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace Velmora;
using Velmora::Test::ScopedTemporaryFolder;
using namespace Velmora::Platform;

namespace {

// Writes a shell script that appends each argument on its own line to its own path plus .out and
// exits with exitCode, so a test can read back exactly how the tool was called.
std::string RecordingScript(const ScopedTemporaryFolder& folder, const std::string& name, int exitCode = 0)
{
    const std::string script = folder.Write(name,
        "#!/bin/sh\nfor argument in \"$@\"; do printf '%s\\n' \"$argument\"; done >> \"$0.out\"\nexit "
            + std::to_string(exitCode) + "\n");
    chmod(script.c_str(), 0755);
    return script;
}

// The defaults are fixed system paths, and the helper program is looked for next to the running
// executable.
TEST(PlatformSeams, DefaultsAreTheSystemsOwn)
{
    const auto tool = DiskImageTool::CreateDefault();
    EXPECT_EQ("/usr/bin/hdiutil", tool->GetToolPath());
    EXPECT_EQ("/Volumes/updatemanager", tool->GetMountPointBase());
    EXPECT_EQ("xdg-open", DocumentOpener::CreateDefault()->GetToolPath());

    LinuxHelperBlesser blesser;
    EXPECT_EQ("/var/run", blesser.GetRunFolder());
    EXPECT_EQ("/usr/bin/pkexec", blesser.GetPkexecPath());
    const std::string executable = ProcessInfo::ExecutablePath();
    // Keeps the executable's folder: /opt/app/updater gives /opt/app/InstallHelper.
    EXPECT_EQ(executable.substr(0, executable.rfind('/')) + "/InstallHelper", blesser.GetHelperProgramPath());
}

// Seam::Scoped installs an instance for its own lifetime and restores the previous one when
// destroyed; setting mine's tool path leaves the original's unchanged.
TEST(PlatformSeams, AScopedInstanceReplacesTheProcessWideOneAndPutsItBack)
{
    const auto original = DiskImageTool::Instance();
    {
        const auto mine = DiskImageTool::CreateDefault();
        mine->SetToolPath("/elsewhere/hdiutil");
        Seam<DiskImageTool>::Scoped scoped(mine);
        EXPECT_EQ(mine, DiskImageTool::Instance());
    }
    EXPECT_EQ(original, DiskImageTool::Instance());
    EXPECT_EQ("/usr/bin/hdiutil", DiskImageTool::Instance()->GetToolPath());
}

TEST(PlatformSeams, StandInDiskImageToolAttachesAndDetachesThroughTheTool)
{
    ScopedTemporaryFolder folder;
    const auto tool = DiskImageTool::CreateDefault();
    tool->SetToolPath(RecordingScript(folder, "hdiutil"));
    EXPECT_EQ(0, tool->Attach("/images/a b.dmg", "/mnt/x"));
    EXPECT_EQ(0, tool->Detach("/mnt/x"));
    // Image and mount point arrive as separate arguments, so the blank in "a b.dmg" stays inside
    // one; detach adds -force before the mount point.
    EXPECT_EQ("attach\n/images/a b.dmg\n-mountpoint\n/mnt/x\ndetach\n-force\n/mnt/x\n",
        ScopedTemporaryFolder::Read(tool->GetToolPath() + ".out"));
}

TEST(PlatformSeams, DocumentOpenerPassesThePathAsOneArgument)
{
    ScopedTemporaryFolder folder;
    const auto opener = DocumentOpener::CreateDefault();
    opener->SetToolPath(RecordingScript(folder, "open", 4));
    // The result is a wait status in the form system() returns: exit code 4 comes back as 4 << 8 =
    // 1024.
    EXPECT_EQ(4 << 8, opener->Open("/Downloads/My Product.pkg"));
    EXPECT_EQ("/Downloads/My Product.pkg\n", ScopedTemporaryFolder::Read(opener->GetToolPath() + ".out"));
}

TEST(PlatformSeams, BundleResourceIsFoundNextToTheExecutableThenInResources)
{
    ScopedTemporaryFolder folder;
    boost::filesystem::create_directories(folder.Path() / "Contents/MacOS");
    boost::filesystem::create_directories(folder.Path() / "Contents/Resources");
    LinuxBundleResources bundle(folder.File("Contents/MacOS/updater"));

    // Nothing exists in either place yet, which yields an empty string.
    EXPECT_EQ("", bundle.FindResource("InstallHelper-Info.plist"));
    folder.Write("Contents/Resources/InstallHelper-Info.plist", "<plist/>");
    // The Resources copy is found through MacOS/.., the path left unnormalised.
    EXPECT_EQ(folder.File("Contents/MacOS/../Resources/InstallHelper-Info.plist"), bundle.FindResource("InstallHelper-Info.plist"));
    folder.Write("Contents/MacOS/InstallHelper-Info.plist", "<plist/>");
    // Once a copy exists next to the executable, that one is returned first.
    EXPECT_EQ(folder.File("Contents/MacOS/InstallHelper-Info.plist"), bundle.FindResource("InstallHelper-Info.plist"));
    boost::filesystem::create_directories(folder.Path() / "Contents/MacOS/Folder.plist");
    EXPECT_EQ("", bundle.FindResource("Folder.plist")) << "a folder is not a resource file";
}

TEST(PlatformSeams, BlessingFailsCleanlyWithoutTheHelperProgram)
{
    ScopedTemporaryFolder folder;
    LinuxHelperBlesser blesser;
    // Points at a file never written, so Bless has no helper to run.
    blesser.SetHelperProgramPath(folder.File("InstallHelper"));
    EXPECT_FALSE(blesser.Bless("com.Velmora.InstallHelper"));
}

TEST(PlatformSeams, BlessingRunsTheHelpersInstallModeForThisExecutable)
{
    ScopedTemporaryFolder folder;
    LinuxHelperBlesser blesser;
    blesser.SetHelperProgramPath(RecordingScript(folder, "InstallHelper"));
    blesser.SetRunFolder("/run/test");
    blesser.SetToolsFolder("/opt/tools");
    blesser.SetExtraArguments({"--map", "sh=/bin/dash"});
    // Without root, pkexec points at a missing file and Bless is expected to fail; as root Bless
    // is expected to succeed and the helper's recorded arguments are checked.
    if (geteuid() != 0)
        blesser.SetPkexecPath(folder.File("no-pkexec"));
    ASSERT_EQ(geteuid() == 0, blesser.Bless("com.Velmora.InstallHelper"));
    if (geteuid() != 0)
        return;
    // Service name, run folder, tools folder and this executable as allowed client come first, and
    // the extra arguments follow last in their given order.
    EXPECT_EQ("--install\n--service-name\ncom.Velmora.InstallHelper\n--run-folder\n/run/test\n--tools-folder\n/opt/tools\n"
                  "--allowed-client\n" + ProcessInfo::ExecutablePath() + "\n--map\nsh=/bin/dash\n",
        ScopedTemporaryFolder::Read(blesser.GetHelperProgramPath() + ".out"));
}

} // namespace
