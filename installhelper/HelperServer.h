#pragma once

#include "installhelper/HelperOptions.h"
#include "platform/Message.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>

namespace Velmora::InstallHelper {

// Serves the helper's socket. Every connection is checked against the kernel's peer credentials
// (SO_PEERCRED): only a process whose executable (/proc/<pid>/exe) is the allowed client is
// served, checked again before each request; nothing the client sends can name who it is.
// Requests are "GETVERSION" (answered with the helper's version) and "run <command line>"
// (answered "ok" when the command ran and succeeded). A frame that is malformed, truncated or
// oversized closes that connection only.
//
// Threads: Serve() runs the accept loop on the calling thread and one thread per connection;
// commands run one at a time. Stop() may be called from a signal handler.
class HelperServer final {
public:
    explicit HelperServer(HelperOptions options);
    ~HelperServer();
    HelperServer(const HelperServer&) = delete;
    HelperServer& operator=(const HelperServer&) = delete;

    // The version this program reports (normalised CFBundleVersion of its property list).
    static const char* Version();

    // Creates the listening socket (replacing a stale one, refusing when another helper still
    // serves it) and then the pid file. False with the reason.
    bool Listen(std::string& error);
    // Serves until Stop(); then ends every connection, waits for their threads and removes the
    // socket and the pid file.
    void Serve();
    void Stop();

    // The reply to one request of an allowed client.
    std::string HandleRequest(const Platform::Message& request);

private:
    void ServeConnection(int fd);
    bool IsAllowed(pid_t pid) const;
    std::string RunCommandLine(const std::string& commandLine);

    const HelperOptions m_options;
    int m_listenFd = -1;
    int m_stopPipe[2] = {-1, -1};
    std::mutex m_runMutex; // one command at a time
    std::mutex m_connectionsMutex;
    std::condition_variable m_connectionsDone;
    std::set<int> m_connections;
};

} // namespace Velmora::InstallHelper
