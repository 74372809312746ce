#include "updatemanager/src/DiskImage.h"

#include "basictools/logger/CLog.h"
#include "platform/DiskImageTool.h"
#include "platform/ProcessRunner.h"
#include "platform/Seam.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedTemporaryFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace Velmora;
using namespace Velmora::UpdateManager;
using Velmora::Test::LogCapture;
using Velmora::Test::ScopedTemporaryFolder;

namespace fs = boost::filesystem;

namespace {

const std::string kStandInTool = std::string(TEST_SOURCE_DIR) + "/scripts/standins/hdiutil";

// The disk-image tool of the platform layer pointed at a tool of the test's choosing, with the
// mount points inside the test's folder.
class DiskImageTest : public ::testing::Test {
protected:
    DiskImageTest() : m_tool(Platform::DiskImageTool::CreateDefault()), m_scoped(m_tool)
    {
        m_tool->SetToolPath(kStandInTool);
        m_tool->SetMountPointBase(m_folder.File("Volumes/updatemanager"));
        fs::create_directories(m_folder.Path() / "Volumes");
    }

    // A "disk image" for the stand-in tool: a tar archive of the given files.
    std::string MakeImage(const std::string& name, const std::vector<std::string>& files)
    {
        const fs::path content = m_folder.Path() / ("content-" + std::to_string(++m_images));
        fs::create_directories(content);
        for (const std::string& file : files)
            m_folder.Write(fs::relative(content / file, m_folder.Path()).string(), "payload of " + file);
        const std::string image = m_folder.File(name);
        EXPECT_EQ(0, Platform::ProcessRunner::Run({"/bin/tar", "-cf", image, "-C", content.string(), "."}));
        return image;
    }

    // A tool that records each call and does what the script body says.
    void UseScriptedTool(const std::string& body)
    {
        const std::string script = m_folder.Write("tool.sh", "#!/bin/sh\necho \"$@\" >> \"$0.calls\"\n" + body + "\n");
        chmod(script.c_str(), 0755);
        m_tool->SetToolPath(script);
    }
    std::string ToolCalls() const { return ScopedTemporaryFolder::Read(m_tool->GetToolPath() + ".calls"); }

    std::string MountPoint() const { return m_tool->GetMountPointBase(); }

    ScopedTemporaryFolder m_folder;
    std::shared_ptr<Platform::DiskImageTool> m_tool;
    Platform::Seam<Platform::DiskImageTool>::Scoped m_scoped;
    int m_images = 0;
};

TEST_F(DiskImageTest, UniquePathCountsUpFromTheBase)
{
    const std::string base = MountPoint();
    EXPECT_EQ(base, UniquePath(base));
    fs::create_directories(base);
    fs::create_directories(base + "-1");
    EXPECT_EQ(base + "-2", UniquePath(base));
    fs::create_symlink(m_folder.File("nowhere"), base + "-2");
    EXPECT_EQ(base + "-3", UniquePath(base)) << "a dangling link still occupies the name";
    m_folder.Write("Volumes/updatemanager-3", "a file");
    fs::create_directories(base + "-1-1");
    EXPECT_EQ(base + "-4", UniquePath(base)) << "candidates are formed from the base";
}

TEST_F(DiskImageTest, MountsAndUnmountsThroughTheTool)
{
    const std::string image = MakeImage("Product 2.1.dmg", {"Product.pkg", "ReadMe.txt"});
    const std::string mountPoint = UniquePath(MountPoint());
    LogCapture log({"install"});

    ASSERT_TRUE(MountDiskImage(image, mountPoint));
    EXPECT_EQ("payload of Product.pkg", ScopedTemporaryFolder::Read(mountPoint + "/Product.pkg"));
    UnmountDiskImage(mountPoint);
    EXPECT_FALSE(fs::exists(mountPoint));

    EXPECT_EQ((std::vector<std::string>{
                  "Mounting installer.",
                  kStandInTool + " attach " + image + " -mountpoint " + mountPoint,
                  "Returned 0",
                  mountPoint + " has been succesfully mounted.",
                  mountPoint + " unmounted succesfully",
              }),
        log.Messages("install"));
}

TEST_F(DiskImageTest, AnImagePathWithBlanksAndQuotesIsAttachedAsOneArgument)
{
    const std::string image = MakeImage("it's a \"quoted\" $(image) ; name.dmg", {"Inside.pkg"});
    const std::string mountPoint = UniquePath(MountPoint());
    ASSERT_TRUE(MountDiskImage(image, mountPoint));
    EXPECT_TRUE(fs::is_regular_file(mountPoint + "/Inside.pkg"));
    UnmountDiskImage(mountPoint);
}

TEST_F(DiskImageTest, RefusedMountsRunNoTool)
{
    UseScriptedTool("exit 0");
    const std::string mountPoint = MountPoint();
    fs::create_directories(mountPoint);
    fs::create_directories(m_folder.Path() / "folder.dmg");
    const std::string image = m_folder.Write("image.dmg", "image");
    LogCapture log({"install"});

    EXPECT_FALSE(MountDiskImage(image, mountPoint));
    EXPECT_FALSE(MountDiskImage(m_folder.File("folder.dmg"), mountPoint + "-1"));
    EXPECT_FALSE(MountDiskImage(m_folder.File("missing.dmg"), mountPoint + "-1"));

    EXPECT_EQ("", ToolCalls());
    EXPECT_EQ((std::vector<std::string>{
                  "The target directory " + mountPoint + " already exists ",
                  m_folder.File("folder.dmg") + " is not a valid file and cannot be mounted",
                  m_folder.File("missing.dmg") + " is not a valid file and cannot be mounted",
              }),
        log.Messages("install", kError));
}

TEST_F(DiskImageTest, TheToolsStatusAndTheMountPointBothDecide)
{
    const std::string image = m_folder.Write("image.dmg", "image");
    const struct {
        const char* script;
        const char* returned;
    } cases[] = {
        {"exit 0", "0"},                            // succeeded, but left no mount point
        {"mkdir -p \"$4\"; exit 3", "768"},         // made the folder, but failed
        {"exit 1", "256"},
    };
    for (const auto& entry : cases) {
        UseScriptedTool(entry.script);
        const std::string mountPoint = UniquePath(MountPoint());
        LogCapture log({"install"});
        EXPECT_FALSE(MountDiskImage(image, mountPoint)) << entry.script;
        EXPECT_EQ(std::vector<std::string>{"Failed to mount " + mountPoint + " (returned " + entry.returned + ")"},
            log.Messages("install", kError))
            << entry.script;
    }
    m_tool->SetToolPath(m_folder.File("no-such-tool"));
    LogCapture log({"install"});
    EXPECT_FALSE(MountDiskImage(image, UniquePath(MountPoint())));
    EXPECT_TRUE(log.Contains("(returned 32512)")) << "a tool that cannot be started fails like system() reports it";
}

TEST_F(DiskImageTest, UnmountFailuresAreOnlyLogged)
{
    UseScriptedTool("exit 2");
    const std::string mountPoint = MountPoint();
    {
        LogCapture log({"install"});
        UnmountDiskImage(mountPoint);
        EXPECT_EQ(std::vector<std::string>{"Cannot unmount " + mountPoint + " because the directory does not exist"},
            log.Messages("install"));
        EXPECT_EQ("", ToolCalls());
    }
    fs::create_directories(mountPoint);
    {
        LogCapture log({"install"});
        UnmountDiskImage(mountPoint);
        EXPECT_EQ(std::vector<std::string>{"Could not unmount " + mountPoint + " (returned 512)"}, log.Messages("install"));
        EXPECT_EQ("detach -force " + mountPoint + "\n", ToolCalls());
    }
    UseScriptedTool("exit 0");
    {
        LogCapture log({"install"});
        UnmountDiskImage(mountPoint);
        EXPECT_EQ(std::vector<std::string>{"Could not unmount " + mountPoint + " (returned 0)"}, log.Messages("install"))
            << "the mount point is still there";
    }
}

TEST_F(DiskImageTest, TheStandInToolDetachesOnlyWhatItAttached)
{
    const std::string mountPoint = MountPoint();
    fs::create_directories(mountPoint);
    m_folder.Write("Volumes/updatemanager/keep.txt", "not ours");
    UnmountDiskImage(mountPoint);
    EXPECT_TRUE(fs::exists(mountPoint + "/keep.txt"));

    const fs::path content = m_folder.Path() / "zipped";
    fs::create_directories(content);
    m_folder.Write("zipped/Zipped.pkg", "package");
    ASSERT_EQ(0, Platform::ProcessRunner::Run({"/bin/sh", "-c", "cd \"$0\" && zip -q -r \"$1\" .", content.string(), m_folder.File("zipped.dmg")}));
    ASSERT_TRUE(MountDiskImage(m_folder.File("zipped.dmg"), mountPoint + "-2")) << "a ZIP archive serves as an image too";
    EXPECT_TRUE(fs::is_regular_file(mountPoint + "-2/Zipped.pkg"));
    UnmountDiskImage(mountPoint + "-2");
    EXPECT_FALSE(fs::exists(mountPoint + "-2"));

    const std::string notAnImage = m_folder.Write("text.dmg", "just text");
    EXPECT_FALSE(MountDiskImage(notAnImage, mountPoint + "-1"));
    EXPECT_FALSE(fs::exists(mountPoint + "-1")) << "a failed attach leaves no folder behind";
}

} // namespace
