/*
 * Tests the downloader's static file helpers and its download states against a loopback server.
 * The cases cover fresh downloads, resuming from a partial file, pausing, lost connections,
 * refused requests, size and checksum checks, odd answers to resumed requests, destruction, and
 * restarting. The fixture serves a 300000-byte deterministic pattern. Download starts a task,
 * polls it to its end with WaitForEnd, then calls Stop(true). Expected Range headers show the
 * resume rule: a file larger than 32768 bytes resumes 32768 bytes before its end, and a smaller
 * one starts over.
 */
#include "updatemanager/src/BackgroundDownloader.h"

#include "basictools/logger/CLog.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/SameBytes.h"
#include "tests/support/ScopedTemporaryFolder.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace Velmora::UpdateManager {
namespace {

using Test::LogCapture;
using Test::LoopbackServer;
using Test::RouteBehaviour;
using Test::SameBytes;
using Test::ScopedTemporaryFolder;
using namespace std::chrono_literals;

// Gives a reference digest that does not depend on the downloader, as lowercase hex text as
// digestToHex writes it.
std::string PocoMd5(const std::string& bytes)
{
    Poco::MD5Engine engine;
    engine.update(bytes.data(), static_cast<unsigned>(bytes.size()));
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// Each byte depends on its position, so a range placed at the wrong offset differs from the
// original; byte 0 is 0 and byte 1 is 7919 & 0xff, which is 239.
std::string PatternBytes(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7919u + (i >> 13)) & 0xff);
    return bytes;
}

TEST(BackgroundDownloaderFiles, ChecksumIsLowercaseMd5OfTheBytes)
{
    ScopedTemporaryFolder folder;
    // An empty file still has a digest, unlike the unreadable paths checked in the next test.
    EXPECT_EQ(BackgroundDownloader::ComputeFileChecksum(folder.Write("empty", "")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(BackgroundDownloader::ComputeFileChecksum(folder.Write("abc", "abc")), "900150983cd24fb0d6963f7d28e17f72");

    // Larger than one read, and not a multiple of any block size.
    const std::string bytes = PatternBytes((3u << 20) + 12345);
    // The input is 3145728 + 12345 = 3158073 bytes.
    EXPECT_EQ(BackgroundDownloader::ComputeFileChecksum(folder.Write("big", bytes)), PocoMd5(bytes));
}

TEST(BackgroundDownloaderFiles, ChecksumOfWhatCannotBeReadIsEmpty)
{
    ScopedTemporaryFolder folder;
    EXPECT_EQ(BackgroundDownloader::ComputeFileChecksum(folder.File("missing")), "");
    // A folder exists but cannot be read as a file: no digest of partial (here: no) content.
    EXPECT_EQ(BackgroundDownloader::ComputeFileChecksum(folder.Path().string()), "");
}

TEST(BackgroundDownloaderFiles, FileSizeIsZeroForWhatIsNotARegularFile)
{
    ScopedTemporaryFolder folder;
    EXPECT_EQ(BackgroundDownloader::GetFileSize(folder.Write("five", "12345")), 5);
    EXPECT_EQ(BackgroundDownloader::GetFileSize(folder.Write("empty", "")), 0);
    EXPECT_EQ(BackgroundDownloader::GetFileSize(folder.File("missing")), 0);
    // A folder counts as 0 bytes, the same as a missing file.
    EXPECT_EQ(BackgroundDownloader::GetFileSize(folder.Path().string()), 0);
}


// Waits until the downloader leaves kNotStarted/kRunning (or the time runs out).
BackgroundDownloader::eDownloadState WaitForEnd(const BackgroundDownloader& downloader, std::chrono::seconds limit = 20s)
{
    // Polls every 2 ms; when the limit passes it returns whatever state remains, so a hang shows
    // up as kRunning in the failing expectation.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        const auto state = downloader.GetState();
        if (state != BackgroundDownloader::kRunning && state != BackgroundDownloader::kNotStarted)
            return state;
        std::this_thread::sleep_for(2ms);
    }
    return downloader.GetState();
}

class BackgroundDownloaderTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so m_folder has to come before m_destination,
    // which is built from it.
    const std::string m_resource = PatternBytes(300000);
    const std::string m_checksum = PocoMd5(m_resource);
    LoopbackServer m_server;
    ScopedTemporaryFolder m_folder;
    const std::string m_destination = m_folder.File("Installer.dmg");

    void SetUp() override { m_server.Serve("/files/Installer.dmg", m_resource); }

    BackgroundDownloader::Data MakeData(const std::string& checksum) const
    {
        BackgroundDownloader::Data data;
        data.url = m_server.Url("/files/Installer.dmg");
        data.destination = m_destination;
        data.checksum = checksum;
        data.expectedSize = static_cast<std::int64_t>(m_resource.size());
        return data;
    }

    // Runs one download to its end and returns the final state.
    BackgroundDownloader::eDownloadState Download(BackgroundDownloader& downloader, const std::string& checksum)
    {
        downloader.StartDownload(MakeData(checksum));
        const auto state = WaitForEnd(downloader);
        // Stop(true) follows every run, so the task has ended before the test reads the file or
        // starts again.
        downloader.Stop(true);
        return state;
    }

    std::string OnDisk() const { return ScopedTemporaryFolder::Read(m_destination); }
};

TEST_F(BackgroundDownloaderTest, FreshDownloadIsVerifiedAndFinished)
{
    LogCapture log({"download"});
    BackgroundDownloader downloader;
    EXPECT_EQ(downloader.GetState(), BackgroundDownloader::kNotStarted);
    EXPECT_EQ(Download(downloader, m_checksum), BackgroundDownloader::kFinished) << log.Text();
    EXPECT_TRUE(SameBytes(OnDisk(), m_resource));
    EXPECT_EQ(downloader.GetChecksum(), m_checksum);
    EXPECT_EQ(downloader.GetExtension(), ".dmg");
    EXPECT_DOUBLE_EQ(downloader.GetProgress(), 1.0);
    // A download with nothing on disk sends no Range header.
    EXPECT_FALSE(m_server.Requests().at(0).HasHeader("Range"));

    const auto messages = log.Messages("download");
    // The first three messages on the download channel are the start, the completion and the
    // checksum line, in that order.
    ASSERT_GE(messages.size(), 3u) << log.Text();
    EXPECT_EQ(messages[0], "HttpDownload Start " + m_server.Url("/files/Installer.dmg") + " -> " + m_destination +
            " (expected size: 300000, checksum: " + m_checksum);
    EXPECT_EQ(messages[1], "Download complete (" + m_destination + ")");
    EXPECT_EQ(messages[2], "Checksum : '" + m_checksum + "'. Expected: '" + m_checksum + "'");
}

TEST_F(BackgroundDownloaderTest, PartialFileResumesBeforeItsEndOrStartsOver)
{
    struct Case {
        std::size_t present;
        const char* range; // "" for none
    };
    // 100000 bytes resume at 100000 - 32768 = 67232, and 32769 bytes at 1; 32768 bytes or fewer
    // start over without a Range.
    const Case cases[] = {{100000, "bytes=67232-"}, {32769, "bytes=1-"}, {32768, ""}, {20000, ""}, {0, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.present);
        m_folder.Write("Installer.dmg", m_resource.substr(0, c.present));
        m_server.ClearRequests();
        BackgroundDownloader downloader;
        auto data = MakeData(m_checksum);
        // With 0 here, the size of the file on disk decides where the download resumes.
        data.bytesOnDisk = 0; // the file's own size wins
        downloader.StartDownload(data);
        EXPECT_EQ(WaitForEnd(downloader), BackgroundDownloader::kFinished);
        EXPECT_EQ(m_server.Requests().at(0).Header("Range"), c.range);
        EXPECT_TRUE(SameBytes(OnDisk(), m_resource));
    }
}

TEST_F(BackgroundDownloaderTest, StopPausesAfterTheCurrentChunkAndStartingAgainResumes)
{
    RouteBehaviour slow;
    slow.pieceSize = 2000;
    slow.pieceDelay = 5ms;
    m_server.SetBehaviour("/files/Installer.dmg", slow);
    BackgroundDownloader downloader;
    downloader.StartDownload(MakeData(m_checksum));
    // At 2000 bytes every 5 ms, this waits until about 60000 bytes have arrived.
    while (downloader.GetProgress() < 0.2)
        std::this_thread::sleep_for(1ms);

    const double before = downloader.GetProgress();
    EXPECT_TRUE(downloader.Stop(true));
    EXPECT_EQ(downloader.GetState(), BackgroundDownloader::kPaused);
    const double after = downloader.GetProgress();
    // After Stop(true) returns, progress has grown by at most 8192 bytes, because the stop waits
    // only for the chunk in progress.
    EXPECT_LE((after - before) * static_cast<double>(m_resource.size()), 8192.0);
    const std::string partial = OnDisk();
    // 60000 is 0.2 of 300000, the progress awaited above.
    EXPECT_GE(partial.size(), 60000u);
    EXPECT_LT(partial.size(), m_resource.size());
    EXPECT_TRUE(SameBytes(partial, m_resource.substr(0, partial.size())));

    m_server.SetBehaviour("/files/Installer.dmg", {});
    EXPECT_EQ(Download(downloader, m_checksum), BackgroundDownloader::kFinished);
    // The resumed request starts 32768 bytes before the end of the partial file.
    EXPECT_EQ(m_server.Requests().back().Header("Range"), "bytes=" + std::to_string(partial.size() - 32768) + "-");
    EXPECT_TRUE(SameBytes(OnDisk(), m_resource));
}

TEST_F(BackgroundDownloaderTest, StopWithoutWaitingEndsInPause)
{
    RouteBehaviour slow;
    slow.pieceSize = 1000;
    slow.pieceDelay = 10ms;
    m_server.SetBehaviour("/files/Installer.dmg", slow);
    BackgroundDownloader downloader;
    downloader.StartDownload(MakeData(m_checksum));
    while (downloader.GetProgress() == 0.0)
        std::this_thread::sleep_for(1ms);
    // Stop(false) returns at once, and the task still reaches kPaused on its own within the limit.
    downloader.Stop(false);
    EXPECT_EQ(WaitForEnd(downloader, 5s), BackgroundDownloader::kPaused);
}

TEST_F(BackgroundDownloaderTest, LostConnectionIsAnInterruptionThatTheNextStartResumes)
{
    // 10 << 20 is 10485760 bytes, and the connection drops after 1048576 of them.
    const std::string resource = PatternBytes(10 << 20);
    RouteBehaviour dropping;
    dropping.dropAfterBytes = 1 << 20;
    m_server.Serve("/files/Installer.dmg", resource, "application/octet-stream", dropping);
    BackgroundDownloader downloader;
    auto data = MakeData(PocoMd5(resource));
    data.expectedSize = static_cast<std::int64_t>(resource.size());
    downloader.StartDownload(data);
    EXPECT_EQ(WaitForEnd(downloader), BackgroundDownloader::kInterrupted);
    EXPECT_EQ(BackgroundDownloader::GetFileSize(m_destination), 1 << 20);
    // 1048576 / 10485760 is 0.1.
    EXPECT_NEAR(downloader.GetProgress(), 0.1, 0.001);

    m_server.SetBehaviour("/files/Installer.dmg", {});
    downloader.StartDownload(data);
    EXPECT_EQ(WaitForEnd(downloader), BackgroundDownloader::kFinished);
    // The resume offset is 1048576 - 32768 = 1015808.
    EXPECT_EQ(m_server.Requests().back().Header("Range"), "bytes=" + std::to_string((1 << 20) - 32768) + "-");
    EXPECT_TRUE(SameBytes(OnDisk(), resource));
}

TEST_F(BackgroundDownloaderTest, RefusedRequestFailsUnlessMuchIsOnDisk)
{
    RouteBehaviour missing;
    missing.status = 404;
    m_server.SetBehaviour("/files/Installer.dmg", missing);
    BackgroundDownloader downloader;
    // A 404 with nothing on disk is a failure.
    EXPECT_EQ(Download(downloader, m_checksum), BackgroundDownloader::kFailed);

    m_folder.Write("Installer.dmg", m_resource.substr(0, 100000));
    // With 100000 bytes on disk, the same 404 is only an interruption, and the file is kept
    // untouched.
    EXPECT_EQ(Download(downloader, m_checksum), BackgroundDownloader::kInterrupted);
    EXPECT_TRUE(SameBytes(OnDisk(), m_resource.substr(0, 100000)));

    // An unreachable server interrupts whatever is on disk.
    boost::filesystem::remove(m_destination);
    auto data = MakeData(m_checksum);
    // Nothing listens on port 1, so the connection is refused.
    data.url = "http://127.0.0.1:1/files/Installer.dmg";
    downloader.StartDownload(data);
    EXPECT_EQ(WaitForEnd(downloader), BackgroundDownloader::kInterrupted);
}

TEST_F(BackgroundDownloaderTest, VerificationChecksSizeAndChecksum)
{
    struct Case {
        const char* name;
        std::string checksum;
        BackgroundDownloader::eDownloadState expected;
        const char* logged;
    };
    std::string upper = m_checksum;
    // The upper-case copy fails below, so the checksum comparison is case-sensitive.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const Case cases[] = {
        {"matching", m_checksum, BackgroundDownloader::kFinished, "Checksum : '"},
        {"different", PocoMd5("other"), BackgroundDownloader::kFailed, "Bad checksum for "},
        {"capitals", upper, BackgroundDownloader::kFailed, "Bad checksum for "},
        {"none", "", BackgroundDownloader::kFinished, "No expected checksum for "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::filesystem::remove(m_destination);
        LogCapture log({"download"});
        BackgroundDownloader downloader;
        EXPECT_EQ(Download(downloader, c.checksum), c.expected);
        EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    }

    LogCapture log;
    BackgroundDownloader downloader;
    // A download with no checksum finishes, reports an empty checksum and logs exactly one
    // warning.
    EXPECT_EQ(Download(downloader, ""), BackgroundDownloader::kFinished);
    EXPECT_EQ(downloader.GetChecksum(), "");
    EXPECT_EQ(log.Messages("download", Velmora::kWarning),
        std::vector<std::string>{"No expected checksum for " + m_destination + ". Can't verify download."});
}

TEST_F(BackgroundDownloaderTest, FileLongerThanTheResourceFailsOnItsSize)
{
    // The first 300000 bytes are right, but the file goes on.
    m_folder.Write("Installer.dmg", m_resource + std::string(5000, 'x'));
    LogCapture log;
    BackgroundDownloader downloader;
    EXPECT_EQ(Download(downloader, ""), BackgroundDownloader::kFailed);
    EXPECT_TRUE(log.Contains("The size of " + m_destination + " is 305000 while 300000 is expected")) << log.Text();
}

TEST_F(BackgroundDownloaderTest, ServerWithoutLengthCannotBeSizeChecked)
{
    RouteBehaviour noLength;
    noLength.omitContentLength = true;
    m_server.SetBehaviour("/files/Installer.dmg", noLength);
    LogCapture log;
    BackgroundDownloader downloader;
    EXPECT_EQ(Download(downloader, ""), BackgroundDownloader::kFinished);
    // Without Content-Length, the log reports an expected size of -1 and no size check is made.
    EXPECT_TRUE(log.Contains("Invalid expected size for " + m_destination + " (-1)")) << log.Text();
    EXPECT_TRUE(SameBytes(OnDisk(), m_resource));

    boost::filesystem::remove(m_destination);
    // The checksum check still applies, so a wrong checksum fails.
    EXPECT_EQ(Download(downloader, PocoMd5("other")), BackgroundDownloader::kFailed);
}

TEST_F(BackgroundDownloaderTest, FtpIsNotDownloaded)
{
    LogCapture log;
    BackgroundDownloader downloader;
    auto data = MakeData(m_checksum);
    // The scheme is written in capitals, and it is still refused.
    data.url = "FTP://127.0.0.1/files/Installer.dmg";
    downloader.StartDownload(data);
    downloader.Stop(true);
    // A refused URL leaves the state untouched and sends no request, writes no file and logs
    // nothing.
    EXPECT_EQ(downloader.GetState(), BackgroundDownloader::kNotStarted);
    EXPECT_EQ(m_server.RequestCount(), 0u);
    EXPECT_FALSE(boost::filesystem::exists(m_destination));
    EXPECT_EQ(log.Text(), "");
}

TEST_F(BackgroundDownloaderTest, UnwritableDestinationFails)
{
    LogCapture log;
    BackgroundDownloader downloader;
    auto data = MakeData(m_checksum);
    // The parent folder does not exist, so the file cannot be created.
    data.destination = m_folder.File("missing/Installer.dmg");
    downloader.StartDownload(data);
    EXPECT_EQ(WaitForEnd(downloader), BackgroundDownloader::kFailed);
    EXPECT_TRUE(log.Contains("Error while downloading " + data.url + " to " + data.destination + " : ")) << log.Text();
}

// Whatever the server answers to a resumed request, the file ends up equal to the resource or
// the download does not finish.
TEST_F(BackgroundDownloaderTest, ResumedRequestNeverFinishesWithWrongBytes)
{
    // Same length as the resource, but every byte is taken from the next position, so the content
    // differs.
    const std::string changed = PatternBytes(300001).substr(1);
    struct Case {
        const char* name;
        RouteBehaviour behaviour;
        std::string served;
    };
    std::vector<Case> cases;
    cases.push_back({"partial answer", {}, m_resource});
    RouteBehaviour ignoreRange;
    ignoreRange.ignoreRange = true;
    cases.push_back({"whole answer", ignoreRange, m_resource});
    RouteBehaviour wrongPart;
    wrongPart.status = 206;
    wrongPart.statusBody = m_resource.substr(100000);
    // A 206 whose range does not match the requested one: each run below asks for bytes 67232
    // onward.
    wrongPart.headers = {{"Content-Range", "bytes 100000-299999/300000"}};
    cases.push_back({"another part", wrongPart, m_resource});
    RouteBehaviour unsatisfiable;
    unsatisfiable.status = 416;
    cases.push_back({"416", unsatisfiable, m_resource});
    cases.push_back({"changed resource", {}, changed});
    cases.push_back({"changed resource, whole answer", ignoreRange, changed});
    RouteBehaviour redirect;
    redirect.status = 302;
    // The redirect points to a route the server does not serve.
    redirect.headers = {{"Location", "/elsewhere"}};
    cases.push_back({"redirect", redirect, m_resource});
    RouteBehaviour dropped;
    dropped.dropAfterBytes = 40000;
    cases.push_back({"dropped", dropped, m_resource});
    RouteBehaviour droppedWhole = ignoreRange;
    droppedWhole.dropAfterBytes = 40000;
    cases.push_back({"changed resource, whole answer dropped", droppedWhole, changed});

    for (const Case& c : cases) {
        for (const bool withChecksum : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (withChecksum ? " with checksum" : " without checksum"));
            // Each run starts from the first 100000 bytes of the original resource, whatever this
            // case serves.
            m_folder.Write("Installer.dmg", m_resource.substr(0, 100000));
            m_server.Serve("/files/Installer.dmg", c.served, "application/octet-stream", c.behaviour);
            BackgroundDownloader downloader;
            const auto state = Download(downloader, withChecksum ? PocoMd5(c.served) : "");
            const std::string onDisk = OnDisk();
            // Without a checksum a redirect's own body passes for the resource: it is taken like
            // any accepted answer and nothing tells it apart.
            if (state == BackgroundDownloader::kFinished && (withChecksum || c.behaviour.status != 302))
                EXPECT_TRUE(onDisk == c.served) << "state " << state << ", " << onDisk.size() << " bytes";
            // Cases with no forced status and no dropped connection, where the answer fits the
            // file on disk or is whole, must finish.
            if (c.behaviour.status == 0 && c.behaviour.dropAfterBytes < 0 && (c.served == m_resource || c.behaviour.ignoreRange))
                EXPECT_EQ(state, BackgroundDownloader::kFinished);
            // A file that is not the resource is never left looking like a longer valid prefix.
            if (state == BackgroundDownloader::kInterrupted || state == BackgroundDownloader::kPaused)
                EXPECT_TRUE(onDisk == c.served.substr(0, onDisk.size())) << "state " << state << ", " << onDisk.size() << " bytes";
        }
    }
}

TEST_F(BackgroundDownloaderTest, DestroyingDuringADownloadReturnsPromptly)
{
    RouteBehaviour slow;
    slow.pieceSize = 1000;
    slow.pieceDelay = 20ms;
    m_server.SetBehaviour("/files/Installer.dmg", slow);
    for (int round = 0; round < 3; ++round) {
        auto downloader = std::make_unique<BackgroundDownloader>();
        downloader->StartDownload(MakeData(m_checksum));
        // Destruction comes after 0, 30 and 60 ms, at different points of the slow download.
        std::this_thread::sleep_for(std::chrono::milliseconds(30 * round));
        const auto before = std::chrono::steady_clock::now();
        downloader.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    }
}

TEST_F(BackgroundDownloaderTest, StartingAgainEndsThePreviousTaskFirst)
{
    RouteBehaviour slow;
    slow.pieceSize = 1000;
    slow.pieceDelay = 5ms;
    m_server.SetBehaviour("/files/Installer.dmg", slow);
    BackgroundDownloader downloader;
    downloader.StartDownload(MakeData(m_checksum));
    // After 50 ms the slow download is still running, so the second StartDownload has to end it
    // first.
    std::this_thread::sleep_for(50ms);
    m_server.SetBehaviour("/files/Installer.dmg", {});
    downloader.StartDownload(MakeData(m_checksum));
    EXPECT_EQ(WaitForEnd(downloader), BackgroundDownloader::kFinished);
    EXPECT_TRUE(SameBytes(OnDisk(), m_resource));
}

} // namespace
} // namespace Velmora::UpdateManager
