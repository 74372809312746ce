#pragma once

#include <string>
#include <sys/types.h>

namespace Velmora::Platform {

// Who is at the other end of a local stream socket, as the kernel recorded it (SO_PEERCRED):
// for a connecting client, the process that connected; for a server, the process that listened.
// Linux only: it serves the socket stand-in of the helper channel and the install helper.
struct PeerCredentials final {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;

    // False when the kernel gives no credentials for fd.
    static bool Of(int fd, PeerCredentials& credentials);

    // The executable file of a running process (/proc/<pid>/exe), or "" when it cannot be read.
    // A replaced or deleted file reads with a " (deleted)" suffix and so matches no path.
    static std::string ExecutableOf(pid_t pid);
};

} // namespace Velmora::Platform
