/*
 * Installs the running program as root and restarts it as the serving helper. InstallAndStart
 * checks the tools folder's owner and mode, then stops a helper found through the pid file when it
 * runs the installed file. It then copies /proc/self/exe to a temporary name and renames it into
 * place, and forks the copy with the options' serve arguments. It waits until the pid file names
 * that child. The pid file path comes from HelperOptions, the same one the serving helper writes
 * in Listen, so both sides agree on it.
 */
#include "installhelper/HelperInstaller.h"

#include "platform/PeerCredentials.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Velmora::InstallHelper {
namespace {

// Stopping allows 3 s after SIGTERM before SIGKILL, and starting allows 5 s for the pid file; both
// loops check every 20 ms, so a start is polled about 250 times.
constexpr auto kStopWait = std::chrono::seconds(3);
constexpr auto kStartWait = std::chrono::seconds(5);
constexpr auto kPollInterval = std::chrono::milliseconds(20);

int Fail(const std::string& text)
{
    std::fprintf(stderr, "InstallHelper: %s\n", text.c_str());
    return 1;
}

pid_t ReadPidFile(const std::string& path)
{
    std::ifstream file(path);
    long pid = 0;
    // A missing file, text that is not a number, or a zero or negative value all give 0, which
    // callers read as "no helper".
    if (!(file >> pid) || pid <= 0)
        return 0;
    return static_cast<pid_t>(pid);
}

// The installed copy must not be replaceable by anyone but root.
bool PrepareToolsFolder(const std::string& folder, std::string& error)
{
    // EEXIST is accepted so that installing again over an existing folder works; the checks below
    // then decide.
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        error = "cannot create " + folder + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    // lstat rather than stat makes a symbolic link fail the S_ISDIR test instead of being followed
    // to its target.
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH))) {
        error = folder + " must be a folder owned by root and writable by nobody else";
        return false;
    }
    return true;
}

bool CopyProgram(const std::string& destination, std::string& error)
{
    // The temporary file sits beside the destination so that rename replaces the file in one step
    // within the same folder.
    const std::string temporary = destination + ".new";
    unlink(temporary.c_str());
    const int in = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    // O_EXCL and O_NOFOLLOW make the open fail if a file or link appears at the temporary name
    // after the unlink above.
    const int out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    bool copied = in >= 0 && out >= 0;
    char buffer[65536];
    while (copied) {
        const ssize_t got = read(in, buffer, sizeof(buffer));
        if (got == 0)
            break;
        // A short write counts as failure, as does a read error.
        copied = got > 0 && write(out, buffer, static_cast<std::size_t>(got)) == got;
    }
    // fchmod sets 0755 regardless of the umask applied at open, and fsync puts the contents on
    // disk before the rename makes them visible under the final name.
    copied = copied && fchmod(out, 0755) == 0 && fsync(out) == 0;
    if (in >= 0)
        close(in);
    if (out >= 0)
        copied = close(out) == 0 && copied;
    if (!copied || rename(temporary.c_str(), destination.c_str()) != 0) {
        error = "cannot install " + destination + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Stops the helper the pid file names, but only when that process runs the installed file.
void StopInstalledHelper(const HelperOptions& options, const std::string& installed)
{
    const pid_t pid = ReadPidFile(options.PidFilePath());
    if (pid == 0)
        return;
    const auto runsInstalled = [&] {
        const std::string exe = Platform::PeerCredentials::ExecutableOf(pid);
        // The name also matches with the " (deleted)" suffix, as for a process whose file was
        // removed or replaced after it started.
        return exe == installed || exe == installed + " (deleted)";
    };
    // A pid that now belongs to some other program is left alone, so a stale pid file never leads
    // to signalling an unrelated process.
    if (!runsInstalled())
        return;
    kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    // Polls until the process no longer runs the installed file or 3 s pass; SIGKILL follows only
    // if it is still running.
    while (runsInstalled() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kPollInterval);
    if (runsInstalled())
        kill(pid, SIGKILL);
}

// Starts the installed copy in a session of its own; waits until it has written its pid file.
int Start(const HelperOptions& options, const std::string& installed)
{
    // argv points into the strings of arguments, so that vector must outlive the execve in the
    // child.
    std::vector<std::string> arguments = options.ServeArguments();
    arguments.insert(arguments.begin(), installed);
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    // The child gets this fixed environment only; nothing from the root caller's environment is
    // inherited.
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* environment[] = {path, nullptr};

    const pid_t child = fork();
    if (child < 0)
        return Fail(std::string("cannot start the helper: ") + std::strerror(errno));
    if (child == 0) {
        // A session of its own detaches the helper from the installer's controlling terminal, and
        // its standard streams go to /dev/null.
        setsid();
        const int devNull = open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            dup2(devNull, STDIN_FILENO);
            dup2(devNull, STDOUT_FILENO);
            dup2(devNull, STDERR_FILENO);
        }
        execve(argv[0], argv.data(), environment);
        // Exit status 127 marks a failed execve; the parent's waitpid below reports it as an early
        // end.
        _exit(127);
    }

    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (std::chrono::steady_clock::now() < deadline) {
        // Only the child's own pid counts, so an old pid file left by the previous helper is not
        // mistaken for the new one.
        if (ReadPidFile(options.PidFilePath()) == child)
            return 0;
        int status = 0;
        // WNOHANG keeps the loop polling; a child that has already exited ends the wait at once
        // instead of running out the 5 s.
        if (waitpid(child, &status, WNOHANG) == child)
            return Fail("the installed helper ended at start (status " + std::to_string(status) + ")");
        std::this_thread::sleep_for(kPollInterval);
    }
    return Fail("the installed helper did not start serving in time");
}

} // namespace

int InstallAndStart(const HelperOptions& options)
{
    if (geteuid() != 0)
        return Fail("installing the helper needs root");
    std::string error;
    if (!PrepareToolsFolder(options.toolsFolder, error))
        return Fail(error);
    const std::string installed = options.toolsFolder + "/" + options.serviceName;
    // The old helper is stopped before its file is replaced, so the new copy can bind the socket
    // without finding another server there.
    StopInstalledHelper(options, installed);
    if (!CopyProgram(installed, error))
        return Fail(error);
    return Start(options, installed);
}

} // namespace Velmora::InstallHelper
