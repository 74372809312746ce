/*
 * Reads the kernel's record of a stream socket's peer through SO_PEERCRED, and finds a process's
 * executable by reading its /proc exe link.
 */
#include "platform/PeerCredentials.h"

#include <climits>
#include <sys/socket.h>
#include <unistd.h>

namespace Velmora::Platform {

bool PeerCredentials::Of(int fd, PeerCredentials& credentials)
{
    struct ucred peer {};
    socklen_t size = sizeof(peer);
    // A short option size or a pid of 0 or less counts as no credentials, so callers never get a
    // partly filled record.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof(peer) || peer.pid <= 0)
        return false;
    credentials.pid = peer.pid;
    credentials.uid = peer.uid;
    credentials.gid = peer.gid;
    return true;
}

std::string PeerCredentials::ExecutableOf(pid_t pid)
{
    char target[PATH_MAX + 1];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink adds no terminating NUL, so the returned length alone bounds the copied string; an
    // error (-1) or an empty link gives "".
    const ssize_t size = readlink(link.c_str(), target, PATH_MAX);
    if (size <= 0)
        return std::string();
    return std::string(target, static_cast<std::size_t>(size));
}

} // namespace Velmora::Platform
