/*
 * Listens on a Unix stream socket, and its background thread polls the stop pipe, the listening
 * socket and all clients together in one loop. For a request frame, the responder fills a reply
 * carrying the same id, and its answer decides whether the reply is written, nothing is sent, or
 * the connection is dropped. Frames, RequestTexts and Connections let tests inspect what arrived,
 * and Broadcast pushes unsolicited frames to every open client. The destructor wakes the thread
 * through the pipe, joins it and unlinks the socket file so that the path can be bound again.
 */
#pragma once

// A scripted service on the Linux stand-in channel: listens at a socket under a run folder,
// records every frame it gets and answers requests as its responder says. Shared by the ipc
// tests; one thread serves all connections.

#include "platform/MessageFrame.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Velmora::Test {

class FakeService final {
public:
    enum class eAnswer { kReply, kIgnore, kClose };
    // Fills reply for a request; the answer says whether to send it, stay silent or hang up.
    using Responder = std::function<eAnswer(const Platform::Message& request, Platform::Message& reply)>;

    // Throws if socket, bind, listen or the stop pipe fails; bind fails, for instance, when a
    // socket file already sits at the path.
    FakeService(const std::string& socketPath, Responder responder) : m_path(socketPath), m_responder(std::move(responder))
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_path.c_str(), sizeof(address.sun_path) - 1);
        m_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_listenFd < 0 || bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
            || listen(m_listenFd, 8) != 0 || pipe2(m_stop, O_CLOEXEC) != 0)
            throw std::runtime_error("FakeService cannot listen at " + m_path);
        // The thread starts only after every descriptor is open, so Loop never polls -1.
        m_thread = std::thread([this] { Loop(); });
    }

    ~FakeService()
    {
        // One byte into the pipe makes poll report the read end, so Loop returns and join
        // completes; the clients are closed only after the thread has stopped using them.
        const char byte = 0;
        [[maybe_unused]] const ssize_t written = write(m_stop[1], &byte, 1);
        m_thread.join();
        for (int fd : m_clients)
            close(fd);
        close(m_listenFd);
        close(m_stop[0]);
        close(m_stop[1]);
        unlink(m_path.c_str());
    }

    // Returns a copy taken under the lock, so callers can read it while the service thread keeps
    // appending.
    std::vector<Platform::MessageFrame> Frames()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames;
    }

    // The "message" data of every request received, in order.
    std::vector<std::string> RequestTexts()
    {
        std::vector<std::string> texts;
        for (const Platform::MessageFrame& frame : Frames()) {
            std::string text;
            frame.message.GetData("message", text);
            texts.push_back(text);
        }
        return texts;
    }

    // Counts every accepted connection, including ones since closed.
    int Connections() const { return m_connections; }

    // Sends a message of the server's own to every open connection.
    void Broadcast(const Platform::Message& message)
    {
        Platform::MessageFrame frame;
        frame.message = message;
        // Holding the lock keeps these writes from interleaving with a reply Serve writes on the
        // same socket, and keeps the client list from changing mid-loop.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int fd : m_clients)
            Platform::MessageFrame::WriteBytes(fd, frame.Encode());
    }

private:
    void Loop()
    {
        for (;;) {
            // Rebuilt every round from the current client list, so connections accepted or dropped
            // last round are reflected; index 0 is the stop pipe and index 1 the listener.
            std::vector<pollfd> fds = {{m_stop[0], POLLIN, 0}, {m_listenFd, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                for (int fd : m_clients)
                    fds.push_back({fd, POLLIN, 0});
            }
            // No timeout; a failed or interrupted poll simply starts the round again.
            if (poll(fds.data(), fds.size(), -1) < 0)
                continue;
            // A stop request takes priority over pending connections or data.
            if (fds[0].revents)
                return;
            if (fds[1].revents) {
                const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_clients.push_back(fd);
                    ++m_connections;
                }
            }
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents)
                    Serve(fds[i].fd);
            }
        }
    }

    void Serve(int fd)
    {
        Platform::MessageFrame frame;
        // Any read result other than a full frame drops the connection.
        bool keep = Platform::MessageFrame::Read(fd, frame) == Platform::MessageFrame::eReadResult::kFrame;
        if (keep) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_frames.push_back(frame);
            }
            // Only requests get an answer; other frame kinds are just recorded.
            if (frame.kind == Platform::MessageFrame::kRequest) {
                Platform::MessageFrame reply;
                reply.kind = Platform::MessageFrame::kReply;
                reply.id = frame.id;
                const eAnswer answer = m_responder(frame.message, reply.message);
                if (answer == eAnswer::kReply) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    Platform::MessageFrame::WriteBytes(fd, reply.Encode());
                }
                // kIgnore keeps the connection open without replying, which lets tests model a
                // service that never answers.
                keep = answer != eAnswer::kClose;
            }
        }
        if (!keep) {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Removing the descriptor under the lock keeps Broadcast and the next poll round from
            // using it after close.
            m_clients.erase(std::find(m_clients.begin(), m_clients.end(), fd));
            close(fd);
        }
    }

    const std::string m_path;
    const Responder m_responder;
    int m_listenFd = -1;
    // Self-pipe: Loop polls [0], and the destructor writes to [1].
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<int> m_clients;
    std::vector<Platform::MessageFrame> m_frames;
    std::atomic<int> m_connections{0};
};

} // namespace Velmora::Test
