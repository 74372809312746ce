/*
 * Tests InstallHelperNeedsBlessing and RunWithInstallHelper against a FakeService listening at the
 * helper's label in a temporary run folder. The fixture installs a socket channel, bundle
 * resources and a fake blesser through Seam scopes. BundleExpects writes the helper property list
 * whose version the bundle records. Helper builds a responder that answers GETVERSION with one
 * version and any other request with a chosen run reply. The tests cover retry count and pacing
 * for an absent or silent helper, version comparison, the exact requests a run sends, success only
 * on "ok", and blessing a stale helper before anything runs.
 */
#include "ipc/InstallHelperClient.h"

#include "ipc/IPCClient.h"
#include "platform/BundleResources_linux.h"
#include "platform/HelperBlesser.h"
#include "platform/MessageChannel_linux.h"
#include "platform/Seam.h"
#include "tests/platform/FakeService.h"
#include "tests/support/ScopedTemporaryFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

using namespace Velmora;
using namespace Velmora::IPC;
using Velmora::Test::FakeService;
using Velmora::Test::ScopedTemporaryFolder;

namespace {

using Clock = std::chrono::steady_clock;

// Records every label it is asked to bless and returns the fixed result given at construction, so
// tests can make blessing fail or succeed.
class FakeBlesser final : public Platform::HelperBlesser {
public:
    explicit FakeBlesser(bool result) : m_result(result) {}
    bool Bless(const std::string& label) override
    {
        m_labels.push_back(label);
        return m_result;
    }
    std::vector<std::string> m_labels;

private:
    bool m_result;
};

// Builds a minimal property list in which CFBundleVersion is the only key.
std::string Plist(const std::string& version)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "<key>CFBundleVersion</key><string>" + version + "</string>\n</dict>\n</plist>\n";
}

// The process-wide channel, bundle and blesser pointed at a temporary run folder, a temporary
// bundle and a fake blesser.
class InstallHelperClientTest : public ::testing::Test {
protected:
    // m_folder is declared first, so it exists before the channel and bundle take paths from it,
    // and the Scoped members come after the objects they install.
    InstallHelperClientTest()
        : m_channel(std::make_shared<Platform::SocketMessageChannel>(m_folder.Path().string()))
        , m_bundle(std::make_shared<Platform::LinuxBundleResources>(m_folder.File("Contents/MacOS/updater")))
        , m_blesser(std::make_shared<FakeBlesser>(false))
        , m_scopedChannel(m_channel)
        , m_scopedBundle(m_bundle)
        , m_scopedBlesser(m_blesser)
    {
        // Only the directories are created here; the property list under Resources exists only
        // once a test calls BundleExpects or writes it directly.
        boost::filesystem::create_directories(m_folder.Path() / "Contents/MacOS");
        boost::filesystem::create_directories(m_folder.Path() / "Contents/Resources");
    }

    // The helper's socket is named by kInstallHelperLabel alone, with no service-name prefix,
    // unlike the path in IPCClientTest.
    std::string SocketPath() const { return m_folder.File(kInstallHelperLabel); }
    void BundleExpects(const std::string& version) { m_folder.Write("Contents/Resources/InstallHelper-Info.plist", Plist(version)); }

    // A helper answering GETVERSION with version and "run ..." with runReply.
    FakeService::Responder Helper(const std::string& version, const std::string& runReply)
    {
        return [version, runReply](const Platform::Message& request, Platform::Message& reply) {
            std::string text;
            request.GetData("message", text);
            // Exact comparison: any other text, such as "run ...", gets runReply.
            reply.SetData("message", text == "GETVERSION" ? version : runReply);
            return FakeService::eAnswer::kReply;
        };
    }

    ScopedTemporaryFolder m_folder;
    std::shared_ptr<Platform::MessageChannel> m_channel;
    std::shared_ptr<Platform::BundleResources> m_bundle;
    std::shared_ptr<FakeBlesser> m_blesser;
    Platform::Seam<Platform::MessageChannel>::Scoped m_scopedChannel;
    Platform::Seam<Platform::BundleResources>::Scoped m_scopedBundle;
    Platform::Seam<Platform::HelperBlesser>::Scoped m_scopedBlesser;
};

TEST_F(InstallHelperClientTest, AHelperThatIsNotRunningNeedsBlessingAfterFiveTries)
{
    BundleExpects("1.0.0");
    const auto start = Clock::now();
    EXPECT_TRUE(InstallHelperNeedsBlessing());
    const auto elapsed = Clock::now() - start;
    // Five tries, each followed by 100 ms; a missing socket fails at once here.
    EXPECT_GE(elapsed, std::chrono::milliseconds(500));
    // The 2000 ms ceiling shows nothing waits much beyond the five pauses.
    EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
}

TEST_F(InstallHelperClientTest, AHelperThatNeverAnswersNeedsBlessingAfterFiveTimeouts)
{
    BundleExpects("1.0.0");
    FakeService silent(SocketPath(), [](const Platform::Message&, Platform::Message&) { return FakeService::eAnswer::kIgnore; });
    const auto start = Clock::now();
    EXPECT_TRUE(InstallHelperNeedsBlessing());
    const auto elapsed = Clock::now() - start;
    // Five rounds of the 30 ms wait plus the 100 ms pause: 5 × (30 + 100) = 650 ms at least.
    EXPECT_GE(elapsed, std::chrono::milliseconds(5 * (30 + 100)));
    EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
    // One recorded request per try.
    EXPECT_EQ(5u, silent.Frames().size());
    EXPECT_EQ(5, silent.Connections()) << "each timed-out request cancels its connection and the next reconnects";
}

TEST_F(InstallHelperClientTest, TheVersionIsComparedAsTheBundleRecordsIt)
{
    const struct {
        const char* bundle;
        const char* helper;
        bool needsBlessing;
    } cases[] = {
        {"1.2.0", "1.2.0", false},
        {"01.02.000", "1.2.0", false}, // normalised like GetBundleVersion
        {"1.2.0.0", "1.2.0", true},
        {"1.3.0", "1.2.0", true},
        {"1.2", "", false},            // no usable version on either side
        {"1.2", "1.2", true},
    };
    // Each case starts a fresh helper on the same path; FakeService's destructor unlinks the
    // socket at the end of the iteration, so the next bind succeeds.
    for (const auto& entry : cases) {
        BundleExpects(entry.bundle);
        FakeService helper(SocketPath(), Helper(entry.helper, "ok"));
        // Equal text alone is not enough: "1.2" against "1.2" still needs blessing, while
        // "01.02.000" matches "1.2.0".
        EXPECT_EQ(entry.needsBlessing, InstallHelperNeedsBlessing()) << entry.bundle << " vs " << entry.helper;
    }
}

TEST_F(InstallHelperClientTest, WithoutTheBundlesHelperPropertyListTheHelperNeedsBlessing)
{
    FakeService helper(SocketPath(), Helper("1.0.0", "ok"));
    // No property list has been written, so the helper needs blessing even though it answers.
    EXPECT_TRUE(InstallHelperNeedsBlessing());
    // A truncated property list, with the key but no value.
    m_folder.Write("Contents/Resources/InstallHelper-Info.plist", "<plist><dict><key>CFBundleVersion</key>");
    EXPECT_TRUE(InstallHelperNeedsBlessing()) << "a broken property list gives no version";
}

TEST_F(InstallHelperClientTest, RunSendsTheCommandLineAndSucceedsOnlyOnOk)
{
    BundleExpects("1.0.0");
    const std::string command = "/usr/sbin/installer -verboseR -target / -pkg \"/Volumes/updatemanager/My Product.pkg\"";
    {
        FakeService helper(SocketPath(), Helper("1.0.0", "ok"));
        EXPECT_TRUE(RunWithInstallHelper(command));
        // Exactly two requests, in order: the version check, then "run " followed by the command
        // unchanged, quotes and spaces included.
        EXPECT_EQ((std::vector<std::string>{"GETVERSION", "run " + command}), helper.RequestTexts());
        EXPECT_TRUE(m_blesser->m_labels.empty()) << "a current helper is not blessed again";
    }
    // Only the exact text "ok" counts: a failure text, a different case, a trailing space and an
    // empty reply all fail.
    for (const char* reply : {"Install failed.", "OK", "ok ", ""}) {
        FakeService helper(SocketPath(), Helper("1.0.0", reply));
        EXPECT_FALSE(RunWithInstallHelper(command)) << '"' << reply << '"';
        EXPECT_EQ(2u, helper.RequestTexts().size()) << "an answer is not retried";
    }
}

TEST_F(InstallHelperClientTest, RunRetriesFailedConnectionsFiveTimes)
{
    BundleExpects("1.0.0");
    std::atomic<int> runs{0};
    // The first two run requests are answered by hanging up, so the third try succeeds and runs
    // ends at 3.
    std::atomic<int> failures{2};
    FakeService helper(SocketPath(), [&](const Platform::Message& request, Platform::Message& reply) {
        std::string text;
        request.GetData("message", text);
        if (text == "GETVERSION") {
            reply.SetData("message", "1.0.0");
            return FakeService::eAnswer::kReply;
        }
        ++runs;
        // Post-decrement: starting from 2, the checks see 2 and 1 and hang up, then see 0 and
        // reply.
        if (failures-- > 0)
            return FakeService::eAnswer::kClose;
        reply.SetData("message", "ok");
        return FakeService::eAnswer::kReply;
    });
    EXPECT_TRUE(RunWithInstallHelper("sh \"/Applications/Product/uninstall.sh\""));
    EXPECT_EQ(3, runs);

    runs = 0;
    // With 100 failures each of the five tries is dropped, so runs reaches 5 and the call fails.
    failures = 100;
    const auto start = Clock::now();
    EXPECT_FALSE(RunWithInstallHelper("sh \"/Applications/Product/uninstall.sh\""));
    EXPECT_EQ(5, runs);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(5 * 100 + 100)) << "100 ms after every try";
}

TEST_F(InstallHelperClientTest, AHelperNeedingBlessingIsBlessedFirstAndAFailedBlessingRunsNothing)
{
    BundleExpects("2.0.0");
    FakeService helper(SocketPath(), Helper("1.0.0", "ok"));
    // The bundle expects 2.0.0 and the helper reports 1.0.0, so blessing is attempted; the fake
    // blesser returns false and nothing runs.
    EXPECT_FALSE(RunWithInstallHelper("/usr/sbin/installer -pkg \"/x.pkg\""));
    EXPECT_EQ(std::vector<std::string>{"com.Velmora.InstallHelper"}, m_blesser->m_labels);
    // Only version checks reached the helper, and no "run" request was sent.
    for (const std::string& text : helper.RequestTexts())
        EXPECT_EQ("GETVERSION", text);

    auto accepting = std::make_shared<FakeBlesser>(true);
    // A nested scope installs an accepting blesser for the rest of the test, and a single blessing
    // then lets the run request through.
    Platform::Seam<Platform::HelperBlesser>::Scoped scoped(accepting);
    EXPECT_TRUE(RunWithInstallHelper("/usr/sbin/installer -pkg \"/x.pkg\""));
    EXPECT_EQ(1u, accepting->m_labels.size());
    EXPECT_EQ("run /usr/sbin/installer -pkg \"/x.pkg\"", helper.RequestTexts().back());
}

} // namespace
