/*
 * Unit tests of Installer on its own, without the install thread. They check what a default or
 * initialised Installer reports, and how RefreshStatus derives a status from the local and latest
 * versions, the installer file and its JSON confirm file (size, checksum, extension). They also
 * cover what WriteConfirmFile writes, and how Run handles missing files, ZIP archives, file-system
 * errors, disk images and package files. A fixture swaps in a disk-image tool that unpacks ZIP
 * archives as images and a document opener that records what it opens, restoring the previous
 * instances afterwards.
 */
#include "updatemanager/src/Installer.h"

#include "basictools/logger/CLog.h"

#include "platform/DiskImageTool.h"
#include "platform/DocumentOpener.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedTemporaryFolder.h"
#include "tests/support/ZipArchive.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace fs = boost::filesystem;
using namespace Velmora::UpdateManager;
using Velmora::Test::LogCapture;
using Velmora::Test::ScopedTemporaryFolder;
using Velmora::Test::WriteZip;
using Velmora::Test::WriteZipOfNames;

namespace {

// Builds an initialised Installer for key P1 with local and latest versions both 0.0; most callers
// then set the status or call RefreshStatus, which replace the one passed here.
Installer MakeInstaller(const std::string& installerPath, ProductStatus status = ProductStatus::UpdateNeeded)
{
    Installer installer;
    installer.Initialise(ProductKey("P1", "soft"), "https://example.test/P1.dmg", installerPath, "/uninstall.sh", status,
        "0.0", "0.0");
    return installer;
}

// False when the text is shorter than the prefix, since compare then sees fewer characters.
bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Exact match against the messages logged in the category at the level.
bool Logged(const LogCapture& log, const std::string& category, int level, const std::string& message)
{
    const auto messages = log.Messages(category, level);
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

// For messages that end with variable text, such as an error description in parentheses.
bool LoggedStartingWith(const LogCapture& log, const std::string& category, int level, const std::string& prefix)
{
    for (const std::string& message : log.Messages(category, level)) {
        if (StartsWith(message, prefix))
            return true;
    }
    return false;
}

// A Unix socket file: it exists, but no stream can open it.
class SocketFile {
public:
    // bind creates the socket's file at the path, and no listen or connect follows. The path is
    // cut to fit sun_path, and the zeroed address keeps it terminated.
    explicit SocketFile(const std::string& path) : m_fd(::socket(AF_UNIX, SOCK_STREAM, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(0, ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address)) << path;
    }
    // Closing does not unlink the file; RefreshStatus is expected to remove it.
    ~SocketFile() { ::close(m_fd); }

private:
    int m_fd;
};

TEST(Installer, DefaultInstallerIsUninitialisedAndInError)
{
    // Never initialised: the confirm path is just the suffix appended to its empty installer path.
    Installer installer;
    EXPECT_FALSE(installer.IsInitialised());
    EXPECT_EQ(ProductStatus::Error, installer.GetStatus());
    EXPECT_EQ(-1.0, installer.GetProgress());
    EXPECT_EQ(0, installer.GetDownloadedSize());
    EXPECT_FALSE(installer.IsSilent());
    EXPECT_TRUE(installer.GetInstallerFilePath().empty());
    EXPECT_EQ(".confirm", installer.GetConfirmFilePath());

    // 0x100 has a zero lowest byte, so it reads as not silent; 0x101 has 1 there.
    installer.SetSilent(0x100);
    EXPECT_FALSE(installer.IsSilent()) << "only the lowest byte of the flag counts";
    installer.SetSilent(0x101);
    EXPECT_TRUE(installer.IsSilent());
}

TEST(Installer, InitialiseStoresEverythingAndComputesTheStatus)
{
    ScopedTemporaryFolder folder;
    const std::string path = folder.Write("P1.dmg", "partial");
    // The 7-byte file without a confirm file, with latest 2.0 above local 1.0, leads Initialise to
    // DownloadPaused with 7 bytes downloaded.
    const Installer installer(ProductKey("P1", "soft"), "https://example.test/P1.dmg", path, "/u.sh",
        ProductStatus::Unknown, "1.0", "2.0");

    EXPECT_TRUE(installer.IsInitialised());
    EXPECT_EQ(ProductKey("P1", "soft"), installer.GetKey());
    EXPECT_EQ("https://example.test/P1.dmg", installer.GetUrl());
    EXPECT_EQ(path, installer.GetInstallerFilePath());
    EXPECT_EQ(path + ".confirm", installer.GetConfirmFilePath());
    EXPECT_EQ("/u.sh", installer.GetUninstallerPath());
    EXPECT_EQ(ProductStatus::DownloadPaused, installer.GetStatus());
    EXPECT_EQ(7, installer.GetDownloadedSize());

    const Installer copy(installer);
    EXPECT_EQ(ProductStatus::DownloadPaused, copy.GetStatus());
    EXPECT_EQ(path, copy.GetInstallerFilePath());
}

// The installer file and its confirm file as a case puts them on disk.
struct RefreshCase {
    const char* label;
    std::string local;
    std::string latest;
    ProductStatus before;
    // Absent writes no installer file; an empty string writes an empty one.
    std::optional<std::string> installer;
    std::optional<std::string> confirm; // "MATCH": a confirm file with the installer's size
    ProductStatus expected;
    std::int64_t downloaded;
    // Checked only in cases that wrote a confirm file.
    bool confirmKept;
};

TEST(Installer, RefreshStatusFollowsVersionsAndFiles)
{
    // Ten bytes, so a matching confirm file records size 10.
    const std::string paused = "0123456789";
    // Without a usable latest version the status is Unknown, nothing counts as downloaded and the
    // confirm file stays. A confirm file whose size is wrong (9 against 10 bytes), missing, not a
    // number or not JSON is removed, and the file counts as a paused download of 10 bytes.
    // Interrupted and running downloads keep their status.
    const std::vector<RefreshCase> cases = {
        {"no latest version", "1.0", "", ProductStatus::UpdateNeeded, paused, "MATCH", ProductStatus::Unknown, 0, true},
        {"latest does not convert", "1.0", "2.x", ProductStatus::UpdateNeeded, paused, "MATCH",
            ProductStatus::Unknown, 0, true},
        {"same version", "1.2.0", "1.2.0", ProductStatus::UpdateNeeded, paused, {}, ProductStatus::UpToDate, 0, true},
        {"newer local version", "2.0", "1.9.9", ProductStatus::UpdateNeeded, {}, {}, ProductStatus::UpToDate, 0, true},
        {"not installed, nothing on disk", "not_installed", "1.0", ProductStatus::Unknown, {}, {},
            ProductStatus::UpdateNeeded, 0, true},
        {"confirmed installer", "1.0", "2.0", ProductStatus::Unknown, paused, "MATCH",
            ProductStatus::InstallerAvailable, 0, true},
        {"confirm file of another size", "1.0", "2.0", ProductStatus::Unknown, paused,
            R"({"size": "9", "checksum": "", "extension": ".dmg"})", ProductStatus::DownloadPaused, 10, false},
        {"size not a number", "1.0", "2.0", ProductStatus::Unknown, paused, R"({"size": "10 bytes"})",
            ProductStatus::DownloadPaused, 10, false},
        {"size missing", "1.0", "2.0", ProductStatus::Unknown, paused, R"({"checksum": "x"})",
            ProductStatus::DownloadPaused, 10, false},
        {"confirm file not JSON", "1.0", "2.0", ProductStatus::Unknown, paused, "size=10",
            ProductStatus::DownloadPaused, 10, false},
        {"empty installer never counts as complete", "1.0", "2.0", ProductStatus::Unknown, std::string(),
            R"({"size": "0"})", ProductStatus::DownloadPaused, 0, false},
        {"partial download", "1.0", "2.0", ProductStatus::Unknown, paused, {}, ProductStatus::DownloadPaused, 10, true},
        {"interrupted download stays interrupted", "1.0", "2.0", ProductStatus::DownloadInterrupted, paused, {},
            ProductStatus::DownloadInterrupted, 10, true},
        {"running download is left alone", "1.0", "", ProductStatus::DownloadInProgress, paused, {},
            ProductStatus::DownloadInProgress, 0, true},
    };
    for (const RefreshCase& test : cases) {
        SCOPED_TRACE(test.label);
        ScopedTemporaryFolder folder;
        const std::string path = folder.File("Product.dmg");
        if (test.installer)
            folder.Write("Product.dmg", *test.installer);
        if (test.confirm) {
            // The size recorded for MATCH is the installer's own length, or 0 when there is none.
            const std::string size = std::to_string(test.installer ? test.installer->size() : 0);
            folder.Write("Product.dmg.confirm",
                *test.confirm == "MATCH" ? R"({"size": ")" + size + R"(", "checksum": "", "extension": ".dmg"})"
                                         : *test.confirm);
        }
        Installer installer = MakeInstaller(path);
        installer.SetStatus(test.before);

        installer.RefreshStatus(test.local, test.latest);

        // Compared by name so a failure prints readable statuses.
        EXPECT_EQ(ProductStatusName(test.expected), ProductStatusName(installer.GetStatus()));
        EXPECT_EQ(test.downloaded, installer.GetDownloadedSize());
        if (test.confirm)
            EXPECT_EQ(test.confirmKept, fs::exists(path + ".confirm"));
    }
}

TEST(Installer, EqualVersionsNeedNoFileTest)
{
    LogCapture log({"update_manager"});
    // Testing this path would raise a file-system error (and log it).
    Installer installer = MakeInstaller("/tmp/" + std::string(300, 'x') + "/P.dmg");
    // Equal versions settle the status without touching the file, so nothing is logged.
    installer.RefreshStatus("1.2.0", "1.2.0");
    EXPECT_EQ(ProductStatus::UpToDate, installer.GetStatus());
    EXPECT_TRUE(log.Entries().empty());

    installer.RefreshStatus("1.0", "1.2.0");
    EXPECT_EQ(ProductStatus::UpdateNeeded, installer.GetStatus()) << "a failed existence test counts as missing";
    EXPECT_TRUE(LoggedStartingWith(log, "update_manager", Velmora::kWarning, "Failed to check file existence. ("));
}

TEST(Installer, RefreshStatusLogsUnreadableConfirmFiles)
{
    ScopedTemporaryFolder folder;
    LogCapture log({"update_manager"});
    const std::string path = folder.Write("P.dmg", "12345");
    const std::string confirm = path + ".confirm";

    {
        // A socket in place of the confirm file exists but cannot be read as a stream. The read is
        // logged as an error, the file is removed, and the 5-byte installer counts as a paused
        // download.
        SocketFile socket(confirm);
        Installer installer = MakeInstaller(path);
        installer.RefreshStatus("1.0", "2.0");
        EXPECT_TRUE(Logged(log, "update_manager", Velmora::kError, "Error reading confirm file " + confirm));
        EXPECT_EQ(ProductStatus::DownloadPaused, installer.GetStatus());
        EXPECT_FALSE(fs::exists(confirm));
    }

    log.Clear();
    // A folder in place of the confirm file: it reads as broken JSON and cannot be removed.
    fs::create_directories(confirm + "/keep");
    Installer installer = MakeInstaller(path);
    installer.RefreshStatus("1.0", "2.0");
    // Both messages end in error text, hence the prefix matches.
    EXPECT_TRUE(LoggedStartingWith(log, "update_manager", Velmora::kError, "Error reading confirm file " + confirm + "("));
    EXPECT_TRUE(LoggedStartingWith(log, "update_manager", Velmora::kError, "Failed to remove " + confirm + "("));
    EXPECT_EQ(ProductStatus::DownloadPaused, installer.GetStatus());
    EXPECT_EQ(5, installer.GetDownloadedSize());
}

TEST(Installer, WriteConfirmFileRecordsSizeChecksumAndType)
{
    ScopedTemporaryFolder folder;
    const std::string path = folder.Write("Setup.dmg", "hello");
    Installer installer = MakeInstaller(path);

    // With empty arguments the installer fills in a checksum of its own and takes the extension
    // from the file name, .dmg; given values are written unchanged. The size is the 5 bytes of
    // hello.
    installer.WriteConfirmFile("", "");
    // Written with four-space indents, every value as a string.
    EXPECT_EQ("{\n"
              "    \"size\": \"5\",\n"
              "    \"checksum\": \"5d41402abc4b2a76b9719d911017c592\",\n"
              "    \"extension\": \".dmg\"\n"
              "}\n",
        ScopedTemporaryFolder::Read(path + ".confirm"));

    installer.WriteConfirmFile("abc", ".zip");
    EXPECT_EQ("{\n"
              "    \"size\": \"5\",\n"
              "    \"checksum\": \"abc\",\n"
              "    \"extension\": \".zip\"\n"
              "}\n",
        ScopedTemporaryFolder::Read(path + ".confirm"));

    // The recorded size matches the 5-byte file, so the installer counts as available even though
    // the recorded extension is .zip.
    installer.RefreshStatus("1.0", "2.0");
    EXPECT_EQ(ProductStatus::InstallerAvailable, installer.GetStatus());

    // The folder does not exist, so the confirm file cannot be created and the JSON writer throws.
    Installer nowhere = MakeInstaller(folder.File("missing/Setup.dmg"));
    EXPECT_THROW(nowhere.WriteConfirmFile("abc", ".dmg"), boost::property_tree::json_parser_error);
}

TEST(Installer, ConfirmFileOfAThreeGigabyteInstallerIsAccepted)
{
    ScopedTemporaryFolder folder;
    const std::string path = folder.File("Big.dmg");
    {
        std::ofstream create(path);
    }
    fs::resize_file(path, 3000000000ull); // sparse: no disk space is used
    Installer installer = MakeInstaller(path);

    installer.WriteConfirmFile("0123456789abcdef0123456789abcdef", "");
    // 3000000000 exceeds 2147483647, the most a signed 32-bit int holds, so the size must be kept
    // in 64 bits through writing and reading back.
    EXPECT_NE(std::string::npos, ScopedTemporaryFolder::Read(path + ".confirm").find("\"size\": \"3000000000\""));

    installer.RefreshStatus("1.0", "2.0");
    EXPECT_EQ(ProductStatus::InstallerAvailable, installer.GetStatus());

    // One byte more no longer matches the recorded size: the confirm file is removed and the
    // download counts as paused at 3000000001 bytes.
    fs::resize_file(path, 3000000001ull);
    installer.RefreshStatus("1.0", "2.0");
    EXPECT_EQ(ProductStatus::DownloadPaused, installer.GetStatus());
    EXPECT_EQ(3000000001ll, installer.GetDownloadedSize());
    EXPECT_FALSE(fs::exists(path + ".confirm"));
}

TEST(Installer, RunWithoutInstallerFileAsksForANewDownload)
{
    ScopedTemporaryFolder folder;
    LogCapture log({"install"});
    Installer installer = MakeInstaller(folder.File("Gone.dmg"), ProductStatus::InstallInProgress);
    installer.SetStatus(ProductStatus::InstallInProgress);
    installer.SetArguments("--quiet");

    // Run logs the command with its arguments, finds no file, and asks for a new download by
    // setting UpdateNeeded.
    installer.Run();

    EXPECT_EQ(ProductStatus::UpdateNeeded, installer.GetStatus());
    EXPECT_EQ(-1.0, installer.GetProgress());
    EXPECT_TRUE(Logged(log, "install", Velmora::kInfo, "Run " + folder.File("Gone.dmg") + " --quiet"));
    EXPECT_TRUE(Logged(log, "install", Velmora::kError, folder.File("Gone.dmg") + " does not exist"));
}

TEST(Installer, RunExtractsArchives)
{
    ScopedTemporaryFolder folder;
    struct ArchiveCase {
        const char* label;
        std::string fileName;
        std::optional<std::string> confirmedType;
        std::string destination;
        std::string expectedFile;
    };
    // Without a destination the archive extracts beside itself, and with one into it. A file named
    // download has no extension, so its type comes from the confirm file.
    const std::vector<ArchiveCase> cases = {
        {"beside the archive", "Product.zip", {}, "", folder.File("Product.app/Info.plist")},
        {"into the destination", "Product.zip", {}, folder.File("Applications"),
            folder.File("Applications/Product.app/Info.plist")},
        {"type from the confirm file", "download", ".zip", "", folder.File("Product.app/Info.plist")},
    };
    for (const ArchiveCase& test : cases) {
        SCOPED_TRACE(test.label);
        const std::string path = folder.File(test.fileName);
        WriteZip(path, {{"Product.app/Info.plist", "plist"}});
        Installer installer = MakeInstaller(path);
        if (test.confirmedType)
            installer.WriteConfirmFile("", *test.confirmedType);
        installer.SetDestination(test.destination);
        installer.SetStatus(ProductStatus::InstallInProgress);

        installer.Run();

        EXPECT_EQ(ProductStatus::InstallComplete, installer.GetStatus());
        EXPECT_EQ("plist", ScopedTemporaryFolder::Read(test.expectedFile));
        // Removes what a case extracted beside the archive, so a later case cannot pass on an
        // earlier one's files.
        fs::remove_all(folder.File("Product.app"));
    }

    // Starts with the ZIP signature but holds no valid archive, so Run ends in Error.
    const std::string damaged = folder.Write("Damaged.zip", "PK\x03\x04 not really an archive");
    Installer installer = MakeInstaller(damaged);
    installer.SetStatus(ProductStatus::InstallInProgress);
    installer.Run();
    EXPECT_EQ(ProductStatus::Error, installer.GetStatus());
}

TEST(Installer, FileSystemErrorDuringRunFailsTheInstall)
{
    ScopedTemporaryFolder folder;
    LogCapture log({"install"});
    // A link to itself: every test of its existence raises an error.
    const std::string path = folder.File("Loop.dmg");
    // Resolving the link loops, so the file-system call inside Run fails; Run logs the failure and
    // ends in Error instead of letting it escape the test.
    fs::create_symlink(path, path);
    Installer installer = MakeInstaller(path);
    installer.SetStatus(ProductStatus::InstallInProgress);

    installer.Run();

    EXPECT_TRUE(LoggedStartingWith(log, "install", Velmora::kError, "Failed to run installer: "));
    EXPECT_EQ(ProductStatus::Error, installer.GetStatus());
}

// Stands in for the application that opens a file for the user; records what it was given and
// what the folder around it held at that moment (a mounted image is gone afterwards).
class RecordingOpener final : public Velmora::Platform::DocumentOpener {
public:
    RecordingOpener() : DocumentOpener("recording-opener") {}
    // Lists the folder at the moment of opening, since a mounted image's folder is gone after Run;
    // returns 0 for every path.
    int Open(const std::string& path) override
    {
        opened.push_back(path);
        listing.clear();
        for (fs::directory_iterator it(fs::path(path).parent_path()), end; it != end; ++it)
            listing.push_back(it->path().string());
        return 0;
    }
    std::vector<std::string> opened;
    std::vector<std::string> listing;
};

// Disk images through the stand-in disk-image tool (an image is a ZIP archive it unpacks into
// the mount point), mount points in the test's folder, and files opened by RecordingOpener.
class InstallerDiskImageTest : public ::testing::Test {
protected:
    // Installs the test's disk-image tool and the recording opener, keeping the instances they
    // replace so TearDown can put them back.
    void SetUp() override
    {
        auto tool = Velmora::Platform::DiskImageTool::CreateDefault();
        tool->SetToolPath(std::string(TEST_SOURCE_DIR) + "/scripts/standins/hdiutil");
        // Parent of the mount base, created before the tool is used.
        fs::create_directories(m_folder.Path() / "Volumes");
        tool->SetMountPointBase(MountBase());
        m_previousTool = Velmora::Platform::DiskImageTool::SetInstance(tool);
        m_previousOpener = Velmora::Platform::DocumentOpener::SetInstance(m_opener);
    }

    void TearDown() override
    {
        Velmora::Platform::DiskImageTool::SetInstance(m_previousTool);
        Velmora::Platform::DocumentOpener::SetInstance(m_previousOpener);
    }

    std::string MountBase() const { return m_folder.File("Volumes/updatemanager"); }

    std::string MakeImage(const std::string& name, const std::vector<std::string>& files) const
    {
        return WriteZipOfNames(m_folder.File(name), files);
    }

    static Installer Job(const std::string& path, int silent)
    {
        Installer installer = MakeInstaller(path);
        installer.SetSilent(silent);
        installer.SetStatus(ProductStatus::InstallInProgress);
        return installer;
    }

    ScopedTemporaryFolder m_folder;
    std::shared_ptr<RecordingOpener> m_opener = std::make_shared<RecordingOpener>();
    std::shared_ptr<Velmora::Platform::DiskImageTool> m_previousTool;
    std::shared_ptr<Velmora::Platform::DocumentOpener> m_previousOpener;
};

TEST_F(InstallerDiskImageTest, ImageNamedByItsConfirmFileIsMountedAndItsFirstPackageOpened)
{
    LogCapture log({"install"});
    // Named download, so only the confirm file marks this as a disk image. Second.pkg is listed
    // before First.pkg, so the test does not assume alphabetical order.
    const std::string image = MakeImage("download", {"Second.pkg", "First.pkg", "Readme.txt"});
    Installer installer = Job(image, 0);
    installer.WriteConfirmFile("", ".dmg");

    installer.Run();

    EXPECT_EQ(ProductStatus::InstallComplete, installer.GetStatus());
    ASSERT_EQ(1u, m_opener->opened.size());
    std::string firstPackage;
    // The expected package is the first .pkg in the order the mount point's directory listed when
    // the opener ran.
    for (const std::string& entry : m_opener->listing) {
        if (fs::path(entry).extension() == ".pkg") {
            firstPackage = entry;
            break;
        }
    }
    EXPECT_EQ(firstPackage, m_opener->opened[0]);
    // The package was opened inside the mount point.
    EXPECT_EQ(MountBase(), fs::path(firstPackage).parent_path().string());
    EXPECT_FALSE(fs::exists(MountBase())) << "the image is detached afterwards";
    EXPECT_TRUE(Logged(log, "install", Velmora::kInfo, "Open installer " + firstPackage));
}

TEST_F(InstallerDiskImageTest, ImageWithoutPackageFailsAndIsDetached)
{
    LogCapture log({"install"});
    fs::create_directories(MountBase()); // taken: the next free mount point is used
    // Folder.pkg is a folder, so the image holds no package file.
    const std::string image = MakeImage("Product.dmg", {"Readme.txt", "Folder.pkg/inside.txt"});
    Installer installer = Job(image, 1);

    installer.Run();

    EXPECT_EQ(ProductStatus::Error, installer.GetStatus());
    EXPECT_TRUE(m_opener->opened.empty());
    EXPECT_TRUE(Logged(log, "install", Velmora::kError, "Error during install of " + image));
    // The base was taken, so the image was mounted at the base with -1 appended.
    EXPECT_TRUE(Logged(log, "install", Velmora::kDebug, MountBase() + "-1 has been succesfully mounted."));
    // Only the -1 mount point is detached; the base the test made stays.
    EXPECT_FALSE(fs::exists(MountBase() + "-1"));
    EXPECT_TRUE(fs::exists(MountBase()));
}

TEST_F(InstallerDiskImageTest, ImageThatCannotBeMountedIsOpenedForTheUser)
{
    LogCapture log({"install"});
    // Not a ZIP archive, so the tool cannot mount it; Run opens the file for the user and still
    // reports InstallComplete.
    const std::string image = m_folder.Write("Product.dmg", "not an image");
    Installer installer = Job(image, 0);

    installer.Run();

    EXPECT_EQ(ProductStatus::InstallComplete, installer.GetStatus());
    EXPECT_EQ(std::vector<std::string>{image}, m_opener->opened);
    EXPECT_TRUE(Logged(log, "install", Velmora::kInfo,
        MountBase() + " has not been mounted. Opening the dmg so that the user can install anyway."));
}

TEST_F(InstallerDiskImageTest, PackageFileIsOpenedDirectly)
{
    LogCapture log({"install"});
    // A .pkg file is opened as it is, with nothing mounted.
    const std::string package = m_folder.Write("Product.pkg", "package");
    Installer installer = Job(package, 0);

    installer.Run();

    EXPECT_EQ(ProductStatus::InstallComplete, installer.GetStatus());
    EXPECT_EQ(std::vector<std::string>{package}, m_opener->opened);
    EXPECT_FALSE(fs::exists(MountBase()));
}

} // namespace
