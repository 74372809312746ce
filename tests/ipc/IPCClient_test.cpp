/*
 * Exercises IPCClient over a real socket channel rooted in a temporary folder, with a FakeService
 * answering at the client's socket path. Each test first starts the service, or leaves it absent
 * on purpose, and then builds a client from the fixture. It then drives the client through
 * Request, Send, SendWithReply, ReceiveReply or Connect, and checks both the returned IPCErrorCode
 * and what the service recorded in its frames and connection count. Together the tests pin down
 * the wire shape of a request, the one-outstanding-reply rule, how reply text is read,
 * reconnection after failures and timeouts, unsolicited messages reaching the handler, and
 * destruction while a reply is pending.
 */
#include "ipc/IPCClient.h"

#include "platform/MessageChannel_linux.h"
#include "tests/platform/FakeService.h"
#include "tests/support/ScopedTemporaryFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace Velmora;
using namespace Velmora::IPC;
using Velmora::Test::FakeService;
using Velmora::Test::ScopedTemporaryFolder;

namespace {

// Appended to IPCClient::kServiceNamePrefix to give both the client's service name and the socket
// file name, so the fake service and the client meet at the same path.
constexpr const char* kServiceName = "TestService";

// Default responder: a request whose "message" data is "hello" is answered with "echo hello".
FakeService::eAnswer Echo(const Platform::Message& request, Platform::Message& reply)
{
    std::string text;
    request.GetData("message", text);
    reply.SetData("message", "echo " + text);
    return FakeService::eAnswer::kReply;
}

// A client on the socket channel, with its service in a temporary run folder.
class IPCClientTest : public ::testing::Test {
protected:
    // Has to match the path the client derives from its service name inside the channel's run
    // folder; every test that reaches the service relies on this agreement.
    std::string SocketPath() const { return m_folder.File(std::string(IPCClient::kServiceNamePrefix) + kServiceName); }
    // Most tests keep the default timeoutMs of 0, while ASlowReplyTimesOut passes 30 to bound an
    // unanswered request. The sixth argument is true here, and ARequestWithoutConnectingFirst
    // builds a client with it false for contrast.
    std::unique_ptr<IPCClient> Client(unsigned int timeoutMs = 0, IPCClient::MessageHandler handler = nullptr)
    {
        return std::make_unique<IPCClient>("updater", kServiceName, handler, timeoutMs, false, true, m_channel);
    }

    ScopedTemporaryFolder m_folder;
    // Declared after m_folder, so members built in declaration order give the folder a path before
    // the channel takes it.
    std::shared_ptr<Platform::MessageChannel> m_channel = std::make_shared<Platform::SocketMessageChannel>(m_folder.Path().string());
};

TEST_F(IPCClientTest, SendsSourceAndMessageAndReceivesTheReplyText)
{
    FakeService service(SocketPath(), Echo);
    auto client = Client();
    std::string reply;
    // With true as the last argument, Request is expected to return NoError and fill reply with
    // the service's echo.
    ASSERT_EQ(IPCErrorCode(IPCErrorCode::NoError), Request(*client, "GETVERSION", reply, true));
    EXPECT_EQ("echo GETVERSION", reply);

    // Exactly one frame arrives, the request itself, with two entries: the source name as a string
    // and the text as data.
    const auto frames = service.Frames();
    ASSERT_EQ(1u, frames.size());
    const Platform::Message& sent = frames[0].message;
    EXPECT_EQ(2u, sent.Entries().size());
    std::string value;
    EXPECT_TRUE(sent.GetString("source", value));
    EXPECT_EQ("updater", value);
    EXPECT_TRUE(sent.GetData("message", value));
    EXPECT_EQ("GETVERSION", value) << "the text travels by length, without a terminating NUL";

    client->SetSourceName("other");
    ASSERT_FALSE(client->Send("note", false).IsError());
    ASSERT_FALSE(Request(*client, "again", reply, false).IsError());
    // Frame 1 is the one-way Send of "note", so it carries the new source name and travels as
    // kMessage rather than as a request; the later Request is frame 2.
    EXPECT_TRUE(service.Frames()[1].message.GetString("source", value));
    EXPECT_EQ("other", value);
    EXPECT_EQ(Platform::MessageFrame::kMessage, service.Frames()[1].kind);
}

TEST_F(IPCClientTest, OneReplyAtATime)
{
    FakeService service(SocketPath(), Echo);
    auto client = Client();
    std::string reply = "untouched";
    // Calling ReceiveReply before any SendWithReply returns NoMessageSent and leaves the output
    // string as it was.
    EXPECT_EQ(IPCErrorCode(IPCErrorCode::NoMessageSent), client->ReceiveReply(reply));
    EXPECT_EQ("untouched", reply);

    ASSERT_FALSE(client->SendWithReply("first", true).IsError());
    // While the first reply is outstanding, both another SendWithReply and a plain Send are
    // refused with OperationInProgress.
    EXPECT_EQ(IPCErrorCode(IPCErrorCode::OperationInProgress), client->SendWithReply("second", true));
    EXPECT_EQ(IPCErrorCode(IPCErrorCode::OperationInProgress), client->Send("third", true));
    EXPECT_EQ(IPCErrorCode(IPCErrorCode::NoError), client->ReceiveReply(reply));
    EXPECT_EQ("echo first", reply);
    // Collecting the reply clears the pending state, so a second ReceiveReply again has nothing to
    // wait for.
    EXPECT_EQ(IPCErrorCode(IPCErrorCode::NoMessageSent), client->ReceiveReply(reply));
}

TEST_F(IPCClientTest, ReplyTextsAreTakenByLengthAndAMissingMessageIsEmpty)
{
    // Seven bytes with an embedded NUL, to show that the reply is read by length rather than up to
    // the first zero byte.
    std::string next = std::string("ok\0tail", 7);
    FakeService service(SocketPath(), [&next](const Platform::Message&, Platform::Message& reply) {
        // Once next is cleared, the reply carries only "source", which exercises a reply with no
        // "message" entry.
        if (!next.empty())
            reply.SetData("message", next);
        reply.SetString("source", "helper");
        return FakeService::eAnswer::kReply;
    });
    auto client = Client();
    std::string reply;
    ASSERT_FALSE(Request(*client, "one", reply, true).IsError());
    EXPECT_EQ(std::string("ok\0tail", 7), reply);

    next.clear();
    EXPECT_EQ(IPCErrorCode(IPCErrorCode::NoError), Request(*client, "two", reply, true));
    EXPECT_EQ("", reply) << "a reply without \"message\" has an empty text";
}

TEST_F(IPCClientTest, AMissingServiceFailsAndTheNextRequestReconnects)
{
    auto client = Client();
    std::string reply = "untouched";
    // No service is listening yet, so the connect-first request fails with ConnectionFailed.
    EXPECT_EQ(IPCErrorCode(IPCErrorCode::ConnectionFailed), Request(*client, "hello", reply, true));
    EXPECT_EQ("", reply) << "the reply text is cleared with the request";

    FakeService service(SocketPath(), Echo);
    // The invalidation clears the connected flag on the queue thread; a connect-first request
    // then makes a new connection.
    IPCErrorCode result(IPCErrorCode::UnknownError);
    // Up to 50 attempts 10 ms apart give the client about half a second to notice the reset; the
    // loop stops at the first success.
    for (int attempt = 0; attempt < 50 && result.IsError(); ++attempt) {
        result = Request(*client, "hello", reply, true);
        if (result.IsError())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(result.IsError());
    EXPECT_EQ("echo hello", reply);
}

TEST_F(IPCClientTest, ARequestWithoutConnectingFirstFailsWhenNeverConnected)
{
    FakeService service(SocketPath(), Echo);
    // Built with the sixth argument false, unlike the fixture's Client, and never connected.
    IPCClient client("updater", kServiceName, nullptr, 0, false, false, m_channel);
    std::string reply;
    // A reply-waiting request with false fails at once because no connection exists, yet a one-way
    // Send still reports no error, and the service has seen zero connections after both.
    EXPECT_EQ(IPCErrorCode(IPCErrorCode::ConnectionFailed), Request(client, "hello", reply, false));
    EXPECT_FALSE(client.Send("hello", false).IsError());
    EXPECT_EQ(0, service.Connections());
    // Connect returns the error together with whether a new connection was made; a second call
    // reports false for the latter.
    const auto [result, made] = client.Connect();
    EXPECT_FALSE(result.IsError());
    EXPECT_TRUE(made);
    EXPECT_FALSE(client.Connect().second) << "already connected";
}

TEST_F(IPCClientTest, ASlowReplyTimesOutAsAFailedConnection)
{
    std::atomic<bool> answer{false};
    FakeService service(SocketPath(), [&answer](const Platform::Message& request, Platform::Message& reply) {
        // Stays silent until answer is set, so requests are recorded but left unanswered.
        return answer ? Echo(request, reply) : FakeService::eAnswer::kIgnore;
    });
    auto client = Client(30);
    std::string reply = "untouched";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(IPCErrorCode(IPCErrorCode::ConnectionFailed), Request(*client, "hello", reply, true));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The 30 ms timeout bounds the wait from below, and the 1000 ms ceiling shows the request does
    // not hang.
    EXPECT_GE(elapsed, std::chrono::milliseconds(30));
    EXPECT_LT(elapsed, std::chrono::milliseconds(1000));
    EXPECT_EQ("untouched", reply) << "a timed-out request leaves the reply alone";

    answer = true;
    // A short pause before the next request, which is expected to succeed on a fresh connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(Request(*client, "again", reply, true).IsError());
    EXPECT_EQ("echo again", reply);
    EXPECT_EQ(2, service.Connections()) << "the timed-out connection was cancelled and replaced";
}

TEST_F(IPCClientTest, AServiceHangingUpMidRequestFailsTheRequest)
{
    // kClose makes the service drop the connection without replying, so the socket closes while
    // the client waits.
    FakeService service(SocketPath(), [](const Platform::Message&, Platform::Message&) { return FakeService::eAnswer::kClose; });
    auto client = Client();
    std::string reply;
    EXPECT_EQ(IPCErrorCode(IPCErrorCode::ConnectionFailed), Request(*client, "run x", reply, true));
}

TEST_F(IPCClientTest, MessagesTheServiceSendsOnItsOwnReachTheHandler)
{
    FakeService service(SocketPath(), Echo);
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> received;
    // The handler may run on another thread, so it records under mutex and signals arrived.
    auto client = Client(0, [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(text);
        arrived.notify_all();
    });
    std::string reply;
    ASSERT_FALSE(Request(*client, "hello", reply, true).IsError());
    Platform::Message notice;
    notice.SetData("message", "progress 50");
    service.Broadcast(notice);
    // A broadcast without "message" is expected not to reach the handler, so of three broadcasts
    // only the two with text arrive, in order.
    Platform::Message withoutText;
    withoutText.SetString("source", "helper");
    service.Broadcast(withoutText);
    service.Broadcast(notice);

    std::unique_lock<std::mutex> lock(mutex);
    // Waits up to five seconds for two texts; if the text-less message were delivered as well, the
    // vector would not match.
    arrived.wait_for(lock, std::chrono::seconds(5), [&] { return received.size() >= 2; });
    EXPECT_EQ((std::vector<std::string>{"progress 50", "progress 50"}), received);
}

TEST_F(IPCClientTest, DestroyingAClientWithAPendingReplyWaitsForIt)
{
    // The service never answers, so the client is destroyed with a reply still pending.
    FakeService service(SocketPath(), [](const Platform::Message&, Platform::Message&) { return FakeService::eAnswer::kIgnore; });
    auto client = Client();
    ASSERT_FALSE(client->SendWithReply("never answered", true).IsError());
    const auto start = std::chrono::steady_clock::now();
    client.reset();
    // Destruction has to finish within a second even though the reply never comes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

} // namespace
