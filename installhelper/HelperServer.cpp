/*
 * Runs the helper's Unix-socket service. Listen creates the socket and pid file. Serve accepts
 * connections until Stop writes to a self-pipe, and each connection runs on its own detached
 * thread. A connection is served only while the peer's executable equals the allowed client,
 * checked at connect and again before each request. A request asks either for the version or to
 * run a command line, which is split, checked by the policy and run under m_runMutex.
 * m_connections and m_connectionsDone let Serve wait for all connection threads before returning.
 */
#include "installhelper/HelperServer.h"

#include "installhelper/CommandLine.h"
#include "ipc/InstallHelperClient.h"
#include "platform/MessageFrame.h"
#include "platform/PeerCredentials.h"
#include "platform/ProcessRunner.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace Velmora::InstallHelper {
namespace {

constexpr const char* kMessageKey = "message";

// Commands run with this environment only: nothing of the client's or the caller's reaches them.
const std::vector<std::string> kCommandEnvironment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};

void Report(const std::string& text)
{
    std::fprintf(stderr, "InstallHelper: %s\n", text.c_str());
}

bool FillAddress(const std::string& path, sockaddr_un& address)
{
    // Zeroing the whole address leaves sun_path NUL-filled past the copied text.
    address = sockaddr_un {};
    address.sun_family = AF_UNIX;
    // The path plus its terminating NUL must fit, so a path as long as sun_path itself is refused.
    if (path.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Whether a process still accepts connections at path.
bool SomeoneServes(const std::string& path)
{
    sockaddr_un address;
    if (!FillAddress(path, address))
        return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // A failed connect means nothing is listening, so the socket file found there is a leftover.
    const bool served = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return served;
}

std::string FrameProblem(Platform::MessageFrame::eReadResult result)
{
    switch (result) {
    case Platform::MessageFrame::eReadResult::kTruncated:
        return "truncated frame";
    case Platform::MessageFrame::eReadResult::kOversized:
        return "oversized frame";
    case Platform::MessageFrame::eReadResult::kMalformed:
        return "malformed frame";
    default:
        return "read error";
    }
}

} // namespace

HelperServer::HelperServer(HelperOptions options) : m_options(std::move(options))
{
    // If the pipe cannot be created both ends are -1, and Listen refuses to start, since Serve
    // could then never be stopped.
    if (pipe2(m_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        m_stopPipe[0] = m_stopPipe[1] = -1;
}

HelperServer::~HelperServer()
{
    if (m_listenFd >= 0)
        close(m_listenFd);
    for (int fd : m_stopPipe) {
        if (fd >= 0)
            close(fd);
    }
}

const char* HelperServer::Version()
{
    return INSTALL_HELPER_VERSION;
}

bool HelperServer::Listen(std::string& error)
{
    const std::string path = m_options.SocketPath();
    const std::string temporary = path + ".new";
    sockaddr_un address;
    if (m_stopPipe[0] < 0 || !FillAddress(temporary, address)) {
        error = "socket path too long or no stop pipe: " + path;
        return false;
    }
    struct stat existing {};
    // lstat sees a link itself: a file or link at the socket path is never removed, only a socket
    // nobody answers on.
    if (lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            error = path + " exists and is not a socket";
            return false;
        }
        if (SomeoneServes(path)) {
            error = "another helper serves " + path;
            return false;
        }
        unlink(path.c_str());
    }

    // Bound and listening under a temporary name first, so the socket appears ready at once.
    unlink(temporary.c_str());
    m_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Mode 0666 lets any local user connect; who is actually served is decided per connection by
    // the peer check in ServeConnection.
    if (m_listenFd < 0 || bind(m_listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0
        || chmod(temporary.c_str(), 0666) != 0 || listen(m_listenFd, 16) != 0
        || rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot listen at " + path + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }

    // This pid file is what InstallAndStart waits for; O_NOFOLLOW refuses to write through a link
    // at that name.
    const int pidFile = open(m_options.PidFilePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (pidFile < 0) {
        error = "cannot write " + m_options.PidFilePath() + ": " + std::strerror(errno);
        // On failure the socket is removed again so no half-started helper stays reachable.
        unlink(path.c_str());
        return false;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    const bool written = write(pidFile, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
    close(pidFile);
    if (!written) {
        error = "cannot write " + m_options.PidFilePath();
        unlink(path.c_str());
        return false;
    }
    return true;
}

void HelperServer::Stop()
{
    // The pipe is non-blocking, so Stop never blocks even if called repeatedly, and one byte is
    // enough because Serve stops on any event at the read end.
    if (m_stopPipe[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t written = write(m_stopPipe[1], &byte, 1);
    }
}

void HelperServer::Serve()
{
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        // A timeout of -1 waits indefinitely; EINTR from a signal only restarts the wait.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            Report(std::string("poll failed: ") + std::strerror(errno));
            break;
        }
        // Stop is checked before accepting, so a connection pending at the same moment is not
        // taken on after Stop.
        if (fds[1].revents)
            break;
        if (!(fds[0].revents & POLLIN))
            continue;
        const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        {
            std::lock_guard<std::mutex> lock(m_connectionsMutex);
            // The descriptor is recorded before its thread starts, so the shutdown pass after the
            // loop always sees it.
            m_connections.insert(fd);
        }
        std::thread([this, fd] { ServeConnection(fd); }).detach();
    }

    // Removing the names first stops new clients from finding the socket while the open
    // connections are ended.
    unlink(m_options.SocketPath().c_str());
    unlink(m_options.PidFilePath().c_str());
    std::unique_lock<std::mutex> lock(m_connectionsMutex);
    for (int fd : m_connections)
        shutdown(fd, SHUT_RDWR);
    // Serve returns only after every connection thread has finished with this object, since those
    // threads use this.
    m_connectionsDone.wait(lock, [this] { return m_connections.empty(); });
}

bool HelperServer::IsAllowed(pid_t pid) const
{
    return Platform::PeerCredentials::ExecutableOf(pid) == m_options.allowedClient;
}

void HelperServer::ServeConnection(int fd)
{
    try {
        Platform::PeerCredentials peer;
        // Credentials come from the socket itself, and the executable is compared by path with the
        // canonical allowedClient.
        if (!Platform::PeerCredentials::Of(fd, peer) || !IsAllowed(peer.pid)) {
            Report("refused a client that is not " + m_options.allowedClient + " (pid " + std::to_string(peer.pid) + ")");
        } else {
            for (;;) {
                Platform::MessageFrame request;
                const Platform::MessageFrame::eReadResult result = Platform::MessageFrame::Read(fd, request);
                if (result != Platform::MessageFrame::eReadResult::kFrame) {
                    if (result != Platform::MessageFrame::eReadResult::kClosed)
                        Report("closing a connection: " + FrameProblem(result));
                    break;
                }
                // Frames of other kinds are skipped and the connection keeps reading.
                if (request.kind != Platform::MessageFrame::kRequest)
                    continue; // only requests are acted upon
                // Checked again before each request, because the same pid may have started running
                // another program since the connection opened.
                if (!IsAllowed(peer.pid)) {
                    Report("closing a connection: the client is no longer " + m_options.allowedClient);
                    break;
                }
                Platform::MessageFrame reply;
                reply.kind = Platform::MessageFrame::kReply;
                // The reply echoes the request id so the client can pair them.
                reply.id = request.id;
                reply.message.SetData(kMessageKey, HandleRequest(request.message));
                if (!Platform::MessageFrame::WriteBytes(fd, reply.Encode()))
                    break;
            }
        }
    } catch (const std::exception& error) {
        Report(std::string("closing a connection: ") + error.what());
    } catch (...) {
        Report("closing a connection after an unknown error");
    }
    {
        // Forgotten before it is closed, so accept cannot hand out the same number meanwhile.
        std::lock_guard<std::mutex> lock(m_connectionsMutex);
        m_connections.erase(fd);
        // Wakes Serve's final wait once the last connection is gone.
        if (m_connections.empty())
            m_connectionsDone.notify_all();
    }
    close(fd);
}

std::string HelperServer::HandleRequest(const Platform::Message& request)
{
    std::string text;
    // A message without the "message" data key gets this reply rather than ending the connection.
    if (!request.GetData(kMessageKey, text))
        return "Malformed request.";
    if (text == IPC::kGetVersionRequest)
        return Version();
    const std::string runPrefix = IPC::kRunRequestPrefix;
    // Prefix match: the text after the prefix is taken as the command line.
    if (text.compare(0, runPrefix.size(), runPrefix) == 0)
        return RunCommandLine(text.substr(runPrefix.size()));
    return "Unknown request.";
}

std::string HelperServer::RunCommandLine(const std::string& commandLine)
{
    std::vector<std::string> words;
    if (!SplitCommandLine(commandLine, words)) {
        Report("refused a command line with an unterminated quote");
        return "Refused: unterminated quote.";
    }
    std::vector<std::string> argv;
    std::string reason;
    if (!m_options.policy.Resolve(words, argv, reason)) {
        Report("refused a command line: " + reason);
        return "Refused: " + reason + ".";
    }
    Platform::ProcessRunner::Options options;
    options.environment = &kCommandEnvironment;
    options.nullInput = true;
    // Connection threads share this mutex, so only one command runs at a time across all clients.
    std::lock_guard<std::mutex> lock(m_runMutex);
    const int status = Platform::ProcessRunner::Run(argv, options);
    // Any nonzero status gives the client the same short reply; the command and its status go only
    // to stderr.
    if (status != 0) {
        Report(Platform::ProcessRunner::Describe(argv) + " failed (status " + std::to_string(status) + ")");
        return "Install failed.";
    }
    return IPC::kRunSucceededReply;
}

} // namespace Velmora::InstallHelper
