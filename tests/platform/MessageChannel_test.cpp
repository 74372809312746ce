/*
 * Exercises the socket message channel end to end. Each test points a SocketMessageChannel at a
 * temporary run folder and opens a connection to a service socket there, usually a FakeService
 * whose callback chooses to reply, close or ignore. Recorder objects collect what the connection's
 * event handler and each request's reply handler receive, under a mutex, and let the test thread
 * wait with a timeout. Assertions then compare the ordered event types each handler saw. Connect
 * sets the event handler before Resume. The root-only tests start a service under another user id
 * to check how a privileged connection treats a service it finds there.
 */
#include "platform/MessageChannel_linux.h"

#include "tests/platform/FakeService.h"
#include "tests/support/ScopedTemporaryFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace Velmora;
using Velmora::Test::ScopedTemporaryFolder;
using namespace Velmora::Platform;
using Velmora::Test::FakeService;

namespace {

// Socket file name inside the temporary folder; the connection only reaches FakeService because
// the channel looks for the socket at run folder plus service name, the path ServiceSocketPath
// builds in the first test.
constexpr const char* kService = "com.Velmora.Test";

// Collects the events a handler receives, with the thread each ran on.
class Recorder {
public:
    // The callback captures this, so the Recorder must outlive every connection or request holding
    // it; each call appends the event and the calling thread id together, keeping both vectors
    // index-aligned for ThreadOf.
    MessageConnection::Handler Handler()
    {
        return [this](const ChannelEvent& event) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(event);
            m_threads.push_back(std::this_thread::get_id());
            // Wakes WaitFor so the waiting test thread re-checks its count predicate.
            m_changed.notify_all();
        };
    }

    // Waits until count events arrived (at most 5 s) and returns them.
    std::vector<ChannelEvent> WaitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // On timeout it returns whatever arrived, possibly fewer than count, so the caller's size
        // or equality check fails instead of hanging; it returns a copy taken under the lock.
        m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_events.size() >= count; });
        return m_events;
    }

    // Returns every type present once count arrived, not just count of them, so comparing against
    // a one-element vector also checks that no extra event had come by then.
    std::vector<eChannelEvent> Types(std::size_t count)
    {
        std::vector<eChannelEvent> types;
        for (const ChannelEvent& event : WaitFor(count))
            types.push_back(event.type);
        return types;
    }

    // at throws if fewer than index + 1 events arrived, so call it only after WaitFor has
    // confirmed them.
    std::thread::id ThreadOf(std::size_t index)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads.at(index);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<ChannelEvent> m_events;
    std::vector<std::thread::id> m_threads;
};

// Builds a message whose only entry is data under the key message, the key the fake services and
// TextOf read.
Message Text(const std::string& text)
{
    Message message;
    message.SetData("message", text);
    return message;
}

// Counterpart of Text: reads the message entry back out of an event's message.
std::string TextOf(const ChannelEvent& event)
{
    std::string text;
    event.message.GetData("message", text);
    return text;
}

class MessageChannelTest : public ::testing::Test {
protected:
    std::string SocketPath() const { return m_folder.File(kService); }
    // The handler is installed before Resume so it is in place before the connection starts
    // delivering events; privileged decides whether the connection checks who runs the service, as
    // the last two tests show.
    std::unique_ptr<MessageConnection> Connect(Recorder& events, bool privileged = false)
    {
        auto connection = m_channel.CreateConnection(kService, privileged);
        connection->SetEventHandler(events.Handler());
        connection->Resume();
        return connection;
    }

    ScopedTemporaryFolder m_folder;
    // Declared after m_folder so the folder exists when its path seeds the channel; members are
    // destroyed in reverse, so the channel goes before the folder.
    SocketMessageChannel m_channel {m_folder.Path().string()};
};

// A default-constructed channel uses the system run folder, and a service socket is the service
// name joined to that folder.
TEST_F(MessageChannelTest, DefaultRunFolderIsVarRun)
{
    EXPECT_EQ("/var/run", SocketMessageChannel().GetRunFolder());
    EXPECT_EQ("/var/run/com.Velmora.InstallHelper", ServiceSocketPath("/var/run", "com.Velmora.InstallHelper"));
}

// Two requests on one connection must get their replies in send order on a thread other than the
// test's, and a message the service pushes unprompted must reach the event handler.
TEST_F(MessageChannelTest, RepliesAndServerMessagesRunOnTheConnectionsOwnThread)
{
    // Prefixes each request's text with "re: ", so each reply can be matched to its request.
    FakeService service(SocketPath(), [](const Message& request, Message& reply) {
        std::string text;
        request.GetData("message", text);
        reply.SetData("message", "re: " + text);
        return FakeService::eAnswer::kReply;
    });
    Recorder events;
    Recorder replies;
    auto connection = Connect(events);
    connection->SendWithReply(Text("one"), replies.Handler());
    connection->SendWithReply(Text("two"), replies.Handler());

    const auto received = replies.WaitFor(2);
    ASSERT_EQ(2u, received.size());
    EXPECT_EQ("re: one", TextOf(received[0]));
    EXPECT_EQ("re: two", TextOf(received[1]));
    EXPECT_NE(std::this_thread::get_id(), replies.ThreadOf(0));

    service.Broadcast(Text("notice"));
    const auto pushed = events.WaitFor(1);
    ASSERT_EQ(1u, pushed.size());
    EXPECT_EQ(eChannelEvent::kMessage, pushed[0].type);
    EXPECT_EQ("notice", TextOf(pushed[0]));
    // The broadcast arrives on the same thread as the replies, so one connection thread delivers
    // both replies and unprompted messages.
    EXPECT_EQ(replies.ThreadOf(0), events.ThreadOf(0));
}

// With no socket at SocketPath, the connection handler and the pending request's handler each see
// exactly one kConnectionInvalid.
TEST_F(MessageChannelTest, AMissingServiceReportsTheConnectionInvalid)
{
    Recorder events;
    Recorder replies;
    auto connection = Connect(events);
    connection->SendWithReply(Text("hello"), replies.Handler());
    EXPECT_EQ(std::vector<eChannelEvent>{eChannelEvent::kConnectionInvalid}, events.Types(1));
    EXPECT_EQ(std::vector<eChannelEvent>{eChannelEvent::kConnectionInvalid}, replies.Types(1));
}

TEST_F(MessageChannelTest, APeerGoingAwayMidRequestInterruptsItAndEndsTheConnection)
{
    // The service closes the socket instead of replying: the outstanding request sees
    // kConnectionInterrupted, the connection sees interrupted then invalid, and a later send gets
    // kConnectionInvalid.
    FakeService service(SocketPath(), [](const Message&, Message&) { return FakeService::eAnswer::kClose; });
    Recorder events;
    Recorder replies;
    auto connection = Connect(events);
    connection->SendWithReply(Text("run something"), replies.Handler());
    EXPECT_EQ(std::vector<eChannelEvent>{eChannelEvent::kConnectionInterrupted}, replies.Types(1));
    EXPECT_EQ((std::vector<eChannelEvent>{eChannelEvent::kConnectionInterrupted, eChannelEvent::kConnectionInvalid}), events.Types(2));

    Recorder late;
    connection->SendWithReply(Text("again"), late.Handler());
    EXPECT_EQ(std::vector<eChannelEvent>{eChannelEvent::kConnectionInvalid}, late.Types(1));
}

TEST_F(MessageChannelTest, CancelFailsTheOutstandingRequestAndEverySendAfterIt)
{
    // The service never answers, so the request stays outstanding until Cancel.
    FakeService service(SocketPath(), [](const Message&, Message&) { return FakeService::eAnswer::kIgnore; });
    Recorder events;
    Recorder replies;
    auto connection = Connect(events);
    connection->SendWithReply(Text("never answered"), replies.Handler());
    // Waits until the service has received the request frame, so Cancel meets a request actually
    // in flight rather than one not yet written.
    while (service.Frames().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    connection->Cancel();
    EXPECT_EQ(std::vector<eChannelEvent>{eChannelEvent::kConnectionInvalid}, replies.Types(1));
    EXPECT_EQ(std::vector<eChannelEvent>{eChannelEvent::kConnectionInvalid}, events.Types(1));

    Recorder late;
    connection->SendWithReply(Text("after cancel"), late.Handler());
    EXPECT_EQ(std::vector<eChannelEvent>{eChannelEvent::kConnectionInvalid}, late.Types(1));
    connection->Cancel(); // a second cancel reports nothing more
    connection.reset();
    // Still one event after the second Cancel and the destruction, so neither reported
    // kConnectionInvalid a second time.
    EXPECT_EQ(1u, events.WaitFor(1).size());
}

// Destroying the connection without Cancel still resolves its pending request with
// kConnectionInvalid; the Recorders are declared first, so they outlive the connection.
TEST_F(MessageChannelTest, DestroyingAConnectionAnswersItsOutstandingRequest)
{
    FakeService service(SocketPath(), [](const Message&, Message&) { return FakeService::eAnswer::kIgnore; });
    Recorder events;
    Recorder replies;
    auto connection = Connect(events);
    connection->SendWithReply(Text("never answered"), replies.Handler());
    connection.reset();
    EXPECT_EQ(std::vector<eChannelEvent>{eChannelEvent::kConnectionInvalid}, replies.Types(1));
}

// A privileged connection only talks to a service run by root: a service listening as another
// user is refused before anything is sent to it.
TEST_F(MessageChannelTest, PrivilegedConnectionsRefuseAServiceNotRunByRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start a service as another user";
    // Lets the other user create its socket inside the temporary folder.
    chmod(m_folder.Path().c_str(), 0777);

    // Encoded before fork so the child only sends prepared bytes; the plain connection accepting
    // it shows that id 1 matches that connection's first request.
    MessageFrame reply;
    reply.kind = MessageFrame::kReply;
    reply.id = 1;
    reply.message.SetData("message", "from nobody");
    const std::string replyBytes = reply.Encode();
    const std::string path = SocketPath();
    // The pipe tells the parent when the child is listening, so no connection is tried before the
    // socket exists.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls from here on: this is a copy of a threaded process.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(1);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // Copies the path together with its terminating NUL.
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0)
            _exit(1);
        // Written only after listen succeeded, so the parent's connect finds a listening socket.
        [[maybe_unused]] ssize_t ignored = write(ready[1], "r", 1);
        // Each client gets the fixed reply only if its first read returned bytes, and is then
        // closed.
        for (;;) {
            const int client = accept(fd, nullptr, nullptr);
            char buffer[4096];
            if (recv(client, buffer, sizeof(buffer), 0) > 0)
                ignored = send(client, replyBytes.data(), replyBytes.size(), MSG_NOSIGNAL);
            close(client);
        }
    }
    // The child serves for ever: it is ended however this test ends, a failed assertion included.
    struct EndChild {
        pid_t pid;
        // SIGKILL followed by waitpid reaps the child, so it neither outlives the test nor stays a
        // zombie.
        ~EndChild()
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } endChild {child};
    char byte;
    // Blocks until the child reports its socket is listening.
    ASSERT_EQ(1, read(ready[0], &byte, 1));
    close(ready[0]);
    close(ready[1]);

    Recorder privilegedEvents;
    Recorder privilegedReplies;
    auto privileged = Connect(privilegedEvents, true);
    privileged->SendWithReply(Text("hello"), privilegedReplies.Handler());
    const auto refused = privilegedReplies.Types(1);

    Recorder plainEvents;
    Recorder plainReplies;
    auto plain = Connect(plainEvents, false);
    plain->SendWithReply(Text("hello"), plainReplies.Handler());
    // Both connections reach the same child; the plain one getting the reply shows the privileged
    // refusal comes from the ownership check, not from a broken service.
    const auto answered = plainReplies.WaitFor(1);

    EXPECT_EQ(std::vector<eChannelEvent>{eChannelEvent::kConnectionInvalid}, refused);
    ASSERT_EQ(1u, answered.size());
    EXPECT_EQ("from nobody", TextOf(answered[0])) << "the same service answers a connection that is not privileged";
}

// As root, FakeService runs in this process and so as root, which a privileged connection accepts
// and gets the reply from.
TEST_F(MessageChannelTest, PrivilegedConnectionsAcceptAServiceRunByRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the test service runs as this process's user";
    FakeService service(SocketPath(), [](const Message&, Message& reply) {
        reply.SetData("message", "ok");
        return FakeService::eAnswer::kReply;
    });
    Recorder events;
    Recorder replies;
    auto connection = Connect(events, true);
    connection->SendWithReply(Text("hello"), replies.Handler());
    const auto received = replies.WaitFor(1);
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ("ok", TextOf(received[0]));
}

} // namespace
