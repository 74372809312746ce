/*
 * Tests the one-time TLS setup done by SSLContextInitializer, together with the compile-time text
 * cipher and the trusted certificate list it relies on. Each TLS case runs inside EXPECT_EXIT so
 * that the per-process setup starts fresh. Inside that lambda, a Checks object gathers failures,
 * and its result reaches gtest as the exit status through std::_Exit. Loopback servers with
 * trusted or untrusted certificates, a log capture and scoped temporary folders stand in for the
 * network, logging and file system. Fetch drives an HttpTransfer to its end, and Entries counts
 * the files left behind.
 */
#include "updatemanager/src/SSLContextInitializer.h"

#include "basictools/logger/CLog.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/ScopedTemporaryFolder.h"
#include "updatemanager/src/BackgroundDownloader.h"
#include "updatemanager/src/HttpTransfer.h"
#include "updatemanager/src/TextCipher.h"

#include <Poco/Crypto/X509Certificate.h>
#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>
#include <Poco/Net/SSLManager.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

namespace Poco::Velmora {
namespace {

using ::Velmora::Test::LogCapture;
using ::Velmora::Test::LoopbackServer;
using ::Velmora::Test::ScopedTemporaryFolder;
using ::Velmora::UpdateManager::HttpTransfer;

// The setup happens once per process, so each case runs in a process of its own (a death test
// that re-executes this program) and reports through its exit status, after its objects are gone.
class Checks {
public:
    // Records a failure without stopping, so every later check in the case still runs and prints
    // its message to stderr; the case fails only through the exit status.
    void Expect(bool condition, const std::string& what)
    {
        if (!condition) {
            std::cerr << "check failed: " << what << std::endl;
            m_failed = true;
        }
    }
    // Yields 0 when every Expect held and 1 otherwise; std::_Exit skips static destructors and
    // atexit handlers, so the process exits with exactly this code.
    int Result() const { return m_failed ? 1 : 0; }

private:
    // Once set, a failure stays recorded; nothing clears it.
    bool m_failed = false;
};

// Starts a transfer with no extra headers and reads chunks while it stays accepted and has data;
// the status comes from GetStatus after the loop, so a refused connection reports its failure
// status with nothing read.
HttpTransfer::eTransferStatus Fetch(const std::string& url, std::string* body = nullptr)
{
    HttpTransfer transfer;
    std::ostringstream output;
    transfer.Start(url, {});
    while (transfer.IsAccepted() && transfer.HasMoreData())
        transfer.ReadChunk(output);
    // The body is written even on failure, so a caller reusing one string sees it replaced by the
    // empty output rather than keeping the previous body.
    if (body)
        *body = output.str();
    return transfer.GetStatus();
}

std::size_t Entries(const boost::filesystem::path& folder)
{
    // Counts only the direct entries of the folder, not its subfolders, by measuring from a
    // directory iterator to the default end iterator.
    return static_cast<std::size_t>(std::distance(boost::filesystem::directory_iterator(folder), {}));
}

class SSLContextInitializerTest : public ::testing::Test {
protected:
    // The threadsafe style re-executes the test binary for each death test instead of just
    // forking, so the child runs the case from a clean start.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST(TextCipher, IsTheStreamCipherWithItsCounterStartingAtZero)
{
    // Known answer computed independently of this code.
    constexpr auto hidden = EncipherLiteral("Plaintext", "Key");
    // The known ciphertext must have the plaintext's nine bytes, so the cipher adds no header or
    // padding.
    const unsigned char expected[] = {0x59, 0xcd, 0x2b, 0xf5, 0x57, 0x20, 0xce, 0x47, 0xd6};
    ASSERT_EQ(hidden.bytes.size(), sizeof expected);
    EXPECT_TRUE(std::equal(hidden.bytes.begin(), hidden.bytes.end(), expected));
    // Deciphering with the same key must restore the original text.
    EXPECT_EQ(DecipherText(hidden, "Key"), "Plaintext");

    constexpr char buildKey[] = "Dec 15 202604:32:31";
    // A key of 19 characters, longer than the 16-character text, must still round-trip.
    EXPECT_EQ(DecipherText(EncipherLiteral("Resources Folder", buildKey), buildKey), "Resources Folder");
    // Empty input must give empty output both ways.
    EXPECT_EQ(DecipherText(EncipherLiteral("", buildKey), buildKey), "");
}

TEST(TrustedCertificates, AreTheRepositoryListDecipheredOneCertificateEach)
{
    // TEST_SOURCE_DIR comes from the build, so the file is read from the source tree, not from the
    // working directory.
    std::ifstream file(std::string(TEST_SOURCE_DIR) + "/updatemanager/certificates/TrustedCertificates.pem");
    const std::string repository{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const auto& certificates = TrustedCertificates();
    ASSERT_FALSE(certificates.empty());
    // Starting each search after the previous match requires the deciphered certificates to appear
    // in the file's order without overlapping.
    std::size_t searchFrom = 0;
    for (const std::string& certificate : certificates) {
        EXPECT_EQ(certificate.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
        // 25 is the length of the END marker, so each certificate must end exactly there, with no
        // trailing newline.
        EXPECT_EQ(certificate.substr(certificate.size() - 25), "-----END CERTIFICATE-----");
        const auto found = repository.find(certificate, searchFrom);
        EXPECT_NE(found, std::string::npos);
        searchFrom = found + certificate.size();
        std::istringstream pem(certificate);
        // Each entry must also parse as an X.509 certificate, not merely look like PEM text.
        EXPECT_NO_THROW(Poco::Crypto::X509Certificate{pem});
    }
    EXPECT_EQ(certificates.size(), 5u);
    // The same address on a second call means the list is built once and then returned by
    // reference.
    EXPECT_EQ(&TrustedCertificates(), &certificates);
}

TEST_F(SSLContextInitializerTest, TrustedServerWorksAndOthersAreRejectedWithOneLine)
{
    EXPECT_EXIT(std::_Exit([] {
            Checks checks;
            ScopedTemporaryFolder temporary;
            ::setenv("TMPDIR", temporary.Path().c_str(), 1);
            LoopbackServer trusted(LoopbackServer::Security::kTrustedTls);
            trusted.Serve("/files/Installer.dmg", "signed bytes");
            LoopbackServer rogue(LoopbackServer::Security::kUntrustedTls);
            rogue.Serve("/files/Installer.dmg", "other bytes");
            LogCapture log({"init"});
            {
                // The setup lives in an inner scope, so its destructor runs before Result is read
                // and the lambda returns.
                SSLContextInitializer setup;
                // A successful setup logs two debug lines and one info line on the init channel,
                // and no error.
                checks.Expect(log.Messages("init", ::Velmora::kDebug).size() == 2, "two debug lines: " + log.Text());
                checks.Expect(log.Messages("init", ::Velmora::kInfo).size() == 1, "one info line");
                checks.Expect(log.Messages("init", ::Velmora::kError).empty(), "no error");
                checks.Expect(log.Contains("Resources Folder not yet defined"), "empty resources folder reported");
                checks.Expect(Entries(temporary.Path()) == 0, "no temporary certificate file remains");
                checks.Expect(!Poco::Net::SSLManager::instance().defaultClientContext().isNull(), "context installed");

                std::string body;
                checks.Expect(Fetch(trusted.Url("/files/Installer.dmg"), &body) == HttpTransfer::kComplete, "trusted");
                checks.Expect(body == "signed bytes", "trusted body");
                // The scheme in capitals is still a secure transfer.
                std::string upper = trusted.Url("/files/Installer.dmg");
                // Replaces the first five characters of the URL, "https", with capitals to check
                // that the scheme is compared without regard to case.
                upper.replace(0, 5, "HTTPS");
                checks.Expect(Fetch(upper) == HttpTransfer::kComplete, "HTTPS in capitals");

                // Clearing the log makes the following counts cover only the rogue fetch.
                log.Clear();
                // Fetch overwrites body with the empty output, so the next check really tests this
                // transfer.
                checks.Expect(Fetch(rogue.Url("/files/Installer.dmg"), &body) == HttpTransfer::kConnectionFailed, "rogue");
                checks.Expect(body.empty(), "nothing read from the rogue server");
                const auto rejections = log.Messages("tls", ::Velmora::kError);
                checks.Expect(rejections.size() == 1, "one rejection line: " + log.Text());
                // The emptiness check guards the [0] access; the line must name the issuer, the
                // address and a GMT time.
                checks.Expect(!rejections.empty() && rejections[0].find("Velmora Rogue Authority") != std::string::npos &&
                        rejections[0].find("127.0.0.1") != std::string::npos && rejections[0].find(" GMT") != std::string::npos,
                    "rejection names the certificate");
                checks.Expect(log.Messages("web", ::Velmora::kError).size() == 1 && log.Contains("Error connecting to " + rogue.Url("/files/Installer.dmg") + ": "),
                    "one connection error line");
                // The handshake fails before any HTTP request is sent.
                checks.Expect(rogue.RequestCount() == 0, "no request reached the rogue server");

                // A private-key passphrase request gets the empty passphrase.
                std::string passphrase = "typed";
                // Fires the passphrase event directly; the handler installed by the setup must
                // clear the string.
                Poco::Net::SSLManager::instance().PrivateKeyPassphraseRequired.notify(nullptr, passphrase);
                checks.Expect(passphrase.empty(), "empty passphrase");
            }
            return checks.Result();
        }()),
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SSLContextInitializerTest, UnwritableTemporaryFolderFallsBackToTheHomeFolder)
{
    EXPECT_EXIT(std::_Exit([] {
            Checks checks;
            ScopedTemporaryFolder home;
            ::setenv("TMPDIR", (home.Path() / "missing").c_str(), 1);
            ::setenv("HOME", home.Path().c_str(), 1);
            LoopbackServer trusted(LoopbackServer::Security::kTrustedTls);
            trusted.Serve("/a.zip", "zip");
            LogCapture log;
            SSLContextInitializer setup;
            const auto errors = log.Messages("init", ::Velmora::kError);
            // With TMPDIR pointing at a folder that does not exist, both temporary-folder attempts
            // fail before the home folder is tried, and each error names a path under that missing
            // folder.
            checks.Expect(errors.size() == 2, "both temporary folder attempts fail: " + log.Text());
            for (const auto& error : errors)
                checks.Expect(error.find(home.File("missing")) != std::string::npos, "names the file: " + error);
            // The certificate file written to the home folder must also be deleted after loading.
            checks.Expect(Entries(home.Path()) == 0, "no certificate file remains in the home folder");
            checks.Expect(Fetch(trusted.Url("/a.zip")) == HttpTransfer::kComplete, "context from the home folder");
            return checks.Result();
        }()),
        ::testing::ExitedWithCode(0), "");
}

// Without a context of ours the TLS library makes its own from the default authorities when a
// session asks for one: certificates are still verified and untrusted ones still refused.
TEST_F(SSLContextInitializerTest, NoWritableFolderLeavesOnlyTheDefaultAuthorities)
{
    EXPECT_EXIT(std::_Exit([] {
            Checks checks;
            ScopedTemporaryFolder temporary;
            ::setenv("TMPDIR", (temporary.Path() / "missing").c_str(), 1);
            ::unsetenv("HOME");
            ::chdir(temporary.Path().c_str()); // no "~" folder here
            LoopbackServer trusted(LoopbackServer::Security::kTrustedTls);
            trusted.Serve("/a.zip", "zip");
            LoopbackServer rogue(LoopbackServer::Security::kUntrustedTls);
            rogue.Serve("/a.zip", "zip");
            LogCapture log;
            SSLContextInitializer setup;
            // The two temporary-folder attempts and the home-folder attempt all fail, so three
            // errors are logged.
            checks.Expect(log.Messages("init", ::Velmora::kError).size() == 3, "three failed attempts: " + log.Text());
            // No info line means no context was installed.
            checks.Expect(log.Messages("init", ::Velmora::kInfo).empty(), "nothing ready");
            checks.Expect(Fetch(rogue.Url("/a.zip")) == HttpTransfer::kConnectionFailed, "untrusted still refused");
            checks.Expect(Fetch(trusted.Url("/a.zip")) == HttpTransfer::kComplete, "default authorities still trusted");
            return checks.Result();
        }()),
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SSLContextInitializerTest, LaterSetupsKeepTheFirstContextAndHandlers)
{
    EXPECT_EXIT(std::_Exit([] {
            Checks checks;
            LoopbackServer trusted(LoopbackServer::Security::kTrustedTls);
            trusted.Serve("/a.zip", "zip");
            // The first setup is held in a unique_ptr so it can be destroyed partway through the
            // case.
            auto first = std::make_unique<SSLContextInitializer>();
            auto& manager = Poco::Net::SSLManager::instance();
            // The context and handler are captured now so that later comparisons check identity,
            // not just that something is installed.
            const auto context = manager.defaultClientContext();
            const auto handler = manager.clientCertificateHandler();
            LogCapture log({"init"});
            {
                SSLContextInitializer second;
                // The log starts after the first setup, so any text here would come from the
                // second one.
                checks.Expect(log.Text().empty(), "the second setup does nothing: " + log.Text());
                checks.Expect(manager.defaultClientContext() == context, "same context");
                checks.Expect(manager.clientCertificateHandler() == handler, "same handler");
            }
            first.reset();
            // The TLS setup outlives the update managers that made it.
            checks.Expect(manager.defaultClientContext() == context, "context kept");
            checks.Expect(Fetch(trusted.Url("/a.zip")) == HttpTransfer::kComplete, "still trusted");
            // Even after the first setup is destroyed, a new one installs nothing: the guard is
            // per process, not per living instance.
            SSLContextInitializer third;
            checks.Expect(manager.defaultClientContext() == context, "no new context");
            return checks.Result();
        }()),
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SSLContextInitializerTest, SecureDownloadResumesAfterALostConnection)
{
    EXPECT_EXIT(std::_Exit([] {
            Checks checks;
            // 3 << 20 is 3 MiB, large enough that the drop after 1 MiB happens mid-transfer.
            std::string resource(3 << 20, '\0');
            for (std::size_t i = 0; i < resource.size(); ++i)
                resource[i] = static_cast<char>(i * 131 + (i >> 16));
            Poco::MD5Engine md5;
            md5.update(resource.data(), static_cast<unsigned>(resource.size()));
            const std::string checksum = Poco::DigestEngine::digestToHex(md5.digest());

            LoopbackServer server(LoopbackServer::Security::kTrustedTls);
            ::Velmora::Test::RouteBehaviour dropping;
            // The server closes the connection after 1 << 20 = 1048576 bytes.
            dropping.dropAfterBytes = 1 << 20;
            server.Serve("/files/Installer.dmg", resource, "application/octet-stream", dropping);
            ScopedTemporaryFolder folder;
            SSLContextInitializer setup;
            using ::Velmora::UpdateManager::BackgroundDownloader;
            BackgroundDownloader downloader;
            const BackgroundDownloader::Data data{server.Url("/files/Installer.dmg"), folder.File("Installer.dmg"), checksum,
                static_cast<std::int64_t>(resource.size()), 0};
            const auto finish = [&] {
                // Polls at most 2000 times every 5 ms, roughly 10 seconds, while the download is
                // running or not yet started.
                for (int i = 0; i < 2000 && (downloader.GetState() == BackgroundDownloader::kRunning ||
                                                downloader.GetState() == BackgroundDownloader::kNotStarted); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return downloader.GetState();
            };
            downloader.StartDownload(data);
            checks.Expect(finish() == BackgroundDownloader::kInterrupted, "interrupted");
            // Empty behaviour removes the drop, so the second attempt can finish.
            server.SetBehaviour("/files/Installer.dmg", {});
            downloader.StartDownload(data);
            checks.Expect(finish() == BackgroundDownloader::kFinished, "finished after resuming");
            // The resumed request starts 32768 bytes before the 1048576 bytes first received, at
            // bytes=1015808-, so the downloader re-fetches part of the partial file rather than
            // trusting its tail.
            checks.Expect(server.Requests().back().Header("Range") == "bytes=" + std::to_string((1 << 20) - 32768) + "-",
                "resumed before the end of the partial file");
            // The finished file must match the resource byte for byte, not just the checksum
            // passed in.
            checks.Expect(ScopedTemporaryFolder::Read(folder.File("Installer.dmg")) == resource, "same bytes");
            return checks.Result();
        }()),
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace Poco::Velmora
