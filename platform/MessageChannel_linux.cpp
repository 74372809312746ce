#include "platform/MessageChannel_linux.h"

#include "basictools/logger/CLog.h"
#include "platform/MessageFrame.h"
#include "platform/PeerCredentials.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace Velmora::Platform {
namespace {

// A send that the peer does not take within this time counts as a broken connection.
constexpr int kSendTimeoutSeconds = 10;

ChannelEvent ErrorEvent(eChannelEvent type)
{
    ChannelEvent event;
    event.type = type;
    return event;
}

void Call(const MessageConnection::Handler& handler, const ChannelEvent& event)
{
    if (!handler)
        return;
    try {
        handler(event);
    } catch (...) {
        // A handler must not end the queue thread.
    }
}

// Connects to the socket at path; -1 when nobody serves it (or, privileged, when it is not root).
int ConnectTo(const std::string& path, bool privileged)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    // Non-blocking while connecting, so a full backlog fails at once instead of hanging.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    if (privileged) {
        PeerCredentials server;
        if (!PeerCredentials::Of(fd, server) || server.uid != 0) {
            CLog::GetInstance()->Log("install", kError, "Refusing the service at ", path, ": it does not run as root");
            close(fd);
            return -1;
        }
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const timeval timeout {kSendTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    return fd;
}

class SocketMessageConnection final : public MessageConnection {
public:
    SocketMessageConnection(std::string socketPath, bool privileged)
        : m_socketPath(std::move(socketPath)), m_privileged(privileged)
    {
        if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
            m_wake[0] = m_wake[1] = -1;
    }

    ~SocketMessageConnection() override
    {
        Cancel();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        Wake();
        if (m_thread.joinable()) {
            if (m_thread.get_id() == std::this_thread::get_id())
                m_thread.detach(); // a handler destroyed its own connection: nothing left to run
            else
                m_thread.join();
        }
        // Work posted to a connection that never started its queue still gets its answer.
        for (auto& item : m_work)
            item();
        if (m_fd >= 0)
            close(m_fd);
        for (int fd : m_wake) {
            if (fd >= 0)
                close(fd);
        }
    }

    void SetEventHandler(Handler handler) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_eventHandler = std::move(handler);
    }

    void Resume() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_resumed)
            return;
        m_resumed = true;
        m_fd = m_wake[0] >= 0 ? ConnectTo(m_socketPath, m_privileged) : -1;
        m_open = m_fd >= 0;
        if (!m_open) {
            m_work.push_back([this] { Call(EventHandler(), ErrorEvent(eChannelEvent::kConnectionInvalid)); });
        }
        m_thread = std::thread([this] { Loop(); });
    }

    void Send(const Message& message) override
    {
        MessageFrame frame;
        frame.message = message;
        Write(frame);
    }

    void SendWithReply(const Message& message, Handler replyHandler) override
    {
        MessageFrame frame;
        frame.kind = MessageFrame::kRequest;
        frame.message = message;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_open) {
                m_work.push_back([handler = std::move(replyHandler)] {
                    Call(handler, ErrorEvent(eChannelEvent::kConnectionInvalid));
                });
                WakeLocked();
                return;
            }
            if (++m_nextId == 0)
                ++m_nextId;
            frame.id = m_nextId;
            m_replies[frame.id] = std::move(replyHandler);
        }
        Write(frame);
    }

    void Cancel() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_cancelled)
            return;
        m_cancelled = true;
        if (!m_open)
            return; // already finished, and told so
        m_open = false;
        shutdown(m_fd, SHUT_RDWR);
        for (auto& [id, handler] : m_replies) {
            m_work.push_back([handler = std::move(handler)] {
                Call(handler, ErrorEvent(eChannelEvent::kConnectionInvalid));
            });
        }
        m_replies.clear();
        m_work.push_back([this] { Call(EventHandler(), ErrorEvent(eChannelEvent::kConnectionInvalid)); });
        WakeLocked();
    }

private:
    Handler EventHandler()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_eventHandler;
    }

    void Wake()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        WakeLocked();
    }

    void WakeLocked()
    {
        if (m_wake[1] >= 0) {
            const char byte = 0;
            [[maybe_unused]] const ssize_t written = write(m_wake[1], &byte, 1);
        }
    }

    // Encodes and sends; a frame that cannot be sent breaks the connection, which the reader
    // then reports like a peer that went away.
    void Write(const MessageFrame& frame)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_open)
                return;
        }
        bool sent = false;
        try {
            const std::string bytes = frame.Encode();
            std::lock_guard<std::mutex> writeLock(m_writeMutex);
            sent = MessageFrame::WriteBytes(m_fd, bytes);
        } catch (const std::exception&) {
            sent = false;
        }
        if (!sent)
            shutdown(m_fd, SHUT_RDWR);
    }

    // The connection's queue: runs posted handlers in order and reads the socket until the
    // connection is destroyed.
    void Loop()
    {
        for (;;) {
            std::deque<std::function<void()>> work;
            bool open = false;
            bool stopping = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                work.swap(m_work);
                open = m_open;
                stopping = m_stopping;
            }
            for (auto& item : work)
                item();
            if (!work.empty())
                continue;
            if (stopping)
                return;

            pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {m_fd, POLLIN, 0}};
            if (poll(fds, open ? 2 : 1, -1) < 0 && errno != EINTR)
                return;
            if (fds[0].revents) {
                char drain[64];
                while (read(m_wake[0], drain, sizeof(drain)) > 0) {
                }
            }
            if (open && fds[1].revents)
                ReadOne();
        }
    }

    void ReadOne()
    {
        MessageFrame frame;
        if (MessageFrame::Read(m_fd, frame) != MessageFrame::eReadResult::kFrame) {
            PeerGone();
            return;
        }
        ChannelEvent event;
        event.type = eChannelEvent::kMessage;
        event.message = std::move(frame.message);
        if (frame.kind == MessageFrame::kReply) {
            Handler handler;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                const auto found = m_replies.find(frame.id);
                if (found == m_replies.end())
                    return; // a late answer to a request that was already failed
                handler = std::move(found->second);
                m_replies.erase(found);
            }
            Call(handler, event);
        } else if (frame.kind == MessageFrame::kMessage) {
            Call(EventHandler(), event);
        }
    }

    // The socket closed (or broke): outstanding requests were interrupted, and the connection
    // is finished.
    void PeerGone()
    {
        std::map<std::uint32_t, Handler> replies;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_open)
                return;
            m_open = false;
            replies.swap(m_replies);
        }
        shutdown(m_fd, SHUT_RDWR);
        const Handler eventHandler = EventHandler();
        if (!replies.empty())
            Call(eventHandler, ErrorEvent(eChannelEvent::kConnectionInterrupted));
        Call(eventHandler, ErrorEvent(eChannelEvent::kConnectionInvalid));
        for (auto& [id, handler] : replies)
            Call(handler, ErrorEvent(eChannelEvent::kConnectionInterrupted));
    }

    const std::string m_socketPath;
    const bool m_privileged;
    int m_fd = -1;           // closed only by the destructor, after the reader has ended
    int m_wake[2] = {-1, -1}; // wakes the reader when work is posted or the connection ends
    std::thread m_thread;
    std::mutex m_writeMutex; // one frame at a time on the socket

    std::mutex m_mutex; // guards everything below
    Handler m_eventHandler;
    std::map<std::uint32_t, Handler> m_replies;
    std::deque<std::function<void()>> m_work;
    std::uint32_t m_nextId = 0;
    bool m_resumed = false;
    bool m_open = false;
    bool m_cancelled = false;
    bool m_stopping = false;
};

} // namespace

SocketMessageChannel::SocketMessageChannel(std::string runFolder) : m_runFolder(std::move(runFolder)) {}

std::unique_ptr<MessageConnection> SocketMessageChannel::CreateConnection(const std::string& machServiceName, bool privileged)
{
    return std::make_unique<SocketMessageConnection>(ServiceSocketPath(m_runFolder, machServiceName), privileged);
}

std::shared_ptr<MessageChannel> MessageChannel::CreateDefault()
{
    return std::make_shared<SocketMessageChannel>();
}

} // namespace Velmora::Platform
